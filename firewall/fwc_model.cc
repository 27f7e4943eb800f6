// fwc_model: value parsers and option tables of the firewall's sections.
#include "firewall/fwc_model.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>

#include <charconv>

namespace {

// Turns the text of firewall configuration options into typed values and ties option names to the
// parsers in one table per section type. The fwc_parse_ functions return false to refuse a text
// and leave their output as it was. The table entries at the end wrap these parsers in lambdas
// that write straight into a section's fields or append to its lists. Two pieces of state outlive
// a call: the network lookup callback, which must be set before network names can resolve to
// addresses, and a cache of protocol numbers. A smaller group of functions goes the other way and
// renders values as text.
constexpr const char *value_names[] = {
	"filter", "nat", "mangle", "raw", "IPv4", "IPv6", "ACCEPT", "REJECT", "DROP",
	"NOTRACK", "HELPER", "MARK", "DSCP", "DNAT", "SNAT", "MASQUERADE",
	"ACCEPT", "REJECT", "DROP",
};

// The range from tab to carriage return also covers newline, vertical tab and form feed.
// fwc_split_words is narrower: it splits at space and tab alone.
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_front(std::string_view s)
{
	while (!s.empty() && is_blank(s.front()))
		s.remove_prefix(1);
	return s;
}

// Strips an optional "!" and the blanks after it.
bool take_invert(std::string_view &s)
{
	// Leading blanks are dropped even when no "!" follows, so callers go on with a front-trimmed
	// view in both cases. Trailing blanks stay and make most parsers refuse.
	s = trim_front(s);
	if (s.empty() || s.front() != '!')
		return false;
	s = trim_front(s.substr(1));
	return true;
}

// The comparison is bounded by the length of text because a string_view need not end in NUL. Empty
// text is refused first; otherwise it would count as a prefix of every word.
bool iprefix(std::string_view text, std::string_view word)
{
	return !text.empty() && text.size() <= word.size() && !strncasecmp(text.data(), word.data(), text.size());
}

// Index of the first word that text is a case-insensitive prefix of, or -1.
int prefix_index(std::string_view text, std::initializer_list<std::string_view> words)
{
	// The order of the words settles ambiguous abbreviations: with the target list "D" finds DROP
	// before DSCP and DNAT, and "ma" finds MARK before MASQUERADE. Callers also derive their
	// result from the index, so reordering a list changes stored values.
	int i = 0;
	for (auto w : words) {
		if (iprefix(text, w))
			return i;
		i++;
	}
	return -1;
}

// A whole decimal, "0x" hexadecimal or leading-0 octal number.
bool parse_ulong(std::string_view s, unsigned long &out)
{
	if (s.empty())
		return false;
	int base = 10;
	// A bare "0" stays decimal, as both prefixes need more characters. "0x1f" gives 31, "010"
	// gives 8, and "08" is refused because 8 is no octal digit. "0x" alone drops to the octal
	// branch and fails on the "x".
	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		s.remove_prefix(2);
	} else if (s.size() > 1 && s[0] == '0') {
		base = 8;
		s.remove_prefix(1);
	}
	auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
	// from_chars stops quietly at the first foreign character, so the end pointer must be checked
	// too, or "12abc" would pass as 12. Overflow shows up in ec.
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decimal even with leading zeros, so "08" is 8 here while parse_ulong refuses it. Used for ports,
// dates, times and prefix lengths, where a leading zero is plain padding. Signs and blanks are
// refused.
bool parse_dec(std::string_view s, unsigned long &out)
{
	if (s.empty())
		return false;
	auto r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
	return r.ec == std::errc() && r.ptr == s.data() + s.size();
}


// Empty until fwc_set_network_lookup is called; network_addresses tests it before the call and
// then treats the name as having no addresses.
fwc_network_lookup network_lookup;

// One name for a type and an inclusive range of codes. A range of 0 to 255 covers the whole type,
// while equal bounds pick a single code.
struct icmp_name {
	const char *name;
	uint8_t type, code_min, code_max;
};

// Order matters for aliases: fwc_icmp_name returns the first entry that fits, so type 0 prints as
// "echo-reply" and not "pong". New aliases belong after the preferred spelling.
constexpr icmp_name icmp4_names[] = {
	{"any", 255, 0, 255}, {"echo-reply", 0, 0, 255}, {"pong", 0, 0, 255},
	{"destination-unreachable", 3, 0, 255}, {"network-unreachable", 3, 0, 0},
	{"host-unreachable", 3, 1, 1}, {"protocol-unreachable", 3, 2, 2},
	{"port-unreachable", 3, 3, 3}, {"fragmentation-needed", 3, 4, 4},
	{"source-route-failed", 3, 5, 5}, {"network-unknown", 3, 6, 6},
	{"host-unknown", 3, 7, 7}, {"network-prohibited", 3, 9, 9},
	{"host-prohibited", 3, 10, 10}, {"TOS-network-unreachable", 3, 11, 11},
	{"TOS-host-unreachable", 3, 12, 12}, {"communication-prohibited", 3, 13, 13},
	{"host-precedence-violation", 3, 14, 14}, {"precedence-cutoff", 3, 15, 15},
	{"source-quench", 4, 0, 255}, {"redirect", 5, 0, 255}, {"network-redirect", 5, 0, 0},
	{"host-redirect", 5, 1, 1}, {"TOS-network-redirect", 5, 2, 2},
	{"TOS-host-redirect", 5, 3, 3}, {"echo-request", 8, 0, 255}, {"ping", 8, 0, 255},
	{"router-advertisement", 9, 0, 255}, {"router-solicitation", 10, 0, 255},
	{"time-exceeded", 11, 0, 255}, {"ttl-exceeded", 11, 0, 255},
	{"ttl-zero-during-transit", 11, 0, 0}, {"ttl-zero-during-reassembly", 11, 1, 1},
	{"parameter-problem", 12, 0, 255}, {"ip-header-bad", 12, 0, 0},
	{"required-option-missing", 12, 1, 1}, {"timestamp-request", 13, 0, 255},
	{"timestamp-reply", 14, 0, 255}, {"address-mask-request", 17, 0, 255},
	{"address-mask-reply", 18, 0, 255},
};

// Kept apart from the IPv4 names because the numbers differ: "time-exceeded" is type 11 there and
// 3 here. A name that stands in both tables makes fwc_parse_icmptype produce a match for both
// families.
constexpr icmp_name icmp6_names[] = {
	{"destination-unreachable", 1, 0, 255}, {"no-route", 1, 0, 0},
	{"communication-prohibited", 1, 1, 1}, {"address-unreachable", 1, 3, 3},
	{"port-unreachable", 1, 4, 4}, {"packet-too-big", 2, 0, 255},
	{"time-exceeded", 3, 0, 255}, {"ttl-exceeded", 3, 0, 255},
	{"ttl-zero-during-transit", 3, 0, 0}, {"ttl-zero-during-reassembly", 3, 1, 1},
	{"parameter-problem", 4, 0, 255}, {"bad-header", 4, 0, 0},
	{"unknown-header-type", 4, 1, 1}, {"unknown-option", 4, 2, 2},
	{"echo-request", 128, 0, 255}, {"ping", 128, 0, 255}, {"echo-reply", 129, 0, 255},
	{"pong", 129, 0, 255}, {"router-solicitation", 133, 0, 255},
	{"router-advertisement", 134, 0, 255}, {"neighbour-solicitation", 135, 0, 255},
	{"neighbor-solicitation", 135, 0, 255}, {"neighbour-advertisement", 136, 0, 255},
	{"neighbor-advertisement", 136, 0, 255}, {"redirect", 137, 0, 255},
};

// A class name and its six-bit code point, the same 0 to 63 range that fwc_parse_dscp accepts as a
// number.
struct dscp_name {
	const char *name;
	uint8_t value;
};

// CSn is 8 * n and AFxy is 8 * x + 2 * y, so AF21 is 16 + 2 = 18. The lookup is case-sensitive.
constexpr dscp_name dscp_names[] = {
	{"CS0", 0}, {"CS1", 8}, {"CS2", 16}, {"CS3", 24}, {"CS4", 32}, {"CS5", 40},
	{"CS6", 48}, {"CS7", 56}, {"BE", 0}, {"AF11", 10}, {"AF12", 12}, {"AF13", 14},
	{"AF21", 18}, {"AF22", 20}, {"AF23", 22}, {"AF31", 26}, {"AF32", 28}, {"AF33", 30},
	{"AF41", 34}, {"AF42", 36}, {"AF43", 38}, {"EF", 46},
};

// Protocols when the database has no entry (a board without /etc/protocols).
constexpr std::pair<const char *, uint8_t> builtin_protos[] = {
	{"icmp", 1}, {"igmp", 2}, {"tcp", 6}, {"udp", 17}, {"gre", 47}, {"esp", 50},
	{"ah", 51}, {"ipv6-icmp", 58}, {"sctp", 132}, {"udplite", 136},
};

// inet_pton needs a NUL-terminated string, hence the copy. The family is set on success only, and
// out may have been written to on failure, so callers parse into locals.
bool parse_ip(std::string_view s, int &family, in6_addr &out)
{
	std::string t(s);
	if (inet_pton(AF_INET6, t.c_str(), &out) == 1) {
		family = FWC_FAMILY_V6;
		return true;
	}
	in_addr v4;
	if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
		// An IPv4 address takes the first four bytes in network order and the other twelve are
		// zero. prefix_mask, fwc_mask_prefix and fwc_addr_text rely on this layout.
		out = in6_addr{};
		memcpy(&out, &v4, sizeof(v4));
		family = FWC_FAMILY_V4;
		return true;
	}
	return false;
}

// Builds a mask bit by bit from the most significant end. For IPv4, 20 gives 255.255.240.0. A
// negative count flips the pattern: -8 leaves the first eight bits clear and sets the rest, giving
// 0.255.255.255.
void prefix_mask(int family, int bits, in6_addr &mask)
{
	int width = family == FWC_FAMILY_V4 ? 32 : 128;
	bool inv = bits < 0;
	if (inv)
		bits = -bits;
	mask = in6_addr{};
	for (int i = 0; i < width; i++)
		if ((i < bits) != inv)
			mask.s6_addr[i / 8] |= 0x80 >> (i % 8);
}

// The protocol database, asked once per name: a configuration names the
// same few protocols in every rule.
int proto_number(std::string_view name)
{
	// Lives as long as the process. Failed lookups are stored as -1 as well, so an unknown name
	// does not go back to the database with each rule that uses it.
	static std::vector<std::pair<std::string, int>> known;
	for (auto &[n, num] : known)
		if (n == name)
			return num;
	std::string key(name);
	const protoent *e = getprotobyname(key.c_str());
	// The entry points to storage that the library reuses, so the number is taken out at once.
	int n = e ? e->p_proto : -1;
	known.emplace_back(std::move(key), n);
	return n;
}

} // namespace

const char *fwc_value_name(int v)
{
	// The value itself is the index, so the table must keep the order of the constants passed in:
	// 6 gives "ACCEPT" and 9 gives "NOTRACK". Values outside the table give an empty string, not a
	// null pointer.
	if (v >= 0 && v < (int)(sizeof(value_names) / sizeof(value_names[0])))
		return value_names[v];
	return "";
}

// The order must match the unit words in fwc_parse_limit, whose index is stored as the unit. An
// unknown unit falls back to "second".
const char *fwc_limit_unit_name(int unit)
{
	static const char *const n[] = {"second", "minute", "hour", "day"};
	return unit >= 0 && unit < 4 ? n[unit] : "second";
}

// Replaces the callback for later parses. Addresses that were already resolved are copies in their
// sections and do not change.
void fwc_set_network_lookup(fwc_network_lookup fn)
{
	network_lookup = fn;
}

// The store's boolean words; anything else is refused rather than read as false.
bool fwc_parse_bool(bool &out, std::string_view s)
{
	// Unlike the prefix_index parsers, this wants the whole word: the length test refuses "y" or
	// "tru", and also the empty string. Case is ignored.
	for (auto w : {"1", "yes", "on", "true", "enabled"})
		if (!strncasecmp(s.data(), w, s.size()) && s.size() == strlen(w)) {
			out = true;
			return true;
		}
	for (auto w : {"0", "no", "off", "false", "disabled"})
		if (!strncasecmp(s.data(), w, s.size()) && s.size() == strlen(w)) {
			out = false;
			return true;
		}
	return false;
}

bool fwc_parse_int(int &out, std::string_view s)
{
	// The sign is taken off first because parse_ulong refuses it, so "-0x10" gives -16. The limit
	// applies to the magnitude, which makes the range symmetric, from -2147483647 to 2147483647.
	bool neg = !s.empty() && s[0] == '-';
	if (neg)
		s.remove_prefix(1);
	unsigned long v;
	if (!parse_ulong(s, v) || v > 0x7fffffffUL)
		return false;
	out = neg ? -(int)v : (int)v;
	return true;
}

// Looks for the digit anywhere in the word, so "ipv4", "IPv4" and "4" mean the same. The test for
// 4 comes first and wins if both digits occur.
bool fwc_parse_family(int &out, std::string_view s)
{
	if (s == "any" || s == "*")
		out = FWC_FAMILY_ANY;
	else if (s == "inet" || s.find('4') != s.npos)
		out = FWC_FAMILY_V4;
	else if (s == "inet6" || s.find('6') != s.npos)
		out = FWC_FAMILY_V6;
	else
		return false;
	return true;
}

// The index is added to FWC_TARGET_ACCEPT, so the words must stay in the order of the target
// constants that follow it. Case-insensitive abbreviations such as "acc" are accepted.
bool fwc_parse_target(int &out, std::string_view s)
{
	int i = prefix_index(s, {"ACCEPT", "REJECT", "DROP", "NOTRACK", "HELPER", "MARK", "DSCP", "DNAT", "SNAT", "MASQUERADE"});
	if (i < 0)
		return false;
	out = FWC_TARGET_ACCEPT + i;
	return true;
}

// The index is the stored code: 0 for "tcp-reset", 1 for "port-unreach", 2 for "adm-prohibited".
bool fwc_parse_reject_code(int &out, std::string_view s)
{
	int i = prefix_index(s, {"tcp-reset", "port-unreach", "adm-prohibited"});
	if (i < 0)
		return false;
	out = i;
	return true;
}

// Takes "[!]rate/unit", where the unit may be shortened: "10/min" gives rate 10 and unit 1. The
// slash and a unit are required, and a rate of 0 is refused.
bool fwc_parse_limit(fwc_limit &out, std::string_view s)
{
	bool inv = take_invert(s);
	auto slash = s.find('/');
	if (slash == s.npos)
		return false;
	unsigned long rate;
	if (!parse_dec(s.substr(0, slash), rate) || rate == 0 || rate > 0x7fffffffUL)
		return false;
	int unit = prefix_index(s.substr(slash + 1), {"second", "minute", "hour", "day"});
	if (unit < 0)
		return false;
	// Fields are set one by one instead of replacing the whole struct, so a burst already stored
	// by parse_burst survives whichever option comes first.
	out.invert = inv;
	out.rate = (int)rate;
	out.unit = unit;
	return true;
}

// Takes "*" or "[!]name[@network]": "!lan@eth0" gives name "lan", network "eth0" and invert. The
// name must have 1 to 31 characters; the network may have up to 31.
bool fwc_parse_device(fwc_device &out, std::string_view s)
{
	fwc_device d;
	if (s == "*") {
		d.set = d.any = true;
		out = d;
		return true;
	}
	d.invert = take_invert(s);
	auto at = s.find('@');
	// Without an "@", at is npos and substr takes the whole text.
	std::string_view name = s.substr(0, at);
	if (name.empty() || name.size() > 31)
		return false;
	d.name = name;
	if (at != s.npos) {
		auto net = s.substr(at + 1);
		if (net.size() > 31)
			return false;
		d.network = net;
	}
	d.set = true;
	out = std::move(d);
	return true;
}

// Takes "[!]address", optionally followed by "/bits", "/mask" or "-last". The mask field has two
// uses: it holds the last address when range is set and the netmask otherwise, so readers must
// look at range first.
bool fwc_parse_address(fwc_address &out, std::string_view s)
{
	fwc_address a;
	a.invert = take_invert(s);
	auto sep = s.find_first_of("/-");
	// IPv6 addresses never hold "-"; a "/" splits the mask.
	std::string_view host = s.substr(0, sep);
	if (!parse_ip(host, a.family, a.address))
		return false;
	int width = a.family == FWC_FAMILY_V4 ? 32 : 128;
	if (sep == s.npos) {
		prefix_mask(a.family, width, a.mask);
	} else if (s[sep] == '-') {
		// Both ends of a range must be of one family, since a single family field describes them.
		int fam2;
		if (!parse_ip(s.substr(sep + 1), fam2, a.mask) || fam2 != a.family)
			return false;
		a.range = true;
	} else {
		auto m = s.substr(sep + 1);
		int fam2;
		in6_addr mask;
		// A written-out mask is tried first. A plain number such as "24" is no address for
		// inet_pton, so it falls through to the prefix length.
		if (parse_ip(m, fam2, mask)) {
			if (fam2 != a.family)
				return false;
			a.mask = mask;
		} else {
			bool neg = !m.empty() && m[0] == '-';
			unsigned long bits;
			if (!parse_dec(neg ? m.substr(1) : m, bits) || bits > (unsigned long)width)
				return false;
			prefix_mask(a.family, neg ? -(int)bits : (int)bits, a.mask);
		}
	}
	// The host part stays: a network's own address is needed as a NAT source.
	a.set = true;
	out = a;
	return true;
}

namespace {

// A literal address gives one entry; other text is taken as a network name and may give several.
// Each successful return appends at least one entry, which fwc_parse_network depends on. "*" is
// refused because it names no network.
bool network_addresses(std::string_view s, std::vector<fwc_address> &out)
{
	fwc_address a;
	if (fwc_parse_address(a, s)) {
		out.push_back(a);
		return true;
	}
	fwc_device d;
	if (!fwc_parse_device(d, s) || d.any)
		return false;
	std::vector<fwc_address> found;
	if (network_lookup)
		network_lookup(d.name, found);
	// A name without addresses still leaves an entry, marked set and resolved but with no address
	// filled in. It keeps the option from looking as if it had not been given.
	if (found.empty()) {
		fwc_address none;
		none.set = none.resolved = true;
		none.invert = d.invert;
		out.push_back(none);
		return true;
	}
	// The "!" was written once before the name, so it is copied to each address found.
	for (auto &f : found) {
		f.set = f.resolved = true;
		f.invert = d.invert;
		out.push_back(f);
	}
	return true;
}

} // namespace

bool fwc_parse_network(fwc_address &out, std::string_view s)
{
	std::vector<fwc_address> v;
	if (!network_addresses(s, v))
		return false;
	// A name with several addresses contributes just the first; options that need them all go
	// through fwc_parse_network_list.
	out = v.front();
	return true;
}

bool fwc_parse_network_list(std::vector<fwc_address> &out, std::string_view s)
{
	return network_addresses(s, out);
}

bool fwc_parse_mac(fwc_mac &out, std::string_view s)
{
	fwc_mac m;
	m.invert = take_invert(s);
	unsigned b[6];
	char tail;
	std::string t(s);
	// The extra %c catches trailing text: "00:11:22:33:44:55" converts six items, while one more
	// character makes it seven and is refused. Fewer than six bytes fail the same test.
	if (sscanf(t.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++) {
		// %x reads more than two digits, so "1ff" would otherwise be cut to 0xff by the cast.
		if (b[i] > 255)
			return false;
		m.mac[i] = (uint8_t)b[i];
	}
	m.set = true;
	out = m;
	return true;
}

// Takes "[!]port" or an inclusive range with "-" or ":", so "1024:2048" gives low 1024 and high
// 2048. An open end such as "80-" is refused, because parse_dec does not accept empty text.
bool fwc_parse_port(fwc_port &out, std::string_view s)
{
	fwc_port p;
	p.invert = take_invert(s);
	auto sep = s.find_first_of("-:");
	unsigned long lo, hi;
	if (!parse_dec(s.substr(0, sep), lo))
		return false;
	// A single port becomes a range of one.
	hi = lo;
	if (sep != s.npos && !parse_dec(s.substr(sep + 1), hi))
		return false;
	// Ports outside 16 bits are refused, not wrapped.
	if (lo > 65535 || hi > 65535 || hi < lo)
		return false;
	p.low = (uint16_t)lo;
	p.high = (uint16_t)hi;
	p.set = true;
	out = p;
	return true;
}

// One protocol goes in and one comes out, so "tcpudp" yields just TCP (6) here;
// fwc_parse_proto_list adds the UDP half.
bool fwc_parse_proto(fwc_proto &out, std::string_view s)
{
	fwc_proto p;
	p.invert = take_invert(s);
	if (s == "all" || s == "any" || s == "*") {
		p.any = true;
	} else if (s == "tcpudp") {
		p.proto = 6;
	} else {
		unsigned long n;
		// The database and the built-in table spell it "ipv6-icmp", so the common "icmpv6" is
		// mapped before either is asked.
		std::string_view name = s == "icmpv6" ? std::string_view("ipv6-icmp") : s;
		// Numbers come first, then the system database, then the built-in names. A number above
		// 255 is refused at once, since the protocol field has eight bits.
		if (parse_dec(s, n)) {
			if (n > 255)
				return false;
			p.proto = (uint32_t)n;
		} else if (int n2 = proto_number(name); n2 >= 0) {
			p.proto = (uint32_t)n2;
		} else {
			bool found = false;
			for (auto &[n2, num] : builtin_protos)
				if (name == n2) {
					p.proto = num;
					found = true;
				}
			if (!found)
				return false;
		}
	}
	out = p;
	return true;
}

bool fwc_parse_proto_list(std::vector<fwc_proto> &out, std::string_view s)
{
	fwc_proto p;
	if (!fwc_parse_proto(p, s))
		return false;
	out.push_back(p);
	std::string_view t = s;
	// fwc_parse_proto stripped the "!" from its own copy of the view, so it has to be stripped
	// again before the comparison.
	take_invert(t);
	if (t == "tcpudp") {
		// p still carries the invert flag, so "!tcpudp" gives two inverted entries, 6 and 17.
		p.proto = 17;
		out.push_back(p);
	}
	return true;
}

// Names are looked up in both tables, then the text is read as "type[/code]". IPv4 results go into
// type and code_min/code_max, IPv6 results into type6 and code6_min/code6_max.
bool fwc_parse_icmptype(fwc_icmptype &out, std::string_view s)
{
	fwc_icmptype t;
	bool v4 = false, v6 = false;
	for (auto &n : icmp4_names)
		if (s == n.name) {
			t.type = n.type, t.code_min = n.code_min, t.code_max = n.code_max;
			v4 = true;
			break;
		}
	for (auto &n : icmp6_names)
		if (s == n.name) {
			t.type6 = n.type, t.code6_min = n.code_min, t.code6_max = n.code_max;
			v6 = true;
			break;
		}
	if (v4 || v6) {
		// "echo-request" is in both tables and fits either family, with types 8 and 128.
		// "host-unreachable" is IPv4 alone and "no-route" IPv6 alone.
		t.family = v4 && v6 ? FWC_FAMILY_ANY : v4 ? FWC_FAMILY_V4 : FWC_FAMILY_V6;
		out = t;
		return true;
	}
	auto slash = s.find('/');
	unsigned long type, code_lo = 0, code_hi = 255;
	if (!parse_dec(s.substr(0, slash), type) || type > 255)
		return false;
	if (slash != s.npos) {
		if (!parse_dec(s.substr(slash + 1), code_lo) || code_lo > 255)
			return false;
		// "3/1" covers code 1 alone, while "3" keeps the default of 0 to 255. The same numbers are
		// then used for both families.
		code_hi = code_lo;
	}
	t.family = FWC_FAMILY_ANY;
	t.type = t.type6 = (uint8_t)type;
	t.code_min = t.code6_min = (uint8_t)code_lo;
	t.code_max = t.code6_max = (uint8_t)code_hi;
	out = t;
	return true;
}

bool fwc_parse_direction(bool &out, std::string_view s)
{
	if (s == "in" || s == "ingress")
		out = false;
	else if (s == "out" || s == "egress")
		out = true;
	else
		return false;
	return true;
}

// Takes "[!]name" and up to three directions separated by blanks or commas: "hosts src,dst" sets
// slot 0 as source and slot 1 as destination.
bool fwc_parse_setmatch(fwc_setmatch &out, std::string_view s)
{
	fwc_setmatch m;
	m.invert = take_invert(s);
	auto end = s.find_first_of(" \t,");
	std::string_view name = s.substr(0, end);
	if (name.empty() || name.size() > 31)
		return false;
	m.name = name;
	int slot = 0;
	// end is relative to s, so s is cut first and end is found anew on each turn. Words past the
	// third slot are ignored.
	while (end != s.npos && slot < 3) {
		s = s.substr(end);
		size_t b = s.find_first_not_of(" \t,");
		if (b == s.npos)
			break;
		s = s.substr(b);
		end = s.find_first_of(" \t,");
		std::string_view w = s.substr(0, end);
		if (w.starts_with("dest") || w.starts_with("dst"))
			m.dir_set[slot] = m.dir_dst[slot] = true;
		else if (w.starts_with("src"))
			m.dir_set[slot] = true;
		// An unknown word also uses up its slot, with dir_set left alone, so the directions after
		// it keep their positions.
		slot++;
	}
	m.set = true;
	out = std::move(m);
	return true;
}

bool fwc_parse_cthelper(fwc_cthelpermatch &out, std::string_view s)
{
	fwc_cthelpermatch h;
	h.invert = take_invert(s);
	// The same limit of 31 characters as for device and set names.
	if (s.empty() || s.size() > 31)
		return false;
	h.name = s;
	h.set = true;
	out = std::move(h);
	return true;
}

// Reads as much of "YYYY-MM-DDTHH:MM:SS" as is given.
bool fwc_parse_date(fwc_date &out, std::string_view s)
{
	// Parts that are left out take these defaults, so "2025-06" means midnight on 1 June 2025.
	unsigned long f[6] = {0, 1, 1, 0, 0, 0};
	const char seps[] = {'-', '-', 'T', ':', ':'};
	int n = 0;
	while (true) {
		size_t len = 0;
		while (len < s.size() && s[len] >= '0' && s[len] <= '9')
			len++;
		if (!parse_dec(s.substr(0, len), f[n]))
			return false;
		s.remove_prefix(len);
		n++;
		if (s.empty())
			break;
		// The n == 6 test must come first: it keeps the index into the five separators in range
		// and refuses text after the seconds. A trailing separator fails at the next turn, where
		// no digits are left.
		if (n == 6 || s[0] != seps[n - 1])
			return false;
		s.remove_prefix(1);
	}
	if (f[0] < 1970 || f[0] > 2038 || f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 ||
	    f[4] > 59 || f[5] > 59)
		return false;
	tm t{};
	t.tm_year = (int)f[0] - 1900;
	t.tm_mon = (int)f[1] - 1;
	t.tm_mday = (int)f[2];
	t.tm_hour = (int)f[3];
	t.tm_min = (int)f[4];
	t.tm_sec = (int)f[5];
	// The fields are read as UTC, so the result does not depend on the system's time zone. timegm
	// also carries overlong days into the next month.
	time_t at = timegm(&t);
	// timegm gives -1 if the date does not fit time_t.
	if (at < 0)
		return false;
	out.set = true;
	out.at = at;
	return true;
}

// Gives seconds since midnight from "HH:MM" or "HH:MM:SS": "8:30" is 8 * 3600 + 30 * 60 = 30600.
// Hours alone are refused by the n < 2 test.
bool fwc_parse_time(int &out, std::string_view s)
{
	unsigned long f[3] = {0, 0, 0};
	int n = 0;
	while (n < 3) {
		auto c = s.find(':');
		if (!parse_dec(s.substr(0, c), f[n++]))
			return false;
		if (c == s.npos)
			break;
		s.remove_prefix(c + 1);
		// A colon after the third field means a fourth part, which is refused.
		if (n == 3)
			return false;
	}
	if (n < 2 || f[0] > 23 || f[1] > 59 || f[2] > 59)
		return false;
	out = (int)(f[0] * 3600 + f[1] * 60 + f[2]);
	return true;
}

// Days are words or numbers from 1 (Monday) to 7 (Sunday), separated by spaces or tabs. One bad
// word refuses the whole list.
bool fwc_parse_weekdays(fwc_weekdays &out, std::string_view s)
{
	fwc_weekdays w;
	s = trim_front(s);
	if (!s.empty() && s[0] == '!') {
		w.invert = true;
		s.remove_prefix(1);
	}
	auto words = fwc_split_words(s);
	if (words.empty())
		return false;
	for (auto word : words) {
		unsigned long n;
		int day = prefix_index(word, {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"});
		if (day >= 0)
			n = (unsigned long)day + 1;
		else if (!parse_dec(word, n) || n < 1 || n > 7)
			return false;
		// Bit n stands for day n and bit 0 stays unused: "mon wed" gives 0x0a. A day named twice
		// just sets its bit again.
		w.days |= (uint8_t)(1u << n);
	}
	out = w;
	return true;
}

bool fwc_parse_monthdays(fwc_monthdays &out, std::string_view s)
{
	fwc_monthdays m;
	s = trim_front(s);
	if (!s.empty() && s[0] == '!') {
		m.invert = true;
		s.remove_prefix(1);
	}
	auto words = fwc_split_words(s);
	if (words.empty())
		return false;
	for (auto word : words) {
		unsigned long n;
		if (!parse_dec(word, n) || n < 1 || n > 31)
			return false;
		// Same layout as for weekdays, with bits 1 to 31: "1 15" gives 0x8002.
		m.days |= 1u << n;
	}
	out = m;
	return true;
}

// Takes "[!]mark[/mask]" in the bases of parse_ulong: "0x10/0xff" gives mark 16 and mask 255.
bool fwc_parse_mark(fwc_mark &out, std::string_view s)
{
	fwc_mark m;
	m.invert = take_invert(s);
	auto slash = s.find('/');
	// Without a mask every bit counts. The range tests matter where unsigned long has 64 bits, as
	// the casts below would drop the upper half.
	unsigned long v, mask = 0xffffffffUL;
	if (!parse_ulong(s.substr(0, slash), v) || v > 0xffffffffUL)
		return false;
	if (slash != s.npos && (!parse_ulong(s.substr(slash + 1), mask) || mask > 0xffffffffUL))
		return false;
	m.mark = (uint32_t)v;
	m.mask = (uint32_t)mask;
	m.set = true;
	out = m;
	return true;
}

bool fwc_parse_dscp(fwc_dscp &out, std::string_view s)
{
	fwc_dscp d;
	d.invert = take_invert(s);
	bool found = false;
	for (auto &n : dscp_names)
		if (s == n.name) {
			d.dscp = n.value;
			found = true;
			break;
		}
	unsigned long v;
	if (!found) {
		// Not a class name, so it has to be a number that fits six bits; hexadecimal and octal
		// work here too.
		if (!parse_ulong(s, v) || v > 63)
			return false;
		d.dscp = (uint8_t)v;
	}
	d.set = true;
	out = d;
	return true;
}

// Gives 0 for "internal" and 1 for "external"; one letter is enough.
bool fwc_parse_reflection_source(int &out, std::string_view s)
{
	int i = prefix_index(s, {"internal", "external"});
	if (i < 0)
		return false;
	out = i;
	return true;
}

bool fwc_parse_ipset_storage(int &out, std::string_view s)
{
	int i = prefix_index(s, {"bitmap", "hash", "list"});
	if (i < 0)
		return false;
	// Counting starts at 1, so "hash" is 2 and a parsed value can't be 0.
	out = i + 1;
	return true;
}

// An optional "src_", "dst_" or "dest_" gives the direction and the rest the type, so "dest_port"
// sets dst and type 2. Without a prefix dst keeps its default. As in fwc_parse_ipset_storage,
// types count from 1.
bool fwc_parse_ipset_match(fwc_ipset_datatype &out, std::string_view s)
{
	fwc_ipset_datatype t;
	if (s.starts_with("src_")) {
		s.remove_prefix(4);
	} else if (s.starts_with("dst_")) {
		t.dst = true;
		s.remove_prefix(4);
	} else if (s.starts_with("dest_")) {
		t.dst = true;
		s.remove_prefix(5);
	}
	int i = prefix_index(s, {"ip", "port", "mac", "net", "set"});
	if (i < 0)
		return false;
	t.type = i + 1;
	out = t;
	return true;
}

// Gives 0 for "script" and 1 for "restore".
bool fwc_parse_include_type(int &out, std::string_view s)
{
	int i = prefix_index(s, {"script", "restore"});
	if (i < 0)
		return false;
	out = i;
	return true;
}

// INET6_ADDRSTRLEN includes the terminating NUL and is large enough for IPv4 too, which inet_ntop
// reads from the first four bytes.
std::string fwc_addr_text(int family, const in6_addr &a)
{
	char buf[INET6_ADDRSTRLEN];
	inet_ntop(family == FWC_FAMILY_V4 ? AF_INET : AF_INET6, &a, buf, sizeof(buf));
	return buf;
}

int fwc_mask_prefix(int family, const in6_addr &mask)
{
	int width = family == FWC_FAMILY_V4 ? 32 : 128, bits = 0;
	while (bits < width && (mask.s6_addr[bits / 8] & (0x80 >> (bits % 8))))
		bits++;
	for (int i = bits; i < width; i++)
		if (mask.s6_addr[i / 8] & (0x80 >> (i % 8)))
			return -1;
	return bits;
}

// range must be tested first, because mask then holds the last address and not a netmask.
bool fwc_address_is_host(const fwc_address &a)
{
	return !a.range && fwc_mask_prefix(a.family, a.mask) == (a.family == FWC_FAMILY_V4 ? 32 : 128);
}

// Writes "first-last" for a range whatever with_mask says. A mask with gaps is written out in full
// after the slash. The invert flag is not part of the text, so callers have to handle it
// themselves.
std::string fwc_address_text(const fwc_address &a, bool with_mask)
{
	std::string s = fwc_addr_text(a.family, a.address);
	if (a.range)
		return s + "-" + fwc_addr_text(a.family, a.mask);
	if (with_mask) {
		int p = fwc_mask_prefix(a.family, a.mask);
		s += "/" + (p >= 0 ? std::to_string(p) : fwc_addr_text(a.family, a.mask));
	}
	return s;
}

// The words are views into the caller's text and must not outlive it. Runs of blanks produce no
// empty words, and blank input gives an empty list.
std::vector<std::string_view> fwc_split_words(std::string_view s)
{
	std::vector<std::string_view> out;
	size_t i = 0;
	while (i < s.size()) {
		while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
			i++;
		size_t b = i;
		while (i < s.size() && s[i] != ' ' && s[i] != '\t')
			i++;
		if (i > b)
			out.push_back(s.substr(b, i - b));
	}
	return out;
}

// The name is copied into a string since the library reuses its entry. Without an entry the
// decimal number is returned, which fwc_parse_proto can read back.
std::string fwc_proto_text(unsigned p)
{
	if (const protoent *e = getprotobynumber((int)p))
		return e->p_name;
	return std::to_string(p);
}

// Type and code range must match exactly: for IPv4, type 3 with 0 to 255 is
// "destination-unreachable", but 3 with 0 to 5 has no name. Callers must handle the null pointer
// for that case.
const char *fwc_icmp_name(int family, uint8_t type, uint8_t lo, uint8_t hi)
{
	if (family == FWC_FAMILY_V4) {
		for (auto &n : icmp4_names)
			if (n.type == type && n.code_min == lo && n.code_max == hi)
				return n.name;
	} else {
		for (auto &n : icmp6_names)
			if (n.type == type && n.code_min == lo && n.code_max == hi)
				return n.name;
	}
	return nullptr;
}

// Option tables.  F: a single value, L: a list (the parser appends).
namespace {

// Parses into a fresh element and appends it on success, so a refused text leaves the list as it
// was.
template <class T, class F>
bool list_add(std::vector<T> &v, std::string_view s, F parse)
{
	T e{};
	if (!parse(e, s))
		return false;
	v.push_back(std::move(e));
	return true;
}

// Accepts whatever text it gets, empty included; the copy makes the field independent of the view.
bool parse_string(std::string &out, std::string_view s)
{
	out = s;
	return true;
}

bool parse_entry(std::string &out, std::string_view s)
{
	out = s;
	return true;
}

// Policies share the words and numbering of rule targets.
bool parse_policy(int &out, std::string_view s)
{
	return fwc_parse_target(out, s);
}

// Lets a second option fill the burst of a limit. It touches nothing else, so it can run before or
// after fwc_parse_limit.
bool parse_burst(fwc_limit &l, std::string_view s)
{
	return fwc_parse_int(l.burst, s);
}

bool parse_utc(fwc_time &t, std::string_view s) { return fwc_parse_bool(t.utc, s); }

} // namespace

// The lambdas name the section type R, so a function using these macros must define that alias
// first. They capture nothing; the field is fixed by the macro argument.
#define F(n, field, fn) {n, false, [](R &r, std::string_view v) { return fn(r.field, v); }}
#define L(n, field, fn) {n, true, [](R &r, std::string_view v) { return list_add(r.field, v, fn); }}
// For parsers that append by themselves because one text can give several elements, such as
// "tcpudp" or a network name with many addresses.
#define LX(n, field, fn) {n, true, [](R &r, std::string_view v) { return fn(r.field, v); }}
// Shared by the rule, redirect and snat tables, whose section types must therefore all have a time
// member.
#define TIME_OPTS                                                        \
	F("utc_time", time, parse_utc), F("start_date", time.start_date, fwc_parse_date), \
	F("stop_date", time.stop_date, fwc_parse_date), F("start_time", time.start_time, fwc_parse_time), \
	F("stop_time", time.stop_time, fwc_parse_time), F("weekdays", time.weekdays, fwc_parse_weekdays), \
	F("monthdays", time.monthdays, fwc_parse_monthdays)

std::span<const fwc_option<fwc_defaults>> fwc_defaults_options()
{
	using R = fwc_defaults;
	// Static, so the span handed out stays valid after the return. "syn_flood" and
	// "synflood_protect" fill the same field, and "synflood_rate" and "synflood_burst" fill two
	// parts of one limit.
	static const fwc_option<R> t[] = {
		F("input", policy_input, parse_policy),
		F("forward", policy_forward, parse_policy),
		F("output", policy_output, parse_policy),
		F("drop_invalid", drop_invalid, fwc_parse_bool),
		F("tcp_reject_code", tcp_reject_code, fwc_parse_reject_code),
		F("any_reject_code", any_reject_code, fwc_parse_reject_code),
		F("syn_flood", syn_flood, fwc_parse_bool),
		F("synflood_protect", syn_flood, fwc_parse_bool),
		F("synflood_rate", syn_flood_rate, fwc_parse_limit),
		F("synflood_burst", syn_flood_rate, parse_burst),
		F("tcp_syncookies", tcp_syncookies, fwc_parse_bool),
		F("tcp_ecn", tcp_ecn, fwc_parse_int),
		F("tcp_window_scaling", tcp_window_scaling, fwc_parse_bool),
		F("accept_redirects", accept_redirects, fwc_parse_bool),
		F("accept_source_route", accept_source_route, fwc_parse_bool),
		F("auto_helper", auto_helper, fwc_parse_bool),
		F("custom_chains", custom_chains, fwc_parse_bool),
		F("disable_ipv6", disable_ipv6, fwc_parse_bool),
		F("flow_offloading", flow_offloading, fwc_parse_bool),
		F("flow_offloading_hw", flow_offloading_hw, fwc_parse_bool),
		F("__flags_v4", flags[0], fwc_parse_int),
		F("__flags_v6", flags[1], fwc_parse_int),
	};
	return t;
}

std::span<const fwc_option<fwc_zone>> fwc_zone_options()
{
	using R = fwc_zone;
	// "extra" is a second name for "extra_src". "__addrs" goes through fwc_parse_address and so
	// takes literal addresses without a lookup, unlike "subnet", "masq_src" and "masq_dest".
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		L("network", networks, fwc_parse_device),
		L("device", devices, fwc_parse_device),
		LX("subnet", subnets, fwc_parse_network_list),
		F("input", policy_input, parse_policy),
		F("forward", policy_forward, parse_policy),
		F("output", policy_output, parse_policy),
		F("masq", masq, fwc_parse_bool),
		F("masq_allow_invalid", masq_allow_invalid, fwc_parse_bool),
		LX("masq_src", masq_src, fwc_parse_network_list),
		LX("masq_dest", masq_dest, fwc_parse_network_list),
		F("extra", extra_src, parse_string),
		F("extra_src", extra_src, parse_string),
		F("extra_dest", extra_dest, parse_string),
		F("mtu_fix", mtu_fix, fwc_parse_bool),
		F("custom_chains", custom_chains, fwc_parse_bool),
		F("log", log, fwc_parse_int),
		F("log_limit", log_limit, fwc_parse_limit),
		F("auto_helper", auto_helper, fwc_parse_bool),
		L("helper", helpers, fwc_parse_cthelper),
		F("__flags_v4", flags[0], fwc_parse_int),
		F("__flags_v6", flags[1], fwc_parse_int),
		L("__addrs", old_addrs, fwc_parse_address),
	};
	return t;
}

std::span<const fwc_option<fwc_forwarding>> fwc_forwarding_options()
{
	using R = fwc_forwarding;
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		F("src", src, fwc_parse_device),
		F("dest", dest, fwc_parse_device),
	};
	return t;
}

std::span<const fwc_option<fwc_rule>> fwc_rule_options()
{
	using R = fwc_rule;
	// "device" is stored as plain text here, without the "!" and "@" handling that the zone option
	// of that name gets. Addresses use the list parser, so one network name can add several.
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		F("src", src, fwc_parse_device),
		F("dest", dest, fwc_parse_device),
		F("device", device, parse_string),
		F("direction", direction_out, fwc_parse_direction),
		F("ipset", ipset, fwc_parse_setmatch),
		F("helper", helper, fwc_parse_cthelper),
		F("set_helper", set_helper, fwc_parse_cthelper),
		LX("proto", proto, fwc_parse_proto_list),
		LX("src_ip", ip_src, fwc_parse_network_list),
		L("src_mac", mac_src, fwc_parse_mac),
		L("src_port", port_src, fwc_parse_port),
		LX("dest_ip", ip_dest, fwc_parse_network_list),
		L("dest_port", port_dest, fwc_parse_port),
		L("icmp_type", icmp_type, fwc_parse_icmptype),
		F("extra", extra, parse_string),
		F("limit", limit, fwc_parse_limit),
		F("limit_burst", limit, parse_burst),
		TIME_OPTS,
		F("mark", mark, fwc_parse_mark),
		F("set_mark", set_mark, fwc_parse_mark),
		F("set_xmark", set_xmark, fwc_parse_mark),
		F("dscp", dscp, fwc_parse_dscp),
		F("set_dscp", set_dscp, fwc_parse_dscp),
		F("target", target, fwc_parse_target),
	};
	return t;
}

std::span<const fwc_option<fwc_redirect>> fwc_redirect_options()
{
	using R = fwc_redirect;
	// Names and fields cross over here: "src_dip" and "src_dport" fill ip_dest and port_dest,
	// while "dest_ip" and "dest_port" fill ip_redir and port_redir. Addresses are single values,
	// so a network name contributes its first address.
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		F("src", src, fwc_parse_device),
		F("dest", dest, fwc_parse_device),
		F("ipset", ipset, fwc_parse_setmatch),
		F("helper", helper, fwc_parse_cthelper),
		LX("proto", proto, fwc_parse_proto_list),
		F("src_ip", ip_src, fwc_parse_network),
		L("src_mac", mac_src, fwc_parse_mac),
		F("src_port", port_src, fwc_parse_port),
		F("src_dip", ip_dest, fwc_parse_network),
		F("src_dport", port_dest, fwc_parse_port),
		F("dest_ip", ip_redir, fwc_parse_network),
		F("dest_port", port_redir, fwc_parse_port),
		F("extra", extra, parse_string),
		F("limit", limit, fwc_parse_limit),
		F("limit_burst", limit, parse_burst),
		TIME_OPTS,
		F("mark", mark, fwc_parse_mark),
		F("reflection", reflection, fwc_parse_bool),
		F("reflection_src", reflection_src, fwc_parse_reflection_source),
		F("target", target, fwc_parse_target),
	};
	return t;
}

std::span<const fwc_option<fwc_snat>> fwc_snat_options()
{
	using R = fwc_snat;
	// Unlike in the redirect table, "dest_ip" and "dest_port" fill ip_dest and port_dest;
	// "snat_ip" and "snat_port" have fields of their own.
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		F("src", src, fwc_parse_device),
		F("device", device, parse_string),
		F("ipset", ipset, fwc_parse_setmatch),
		LX("proto", proto, fwc_parse_proto_list),
		F("src_ip", ip_src, fwc_parse_network),
		F("src_port", port_src, fwc_parse_port),
		F("snat_ip", ip_snat, fwc_parse_network),
		F("snat_port", port_snat, fwc_parse_port),
		F("dest_ip", ip_dest, fwc_parse_network),
		F("dest_port", port_dest, fwc_parse_port),
		F("extra", extra, parse_string),
		F("limit", limit, fwc_parse_limit),
		F("limit_burst", limit, parse_burst),
		F("connlimit_ports", connlimit_ports, fwc_parse_bool),
		TIME_OPTS,
		F("mark", mark, fwc_parse_mark),
		F("target", target, fwc_parse_target),
	};
	return t;
}

std::span<const fwc_option<fwc_ipset>> fwc_ipset_options()
{
	using R = fwc_ipset;
	// "storage" fills the field called method. "iprange" uses the general address parser, so both
	// "first-last" and "address/bits" are accepted. Entries are kept as raw text and not checked
	// here.
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("reload_set", reload_set, fwc_parse_bool),
		F("counters", counters, fwc_parse_bool),
		F("comment", comment, fwc_parse_bool),
		F("name", name, parse_string),
		F("family", family, fwc_parse_family),
		F("storage", method, fwc_parse_ipset_storage),
		L("match", match, fwc_parse_ipset_match),
		F("iprange", iprange, fwc_parse_address),
		F("portrange", portrange, fwc_parse_port),
		F("netmask", netmask, fwc_parse_int),
		F("maxelem", maxelem, fwc_parse_int),
		F("hashsize", hashsize, fwc_parse_int),
		F("timeout", timeout, fwc_parse_int),
		F("external", external, parse_string),
		L("entry", entries, parse_entry),
		F("loadfile", loadfile, parse_string),
	};
	return t;
}

std::span<const fwc_option<fwc_include>> fwc_include_options()
{
	using R = fwc_include;
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("path", path, parse_string),
		F("type", type, fwc_parse_include_type),
		F("family", family, fwc_parse_family),
		F("reload", reload, fwc_parse_bool),
	};
	return t;
}

std::span<const fwc_option<fwc_cthelper>> fwc_cthelper_options()
{
	using R = fwc_cthelper;
	// "proto" is a list, so "tcpudp" registers both protocols, while "port" holds a single port or
	// range.
	static const fwc_option<R> t[] = {
		F("enabled", enabled, fwc_parse_bool),
		F("name", name, parse_string),
		F("module", module, parse_string),
		F("description", description, parse_string),
		F("family", family, fwc_parse_family),
		LX("proto", proto, fwc_parse_proto_list),
		F("port", port, fwc_parse_port),
	};
	return t;
}
