// Tests of the conversion between typed messages and JSON text.
#include "vazavuz/tlvmsg_json.h"

#include <json-c/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

// Turns JSON text into typed binary messages and back, and compares the text that comes out. msg
// owns the buffer; its outer attribute holds the members, and first points at the first of them,
// so something must have been added. Many cases go through round_trip, where
// tlvmsg_add_json_from_string fills a message and a formatter returns an allocated string that
// take copies and frees. The others build the message with the tlvmsg_add calls, to control the
// exact types, the nesting depth or a corrupted byte.
struct msg {
	tlv_buf b = {};
	msg() { EXPECT_EQ(tlv_buf_init(&b, 0), 0); }
	~msg() { tlv_buf_free(&b); }
	tlv_attr *first() const { return (tlv_attr *)tlv_data(b.head); }
};

std::string take(char *s)
{
	std::string r = s ? s : "<none>";
	free(s);
	return r;
}

// JSON text -> message -> JSON text (compact, or indented from level 0).
std::string round_trip(const char *text, int indent = -1)
{
	msg m;
	if (!tlvmsg_add_json_from_string(&m.b, text))
		return "<rejected>";
	// The outer attribute has no name or type of its own, hence the list flag; an indent of -1
	// asks for compact output.
	return take(tlvmsg_format_json_with_cb(m.b.head, true, nullptr, nullptr, indent));
}

TEST(TlvmsgJson, RoundTrip)
{
	// Not every value survives unchanged. Integers beyond 32 bits are clamped, so 4294967296 comes
	// back as 2147483647 and -3000000000 as -2147483648. A double keeps its kind (2.0 does not
	// turn into 2), and an embedded NUL is kept instead of ending the string.
	const struct {
		const char *in, *out;
	} cases[] = {
		{R"({})", R"({})"},
		{R"({"b":"x","a":1})", R"({"b":"x","a":1})"},		// member order kept
		{R"({"big":4294967296,"neg":-3000000000,"max":2147483647,"min":-2147483648})",
		 R"({"big":2147483647,"neg":-2147483648,"max":2147483647,"min":-2147483648})"},
		{R"({"t":true,"f":false,"n":null})", R"({"t":true,"f":false,"n":null})"},
		{R"({"a":[1,[2,3],{"b":[]}],"o":{},"e":[{}]})",
		 R"({"a":[1,[2,3],{"b":[]}],"o":{},"e":[{}]})"},
		{R"({"d":1.5,"e":0.1,"i":2.0,"x":1e300,"m":-0.000125})",
		 R"({"d":1.5,"e":0.1,"i":2.0,"x":1e+300,"m":-0.000125})"},
		{R"({"s":"q\"b\\s\n\t\u0001/é","k\"ey":""})",
		 R"({"s":"q\"b\\s\n\t\u0001/é","k\"ey":""})"},
		{R"({"nul":"a\u0000b"})", R"({"nul":"a\u0000b"})"},
		{R"([1,2])", "<rejected>"},				// not an object
		{R"({"a":)", "<rejected>"},
	};
	for (const auto &k : cases)
		EXPECT_EQ(round_trip(k.in), k.out) << k.in;
}

TEST(TlvmsgJson, IndentedForm)
{
	EXPECT_EQ(round_trip(R"({"a":1,"b":[true,"x",{"c":null}],"e":{}})", 0),
		  "{\n"
		  "\t\"a\": 1,\n"
		  "\t\"b\": [\n"
		  "\t\ttrue,\n"
		  "\t\t\"x\",\n"
		  "\t\t{\n"
		  "\t\t\t\"c\": null\n"
		  "\t\t}\n"
		  "\t],\n"
		  "\t\"e\": {}\n"
		  "}");
	// At level 2 the member gets three tabs and the closing brace two. The opening brace gets
	// none, as the text is meant to continue a line already begun.
	EXPECT_EQ(round_trip(R"({"a":1})", 2), "{\n\t\t\t\"a\": 1\n\t\t}");
}

TEST(TlvmsgJson, ElementTypes)
{
	msg m;
	json_object *o = json_tokener_parse(R"({"i":7,"b":true,"d":0.5,"s":"x","n":null,"a":[],"t":{}})");
	ASSERT_TRUE(tlvmsg_add_object(&m.b, o));
	// The JSON object can be released straight after the add, because the message holds its own
	// encoded form.
	json_object_put(o);
	std::string types;
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, m.b.head, rem)
		types += std::to_string(tlvmsg_type(pos));
	// One digit for each member in input order: int32 5, bool 7, double 8, string 3, null 0, array
	// 1, table 2.
	EXPECT_EQ(types, "5783012");
	// An element added under a name, and arrays whose members are unnamed.
	msg e;
	o = json_tokener_parse(R"([["x"]])");
	ASSERT_TRUE(tlvmsg_add_json_element(&e.b, "list", o));
	json_object_put(o);
	EXPECT_TRUE(tlvmsg_check_attr_list(e.first(), TLVMSG_TYPE_ARRAY));
	EXPECT_EQ(take(tlvmsg_format_json(e.b.head, true)), R"({"list":[["x"]]})");
	// Formatted on its own, the array loses its name, and the list flag makes no difference to it.
	EXPECT_EQ(take(tlvmsg_format_json(e.first(), true)), R"([["x"]])");
	EXPECT_EQ(take(tlvmsg_format_json(e.first(), false)), R"([["x"]])");
	EXPECT_FALSE(tlvmsg_add_object(&e.b, nullptr));
}

TEST(TlvmsgJson, FormatsEveryNumberType)
{
	msg m;
	tlvmsg_add_u64(&m.b, "l", (uint64_t)-5);
	tlvmsg_add_u64(&m.b, "h", 1ull << 40);
	tlvmsg_add_u16(&m.b, "s", 0xffff);
	tlvmsg_add_u32(&m.b, "i", 0xffffffffu);
	tlvmsg_add_u8(&m.b, "b", 2);
	tlvmsg_add_double(&m.b, "d", 1.0 / 3);
	// Integers are read as signed, so 0xffff in 16 bits prints as -1, and any nonzero 8-bit value
	// such as 2 prints as true.
	EXPECT_EQ(take(tlvmsg_format_json(m.b.head, true)),
		  R"({"l":-5,"h":1099511627776,"s":-1,"i":-1,"b":true,"d":0.33333333333333331})");
	// A single value; the list flag applies to containers only, so a payload
	// is never taken for members.
	EXPECT_EQ(take(tlvmsg_format_json(m.first(), false)), "-5");
	EXPECT_EQ(take(tlvmsg_format_json(m.first(), true)), "-5");
	msg u;
	// These bytes look like the header of a string of 64 bytes. Taken for a member, they would
	// lead far past the 4-byte payload.
	const uint8_t fake_member[] = {0x83, 0, 0, 0x40};
	tlvmsg_add_field(&u.b, TLVMSG_TYPE_UNSPEC, "", fake_member, sizeof(fake_member));
	EXPECT_EQ(take(tlvmsg_format_json(u.first(), true)), "null");
}

// Returning null leaves the value to the normal formatting. Other text goes into the output as it
// is, which is why the replacement carries its own quotes.
const char *hide_secrets(void *priv, const tlv_attr *a)
{
	++*(int *)priv;
	return strcmp(tlvmsg_name(a), "secret") ? nullptr : "\"***\"";
}

TEST(TlvmsgJson, CallbackSuppliesValues)
{
	msg m;
	ASSERT_TRUE(tlvmsg_add_json_from_string(&m.b, R"({"user":"u","secret":{"k":1},"n":[1]})"));
	int calls = 0;
	EXPECT_EQ(take(tlvmsg_format_json_with_cb(m.b.head, true, hide_secrets, &calls, -1)),
		  R"({"user":"u","secret":"***","n":[1]})");
	EXPECT_EQ(calls, 4);	// user, secret, n, and n's member (not k)
}

TEST(TlvmsgJson, MalformedInputGivesNone)
{
	msg m;
	// After the 4-byte header come the name length (2), "a" and its NUL, so the value starts at
	// offset 8 and its own NUL is at 9.
	tlvmsg_add_string(&m.b, "a", "b");
	((uint8_t *)m.first())[9] = 'x';	// string loses its NUL
	EXPECT_EQ(tlvmsg_format_json(m.b.head, true), nullptr);
	EXPECT_EQ(tlvmsg_format_json(m.first(), false), nullptr);
	EXPECT_EQ(tlvmsg_format_json(nullptr, true), nullptr);
}

TEST(TlvmsgJson, DeepMessagesFormatWithoutRecursion)
{
	msg m;
	// Deep enough that a formatter with one stack frame for each level could exhaust the stack.
	const int depth = 50000;
	std::vector<void *> c;
	for (int i = 0; i < depth; i++)
		c.push_back(tlvmsg_open_array(&m.b, "a"));
	while (!c.empty()) {
		tlvmsg_close_array(&m.b, c.back());
		c.pop_back();
	}
	std::string s = take(tlvmsg_format_json(m.b.head, true));
	// 6 characters for the outer object and the name, then two brackets for each of the 50000
	// levels: 100006.
	EXPECT_EQ(s.size(), 6u + depth * 2);	// {"a": and } around the brackets
	EXPECT_EQ(s.substr(0, 7), R"({"a":[[)");
}

TEST(TlvmsgJson, IndentedTextIsLinearInTheNesting)
{
	// A number and a deeper array on each level: two lines a level.
	msg m;
	const int depth = 20000;
	std::vector<void *> c;
	for (int i = 0; i < depth; i++) {
		c.push_back(tlvmsg_open_array(&m.b, "a"));
		tlvmsg_add_u32(&m.b, nullptr, 7);
	}
	while (!c.empty()) {
		tlvmsg_close_array(&m.b, c.back());
		c.pop_back();
	}
	// The results of the adds are not checked one by one, so the buffer's error state is read once
	// before formatting.
	ASSERT_EQ(tlv_buf_error(&m.b), 0);
	// The bound below allows 120 bytes a level, 2400000 in all, against some 400 million for tabs
	// that kept growing.
	std::string s = take(tlvmsg_format_json_indent(m.b.head, true, 0));
	ASSERT_NE(s, "<none>");
	// Growing tabs would need depth * depth bytes; capped, each line is short.
	EXPECT_LT(s.size(), (size_t)depth * 3 * 40);
	EXPECT_EQ(std::count(s.begin(), s.end(), '['), depth);
	EXPECT_EQ(std::count(s.begin(), s.end(), ']'), depth);
}

} // namespace
