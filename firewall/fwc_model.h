// fwc_model: the firewall's section records, value parsers and option tables.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Tables, families, targets and flag bits share one numbering; a flag word
// holds bit (1 << value).
enum fwc_value {
	// The numbers themselves carry meaning: code elsewhere compares and adds to target values, so
	// renumbering one entry can change how others behave.
	FWC_TABLE_FILTER = 0,
	FWC_TABLE_NAT = 1,
	FWC_TABLE_MANGLE = 2,
	FWC_TABLE_RAW = 3,
	FWC_FAMILY_V4 = 4,
	FWC_FAMILY_V6 = 5,
	FWC_TARGET_ACCEPT = 6,
	FWC_TARGET_REJECT = 7,
	FWC_TARGET_DROP = 8,
	FWC_TARGET_NOTRACK = 9,
	FWC_TARGET_HELPER = 10,
	FWC_TARGET_MARK = 11,
	FWC_TARGET_DSCP = 12,
	// fwc_check_rule treats a target numbered 13 or higher as invalid for a plain rule, so a new
	// target that rules may use has to be placed below this one.
	FWC_TARGET_DNAT = 13,
	FWC_TARGET_SNAT = 14,
	FWC_TARGET_MASQUERADE = 15,
	// The three logging variants sit exactly 10 above their plain targets: ACCEPT 6 gives 16,
	// REJECT 7 gives 17 and DROP 8 gives 18. fwc_check_rule relies on that distance.
	FWC_TARGET_SRC_ACCEPT = 16,
	FWC_TARGET_SRC_REJECT = 17,
	FWC_TARGET_SRC_DROP = 18,
	FWC_FLAG_CUSTOM_CHAINS = 19,
	FWC_FLAG_SYN_FLOOD = 20,
	// Bit 23 is the highest in use, so a flag word still fits in 32 bits.
	FWC_FLAG_HOTPLUG = 23,
};
// Zero is also FWC_TABLE_FILTER, so a bare 0 can be read correctly only by knowing which field
// holds it. Tests such as "if (r.family)" depend on "any" being zero.
constexpr int FWC_FAMILY_ANY = 0;
constexpr int FWC_TARGET_UNSPEC = 0;

// The name of a value of the numbering ("filter", "IPv4", "ACCEPT", ...), or "".
const char *fwc_value_name(int v);
// Index of a family's flag word: 0 for IPv4, 1 for IPv6.
inline int fwc_fam_idx(int family) { return family == FWC_FAMILY_V6 ? 1 : 0; }
// The one is unsigned, so bit 31 could be formed without overflow. The value must stay below 32,
// as a larger shift is undefined.
inline uint32_t fwc_bit(int v) { return 1u << v; }

enum fwc_limit_unit { FWC_UNIT_SECOND, FWC_UNIT_MINUTE, FWC_UNIT_HOUR, FWC_UNIT_DAY };
const char *fwc_limit_unit_name(int unit);

// The flag any stands for the '*' zone, which names no particular zone. The redirect check
// therefore tests it before it complains about a missing zone pointer.
struct fwc_device {
	bool set = false, any = false, invert = false;
	std::string name, network;
};

// With set false the address puts no restriction on a rule. The flag resolved marks an address
// that came from a network name; for these the builders stay quiet about a family mismatch, since
// one network can yield addresses of both families.
struct fwc_address {
	bool set = false, range = false, invert = false, resolved = false;
	int family = FWC_FAMILY_ANY;
	// Check range before reading mask as a netmask. An IPv4 address fills the first four bytes,
	// which is why host masks are made elsewhere by setting just four bytes to 0xff.
	in6_addr address{}, mask{};	// mask, or the range's end
	// A resolved network that had no address: matches nothing.
	bool empty() const { return resolved && family == FWC_FAMILY_ANY; }
};

struct fwc_mac {
	bool set = false, invert = false;
	uint8_t mac[6]{};
};

// Both ends are inclusive. A single port has low equal to high, and 1024 to 2047 is 1024 ports.
struct fwc_port {
	bool set = false, invert = false;
	uint16_t low = 0, high = 0;
};

// When any is true, proto stays at its default 0 and must not be read as a protocol number, so
// test any first.
struct fwc_proto {
	bool any = false, invert = false;
	uint32_t proto = 0;
};

// One record carries the IPv4 and the IPv6 numbering side by side, because the same named type has
// different numbers in the two protocols. A family of 0 makes it usable for both, and a code span
// of 0 to 255 means the code does not matter.
struct fwc_icmptype {
	int family = FWC_FAMILY_ANY;
	uint8_t type = 0, code_min = 0, code_max = 0;
	uint8_t type6 = 0, code6_min = 0, code6_max = 0;
};

struct fwc_limit {
	bool invert = false;
	int rate = 0, burst = 0, unit = FWC_UNIT_SECOND;
};

struct fwc_mark {
	bool set = false, invert = false;
	uint32_t mark = 0, mask = 0;
};

struct fwc_dscp {
	bool set = false, invert = false;
	uint8_t dscp = 0;
};

// Declared early because the match records below hold pointers to these types, whose full
// definitions come later.
struct fwc_ipset;
struct fwc_cthelper;

// Parsing supplies the name, and fwc_check_setmatch later fills ptr. Builders test ptr rather than
// set, so a section has to pass its check before it is built. The pointer is borrowed from the
// firewall state and must not be freed here.
struct fwc_setmatch {
	bool set = false, invert = false;
	std::string name;
	// Separate from dir_dst because false there could mean either "src" or that no direction was
	// given.
	bool dir_set[3]{};
	bool dir_dst[3]{};	// false: "src"
	fwc_ipset *ptr = nullptr;
};

// Works like the set match: the section check looks up the name and stores a borrowed pointer,
// which is null until then.
struct fwc_cthelpermatch {
	bool set = false, invert = false;
	std::string name;
	fwc_cthelper *ptr = nullptr;
};

// A bit word of days; eight bits are enough for the week, while the days of a month below need up
// to 31.
struct fwc_weekdays { bool invert = false; uint8_t days = 0; };
struct fwc_monthdays { bool invert = false; uint32_t days = 0; };
// The separate flag is needed because 0 is a valid time_t, the start of the epoch.
struct fwc_date { bool set = false; time_t at = 0; };

struct fwc_time {
	bool utc = false;
	fwc_date start_date, stop_date;
	int start_time = 0, stop_time = 0;
	fwc_weekdays weekdays;
	fwc_monthdays monthdays;
};

struct fwc_ipset_datatype {
	bool dst = false;
	int type = 0;	// FWC_IPSET_TYPE_*
};
// Numbering starts at 1, so the default type of 0 means that no type was given.
enum { FWC_IPSET_TYPE_IP = 1, FWC_IPSET_TYPE_PORT, FWC_IPSET_TYPE_MAC, FWC_IPSET_TYPE_NET, FWC_IPSET_TYPE_SET };
enum { FWC_IPSET_STORAGE_UNSPEC = 0, FWC_IPSET_STORAGE_BITMAP, FWC_IPSET_STORAGE_HASH, FWC_IPSET_STORAGE_LIST };

struct fwc_defaults {
	int policy_input = FWC_TARGET_UNSPEC, policy_output = FWC_TARGET_UNSPEC, policy_forward = FWC_TARGET_UNSPEC;
	bool drop_invalid = false;
	int tcp_reject_code = 0, any_reject_code = 1;
	bool syn_flood = false;
	// The default is 25 per second with a burst of 50; the leading false means not inverted.
	fwc_limit syn_flood_rate{false, 25, 50, FWC_UNIT_SECOND};
	bool tcp_syncookies = true;
	int tcp_ecn = 0;
	bool tcp_window_scaling = true;
	bool accept_redirects = false, accept_source_route = false;
	bool auto_helper = true, custom_chains = true, disable_ipv6 = false;
	bool flow_offloading = false, flow_offloading_hw = false;
	// One word for each family, indexed by fwc_fam_idx and tested with fwc_bit.
	int flags[2]{};
};

struct fwc_zone {
	bool enabled = true;
	std::string name;
	int family = FWC_FAMILY_ANY;
	std::vector<fwc_device> networks, devices;
	std::vector<fwc_address> subnets;
	int policy_input = FWC_TARGET_UNSPEC, policy_output = FWC_TARGET_UNSPEC, policy_forward = FWC_TARGET_UNSPEC;
	bool masq = false, masq_allow_invalid = false;
	std::vector<fwc_address> masq_src, masq_dest;
	std::string extra_src, extra_dest;
	bool mtu_fix = false, custom_chains = true;
	int log = 0;
	fwc_limit log_limit{false, 10, 0, FWC_UNIT_SECOND};
	bool auto_helper = true;
	std::vector<fwc_cthelpermatch> helpers;
	// The section checks set bits here for the targets that rules, redirects and NAT sections need
	// in this zone. The checks must therefore have run over the sections before the words are used
	// to decide which chains the zone gets.
	int flags[2]{};
	std::vector<fwc_address> old_addrs;
};

struct fwc_forwarding {
	bool enabled = true;
	std::string name;
	int family = FWC_FAMILY_ANY;
	fwc_device src, dest;
	// Borrowed pointers to zone records. The zones must not be moved or erased once sections have
	// been resolved against them.
	fwc_zone *src_zone = nullptr, *dest_zone = nullptr;
};

// An empty list puts no restriction on the rule, while several lists multiply: the builder makes
// one packet-filter rule for each fitting combination of their elements.
struct fwc_rule {
	bool enabled = true;
	std::string name;
	int family = FWC_FAMILY_ANY;
	fwc_device src, dest;
	std::string device;
	bool direction_out = false;
	fwc_setmatch ipset;
	fwc_cthelpermatch helper, set_helper;
	std::vector<fwc_proto> proto;
	std::vector<fwc_address> ip_src, ip_dest;
	std::vector<fwc_mac> mac_src;
	std::vector<fwc_port> port_src, port_dest;
	std::vector<fwc_icmptype> icmp_type;
	std::string extra;
	fwc_limit limit;
	fwc_time time;
	// The first is matched against the packet; the other two are written to it by the MARK target,
	// set_mark winning if both are given.
	fwc_mark mark, set_mark, set_xmark;
	fwc_dscp dscp, set_dscp;
	int target = FWC_TARGET_UNSPEC;
	fwc_zone *src_zone = nullptr, *dest_zone = nullptr;
};

// One record serves two targets. For DNAT it rewrites the destination of traffic from src, and for
// SNAT it rewrites the source of traffic leaving towards dest, so the address and port fields
// change roles with the target.
struct fwc_redirect {
	bool enabled = true;
	std::string name;
	int family = FWC_FAMILY_ANY;
	fwc_device src, dest;
	fwc_setmatch ipset;
	fwc_cthelpermatch helper;
	std::vector<fwc_proto> proto;
	// In a DNAT rule ip_dest is the address the client used and ip_redir the one that replaces it.
	// In an SNAT rule ip_redir is the destination matched and ip_dest the new source, which the
	// check reports as src_dip when it is unset.
	fwc_address ip_src, ip_redir, ip_dest;	// src_ip, src_dip, dest_ip
	std::vector<fwc_mac> mac_src;
	fwc_port port_src, port_dest, port_redir;	// src_port, src_dport, dest_port
	std::string extra;
	fwc_limit limit;
	fwc_time time;
	fwc_mark mark;
	bool reflection = true;
	int reflection_src = 0;	// 0 internal, 1 external
	int target = FWC_TARGET_UNSPEC;
	fwc_zone *src_zone = nullptr, *dest_zone = nullptr;
	// Set by the check when a DNAT section names no ip_redir; the builder then redirects to the
	// router itself.
	bool local = false;
	bool helper_auto = false;	// helper chosen by protocol and port
};

struct fwc_snat {
	bool enabled = true;
	std::string name;
	int family = FWC_FAMILY_ANY;
	fwc_device src;
	std::string device;
	fwc_setmatch ipset;
	std::vector<fwc_proto> proto;
	fwc_address ip_src, ip_snat, ip_dest;
	// port_src and port_dest are matched, while port_snat is the range that source ports are
	// rewritten to.
	fwc_port port_src, port_snat, port_dest;
	std::string extra;
	fwc_limit limit;
	bool connlimit_ports = false;
	fwc_time time;
	fwc_mark mark;
	int target = FWC_TARGET_UNSPEC;
	fwc_zone *src_zone = nullptr;
};

struct fwc_ipset {
	bool enabled = true, reload_set = false, counters = false, comment = false;
	std::string name;
	// The default is IPv4 and not "any", because the builders compare a set's family for equality
	// with the table's family and have no case for 0.
	int family = FWC_FAMILY_V4;
	int method = FWC_IPSET_STORAGE_UNSPEC;
	std::vector<fwc_ipset_datatype> match;
	fwc_address iprange;
	fwc_port portrange;
	int netmask = 0, maxelem = 0, hashsize = 0, timeout = 0;
	// When this is not empty, the log messages of the builders show it in place of name.
	std::string external;
	std::vector<std::string> entries;
	std::string loadfile;
};

struct fwc_include {
	bool enabled = true;
	std::string name, path;
	int type = 0;	// 0 script, 1 restore
	int family = FWC_FAMILY_ANY;
	bool reload = false;
};

struct fwc_cthelper {
	bool enabled = true;
	std::string name, module, description;
	int family = FWC_FAMILY_ANY;
	std::vector<fwc_proto> proto;
	// The automatic choice in fwc_check_redirect picks a helper whose range covers the whole
	// redirected range; a helper without a port is passed over there.
	fwc_port port;
};

// One row of an option table: the option's name, whether it is a list, and
// the parser that fills the record's field (appending for a list row).
template <class R>
struct fwc_option {
	const char *name;
	bool list;
	// A plain function pointer, so a row can hold a function or a lambda without captures, but no
	// state of its own.
	bool (*parse)(R &rec, std::string_view text);
};

// Value parsers: true when the text was accepted.
bool fwc_parse_bool(bool &out, std::string_view s);
// The text is a view and need not end in a zero byte, so a parser has to stop at its size.
bool fwc_parse_int(int &out, std::string_view s);
bool fwc_parse_family(int &out, std::string_view s);
bool fwc_parse_target(int &out, std::string_view s);
bool fwc_parse_reject_code(int &out, std::string_view s);
bool fwc_parse_limit(fwc_limit &out, std::string_view s);
bool fwc_parse_device(fwc_device &out, std::string_view s);
bool fwc_parse_address(fwc_address &out, std::string_view s);
bool fwc_parse_network(fwc_address &out, std::string_view s);
// One network name can stand for several addresses, hence a list as output.
bool fwc_parse_network_list(std::vector<fwc_address> &out, std::string_view s);
bool fwc_parse_mac(fwc_mac &out, std::string_view s);
bool fwc_parse_port(fwc_port &out, std::string_view s);
bool fwc_parse_proto(fwc_proto &out, std::string_view s);
bool fwc_parse_proto_list(std::vector<fwc_proto> &out, std::string_view s);
bool fwc_parse_icmptype(fwc_icmptype &out, std::string_view s);
bool fwc_parse_direction(bool &out, std::string_view s);
bool fwc_parse_setmatch(fwc_setmatch &out, std::string_view s);
bool fwc_parse_cthelper(fwc_cthelpermatch &out, std::string_view s);
bool fwc_parse_date(fwc_date &out, std::string_view s);
bool fwc_parse_time(int &out, std::string_view s);
bool fwc_parse_weekdays(fwc_weekdays &out, std::string_view s);
bool fwc_parse_monthdays(fwc_monthdays &out, std::string_view s);
bool fwc_parse_mark(fwc_mark &out, std::string_view s);
bool fwc_parse_dscp(fwc_dscp &out, std::string_view s);
bool fwc_parse_reflection_source(int &out, std::string_view s);
bool fwc_parse_ipset_storage(int &out, std::string_view s);
bool fwc_parse_ipset_match(fwc_ipset_datatype &out, std::string_view s);
bool fwc_parse_include_type(int &out, std::string_view s);

// Where the network parser finds the addresses of a network (set by the
// loader from the bus dump): appends them, true when the network is known.
using fwc_network_lookup = bool (*)(std::string_view network, std::vector<fwc_address> &out);
void fwc_set_network_lookup(fwc_network_lookup fn);

// Text forms used by the state file and the rule builder.
std::string fwc_address_text(const fwc_address &a, bool as_range_or_prefix = true);
std::string fwc_addr_text(int family, const in6_addr &a);
int fwc_mask_prefix(int family, const in6_addr &mask);	// -1 when not contiguous
bool fwc_address_is_host(const fwc_address &a);

// Option tables.
std::span<const fwc_option<fwc_defaults>> fwc_defaults_options();
std::span<const fwc_option<fwc_zone>> fwc_zone_options();
std::span<const fwc_option<fwc_forwarding>> fwc_forwarding_options();
std::span<const fwc_option<fwc_rule>> fwc_rule_options();
std::span<const fwc_option<fwc_redirect>> fwc_redirect_options();
std::span<const fwc_option<fwc_snat>> fwc_snat_options();
std::span<const fwc_option<fwc_ipset>> fwc_ipset_options();
std::span<const fwc_option<fwc_include>> fwc_include_options();
std::span<const fwc_option<fwc_cthelper>> fwc_cthelper_options();

// A protocol's name from the protocol database, or its number.
std::string fwc_proto_text(unsigned proto);
// The words of a text split at blanks and tabs.
std::vector<std::string_view> fwc_split_words(std::string_view s);

// ICMP type names: the type's name for a family, or none.
const char *fwc_icmp_name(int family, uint8_t type, uint8_t code_min, uint8_t code_max);
