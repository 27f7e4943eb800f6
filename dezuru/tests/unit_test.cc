// Parsers and decision rules of the network daemon that need no kernel.
#include <gtest/gtest.h>

#include <string>

#include "dezuru/addr.h"
#include "dezuru/event.h"
#include "dezuru/iface.h"
#include "dezuru/ifip.h"
#include "dezuru/system.h"

// Tests functions that turn input into a value or a decision: uevent messages, address and MAC
// texts, hotplug queueing, search domains, routing name tables and device settings. Most tests
// walk a table of inputs with the expected result and print the input on failure. The uevent tests
// build their messages with uev, and the settings test sends each option through settings_of,
// which packs it into a message, parses it and applies it to a fresh device.
static std::string uev(std::initializer_list<const char *> parts)
{
	std::string s;
	for (const char *p : parts) {
		s += p;
		// Appended separately because adding a C string stops before its terminator. The last part
		// gets one too.
		s += '\0';
	}
	return s;
}

TEST(Uevent, Cases)
{
	// The refused rows each break one condition: another action, another subsystem, no SUBSYSTEM,
	// no INTERFACE, or an INTERFACE with an empty value. The remove row has its keys in the other
	// order, so the parser may not rely on their position.
	struct {
		std::string msg;
		bool ok;
		int action;
		const char *iface, *old;
	} cases[] = {
		{uev({"add@/devices/virtual/net/eth1", "ACTION=add", "INTERFACE=eth1", "SUBSYSTEM=net"}), true, UEVENT_ADD, "eth1", ""},
		{uev({"remove@/x", "SUBSYSTEM=net", "INTERFACE=eth1"}), true, UEVENT_REMOVE, "eth1", ""},
		{uev({"move@/devices/virtual/net/wan0", "INTERFACE=wan0", "SUBSYSTEM=net", "DEVPATH_OLD=/devices/virtual/net/eth1"}), true, UEVENT_MOVE, "wan0", "eth1"},
		{uev({"change@/x", "INTERFACE=eth1", "SUBSYSTEM=net"}), false, 0, "", ""},
		{uev({"add@/x", "INTERFACE=eth1", "SUBSYSTEM=queues"}), false, 0, "", ""},
		{uev({"add@/x", "SUBSYSTEM=net"}), false, 0, "", ""},
		{uev({"add@/x", "INTERFACE=eth1"}), false, 0, "", ""},
		{uev({"add@/x", "INTERFACE=", "SUBSYSTEM=net"}), false, 0, "", ""},
	};
	for (auto &c : cases) {
		uevent_info ui;
		// Passed with its size, since the message contains NULs. The views in ui are compared
		// while c.msg still exists.
		EXPECT_EQ(uevent_parse(c.msg.data(), c.msg.size(), &ui), c.ok) << c.msg;
		if (!c.ok)
			continue;
		EXPECT_EQ(ui.action, c.action);
		EXPECT_EQ(ui.interface, c.iface);
		EXPECT_EQ(ui.oldname, c.old);
	}
}

TEST(Uevent, EveryTruncationIsSafe)
{
	std::string m = uev({"move@/devices/virtual/net/wan0", "INTERFACE=wan0", "SUBSYSTEM=net", "DEVPATH_OLD=/a/eth1"});
	// Runs up to and including the full size, so both the empty and the complete message are
	// tried.
	for (size_t n = 0; n <= m.size(); n++) {
		std::string part = m.substr(0, n);
		uevent_info ui;
		bool ok = uevent_parse(part.data(), part.size(), &ui);
		// A cut message may be accepted or refused; what counts is that an accepted interface name
		// ends inside the cut buffer.
		if (ok) {
			EXPECT_LE(ui.interface.data() + ui.interface.size(), part.data() + part.size());
		}
	}
}

TEST(Addr, MaskAndAddressTexts)
{
	struct {
		int af;
		const char *text;
		bool ok;
		unsigned mask;
		const char *addr;
	} cases[] = {
		{AF_INET, "192.168.1.1", true, 99, "192.168.1.1"},
		{AF_INET, "192.168.1.1/24", true, 24, "192.168.1.1"},
		{AF_INET, "192.168.1.1/255.255.255.0", true, 24, "192.168.1.1"},
		{AF_INET, "192.168.1.1/255.0.255.0", false, 0, ""},
		{AF_INET, "192.168.1.1/33", false, 0, ""},
		{AF_INET, "192.168.1.300", false, 0, ""},
		{AF_INET, "0.0.0.0/0", true, 0, "0.0.0.0"},
		{AF_INET, "255.255.255.255", true, 99, "255.255.255.255"},
		{AF_INET, "10.100.9.190", true, 99, "10.100.9.190"},
		{AF_INET, "1.20.0.109", true, 99, "1.20.0.109"},
		{AF_INET6, "fd00::1/64", true, 64, "fd00::1"},
		{AF_INET6, "fd00::1/129", false, 0, ""},
		{AF_INET6, "fd00::1/255.255.0.0", false, 0, ""},
	};
	for (auto &c : cases) {
		inet_address a;
		// 99 is no valid prefix length: rows expecting 99 show that a text without a mask leaves
		// the caller's value untouched.
		unsigned mask = 99;
		EXPECT_EQ(addr_parse_with_mask(c.af, c.text, &a, &mask), c.ok) << c.text;
		// After a refusal neither the address nor the mask is looked at.
		if (c.ok) {
			EXPECT_EQ(mask, c.mask) << c.text;
			EXPECT_EQ(addr_format(c.af, a), c.addr);
		}
	}
}

TEST(Addr, CoverAndMask)
{
	inet_address net, a;
	ASSERT_TRUE(addr_parse(AF_INET, "10.1.2.3", &net));
	ASSERT_TRUE(addr_parse(AF_INET, "10.1.255.9", &a));
	// The network still has its host bits (2.3), so only the leading bits may be compared: 10.1
	// agrees for 16 bits, while 10.1.2 and 10.1.255 differ within 24.
	EXPECT_TRUE(addr_covers(AF_INET, net, 16, a));
	EXPECT_FALSE(addr_covers(AF_INET, net, 24, a));
	// With 20 bits the third byte keeps its upper four: 2 & 0xf0 is 0, which gives 10.1.0.0.
	addr_apply_mask(AF_INET, &net, 20);
	EXPECT_EQ(addr_format(AF_INET, net), "10.1.0.0");
	uint8_t mac[6];
	EXPECT_TRUE(mac_parse("02:00:00:aa:bb:0c", mac));
	EXPECT_EQ(mac_format(mac), "02:00:00:aa:bb:0c");
	// Exactly six bytes are required: five and seven are both refused.
	EXPECT_FALSE(mac_parse("02:00:00:aa:bb", mac));
	EXPECT_FALSE(mac_parse("02:00:00:aa:bb:0c:1", mac));
}

TEST(Hotplug, QueueRules)
{
	const int UP = IFEV_IFUP, DOWN = IFEV_IFDOWN, UPD = IFEV_IFUPDATE, FAIL = IFEV_IFUP_FAILED;
	// Where a call is queued, the new event is judged against it and not against the running one.
	// With ifup running and ifdown queued, a further ifup replaces the ifdown; dropping it as
	// equal to the running event would leave down as the last state reported. Without a running or
	// queued call its event is given as 0.
	struct {
		bool current;
		int cur_ev;
		bool queued;
		int queued_ev;
		int ev;
		hotplug_decision want;
	} cases[] = {
		{true, UP, false, 0, UP, HOTPLUG_DROP},         // same event as the running call
		{true, UP, false, 0, UPD, HOTPLUG_APPEND},      // an update after the running ifup
		{true, UPD, false, 0, UPD, HOTPLUG_APPEND},     // updates are never merged into a running one
		{true, UP, false, 0, DOWN, HOTPLUG_APPEND},
		{true, UP, true, DOWN, UPD, HOTPLUG_DROP},
		{true, UP, true, DOWN, UP, HOTPLUG_REPLACE},
		{false, 0, false, 0, DOWN, HOTPLUG_APPEND},
		{false, 0, true, UP, UPD, HOTPLUG_DROP},        // the queued ifup reports the same state
		{false, 0, true, UP, DOWN, HOTPLUG_REPLACE},
		{false, 0, true, DOWN, UP, HOTPLUG_REPLACE},    // ifdown then ifup: one call, ifup
		{false, 0, true, FAIL, UPD, HOTPLUG_REPLACE},
	};
	for (auto &c : cases)
		EXPECT_EQ(hotplug_queue_rule(c.current, c.cur_ev, c.queued, c.queued_ev, c.ev), c.want)
			<< c.current << " " << c.cur_ev << " " << c.queued << " " << c.queued_ev << " " << c.ev;
}

TEST(Resolver, SearchDomainsCannotAddLines)
{
	EXPECT_TRUE(dns_search_valid("lan.example"));
	// White space and control characters are refused: a newline inside a domain would begin a line
	// of its own in a text file.
	for (const char *bad : {"", "a\nnameserver 6.6.6.6", "a b", "a\tb", "x\r", "\x7f"})
		EXPECT_FALSE(dns_search_valid(bad)) << bad;
	// One character above the 253 that a DNS name may have as text. It is also a single label, far
	// over the limit of 63.
	EXPECT_FALSE(dns_search_valid(std::string(254, 'a')));
}

TEST(NameTables, BuiltinNames)
{
	unsigned v;
	EXPECT_TRUE(system_resolve_rt_table("main", &v));
	EXPECT_EQ(v, 254u);
	EXPECT_TRUE(system_resolve_rt_table("100", &v));
	EXPECT_EQ(v, 100u);
	// Table 0 means unspecified to the kernel, so it is refused although it is a number.
	EXPECT_FALSE(system_resolve_rt_table("0", &v));
	EXPECT_TRUE(system_resolve_rt_proto("boot", &v));
	EXPECT_EQ(v, 3u);
	// The protocol is one byte in a route message, so 255 is the highest number that fits.
	EXPECT_FALSE(system_resolve_rt_proto("256", &v));
	EXPECT_TRUE(system_resolve_rt_type("blackhole", &v));
	EXPECT_EQ(v, 6u);
	EXPECT_TRUE(system_resolve_rt_type("failed_policy", &v));
	EXPECT_EQ(v, 12u);
	EXPECT_FALSE(system_resolve_rt_type("bogus", &v));
}

#include "dezuru/device.h"
#include "dezuru/tlvargs.h"

// Parses a one-option device section the way the configuration load does.
static device_settings settings_of(const char *name, const char *value, int type)
{
	tlv_buf b = {};
	EXPECT_EQ(tlv_buf_init(&b, 0), 0);
	// The attribute type must agree with the option's policy, so numbers are packed as integers
	// and not as text.
	if (type == TLVMSG_TYPE_STRING)
		EXPECT_EQ(tlvmsg_add_string(&b, name, value), 0);
	else
		EXPECT_EQ(tlvmsg_add_u32(&b, name, (uint32_t)atoi(value)), 0);
	std::vector<tlv_attr *> tb(device_attr_list.n_params);
	EXPECT_EQ(parse_table(device_attr_list.params, device_attr_list.n_params, tb.data(), b.head), 0);
	device dev;
	// Set by hand because this device does not go through device_init.
	dev.type = &simple_device_type;
	device_init_settings(&dev, tb.data());
	// Freed only after the settings were read, since the parsed slots refer to attributes inside
	// this buffer.
	tlv_buf_free(&b);
	return dev.settings;
}

TEST(DeviceSettings, AcceptedAndRefusedValues)
{
	const int S = TLVMSG_TYPE_STRING, I = TLVMSG_TYPE_INT32;
	// The rows sit on both sides of each limit, such as 67 and 68 for mtu, or 1279 and 1280 for
	// mtu6, the smallest MTU that IPv6 allows. rpfilter takes a name or a number up to 2, also in
	// hexadecimal, but no trailing characters.
	struct {
		const char *name, *value;
		int type;
		uint32_t flag;
		bool set;
	} cases[] = {
		{"mtu", "67", I, DEV_OPT_MTU, false},
		{"mtu", "68", I, DEV_OPT_MTU, true},
		{"mtu6", "1279", I, DEV_OPT_MTU6, false},
		{"mtu6", "1280", I, DEV_OPT_MTU6, true},
		{"rpfilter", "strict", S, DEV_OPT_RPFILTER, true},
		{"rpfilter", "loose", S, DEV_OPT_RPFILTER, true},
		{"rpfilter", "2", S, DEV_OPT_RPFILTER, true},
		{"rpfilter", "0x1", S, DEV_OPT_RPFILTER, true},
		{"rpfilter", "3", S, DEV_OPT_RPFILTER, false},
		{"rpfilter", "2x", S, DEV_OPT_RPFILTER, false},
		{"igmpversion", "3", I, DEV_OPT_IGMPVERSION, true},
		{"igmpversion", "4", I, DEV_OPT_IGMPVERSION, false},
		{"mldversion", "0", I, DEV_OPT_MLDVERSION, false},
		{"multicast_router", "2", I, DEV_OPT_MULTICAST_ROUTER, true},
		{"multicast_router", "3", I, DEV_OPT_MULTICAST_ROUTER, false},
		{"macaddr", "02:00:00:00:00:01", S, DEV_OPT_MACADDR, true},
		{"macaddr", "02:00:00:00:00", S, DEV_OPT_MACADDR, false},
	};
	for (auto &c : cases) {
		device_settings s = settings_of(c.name, c.value, c.type);
		// A refused value shows only as a missing flag; settings_of itself still succeeds.
		EXPECT_EQ((s.flags & c.flag) != 0, c.set) << c.name << "=" << c.value;
	}
	EXPECT_EQ(settings_of("rpfilter", "loose", S).rpfilter, 2u);
	EXPECT_EQ(settings_of("neighreachabletime", "20000", I).neigh6reachabletime, 20000u);
}
