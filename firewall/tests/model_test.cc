// Value parsers of the firewall's option tables.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "firewall/fwc_model.h"

namespace {

// Checks the parsers that turn the words of an option into typed values, and that they refuse what
// does not fit. Most tests walk a table of input, expected verdict and expected value, and print
// the input when a row fails. text() turns a parsed address back into words, so one comparison
// covers address, mask and inversion. The network lookup is state shared by the whole process: the
// test that installs one takes it out again at its end.
std::string text(const fwc_address &a)
{
	return (a.invert ? "!" : "") + fwc_address_text(a);
}

TEST(fwc_model, booleans_are_the_stores_words)
{
	struct {
		const char *in;
		bool ok, value;
	} cases[] = {{"1", true, true},	    {"yes", true, true},  {"on", true, true},  {"true", true, true},
		     {"0", true, false},    {"no", true, false},  {"off", true, false}, {"false", true, false},
		     {"maybe", false, false}, {"", false, false}, {"2", false, false}};
	for (auto &c : cases) {
		// Starts as the opposite of the expected value, so a parser that returns true without
		// storing anything fails the second check.
		bool v = !c.value;
		EXPECT_EQ(c.ok, fwc_parse_bool(v, c.in)) << c.in;
		if (c.ok) {
			EXPECT_EQ(c.value, v) << c.in;
		}
	}
}

TEST(fwc_model, ports_stay_in_sixteen_bits)
{
	struct {
		const char *in;
		bool ok;
		unsigned lo, hi;
		bool inv;
	} cases[] = {{"80", true, 80, 80, false},	  {"1000-2000", true, 1000, 2000, false},
		     {"1000:2000", true, 1000, 2000, false}, {"! 443", true, 443, 443, true},
		     {"65535", true, 65535, 65535, false},   {"65536", false, 0, 0, false},
		     {"70000", false, 0, 0, false},	  {"2000-1000", false, 0, 0, false},
		     {"80x", false, 0, 0, false},	  {"", false, 0, 0, false}};
	for (auto &c : cases) {
		// A fresh port for each row, so the inversion of "! 443" cannot carry over into the next
		// one.
		fwc_port p;
		EXPECT_EQ(c.ok, fwc_parse_port(p, c.in)) << c.in;
		if (!c.ok)
			continue;
		EXPECT_EQ(c.lo, p.low) << c.in;
		EXPECT_EQ(c.hi, p.high) << c.in;
		EXPECT_EQ(c.inv, p.invert) << c.in;
	}
}

TEST(fwc_model, addresses_masks_and_ranges)
{
	struct {
		const char *in, *out;
	} cases[] = {{"!10.0.0.0/8", "!10.0.0.0/8"},	{"10.0.0.5-10.0.0.9", "10.0.0.5-10.0.0.9"},
		     {"192.168.1.1", "192.168.1.1/32"}, {"10.1.2.3/255.255.0.0", "10.1.2.3/16"},
		     {"fc00::/6", "fc00::/6"},		{"10.0.0.0/-8", "10.0.0.0/0.255.255.255"},
		     {"10.0.0.0/33", nullptr},		{"10.0.0.1-fe80::1", nullptr},
		     {"nonsense", nullptr}};
	for (auto &c : cases) {
		fwc_address a;
		EXPECT_EQ(c.out != nullptr, fwc_parse_address(a, c.in)) << c.in;
		if (c.out) {
			EXPECT_EQ(c.out, text(a)) << c.in;
		}
	}
}

TEST(fwc_model, networks_resolve_through_the_lookup)
{
	fwc_set_network_lookup([](std::string_view net, std::vector<fwc_address> &out) {
		if (net != "lan")
			return false;
		fwc_address a;
		EXPECT_TRUE(fwc_parse_address(a, "192.168.1.1/24"));
		out.push_back(a);
		EXPECT_TRUE(fwc_parse_address(a, "fd00::1/64"));
		out.push_back(a);
		return true;
	});
	std::vector<fwc_address> v;
	ASSERT_TRUE(fwc_parse_network_list(v, "!lan"));
	ASSERT_EQ(2u, v.size());
	EXPECT_EQ("!192.168.1.1/24", text(v[0]));
	// The one "!" before the network name must reach both addresses it resolves to.
	EXPECT_TRUE(v[0].resolved && v[1].invert);
	v.clear();
	// A network without addresses matches nothing, rather than everything.
	ASSERT_TRUE(fwc_parse_network_list(v, "guest"));
	ASSERT_EQ(1u, v.size());
	EXPECT_TRUE(v[0].empty());
	// Without this, later tests in the same process would still resolve "lan" through the lambda
	// above.
	fwc_set_network_lookup(nullptr);
}

TEST(fwc_model, words_and_prefixes)
{
	int t = 0;
	EXPECT_TRUE(fwc_parse_target(t, "d"));
	EXPECT_EQ(FWC_TARGET_DROP, t);
	EXPECT_TRUE(fwc_parse_target(t, "ma"));
	EXPECT_EQ(FWC_TARGET_MARK, t);
	// An empty word is a prefix of every target and could mean any of them, so it must be refused.
	EXPECT_FALSE(fwc_parse_target(t, ""));
	const std::pair<const char *, int> families[] = {
		{"ipv4", FWC_FAMILY_V4}, {"IPv4", FWC_FAMILY_V4}, {"ipv46", FWC_FAMILY_V4},
		{"inet6", FWC_FAMILY_V6}, {"*", FWC_FAMILY_ANY}};
	for (auto [in, fam] : families) {
		int f = -1;
		EXPECT_TRUE(fwc_parse_family(f, in)) << in;
		EXPECT_EQ(fam, f) << in;
	}
	fwc_limit l;
	EXPECT_FALSE(fwc_parse_limit(l, "10"));
	EXPECT_TRUE(fwc_parse_limit(l, "1000/sec"));
	EXPECT_EQ(1000, l.rate);
	EXPECT_EQ(FWC_UNIT_SECOND, l.unit);
	std::vector<fwc_proto> p;
	EXPECT_TRUE(fwc_parse_proto_list(p, "tcpudp"));
	ASSERT_EQ(2u, p.size());
	EXPECT_EQ(6u, p[0].proto);
	EXPECT_EQ(17u, p[1].proto);
}

TEST(fwc_model, icmp_types_dates_and_times)
{
	fwc_icmptype i;
	ASSERT_TRUE(fwc_parse_icmptype(i, "130/0"));
	EXPECT_EQ(FWC_FAMILY_ANY, i.family);
	EXPECT_EQ(130, i.type6);
	EXPECT_EQ(0, i.code6_max);
	ASSERT_TRUE(fwc_parse_icmptype(i, "echo-request"));
	EXPECT_EQ(8, i.type);
	EXPECT_EQ(128, i.type6);
	ASSERT_TRUE(fwc_parse_icmptype(i, "packet-too-big"));
	EXPECT_EQ(FWC_FAMILY_V6, i.family);
	EXPECT_FALSE(fwc_parse_icmptype(i, "256"));

	fwc_date d;
	EXPECT_FALSE(fwc_parse_date(d, "1969-12-31"));
	// A year alone means its first second: 2038-01-01 00:00:00 UTC is 2145916800, still below the
	// signed 32-bit limit of 2147483647.
	ASSERT_TRUE(fwc_parse_date(d, "2038"));
	EXPECT_EQ(2145916800, d.at);
	EXPECT_FALSE(fwc_parse_date(d, "2020-13"));
	int s = 0;
	ASSERT_TRUE(fwc_parse_time(s, "23:59:59"));
	EXPECT_EQ(86399, s);
	EXPECT_FALSE(fwc_parse_time(s, "24:00"));
	fwc_weekdays w;
	ASSERT_TRUE(fwc_parse_weekdays(w, "! mon Sun 3"));
	EXPECT_TRUE(w.invert);
	// Day n sets bit n, Monday being 1 and Sunday 7, so names and numbers mix: 2 + 128 + 8 = 138.
	EXPECT_EQ((1 << 1) | (1 << 7) | (1 << 3), w.days);
}

} // namespace
