// Subnet placement inside delegated prefixes, the prefix-length limit and the interface identifiers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dezuru/addr.h"
#include "dezuru/prefix.h"

namespace {

// Checks how subnets are laid out inside a delegated IPv6 prefix and how interface identifiers are
// written into addresses. Each row of the placement table goes through prefix_place, and placed
// flattens the resulting slots into one string that is compared with the expected text. Addresses
// are given as text and converted by a6, which records a text that does not parse as a test
// failure but still returns an address. The tests share no state.
inet_address a6(const char *s)
{
	inet_address a = {};
	EXPECT_TRUE(addr_parse(AF_INET6, s, &a)) << s;
	return a;
}

// "name@offset/length" words in offset order.
std::string placed(const std::vector<prefix_slot> &v)
{
	std::string s;
	for (const prefix_slot &x : v)
		s += (s.empty() ? "" : " ") + x.name + "@" + std::to_string(x.offset) + "/" + std::to_string(x.length);
	return s;
}

}  // namespace

TEST(PrefixPlace, Table)
{
	// A request is name, length, hint and weight, with -1 for no hint. Offsets and hints count /64
	// subnets: a /60 spans 16 of them, so the second /60 lies at 16. In the last row a /33 holds
	// 0x80000000 of them and a /48 takes 0x10000, so the hint 0x7fff0000 (2147418112) is the very
	// last place that fits.
	struct {
		const char *what;
		int plen;
		const char *excl;
		int excl_len;
		std::vector<prefix_request> reqs;
		const char *want;
		const char *warning;  // a log line that must appear, or none
	} cases[] = {
		{"two /60 of a /48 in name order", 48, nullptr, 0,
		 {{"lan", 60, -1, 0}, {"guest", 60, -1, 0}}, "guest@0/60 lan@16/60", nullptr},
		{"hint 0x10 for a /64", 48, nullptr, 0, {{"lan", 64, 0x10, 0}}, "lan@16/64", nullptr},
		{"hint taken first, first fit around it", 56, nullptr, 0,
		 {{"a", 64, -1, 0}, {"b", 64, 0, 0}}, "b@0/64 a@1/64", nullptr},
		{"larger subnets first, then weight", 56, nullptr, 0,
		 {{"a", 64, -1, 0}, {"b", 62, -1, 0}, {"c", 64, -1, 5}}, "b@0/62 c@4/64 a@5/64", nullptr},
		{"taken hint falls back to first fit", 56, nullptr, 0,
		 {{"a", 64, 3, 0}, {"b", 64, 3, 0}}, "b@0/64 a@3/64",
		 "Failed to assign requested subprefix of size 64 for b, trying other\n"},
		{"a /62 for three: shortened, then dropped", 62, nullptr, 0,
		 {{"a", 62, -1, 0}, {"b", 62, -1, 0}, {"c", 62, -1, 0}}, "a@0/62",
		 "Failed to assign subprefix of size 62 for c\n"},
		{"excluded /64 never assigned", 62, "2001:db8:0:1::", 64,
		 {{"a", 64, -1, 0}, {"b", 64, -1, 0}, {"c", 64, -1, 0}}, "a@0/64 !excluded@1/64 b@2/64 c@3/64", nullptr},
		{"nobody asks", 48, nullptr, 0, {}, "",
		 "You have delegated IPv6-prefixes but haven't assigned them to any interface. Did you forget to set option "
		 "ip6assign on your lan-interfaces?"},
		{"assignment lengths outside 48..64 take no part", 48, nullptr, 0,
		 {{"a", 47, -1, 0}, {"b", 0, -1, 0}, {"c", 48, -1, 0}}, "c@0/48", nullptr},
		{"a /33 is the shortest that fits", 33, nullptr, 0, {{"a", 48, 0x7fff0000, 0}}, "a@2147418112/48",
		 nullptr},
	};
	for (auto &c : cases) {
		// Parsed for rows with an exclusion only; the other rows pass a null pointer, not the
		// cleared address.
		inet_address ex = c.excl ? a6(c.excl) : inet_address{};
		std::vector<prefix_slot> out;
		std::vector<std::string> log;
		ASSERT_EQ(prefix_place(c.plen, c.excl ? &ex : nullptr, c.excl_len, c.reqs, &out, &log), 0) << c.what;
		EXPECT_EQ(placed(out), c.want) << c.what;
		// The search compares whole log lines, so the expected text must match to the last
		// character, newline included. Rows without a warning do not check the log.
		if (c.warning) {
			EXPECT_NE(std::find(log.begin(), log.end(), c.warning), log.end()) << c.what << ": " << log.size();
		}
	}
}

TEST(PrefixPlace, ShortPrefixesRefused)
{
	// Starts with an entry so that the first refusal must also empty the list, not just return an
	// error.
	std::vector<prefix_slot> out = {{"stale", 1, 64}};
	for (int len : {1, 16, 32}) {
		EXPECT_EQ(prefix_place(len, nullptr, 0, {{"a", 64, -1, 0}}, &out, nullptr), -ERANGE) << len;
		EXPECT_TRUE(out.empty());
	}
	// The other end of the range: nothing longer than a /64 can be divided into /64 subnets.
	EXPECT_EQ(prefix_place(65, nullptr, 0, {}, &out, nullptr), -ERANGE);
}

TEST(PrefixIfaceId, Kinds)
{
	inet_address fixed = a6("::1:2"), a = a6("fd00:1:2:30::");
	const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	// Kind 2 derives the identifier from the MAC: ff:fe goes into the middle and bit 0x02 of the
	// first byte is flipped, so 00:11:22 becomes 0211:22ff.
	ASSERT_TRUE(prefix_iface_id(2, fixed, mac, &a));
	EXPECT_EQ(addr_format(AF_INET6, a), "fd00:1:2:30:211:22ff:fe33:4455");
	EXPECT_FALSE(prefix_iface_id(2, fixed, nullptr, &a));
	// The address still holds the MAC-based identifier, so this also shows that kind 0 replaces
	// all lower 64 bits and keeps the prefix.
	ASSERT_TRUE(prefix_iface_id(0, fixed, nullptr, &a));
	EXPECT_EQ(addr_format(AF_INET6, a), "fd00:1:2:30::1:2");
	// Random identifiers differ from one draw to the next and keep the prefix.
	inet_address r1 = a6("fd00::"), r2 = r1;
	ASSERT_TRUE(prefix_iface_id(1, fixed, nullptr, &r1));
	ASSERT_TRUE(prefix_iface_id(1, fixed, nullptr, &r2));
	EXPECT_NE(addr_format(AF_INET6, r1), addr_format(AF_INET6, r2));
	// The words are in network byte order, hence htonl on the expected value.
	EXPECT_EQ(r1.w[0], htonl(0xfd000000));
	EXPECT_EQ(addr_format(AF_INET6, prefix_subnet(a6("2001:db8:1::"), 0x10)), "2001:db8:1:10::");
}

TEST(PrefixIfaceId, ClearedAddressHasNoStaleBytes)
{
	// The default identifier ::1 is set on a cleared address, all of which
	// is copied: no stale byte may stay from the memory it lies in.
	alignas(inet_address) unsigned char raw[sizeof(inet_address)];
	// A pattern other than zero makes each byte that the clearing misses visible in the formatted
	// address.
	memset(raw, 0xab, sizeof(raw));
	// No initializer follows the type, so the clearing is left to the assignment after it.
	auto *id = new (raw) inet_address;
	*id = {};
	id->b[15] = 1;
	inet_address a = a6("fd00::");
	ASSERT_TRUE(prefix_iface_id(0, *id, nullptr, &a));
	EXPECT_EQ(addr_format(AF_INET6, a), "fd00::1");
}
