// Attribute values from text: integers, port lists and link settings.
#include "switchctl/swlib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each entry becomes its id, a "t" if tagged, and a space, so one string comparison covers ids,
// order and flags. The space follows the last port too, which is why the expected strings end in
// one.
std::string ports_text(const std::vector<swlib_port_entry> &v)
{
	std::string s;
	for (const auto &p : v)
		s += std::to_string(p.id) + ((p.flags & SWLIB_PORT_TAGGED) ? "t " : " ");
	return s;
}

TEST(SwlibText, Ints)
{
	struct {
		const char *text;
		int rc, value;
	} cases[] = {
		{"0", 0, 0}, {"42", 0, 42}, {" -3 ", 0, -3}, {"4095", 0, 4095},
		{"", -1, 0}, {"abc", -1, 0}, {"12a", -1, 0}, {"0x10", -1, 0}, {"99999999999", -1, 0},
	};
	// The value is compared only for rows that should parse, so what a failed parse leaves in v is
	// not pinned down.
	for (const auto &c : cases) {
		int v = 0;
		EXPECT_EQ(swlib_parse_int(c.text, &v), c.rc) << c.text;
		if (c.rc == 0) {
			EXPECT_EQ(v, c.value) << c.text;
		}
	}
}

TEST(SwlibText, Ports)
{
	// With max 2, "0 1" passes and "0 1 2" is refused. A doubled "t" still gives one tagged port.
	struct {
		const char *text;
		int max, rc;
		const char *ports;
	} cases[] = {
		{"1 2 3 4 6t", 7, 0, "1 2 3 4 6t "},
		{"", 7, 0, ""},
		{" \t0\n", 7, 0, "0 "},
		{"5tt 0", 7, 0, "5t 0 "},
		{"1 2x", 7, -1, ""},
		{"t1", 7, -1, ""},
		{"1,2", 7, -1, ""},
		{"0 1 2", 2, -1, ""},
		{"0 1", 2, 0, "0 1 "},
	};
	for (const auto &c : cases) {
		std::vector<swlib_port_entry> v;
		EXPECT_EQ(swlib_parse_ports(c.text, c.max, &v), c.rc) << c.text;
		if (c.rc == 0) {
			EXPECT_EQ(ports_text(v), c.ports) << c.text;
		}
	}
}

TEST(SwlibText, Link)
{
	struct {
		const char *text;
		uint32_t flags, speed;
	} cases[] = {
		{"duplex full autoneg on speed 1000", SWLIB_LINK_DUPLEX | SWLIB_LINK_ANEG, 1000},
		{"speed 100 duplex half", 0, 100},
		{"autoneg off bogus duplex full", SWLIB_LINK_DUPLEX, 0},
		{"duplex sideways speed fast", 0, 0},
		{"", 0, 0},
	};
	for (const auto &c : cases) {
		// No starting value is given here, so the empty text also checks that flags and speed come
		// out as zero.
		swlib_link_state l;
		swlib_parse_link(c.text, &l);
		EXPECT_EQ(l.flags, c.flags) << c.text;
		EXPECT_EQ(l.speed, c.speed) << c.text;
	}
}

} // namespace
