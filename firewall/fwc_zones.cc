// fwc_zones: zones, their chains and dispatch rules, and forwardings.
#include <ifaddrs.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "firewall/fwc_state.h"

namespace {

// Longest zone name: the longest of its chain names, postrouting_%s_rule,
// must stay within the 28 characters that chains can be named and removed by.
constexpr unsigned max_zone_name = 11;

// One chain that a zone can own, described as data. The functions that create, flush and list
// chains walk the same table of these, so a chain added there is handled by them all. The flag is
// a bit number in the zone's per-family flags and decides whether the zone needs the chain.
struct zone_chain {
	int table;
	int family;	// 0: both
	int flag;	// -1: none
	const char *format;
};

// The first three entries have no flag, so a zone gets them in each family it is built for. The
// others appear only once something has set their bit. The nat entries are tied to IPv4, so an
// IPv6 handle gets none of them. Formats must agree with the names that the rule builders below
// put together by hand, otherwise a rule would refer to a chain that was not created.
constexpr zone_chain zone_chains[] = {
	{FWC_TABLE_FILTER, 0, -1, "zone_%s_input"},
	{FWC_TABLE_FILTER, 0, -1, "zone_%s_output"},
	{FWC_TABLE_FILTER, 0, -1, "zone_%s_forward"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_SRC_ACCEPT, "zone_%s_src_ACCEPT"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_SRC_REJECT, "zone_%s_src_REJECT"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_SRC_DROP, "zone_%s_src_DROP"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_ACCEPT, "zone_%s_dest_ACCEPT"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_REJECT, "zone_%s_dest_REJECT"},
	{FWC_TABLE_FILTER, 0, FWC_TARGET_DROP, "zone_%s_dest_DROP"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_TARGET_SNAT, "zone_%s_postrouting"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_TARGET_DNAT, "zone_%s_prerouting"},
	{FWC_TABLE_RAW, 0, FWC_TARGET_HELPER, "zone_%s_helper"},
	{FWC_TABLE_RAW, 0, FWC_TARGET_NOTRACK, "zone_%s_notrack"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "input_%s_rule"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "output_%s_rule"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "forwarding_%s_rule"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_FLAG_CUSTOM_CHAINS, "prerouting_%s_rule"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_FLAG_CUSTOM_CHAINS, "postrouting_%s_rule"},
};

// Takes the flags of one family, already picked from the zone's pair. For zone "lan" in the IPv4
// filter table with only the ACCEPT bit set, this selects the three base chains and
// zone_lan_dest_ACCEPT.
bool chain_applies(const zone_chain &c, int family, int table, int flags)
{
	return c.table == table && (!c.family || c.family == family) && (c.flag < 0 || (flags & fwc_bit(c.flag)));
}

std::string chain_name(const zone_chain &c, const std::string &zone)
{
	return fwc_fmt(c.format, zone.c_str());
}

// Leaves a policy from ACCEPT to DROP alone and replaces anything else, with a warning. A default
// of 0 counts as not set and gives DROP, so the result can be used as a flag bit and in a chain
// name.
void check_policy(const fwc_section_ref &ref, int &p, int dflt, const char *which)
{
	if (p == FWC_TARGET_UNSPEC)
		fwc_section_warn(ref, "zone", "has no %s policy specified, using default", which);
	else if (p < FWC_TARGET_ACCEPT || p > FWC_TARGET_DROP)
		fwc_section_warn(ref, "zone", "has invalid %s policy, using default", which);
	else
		return;
	p = dflt ? dflt : FWC_TARGET_DROP;
}

// True only when the list has at least one entry that is not negated and all such entries are
// empty. An empty list, or one with negated entries only, gives false, because it places no
// positive limit that could have failed to resolve.
bool all_unresolved(const std::vector<fwc_address> &v)
{
	bool any = false;
	for (auto &a : v) {
		if (a.invert)
			continue;
		any = true;
		if (!a.empty())
			return false;
	}
	return any;
}

} // namespace

// The first zone of that name wins. The pointer stays usable while the zone remains in the list,
// which is what forwardings rely on when they keep it.
fwc_zone *fwc_find_zone(fwc_state &s, std::string_view name)
{
	for (auto &z : s.zones)
		if (z.name == name)
			return &z;
	return nullptr;
}

// For an unset or "*" option, out is not written, so the caller must pass a pointer that is
// already null. Success with a null zone then means no particular zone.
bool fwc_resolve_zone(fwc_state &s, const fwc_section_ref &ref, const char *kind, const fwc_device &d,
		      fwc_zone *&out)
{
	if (!d.set || d.any)
		return true;
	if (!(out = fwc_find_zone(s, d.name))) {
		fwc_section_warn(ref, kind, "refers to not existing zone '%s'", d.name.c_str());
		return false;
	}
	return true;
}

// Settles options, devices and flags before any chain is built, as the flags decide which chains
// exist. The defaults and the conntrack helpers must already be in the state, because both are
// consulted here.
bool fwc_check_zone(fwc_state &s, fwc_zone &z, const fwc_section_ref &ref, const fwc_bus_data *bus)
{
	if (!z.enabled)
		return false;
	// A zone of the run state lists what was installed: its devices and
	// flags are taken as they are.
	if (s.is_run_state)
		return !z.name.empty();
	// Extra match options given only for the source side also apply to outgoing matches.
	if (z.extra_dest.empty())
		z.extra_dest = z.extra_src;
	// The global defaults can switch this feature off for a zone but cannot switch it on.
	if (!s.defaults.custom_chains)
		z.custom_chains = false;
	if (!s.defaults.auto_helper)
		z.auto_helper = false;
	if (z.name.empty()) {
		fwc_section_warn(ref, "zone", "has no name - ignoring");
		return false;
	}
	// Worked through for the longest format: "postrouting_" is 12 characters, the name at most 11
	// and "_rule" 5, which makes 28.
	if (z.name.size() > max_zone_name) {
		fwc_section_warn(ref, "zone", "must not have a name longer than %u characters", max_zone_name);
		return false;
	}
	// Networks that name this zone on the bus join the configured ones here, ahead of the loop
	// below that turns networks into devices, so both kinds are resolved the same way.
	for (auto &n : fwc_bus_zone_networks(bus, z.name)) {
		fwc_device d;
		d.set = true;
		d.name = n;
		z.networks.push_back(d);
	}
	if (z.networks.empty() && z.devices.empty() && z.subnets.empty() && z.extra_src.empty())
		fwc_section_warn(ref, "zone", "has no device, network, subnet or extra options");
	// With only unresolved entries masq_rules would write no MASQUERADE rule, so masquerading is
	// turned off openly instead. This has to come before the flags below, which depend on masq.
	if (z.masq && all_unresolved(z.masq_src)) {
		fwc_section_warn(ref, "zone", "has unresolved masq_src, disabling masq");
		z.masq = false;
	}
	if (z.masq && all_unresolved(z.masq_dest)) {
		fwc_section_warn(ref, "zone", "has unresolved masq_dest, disabling masq");
		z.masq = false;
	}
	// The policies must be valid before the end of this function, where each one is used as a bit
	// number.
	check_policy(ref, z.policy_input, s.defaults.policy_input, "input");
	check_policy(ref, z.policy_output, s.defaults.policy_output, "output");
	check_policy(ref, z.policy_forward, s.defaults.policy_forward, "forward");
	// A network without a device is reported and skipped, and the zone is kept. The network name
	// is stored with the device so that its origin is not lost.
	for (auto &n : z.networks) {
		std::string dev = fwc_bus_network_device(bus, n.name);
		if (dev.empty()) {
			fwc_section_warn(ref, "zone", "cannot resolve device of network '%s'", n.name.c_str());
			continue;
		}
		fwc_device d;
		d.set = true;
		d.name = dev;
		d.network = n.name;
		z.devices.push_back(d);
	}
	// Index 0 holds the IPv4 flags and index 1 the IPv6 flags. The zone's nat chains exist for
	// IPv4 only, so only the first is touched.
	if (z.masq)
		z.flags[0] |= fwc_bit(FWC_TARGET_SNAT);
	// The custom nat chains are reached by jumps from the zone's prerouting and postrouting
	// chains, so both of those must exist even when the zone has no masquerading.
	if (z.custom_chains)
		z.flags[0] |= fwc_bit(FWC_TARGET_SNAT) | fwc_bit(FWC_TARGET_DNAT);
	if (z.helpers.empty()) {
		// Automatic helpers are for zones that do not masquerade. An explicit helper list takes
		// the other branch and is honoured with masquerading too.
		if (!z.masq && z.auto_helper) {
			z.flags[0] |= fwc_bit(FWC_TARGET_HELPER);
			z.flags[1] |= fwc_bit(FWC_TARGET_HELPER);
		}
	} else {
		for (auto &hm : z.helpers) {
			// An unknown helper leaves a null pointer in the list. The zone is still accepted, and
			// build_helpers passes over the entry.
			hm.ptr = fwc_find_cthelper(s, hm.name);
			if (!hm.ptr) {
				fwc_section_warn(ref, "zone", "refers to not existing helper '%s'", hm.name.c_str());
				continue;
			}
			if (hm.invert)
				fwc_section_warn(ref, "zone", "must not use a negated helper match");
			// A helper bound to one family sets only that family's bit, while a helper for both
			// passes both tests and sets the two bits.
			if (hm.ptr->family != FWC_FAMILY_V6)
				z.flags[0] |= fwc_bit(FWC_TARGET_HELPER);
			if (hm.ptr->family != FWC_FAMILY_V4)
				z.flags[1] |= fwc_bit(FWC_TARGET_HELPER);
		}
	}
	// The source variant of a target is numbered 10 above the target itself. Input is judged by
	// where a packet comes from and so needs a src chain; output and forward need dest chains.
	// With input ACCEPT and forward REJECT, this asks for src_ACCEPT and dest_REJECT.
	for (int i = 0; i < 2; i++)
		z.flags[i] |= fwc_bit(z.policy_forward) | fwc_bit(z.policy_output) | fwc_bit(z.policy_input + 10);
	return true;
}

// Besides checking, this changes the destination zone, so it must run after the zones are loaded
// and before their chains are created.
bool fwc_check_forwarding(fwc_state &s, fwc_forwarding &f, const fwc_section_ref &ref)
{
	if (!f.enabled)
		return false;
	if (f.src.invert || f.dest.invert) {
		fwc_section_warn(ref, "forwarding", "must not have inverted 'src' or 'dest' options");
		return false;
	}
	if (!fwc_resolve_zone(s, ref, "forwarding", f.src, f.src_zone) ||
	    !fwc_resolve_zone(s, ref, "forwarding", f.dest, f.dest_zone))
		return false;
	// The forwarding rule will jump to the destination's dest_ACCEPT chain, which its own policies
	// may not have asked for. The bit is set for both families, whatever family the forwarding
	// has.
	if (f.dest_zone) {
		f.dest_zone->flags[0] |= fwc_bit(FWC_TARGET_ACCEPT);
		f.dest_zone->flags[1] |= fwc_bit(FWC_TARGET_ACCEPT);
	}
	return true;
}

// Creates the zone's chains in the handle's table and then the jumps to the custom chains. Those
// jumps are the first rules this file puts in the zone chains, so user rules see a packet before
// the zone's later rules do.
void fwc_build_zone_chains(fwc_state &s, fwc_ipt_handle *h, bool reload)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	for (auto &z : s.zones) {
		if (!fwc_zone_fits(z, family))
			continue;
		int &flags = z.flags[fwc_fam_idx(family)];
		// Records that the zone is present in this table. fwc_flush_zones and fwc_zone_chain_names
		// pass over a table whose bit is missing.
		flags |= fwc_bit(table);
		if (z.custom_chains)
			flags |= fwc_bit(FWC_FLAG_CUSTOM_CHAINS);
		for (auto &c : zone_chains) {
			if (!chain_applies(c, family, table, flags))
				continue;
			// A reload leaves the custom chains in place with the user's rules, so they are not
			// created again. The jumps to them are still added below, because the flush emptied
			// the zone chains that hold them.
			if (reload && c.flag == FWC_FLAG_CUSTOM_CHAINS)
				continue;
			fwc_ipt_create_chain(h, chain_name(c, z.name));
		}
		if (!z.custom_chains)
			continue;
		if (table == FWC_TABLE_FILTER) {
			// The two lists run in parallel because the names differ in one place:
			// forwarding_lan_rule is called from zone_lan_forward.
			static const char *const words[] = {"input", "output", "forwarding"};
			static const char *const chains[] = {"input", "output", "forward"};
			for (int i = 0; i < 3; i++) {
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.comment(fwc_fmt("Custom %s %s rule chain", z.name.c_str(), words[i]));
				r.target(fwc_fmt("%s_%s_rule", words[i], z.name.c_str()));
				r.append(false, fwc_fmt("zone_%s_%s", z.name.c_str(), chains[i]));
			}
		} else if (table == FWC_TABLE_NAT && family == FWC_FAMILY_V4) {
			for (const char *w : {"prerouting", "postrouting"}) {
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.comment(fwc_fmt("Custom %s %s rule chain", z.name.c_str(), w));
				r.target(fwc_fmt("%s_%s_rule", w, z.name.c_str()));
				r.append(false, fwc_fmt("zone_%s_%s", z.name.c_str(), w));
			}
		}
	}
}

namespace {

// The kernel shows a module as a directory under /sys/module. An empty name tests that directory
// itself and therefore counts as loaded.
bool module_loaded(const std::string &module)
{
	struct stat st;
	return stat(("/sys/module/" + module).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Adds one CT rule for each protocol of the helper, matching the helper's port as destination. A
// helper for both TCP and UDP gives two rules.
void attach_helper(fwc_ipt_handle *h, fwc_zone &z, const fwc_cthelper &hp)
{
	for (auto &p : hp.proto) {
		fwc_ipt_rule r(h, &p, nullptr, nullptr, nullptr, nullptr);
		r.ports(nullptr, &hp.port);
		r.comment(hp.description.empty() ? hp.name : hp.description);
		r.target("CT");
		r.arg(false, "--helper", hp.name);
		r.append(true, fwc_fmt("zone_%s_helper", z.name.c_str()));
	}
}

// Fills the zone's helper chain, which exists only if the family's HELPER bit is set; hence the
// early return.
void build_helpers(fwc_state &s, fwc_ipt_handle *h, fwc_zone &z)
{
	int family = fwc_ipt_family(h);
	if (!(z.flags[fwc_fam_idx(family)] & fwc_bit(FWC_TARGET_HELPER)))
		return;
	if (z.helpers.empty()) {
		if (z.masq || !z.auto_helper || s.cthelpers.empty())
			return;
		fwc_info("     - Using automatic conntrack helper attachment");
		// In automatic mode a helper without its kernel module is passed over silently. For a
		// helper named in the zone, the loop further down reports it.
		for (auto &hp : s.cthelpers)
			if (hp.enabled && fwc_cthelper_fits_family(&hp, family) && module_loaded(hp.module))
				attach_helper(h, z, hp);
		return;
	}
	for (auto &hm : z.helpers) {
		if (!hm.ptr || !hm.ptr->enabled || !fwc_cthelper_fits_family(hm.ptr, family))
			continue;
		if (!module_loaded(hm.ptr->module)) {
			fwc_info("     ! Conntrack module '%s' for helper '%s' is not loaded", hm.ptr->module.c_str(),
				 hm.ptr->name.c_str());
			continue;
		}
		attach_helper(h, z, *hm.ptr);
	}
}

bool is_loopback_subnet(const fwc_address *a)
{
	if (!a || a->invert)
		return false;
	if (a->family == FWC_FAMILY_V4)
		return a->address.s6_addr[0] == 127;
	static const in6_addr lo = IN6ADDR_LOOPBACK_INIT;
	return a->family == FWC_FAMILY_V6 && !memcmp(&a->address, &lo, 16) && fwc_mask_prefix(a->family, a->mask) == 128;
}

// Writes the rules of one device and subnet pair; a null pointer leaves that side unmatched.
// Incoming rules match the device as input and the subnet as source, outgoing rules the device as
// output and the subnet as destination.
void zone_rules(fwc_state &s, fwc_ipt_handle *h, fwc_zone &z, const fwc_device *dev, const fwc_address *sub)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	int flags = z.flags[fwc_fam_idx(family)];
	const char *zn = z.name.c_str();
	auto in_rule = [&](const fwc_proto *p = nullptr) {
		return std::make_unique<fwc_ipt_rule>(h, p, dev, nullptr, sub, nullptr);
	};
	auto out_rule = [&](const fwc_proto *p = nullptr) {
		return std::make_unique<fwc_ipt_rule>(h, p, nullptr, dev, nullptr, sub);
	};
	if (table == FWC_TABLE_FILTER) {
		// This walk relies on ACCEPT, REJECT and DROP having consecutive numbers. REJECT goes to
		// the chain named "reject", while the other two are used as targets directly.
		for (int t = FWC_TARGET_ACCEPT; t <= FWC_TARGET_DROP; t++) {
			const char *tn = fwc_value_name(t);
			std::string jump = t == FWC_TARGET_REJECT ? "reject" : tn;
			// Logging is added before the verdict rule of the same chain, since a packet that met
			// its verdict first would never reach the LOG rule. Bit 1 of the log option covers
			// these filter rules and bit 2 the MTU rules.
			if ((z.log & 1) && t != FWC_TARGET_ACCEPT) {
				if (flags & fwc_bit(t + 10)) {
					auto r = in_rule();
					r->limit(z.log_limit);
					r->target("LOG");
					r->arg(false, "--log-prefix", fwc_fmt("%s %s in: ", tn, zn).substr(0, 30));
					r->append(true, fwc_fmt("zone_%s_src_%s", zn, tn));
				}
				if (flags & fwc_bit(t)) {
					auto r = out_rule();
					r->limit(z.log_limit);
					r->target("LOG");
					// The prefix is cut to 30 characters. With an 11-character zone name, "REJECT
					// name out: " takes 6 + 1 + 11 + 6 = 24, so a name within the limit is not
					// shortened.
					r->arg(false, "--log-prefix", fwc_fmt("%s %s out: ", tn, zn).substr(0, 30));
					r->append(true, fwc_fmt("zone_%s_dest_%s", zn, tn));
				}
			}
			if (flags & fwc_bit(t + 10)) {
				auto r = in_rule();
				r->extra(z.extra_src);
				// Unless the defaults drop invalid packets, acceptance is limited to new and
				// untracked ones, so that an invalid packet passes this rule by.
				if (t == FWC_TARGET_ACCEPT && !s.defaults.drop_invalid)
					r->extra("-m conntrack --ctstate NEW,UNTRACKED");
				r->target(jump);
				r->append(true, fwc_fmt("zone_%s_src_%s", zn, tn));
			}
			if (flags & fwc_bit(t)) {
				// NAT does not translate packets that conntrack calls invalid, so they would leave
				// with their internal source address. The DROP must stand before the ACCEPT rule
				// below to have any effect.
				if (t == FWC_TARGET_ACCEPT && z.masq && !z.masq_allow_invalid) {
					auto r = out_rule();
					r->extra("-m conntrack --ctstate INVALID");
					r->comment("Prevent NAT leakage");
					r->target("DROP");
					r->append(true, fwc_fmt("zone_%s_dest_%s", zn, tn));
				}
				auto r = out_rule();
				r->extra(z.extra_dest);
				r->target(jump);
				r->append(true, fwc_fmt("zone_%s_dest_%s", zn, tn));
			}
		}
		{
			// These three rules connect the built-in chains to the zone. They are added for each
			// device and subnet pair, and without them the zone's own chains would see no traffic.
			auto r = in_rule();
			r->extra(z.extra_src);
			r->target(fwc_fmt("zone_%s_input", zn));
			r->append(true, "INPUT");
		}
		{
			auto r = in_rule();
			r->extra(z.extra_src);
			r->target(fwc_fmt("zone_%s_forward", zn));
			r->append(true, "FORWARD");
		}
		{
			auto r = out_rule();
			r->extra(z.extra_dest);
			r->target(fwc_fmt("zone_%s_output", zn));
			r->append(true, "OUTPUT");
		}
	} else if (table == FWC_TABLE_NAT) {
		if (flags & fwc_bit(FWC_TARGET_DNAT)) {
			auto r = in_rule();
			r->extra(z.extra_src);
			r->target(fwc_fmt("zone_%s_prerouting", zn));
			r->append(true, "PREROUTING");
		}
		if (flags & fwc_bit(FWC_TARGET_SNAT)) {
			auto r = out_rule();
			r->extra(z.extra_dest);
			r->target(fwc_fmt("zone_%s_postrouting", zn));
			r->append(true, "POSTROUTING");
		}
	} else if (table == FWC_TABLE_MANGLE) {
		if (!z.mtu_fix)
			return;
		fwc_proto tcp;
		tcp.proto = 6;
		if (z.log & 2) {
			auto r = out_rule(&tcp);
			r->arg(false, "--tcp-flags", "SYN,RST");
			r->arg(false, "SYN");
			r->limit(z.log_limit);
			r->comment(fwc_fmt("Zone %s MTU fix logging", zn));
			r->target("LOG");
			r->arg(false, "--log-prefix", fwc_fmt("MSSFIX %s out: ", zn).substr(0, 30));
			r->append(true, "FORWARD");
		}
		// Only the SYN flag out of SYN and RST may be set, which picks the packets that open a
		// connection and carry the MSS option. Clamping it to the path MTU keeps later segments
		// small enough.
		auto r = out_rule(&tcp);
		r->arg(false, "--tcp-flags", "SYN,RST");
		r->arg(false, "SYN");
		r->comment(fwc_fmt("Zone %s MTU fixing", zn));
		r->target("TCPMSS");
		r->arg(false, "--clamp-mss-to-pmtu");
		r->append(true, "FORWARD");
	} else if (table == FWC_TABLE_RAW) {
		// Locally generated traffic is first tracked in OUTPUT, so a loopback zone must set its
		// helper or bypass there. PREROUTING would see those packets only after tracking had
		// begun.
		const fwc_device *d = dev;
		const char *chain = "PREROUTING";
		if (dev && dev->set && !dev->any && !dev->invert && fwc_loopback_device(dev->name)) {
			chain = "OUTPUT";
			// The device would be matched as an input interface, which iptables does not allow in
			// OUTPUT.
			d = nullptr;
		} else if (is_loopback_subnet(sub)) {
			chain = "OUTPUT";
		}
		for (int t : {FWC_TARGET_HELPER, FWC_TARGET_NOTRACK}) {
			if (!(flags & fwc_bit(t)))
				continue;
			fwc_ipt_rule r(h, nullptr, d, nullptr, sub, nullptr);
			r.comment(t == FWC_TARGET_HELPER ? fwc_fmt("%s CT helper assignment", zn) : fwc_fmt("%s CT bypass", zn));
			r.extra(z.extra_src);
			r.target(fwc_fmt("zone_%s_%s", zn, t == FWC_TARGET_HELPER ? "helper" : "notrack"));
			r.append(true, chain);
		}
	}
}

// Exceptions are written first, because a RETURN has to be met before the MASQUERADE rule that
// would otherwise take the packet. Only IPv4 entries are used.
void masq_rules(fwc_ipt_handle *h, fwc_zone &z)
{
	std::string chain = fwc_fmt("zone_%s_postrouting", z.name.c_str());
	for (auto *list : {&z.masq_src, &z.masq_dest})
		for (auto &a : *list) {
			if (!a.invert || a.empty() || a.family != FWC_FAMILY_V4)
				continue;
			// The copy drops the negation: the RETURN rule has to match the excluded address
			// itself.
			fwc_address plain = a;
			plain.invert = false;
			bool src = list == &z.masq_src;
			fwc_ipt_rule r(h, nullptr, nullptr, nullptr, src ? &plain : nullptr, src ? nullptr : &plain);
			r.target("RETURN");
			r.append(false, chain);
		}
	// A list without positive entries yields one null, meaning no limit. A list whose positive
	// entries are all unusable yields nothing, so no rule is written rather than one that
	// masquerades everything.
	auto members = [](const std::vector<fwc_address> &v) {
		std::vector<const fwc_address *> out;
		bool any = false;
		for (auto &a : v) {
			if (a.invert)
				continue;
			any = true;
			if (!a.empty() && a.family == FWC_FAMILY_V4)
				out.push_back(&a);
		}
		if (!any)
			out.push_back(nullptr);
		return out;
	};
	// Each source is paired with each destination: two sources and three destinations give six
	// rules, and two unrestricted lists give one rule without address matches.
	for (auto *src : members(z.masq_src))
		for (auto *dst : members(z.masq_dest)) {
			fwc_ipt_rule r(h, nullptr, nullptr, nullptr, src, dst);
			r.target("MASQUERADE");
			r.append(false, chain);
		}
}

} // namespace

// Adds the policy jumps and the dispatch rules. The chains must exist already, from
// fwc_build_zone_chains on the same handle.
void fwc_build_zones(fwc_state &s, fwc_ipt_handle *h)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	for (auto &z : s.zones) {
		if (!fwc_zone_fits(z, family))
			continue;
		fwc_info("   * Zone '%s'", z.name.c_str());
		int flags = z.flags[fwc_fam_idx(family)];
		if (table == FWC_TABLE_NAT && family == FWC_FAMILY_V4 && z.masq)
			masq_rules(h, z);
		if (table == FWC_TABLE_FILTER) {
			// Redirected connections are accepted by their conntrack state, ahead of the policy
			// jumps that could refuse them.
			if (flags & fwc_bit(FWC_TARGET_DNAT)) {
				for (auto [chain, text] : {std::pair{"input", "Accept port redirections"},
							   std::pair{"forward", "Accept port forwards"}}) {
					fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
					r.extra("-m conntrack --ctstate DNAT");
					r.comment(text);
					r.target("ACCEPT");
					r.append(false, fwc_fmt("zone_%s_%s", z.name.c_str(), chain));
				}
			}
			// The input policy matches packets coming from this zone, whereas the forward and
			// output policies match packets leaving through it. For zone "lan", zone_lan_forward
			// therefore ends in a policy for traffic between lan's own interfaces, and a packet
			// bound for another zone returns from that jump undecided.
			const std::pair<const char *, std::string> jumps[] = {
				{"input", fwc_fmt("zone_%s_src_%s", z.name.c_str(), fwc_value_name(z.policy_input))},
				{"forward", fwc_fmt("zone_%s_dest_%s", z.name.c_str(), fwc_value_name(z.policy_forward))},
				{"output", fwc_fmt("zone_%s_dest_%s", z.name.c_str(), fwc_value_name(z.policy_output))},
			};
			for (auto &[chain, target] : jumps) {
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.target(target);
				r.append(false, fwc_fmt("zone_%s_%s", z.name.c_str(), chain));
			}
		}
		if (table == FWC_TABLE_RAW)
			build_helpers(s, h, z);
		// Such a zone keeps its chains, so forwardings can still name it, but nothing dispatches
		// traffic to it.
		if (z.devices.empty() && z.subnets.empty())
			continue;
		std::vector<const fwc_device *> devs;
		for (auto &d : z.devices)
			devs.push_back(&d);
		// A zone defined by subnets alone still needs one pass, with no device match.
		if (devs.empty())
			devs.push_back(nullptr);
		std::vector<const fwc_address *> subs;
		bool had_subnets = !z.subnets.empty();
		for (auto &a : z.subnets)
			if (!a.empty() && a.family == family)
				subs.push_back(&a);
		// The null subnet is added only if none was configured. If subnets exist but none fits
		// this family, the list stays empty and no dispatch rule is written; a null here would
		// extend the zone to all addresses. Two devices with three fitting subnets lead to six
		// calls.
		if (!had_subnets)
			subs.push_back(nullptr);
		for (auto *d : devs)
			for (auto *a : subs)
				zone_rules(s, h, z, d, a);
	}
}

// A forwarding from lan to wan becomes a jump from zone_lan_forward to zone_wan_dest_ACCEPT.
// Without a source zone the rule goes straight into FORWARD, and without a destination zone it
// accepts directly.
void fwc_build_forwardings(fwc_state &s, fwc_ipt_handle *h)
{
	int family = fwc_ipt_family(h);
	if (fwc_ipt_table(h) != FWC_TABLE_FILTER)
		return;
	for (auto &f : s.forwards) {
		if (f.family && f.family != family)
			continue;
		const char *sn = f.src_zone ? f.src_zone->name.c_str() : "*";
		const char *dn = f.dest_zone ? f.dest_zone->name.c_str() : "*";
		fwc_info("   * Forward '%s' -> '%s'", sn, dn);
		// A zone of another family has no chains under this handle, so a rule naming them could
		// not be installed.
		if ((f.src_zone && !fwc_zone_fits(*f.src_zone, family)) ||
		    (f.dest_zone && !fwc_zone_fits(*f.dest_zone, family))) {
			fwc_info("     ! Skipping due to different family of zone");
			continue;
		}
		fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
		r.comment(fwc_fmt("Zone %s to %s forwarding policy", sn, dn));
		r.target(f.dest_zone ? fwc_fmt("zone_%s_dest_ACCEPT", dn) : std::string("ACCEPT"));
		r.append(false, f.src_zone ? fwc_fmt("zone_%s_forward", sn) : std::string("FORWARD"));
	}
}

// Undoes what the flags say was installed. On a reload the custom chains are left alone and the
// base chains are emptied but kept, while the flagged chains are removed. A full flush removes
// them all.
void fwc_flush_zones(fwc_state &s, fwc_ipt_handle *h, bool reload)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	for (auto &z : s.zones) {
		int &flags = z.flags[fwc_fam_idx(family)];
		if (!(flags & fwc_bit(table)))
			continue;
		for (auto &c : zone_chains) {
			if (!chain_applies(c, family, table, flags))
				continue;
			if (reload && c.flag == FWC_FLAG_CUSTOM_CHAINS)
				continue;
			std::string name = chain_name(c, z.name);
			fwc_ipt_flush_chain(h, name);
			if (!(reload && c.flag < 0))
				fwc_ipt_delete_chain(h, name);
		}
		// Cleared only after the loop, because the selection above works on these flags. The
		// target bits stay, and a second flush of this table finds nothing to do.
		flags &= ~fwc_bit(table);
	}
}

// Uses the same selection as the flush but changes nothing and makes no exception for custom
// chains. It has to be called while the table bits are still set.
std::vector<std::string> fwc_zone_chain_names(const fwc_state &s, int family, int table)
{
	std::vector<std::string> out;
	for (auto &z : s.zones) {
		int flags = z.flags[fwc_fam_idx(family)];
		if (!(flags & fwc_bit(table)))
			continue;
		for (auto &c : zone_chains)
			if (chain_applies(c, family, table, flags))
				out.push_back(chain_name(c, z.name));
	}
	return out;
}

void fwc_delete_chains(fwc_ipt_handle *h, const std::vector<std::string> &names)
{
	// Emptied first: a chain that jumps to another of them goes in any order.
	for (auto &n : names)
		fwc_ipt_flush_chain(h, n);
	for (auto &n : names)
		fwc_ipt_delete_chain(h, n);
}

// Asks the kernel for the interface flags, so a loopback device is recognised whatever its name.
// An unknown device or a failed socket gives false. The socket serves only as a handle for the
// ioctl.
bool fwc_loopback_device(const std::string &name)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	ifreq ifr{};
	// Copies at most 15 characters into the zeroed structure, so the name stays terminated.
	strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
	bool lo = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_LOOPBACK);
	close(fd);
	return lo;
}

// Reads the live addresses, so the result can change from call to call. It is empty when the query
// fails or no device matches, and callers cannot tell the two apart.
std::vector<fwc_address> fwc_zone_addresses(const fwc_zone &z)
{
	std::vector<fwc_address> out;
	ifaddrs *ifa = nullptr;
	if (getifaddrs(&ifa) != 0)
		return out;
	for (ifaddrs *i = ifa; i; i = i->ifa_next) {
		// getifaddrs also lists interfaces without an address, where the pointer is null, and
		// link-layer entries of other families.
		if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
			continue;
		bool match = false;
		for (auto &d : z.devices)
			if (d.name == i->ifa_name)
				match = true;
		if (!match)
			continue;
		fwc_address a;
		a.set = true;
		if (i->ifa_addr->sa_family == AF_INET) {
			a.family = FWC_FAMILY_V4;
			// An IPv4 address takes the first four bytes of the IPv6-sized field, the layout
			// is_loopback_subnet reads too.
			memcpy(&a.address, &((sockaddr_in *)i->ifa_addr)->sin_addr, 4);
		} else {
			a.family = FWC_FAMILY_V6;
			a.address = ((sockaddr_in6 *)i->ifa_addr)->sin6_addr;
		}
		out.push_back(a);
	}
	freeifaddrs(ifa);
	return out;
}
