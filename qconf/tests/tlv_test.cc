// Sections as typed attribute tables: types, arrays, chained lists, diff bits.
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "qconf/qconf_priv.h"

namespace {

// These values index params, info and Table::tb alike, so a new option needs its slot at the same
// position in each of them.
enum { P_NAME, P_MTU, P_AUTO, P_DNS, P_PORTS, P_TAG, P_RATIO, P_VIDS, P_MAX };

const tlvmsg_policy params[P_MAX] = {
	{"name", TLVMSG_TYPE_STRING}, {"mtu", TLVMSG_TYPE_INT32}, {"auto", TLVMSG_TYPE_BOOL},
	{"dns", TLVMSG_TYPE_ARRAY},   {"ports", TLVMSG_TYPE_ARRAY}, {"tag", TLVMSG_TYPE_STRING},
	{"ratio", TLVMSG_TYPE_DOUBLE}, {"vids", TLVMSG_TYPE_ARRAY},
};
// Element types of the arrays, matched to params by position. Slots 3 and 4 (dns, ports) hold
// strings and slot 7 (vids) holds 32-bit integers; the scalars keep an empty entry.
const qconf_tlv_param_info info[P_MAX] = {
	{}, {}, {}, {TLVMSG_TYPE_STRING}, {TLVMSG_TYPE_STRING}, {}, {}, {TLVMSG_TYPE_INT32},
};

// "name" stands here as well as in params, so the chained list overlaps the main one and a
// conversion could add it twice.
enum { X_EXTRA, X_NAME, X_MAX };
const tlvmsg_policy extra_params[X_MAX] = {
	{"extra", TLVMSG_TYPE_INT64}, {"name", TLVMSG_TYPE_STRING},
};
const qconf_tlv_param_list extra = {X_MAX, extra_params, nullptr, 0, nullptr};
const qconf_tlv_param_list *const chain[] = {&extra};
const qconf_tlv_param_list plist = {P_MAX, params, info, 1, chain};

// Imports one section, converts it to a blob and parses that blob by params. The pointers in tb
// lead into b, so they are valid only while the Table lives.
struct Table {
	qconf_context *ctx = qconf_alloc_context();
	tlv_buf b{};
	std::vector<tlv_attr *> tb = std::vector<tlv_attr *>(P_MAX);

	explicit Table(const std::string &options)
	{
		// Callers pass only the option and list lines; the header puts them all into section "s",
		// which is looked up below.
		std::string text = "config t 's'\n" + options;
		qconf_package *p;
		EXPECT_EQ(qconf_import_text(ctx, text.data(), text.size(), "x", &p, true), 0);
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		EXPECT_EQ(qconf_to_tlv(&b, qconf_lookup_section(ctx, p, "s"), &plist), 0);
		if (tlvmsg_parse_attr(params, P_MAX, tb.data(), b.head) == -EBADMSG)
			abort();
	}
	~Table()
	{
		tlv_buf_free(&b);
		qconf_free_context(ctx);
	}
	int count(const char *name) const
	{
		int n = 0;
		tlv_attr *a;
		size_t rem;
		// Walks the blob itself instead of tb, which has one slot per name and so could not show a
		// duplicate.
		tlvmsg_for_each_member(a, b.head, rem)
			n += std::string(tlvmsg_name(a)) == name;
		return n;
	}
};

// Non-string members are read as 32-bit numbers and printed in decimal, so string and integer
// arrays compare against the same vector type.
std::vector<std::string> strings(const tlv_attr *arr)
{
	std::vector<std::string> r;
	tlv_attr *a;
	size_t rem;
	tlvmsg_for_each_member(a, arr, rem)
		r.push_back(tlvmsg_type(a) == TLVMSG_TYPE_STRING ? tlvmsg_get_string(a)
								  : std::to_string(tlvmsg_get_u32(a)));
	return r;
}

}

TEST(ToTlv, TypesArraysAndChains)
{
	Table t("\toption name 'lan'\n\toption mtu '0x5dc'\n\toption auto 'off'\n"
		"\tlist dns '1.1.1.1'\n\tlist dns 'a b'\n\toption ports ' 1\t2  6t '\n"
		"\tlist tag 'x'\n\toption ratio '0.5'\n\toption vids '1 2 x 3'\n"
		"\toption extra '-7'\n\toption ignored 'y'\n");
	ASSERT_NE(t.tb[P_NAME], nullptr);
	EXPECT_STREQ(tlvmsg_get_string(t.tb[P_NAME]), "lan");
	EXPECT_EQ(t.count("name"), 1);		// in both lists, added once
	// Hexadecimal input is accepted: 0x5dc is 1500.
	EXPECT_EQ(tlvmsg_get_u32(t.tb[P_MTU]), 1500u);
	ASSERT_NE(t.tb[P_AUTO], nullptr);
	EXPECT_FALSE(tlvmsg_get_bool(t.tb[P_AUTO]));
	// Each list entry stays one element, so "a b" keeps its blank, while the plain option ports is
	// split at blanks and tabs.
	EXPECT_EQ(strings(t.tb[P_DNS]), (std::vector<std::string>{"1.1.1.1", "a b"}));
	EXPECT_EQ(strings(t.tb[P_PORTS]), (std::vector<std::string>{"1", "2", "6t"}));
	EXPECT_EQ(t.tb[P_TAG], nullptr);	// a scalar takes no list
	EXPECT_DOUBLE_EQ(tlvmsg_get_double(t.tb[P_RATIO]), 0.5);
	// The element "x" is no integer and is dropped alone; its neighbours stay in order.
	EXPECT_EQ(strings(t.tb[P_VIDS]), (std::vector<std::string>{"1", "2", "3"}));
	EXPECT_EQ(t.count("ignored"), 0);
	tlv_attr *x[X_MAX];
	ASSERT_NE(tlvmsg_parse_attr(extra_params, X_MAX, x, t.b.head), -EBADMSG);
	ASSERT_NE(x[X_EXTRA], nullptr);
	EXPECT_EQ((int64_t)tlvmsg_get_u64(x[X_EXTRA]), -7);
}

TEST(ToTlv, UnconvertibleValuesAreLeftOut)
{
	// Each value fails for its own reason: trailing text after a number, an unknown word, an empty
	// string, and a number beyond 64 bits.
	Table t("\toption mtu '15x'\n\toption auto 'maybe'\n\toption ratio ''\n"
		"\toption extra '99999999999999999999'\n");
	EXPECT_EQ(t.tb[P_MTU], nullptr);
	EXPECT_EQ(t.tb[P_AUTO], nullptr);
	EXPECT_EQ(t.tb[P_RATIO], nullptr);
	EXPECT_EQ(t.count("extra"), 0);
}

TEST(ToTlv, DiffBitsAndEquality)
{
	const std::string base = "\toption name 'lan'\n\toption mtu '1500'\n\tlist dns 'a'\n"
				 "\toption extra '1'\n";
	Table a(base), same(base);
	Table changed("\toption name 'lan'\n\toption mtu '1400'\n\tlist dns 'a'\n\tlist dns 'b'\n"
		      "\toption extra '1'\n");
	// Differs from base only in "extra", an option that params does not list.
	Table chain_only(base + "\toption extra '2'\n");

	unsigned long bits[1] = {0};
	EXPECT_FALSE(qconf_tlv_diff(same.tb.data(), a.tb.data(), &plist, bits));
	EXPECT_EQ(bits[0], 0UL);
	EXPECT_TRUE(qconf_tlv_diff(changed.tb.data(), a.tb.data(), &plist, bits));
	// mtu changed its value and dns its length, while name is equal: bits 1 and 3, which makes 10.
	EXPECT_EQ(bits[0], (1UL << P_MTU) | (1UL << P_DNS));

	EXPECT_TRUE(qconf_tlv_check_equal(a.b.head, same.b.head, &plist));
	EXPECT_FALSE(qconf_tlv_check_equal(a.b.head, changed.b.head, &plist));
	// Only the chained list sees "extra".
	EXPECT_FALSE(qconf_tlv_diff(chain_only.tb.data(), a.tb.data(), &plist, bits));
	EXPECT_FALSE(qconf_tlv_check_equal(a.b.head, chain_only.b.head, &plist));
	// The same options without the chain: "extra" is no longer compared, so the two blobs count as
	// equal.
	const qconf_tlv_param_list unchained = {P_MAX, params, info, 0, nullptr};
	EXPECT_TRUE(qconf_tlv_check_equal(a.b.head, chain_only.b.head, &unchained));
}
