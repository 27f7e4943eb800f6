// Tests of typed attributes: checking, parsing by policy, accessors.
#include "vazavuz/tlvmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks how named, typed attributes are validated, matched to a policy and read back. msg owns
// the buffer; data and len describe the payload of its outer attribute, which is the form
// tlvmsg_parse takes, and first points at the first member. A test adds its members, then parses
// them into a table of slots or checks them with tlvmsg_check_attr and tlvmsg_check_attr_list. Bad
// input is made by overwriting single bytes or cutting the length. Since adding may move the
// buffer, member pointers are taken after the last add.
struct msg {
	tlv_buf b = {};
	msg() { EXPECT_EQ(tlv_buf_init(&b, 0), 0); }
	~msg() { tlv_buf_free(&b); }
	const void *data() const { return tlv_data(b.head); }
	unsigned len() const { return tlv_len(b.head); }
	tlv_attr *first() const { return (tlv_attr *)tlv_data(b.head); }
};

// A copy of the first `len` bytes in a heap block of exactly that size, so
// that the sanitizer sees any read past it.
struct exact_copy {
	void *p;
	// An empty copy still gets one byte, because malloc(0) may return null and the pointer would
	// then stand for missing data.
	exact_copy(const void *src, size_t len) : p(malloc(len ? len : 1)) { memcpy(p, src, len); }
	~exact_copy() { free(p); }
};

// The values index both the policy and the slot table, so their order must match that of the
// policy entries.
enum { P_NAME, P_PORT, P_ANY, P_MISSING, P_COUNT };
const tlvmsg_policy policy[P_COUNT] = {
	{"name", TLVMSG_TYPE_STRING},
	{"port", TLVMSG_TYPE_INT32},
	{"any", TLVMSG_TYPE_UNSPEC},
	{"missing", TLVMSG_TYPE_STRING},
};

TEST(Tlvmsg, ParseTakesFirstMatchOfTheRightType)
{
	msg m;
	tlvmsg_add_u32(&m.b, "name", 1);		// wrong type: absent
	tlvmsg_add_string(&m.b, "name", "first");
	tlvmsg_add_string(&m.b, "name", "second");
	tlvmsg_add_string(&m.b, "port", "80");		// wrong type
	tlvmsg_add_bool(&m.b, "any", true);
	tlvmsg_add_string(&m.b, "nam", "prefix");	// not the same name
	tlv_attr *tb[P_COUNT];
	memset(tb, 0xff, sizeof(tb));			// slots must be cleared
	// A member of the wrong type is passed over without an error and does not use up the slot: the
	// integer "name" is skipped, "first" fills the slot and "second" comes too late.
	ASSERT_EQ(tlvmsg_parse(policy, P_COUNT, tb, m.data(), m.len()), 0);
	ASSERT_TRUE(tb[P_NAME]);
	EXPECT_STREQ(tlvmsg_get_string(tb[P_NAME]), "first");
	EXPECT_EQ(tb[P_PORT], nullptr);
	ASSERT_TRUE(tb[P_ANY]);
	EXPECT_TRUE(tlvmsg_get_bool(tb[P_ANY]));
	EXPECT_EQ(tb[P_MISSING], nullptr);
}

TEST(Tlvmsg, ParseWithoutData)
{
	tlv_attr *tb[P_COUNT];
	memset(tb, 0xff, sizeof(tb));
	// -22 is -EINVAL on Linux. The slots are cleared even though the call fails, so a caller that
	// ignores the result finds no stale pointers.
	EXPECT_EQ(tlvmsg_parse(policy, P_COUNT, tb, nullptr, 0), -22);
	for (auto *t : tb)
		EXPECT_EQ(t, nullptr);
	msg m;
	// A valid pointer with length 0 is refused in the same way as a null one.
	EXPECT_EQ(tlvmsg_parse(policy, P_COUNT, tb, m.data(), 0), -22);
	EXPECT_EQ(tlvmsg_parse_array(policy, P_COUNT, tb, nullptr, 0), -22);
	EXPECT_EQ(tlvmsg_parse_attr(policy, P_COUNT, tb, nullptr), -22);
}

TEST(Tlvmsg, ParseArrayByPosition)
{
	msg m;
	void *c = tlvmsg_open_array(&m.b, "list");
	tlvmsg_add_string(&m.b, nullptr, "a");
	tlvmsg_add_string(&m.b, nullptr, "b");	// slot 1 wants int32: skipped
	tlvmsg_add_u8(&m.b, nullptr, 1);
	tlvmsg_add_u32(&m.b, nullptr, 4);	// beyond the policy: ignored
	tlvmsg_close_array(&m.b, c);
	// Array members have no names, so entry i applies to member i. A member of the wrong type
	// still uses up its position: "b" leaves slot 1 empty and the 8-bit value lands in slot 2, not
	// 1.
	const tlvmsg_policy ap[3] = {
		{nullptr, TLVMSG_TYPE_STRING},
		{nullptr, TLVMSG_TYPE_INT32},
		{nullptr, TLVMSG_TYPE_UNSPEC},
	};
	tlv_attr *tb[3];
	tlv_attr *list = m.first();
	// Type 0 is TLVMSG_TYPE_UNSPEC, which accepts members of mixed types.
	ASSERT_TRUE(tlvmsg_check_attr_list(list, 0));
	ASSERT_EQ(tlvmsg_parse_array(ap, 3, tb, tlvmsg_data(list), tlvmsg_data_len(list)), 0);
	EXPECT_STREQ(tlvmsg_get_string(tb[0]), "a");
	EXPECT_EQ(tb[1], nullptr);
	ASSERT_TRUE(tb[2]);
	EXPECT_EQ(tlvmsg_get_u8(tb[2]), 1);
}

// Byte surgery on one encoded member: each must make it malformed.
struct corruption {
	const char *what;
	// For the member used here, 0 is the flag and type byte, 3 the low byte of the length, 5 the
	// low byte of the name length, 7 the name's NUL and 11 the string's.
	unsigned offset;	// into the member
	uint8_t value;
	bool own = true;	// visible to tlvmsg_check_attr alone (it trusts the length)
};

TEST(Tlvmsg, MalformedMembersAreRejected)
{
	// 0x03 is a string type without the extended flag, and 0x89 is type 9, one past the double. A
	// length of 0x20 is 32 where both members together take 24, and a length of 5 leaves one byte
	// for the 2-byte name length.
	const corruption cases[] = {
		{"plain attribute", 0, 0x03},
		{"name length past the payload", 5, 0x40},
		{"name without NUL", 7, 'x'},
		{"string without NUL", 11, 'x'},
		{"length past the buffer", 3, 0x20, false},
		{"length below the name header", 3, 0x05},
		{"unknown type", 0, 0x89},
	};
	for (const auto &k : cases) {
		msg m;
		tlvmsg_add_string(&m.b, "a", "hi!");	// 83 00 00 0c 00 01 61 00 68 69 21 00
		tlvmsg_add_u32(&m.b, "b", 1);
		((uint8_t *)m.first())[k.offset] = k.value;
		tlv_attr *tb[P_COUNT];
		exact_copy c(m.data(), m.len());
		// The second member stays well formed, so one bad member is enough to have the whole
		// message refused.
		EXPECT_EQ(tlvmsg_parse(policy, P_COUNT, tb, c.p, m.len()), -EBADMSG) << k.what;
		if (k.own) {
			EXPECT_FALSE(tlvmsg_check_attr((tlv_attr *)c.p, false)) << k.what;
		}
	}
}

TEST(Tlvmsg, NumbersMustHaveTheirSize)
{
	const struct {
		int type;
		unsigned len;
		bool ok;
	} cases[] = {
		{TLVMSG_TYPE_INT8, 1, true}, {TLVMSG_TYPE_INT8, 2, false},
		{TLVMSG_TYPE_INT16, 2, true}, {TLVMSG_TYPE_INT16, 1, false},
		{TLVMSG_TYPE_INT32, 4, true}, {TLVMSG_TYPE_INT32, 3, false},
		{TLVMSG_TYPE_INT64, 8, true}, {TLVMSG_TYPE_INT64, 4, false},
		{TLVMSG_TYPE_DOUBLE, 8, true}, {TLVMSG_TYPE_DOUBLE, 7, false},
		{TLVMSG_TYPE_STRING, 0, false}, {TLVMSG_TYPE_UNSPEC, 0, true},
		{TLVMSG_TYPE_UNSPEC, 5, true},
	};
	for (const auto &k : cases) {
		msg m;
		uint8_t zero[8] = {};
		// Adding does not compare the length with the type, so the wrong sizes get into the
		// message and the check has to find them. A string needs at least its NUL, hence the
		// refusal of length 0.
		ASSERT_EQ(tlvmsg_add_field(&m.b, k.type, "x", zero, k.len), 0);
		EXPECT_EQ(tlvmsg_check_attr(m.first(), true), k.ok) << k.type << "/" << k.len;
	}
}

TEST(Tlvmsg, EveryTruncationIsCaught)
{
	msg m;
	tlvmsg_add_string(&m.b, "name", "router");
	void *t = tlvmsg_open_table(&m.b, "nested");
	tlvmsg_add_u64(&m.b, "big", 1);
	void *a = tlvmsg_open_array(&m.b, "list");
	tlvmsg_add_double(&m.b, nullptr, 0.5);
	tlvmsg_close_array(&m.b, a);
	tlvmsg_close_table(&m.b, t);
	tlvmsg_add_u32(&m.b, "port", 22);
	tlv_attr *tb[P_COUNT];
	// tlv_next steps over the padded length of the "name" member to reach the table.
	tlv_attr *nested = tlv_next(m.first());
	// The lengths at which a cut leaves whole members only. The first is 4 for the header, 8 for
	// the padded name part and 7 for "router" with its NUL: 19, padded to 20.
	unsigned boundaries[] = {20, 20 + tlv_pad_len(nested), m.len()};
	// Starts at 1 because an empty payload gives -22, not -EBADMSG. Length 19 lacks just one pad
	// byte and is still refused.
	for (unsigned len = 1; len <= m.len(); len++) {
		exact_copy c(m.data(), len);
		int r = tlvmsg_parse(policy, P_COUNT, tb, c.p, len);
		bool boundary = std::find(std::begin(boundaries), std::end(boundaries), len) !=
				std::end(boundaries);
		EXPECT_EQ(r, boundary ? 0 : -EBADMSG) << "length " << len;
	}
	// The nested members are checked as well: cut the array's double.
	ASSERT_TRUE(tlvmsg_check_attr(nested, true));
	auto *bytes = (uint8_t *)nested;
	// The double is the last thing in the table and takes 16 bytes, so its header starts 16 before
	// the end and the low length byte is at 13 before it. Raw 15 leaves 7 bytes of payload.
	bytes[tlv_raw_len(nested) - 13] = 0x0f;	// the double's raw 16 -> 15
	EXPECT_FALSE(tlvmsg_check_attr(nested, true));
}

TEST(Tlvmsg, CheckNamesAndLists)
{
	msg m;
	tlvmsg_add_string(&m.b, nullptr, "unnamed");
	void *t = tlvmsg_open_table(&m.b, "t");
	tlvmsg_add_string(&m.b, "a", "x");
	tlvmsg_add_string(&m.b, "b", "y");
	tlvmsg_close_table(&m.b, t);
	t = tlvmsg_open_table(&m.b, "mixed");
	tlvmsg_add_string(&m.b, "a", "x");
	tlvmsg_add_u32(&m.b, "b", 1);
	tlvmsg_close_table(&m.b, t);
	t = tlvmsg_open_table(&m.b, "anon");
	tlvmsg_add_string(&m.b, nullptr, "x");
	tlvmsg_close_table(&m.b, t);

	tlv_attr *unnamed = m.first(), *strings = tlv_next(unnamed);
	tlv_attr *mixed = tlv_next(strings), *anon = tlv_next(mixed);
	EXPECT_TRUE(tlvmsg_check_attr(unnamed, false));
	// The second argument demands a name; the same member passes without it.
	EXPECT_FALSE(tlvmsg_check_attr(unnamed, true));
	EXPECT_FALSE(tlvmsg_check_attr_list(unnamed, 0));	// not a container
	EXPECT_TRUE(tlvmsg_check_attr_list(strings, TLVMSG_TYPE_STRING));
	EXPECT_TRUE(tlvmsg_check_attr_list(mixed, TLVMSG_TYPE_UNSPEC));
	EXPECT_FALSE(tlvmsg_check_attr_list(mixed, TLVMSG_TYPE_STRING));
	EXPECT_FALSE(tlvmsg_check_attr_list(anon, 0));		// tables name members
	EXPECT_STREQ(tlvmsg_name(strings), "t");
	EXPECT_EQ(tlvmsg_type(strings), TLVMSG_TYPE_TABLE);
}

TEST(Tlvmsg, DeepNestingIsCheckedWithoutRecursion)
{
	msg m;
	// Each unnamed level costs 8 bytes, so the message is about 800 KB, well below the 24-bit
	// length limit, while a recursive check would need 100000 stack frames.
	const int depth = 100000;
	std::vector<void *> cookies;
	for (int i = 0; i < depth; i++)
		cookies.push_back(tlvmsg_open_array(&m.b, nullptr));
	tlvmsg_add_string(&m.b, nullptr, "leaf");
	while (!cookies.empty()) {
		tlvmsg_close_array(&m.b, cookies.back());
		cookies.pop_back();
	}
	EXPECT_TRUE(tlvmsg_check_attr(m.first(), false));
}

TEST(Tlvmsg, StringBufferFinishedInPlace)
{
	msg m;
	char *s = tlvmsg_alloc_string_buffer(&m.b, "text", 100);
	ASSERT_TRUE(s);
	strcpy(s, "abc");
	// Measures the text written so far and gives the rest of the reservation back, so the data
	// length is 4 ("abc" and its NUL) and "after" follows directly.
	tlvmsg_add_string_buffer(&m.b);
	tlvmsg_add_u32(&m.b, "after", 5);
	tlv_attr *tb[2];
	const tlvmsg_policy p[2] = {{"text", TLVMSG_TYPE_STRING}, {"after", TLVMSG_TYPE_INT32}};
	ASSERT_EQ(tlvmsg_parse(p, 2, tb, m.data(), m.len()), 0);
	EXPECT_STREQ(tlvmsg_get_string(tb[0]), "abc");
	EXPECT_EQ(tlvmsg_data_len(tb[0]), 4u);
	EXPECT_EQ(tlvmsg_get_u32(tb[1]), 5u);
	EXPECT_EQ(m.len(), tlv_pad_len(tb[0]) + tlv_pad_len(tb[1]));

	// Written to the last byte: cut to the reserved length.
	msg full;
	s = tlvmsg_alloc_string_buffer(&full.b, "x", 3);
	// Fills the 3 reserved characters and the place of the NUL as well; finishing the buffer puts
	// the NUL back.
	memset(s, 'z', 4);
	tlvmsg_add_string_buffer(&full.b);
	EXPECT_TRUE(tlvmsg_check_attr(full.first(), true));
	EXPECT_STREQ(tlvmsg_get_string(full.first()), "zzz");
}

TEST(Tlvmsg, AccessorsOfEachType)
{
	msg m;
	tlvmsg_add_bool(&m.b, "b", true);
	tlvmsg_add_u16(&m.b, "s", 0xfffe);
	tlvmsg_add_u32(&m.b, "i", 0x80000000u);
	tlvmsg_add_u64(&m.b, "l", 1ull << 40);
	tlvmsg_add_double(&m.b, "d", -2.25);
	tlvmsg_add_field(&m.b, TLVMSG_TYPE_UNSPEC, "u", nullptr, 0);
	std::vector<int> types;
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, m.b.head, rem)
		types.push_back(tlvmsg_type(pos));
	EXPECT_EQ(types, (std::vector<int>{7, 6, 5, 4, 8, 0}));
	tlv_attr *a = m.first();
	EXPECT_TRUE(tlvmsg_get_bool(a));
	// The getters return unsigned values, so the caller casts: 0xfffe in 16 bits is -2. Each step
	// needs the pointer from the one before, which is why a is reassigned inside the call.
	EXPECT_EQ((int16_t)tlvmsg_get_u16(a = tlvmsg_next(a)), -2);
	EXPECT_EQ((int32_t)tlvmsg_get_u32(a = tlvmsg_next(a)), INT32_MIN);
	EXPECT_EQ(tlvmsg_get_u64(a = tlvmsg_next(a)), 1ull << 40);
	EXPECT_EQ(tlvmsg_get_double(a = tlvmsg_next(a)), -2.25);
	a = tlvmsg_next(a);
	EXPECT_EQ(tlvmsg_data_len(a), 0u);
	EXPECT_STREQ(tlvmsg_name(a), "u");
	// The header takes 4 bytes, and the name length, "u" and its NUL another 4; there is no
	// payload to add.
	EXPECT_EQ(tlvmsg_pad_len(a), 8u);
	EXPECT_EQ(tlvmsg_get_string(nullptr), nullptr);
}

TEST(Tlvmsg, LongNames)
{
	msg m;
	std::string name(70000, 'n');
	EXPECT_EQ(tlvmsg_add_string(&m.b, name.c_str(), "v"), -EMSGSIZE);	// 16-bit length
	// 65535 is the most a 16-bit name length can hold. The refused call above left nothing behind,
	// so this member is the first in the message.
	name.resize(65535);
	ASSERT_EQ(tlvmsg_add_string(&m.b, name.c_str(), "v"), 0);
	EXPECT_TRUE(tlvmsg_check_attr(m.first(), true));
	EXPECT_EQ(strlen(tlvmsg_name(m.first())), 65535u);
	EXPECT_STREQ(tlvmsg_get_string(m.first()), "v");
}

} // namespace
