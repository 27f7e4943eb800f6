// fwc_rules: checks of rule sections and the packet-filter rules they become.
#include <netdb.h>

#include <algorithm>

#include "firewall/fwc_state.h"

// Shared by the rule, redirect and NAT checks. An unused match passes and leaves ptr null, which
// the builders read as no set; a used one passes only with ptr filled in. The order matters: with
// set support disabled, the name is not looked up at all.
bool fwc_check_setmatch(fwc_state &s, const fwc_section_ref &ref, const char *kind, fwc_setmatch &set)
{
	if (!set.set)
		return true;
	if (s.disable_ipsets) {
		fwc_section_warn(ref, kind, "skipped due to disabled ipset support");
		return false;
	}
	if (!(set.ptr = fwc_find_ipset(s, set.name))) {
		fwc_section_warn(ref, kind, "refers to unknown ipset '%s'", set.name.c_str());
		return false;
	}
	return true;
}

// Resolves the section's zones, set and helpers, refuses combinations that have no chain or no
// value to write, then fills in defaults and marks the zones' flags. A section refused here leaves
// no flag behind, because the flags are set after the last refusal.
bool fwc_check_rule(fwc_state &s, fwc_rule &r, const fwc_section_ref &ref)
{
	const char *k = "rule";
	if (!r.enabled)
		return false;
	if (r.src.invert || r.dest.invert) {
		fwc_section_warn(ref, k, "must not have inverted 'src' or 'dest' options");
		return false;
	}
	if (!fwc_resolve_zone(s, ref, k, r.src, r.src_zone) || !fwc_resolve_zone(s, ref, k, r.dest, r.dest_zone))
		return false;
	if (!fwc_check_setmatch(s, ref, k, r.ipset))
		return false;
	// Both helper options are resolved here: one is a condition, the other the helper to assign.
	// The builder uses the pointers to test family and protocol.
	for (auto *hm : {&r.helper, &r.set_helper}) {
		if (hm->set && !(hm->ptr = fwc_find_cthelper(s, hm->name))) {
			fwc_section_warn(ref, k, "refers to unknown CT helper '%s'", hm->name.c_str());
			return false;
		}
	}
	// These rules go into a chain named after the source zone, so there is no place for them
	// without one.
	if ((r.target == FWC_TARGET_NOTRACK || r.target == FWC_TARGET_HELPER) && !r.src_zone) {
		fwc_section_warn(ref, k, "is set to target %s but has no source assigned", fwc_value_name(r.target));
		return false;
	}
	if (r.target == FWC_TARGET_MARK && !r.set_mark.set && !r.set_xmark.set) {
		fwc_section_warn(ref, k, "is set to target MARK but specifies neither 'set_mark' nor 'set_xmark' option");
		return false;
	}
	if (r.target == FWC_TARGET_DSCP && !r.set_dscp.set) {
		fwc_section_warn(ref, k, "is set to target DSCP but specifies no 'set_dscp' option");
		return false;
	}
	// Marking rules go into PREROUTING or OUTPUT and not into a zone's forward chain, so a
	// destination zone could not be honoured.
	if ((r.target == FWC_TARGET_MARK || r.target == FWC_TARGET_DSCP) && r.dest.set) {
		fwc_section_warn(ref, k, "must not specify 'dest' for %s target", fwc_value_name(r.target));
		return false;
	}
	// Inversion makes sense for a condition but not for a value to be written.
	if (r.set_mark.invert || r.set_xmark.invert || r.set_dscp.invert) {
		fwc_section_warn(ref, k, "must not have inverted 'set_mark', 'set_xmark' or 'set_dscp'");
		return false;
	}
	if (r.target == FWC_TARGET_HELPER && !r.set_helper.set) {
		fwc_section_warn(ref, k, "is set to target HELPER but specifies no 'set_helper' option");
		return false;
	}
	if (r.target == FWC_TARGET_HELPER && r.set_helper.invert) {
		fwc_section_warn(ref, k, "must not have inverted 'set_helper' option");
		return false;
	}
	if (!r.src.set && !r.dest.set)
		fwc_section_warn(ref, k, "has neither a source nor a destination zone assigned - assuming an output r");
	if (r.proto.empty()) {
		fwc_section_warn(ref, k, "does not specify a protocol, assuming TCP+UDP");
		fwc_proto p;
		p.proto = 6;
		r.proto.push_back(p);
		p.proto = 17;
		r.proto.push_back(p);
	}
	// Comes after the checks for particular targets, which the fallback REJECT does not need, and
	// before the flags, which must record the final target.
	if (r.target == FWC_TARGET_UNSPEC) {
		fwc_section_warn(ref, k, "has no target specified, defaulting to REJECT");
		r.target = FWC_TARGET_REJECT;
	} else if (r.target >= FWC_TARGET_DNAT) {
		fwc_section_warn(ref, k, "has invalid target specified, defaulting to REJECT");
		r.target = FWC_TARGET_REJECT;
	}
	if (r.dest_zone) {
		// Both families are marked, because a rule without a family is built for IPv4 and IPv6
		// alike.
		r.dest_zone->flags[0] |= fwc_bit(r.target);
		r.dest_zone->flags[1] |= fwc_bit(r.target);
	} else if (r.src_zone && r.src_zone->log &&
		   (r.target == FWC_TARGET_REJECT || r.target == FWC_TARGET_DROP)) {
		// Moves from a target to its logging variant: REJECT 7 becomes 17 and DROP 8 becomes 18.
		// The condition mirrors rule_target, which sends the packet to a "src_" chain in the same
		// case.
		r.src_zone->flags[0] |= fwc_bit(r.target + 10);
		r.src_zone->flags[1] |= fwc_bit(r.target + 10);
	}
	// The chain a NOTRACK or HELPER rule lands in must exist on its source zone.
	if (r.src_zone && (r.target == FWC_TARGET_NOTRACK || r.target == FWC_TARGET_HELPER)) {
		r.src_zone->flags[0] |= fwc_bit(r.target);
		r.src_zone->flags[1] |= fwc_bit(r.target);
	}
	return true;
}

namespace {

// Each target belongs to one table, so fwc_build_rules, run for one table at a time, adds a rule
// in one of them and passes it over in the others.
int rule_table(int target)
{
	switch (target) {
	case FWC_TARGET_NOTRACK:
	case FWC_TARGET_HELPER: return FWC_TABLE_RAW;
	case FWC_TARGET_MARK:
	case FWC_TARGET_DSCP: return FWC_TABLE_MANGLE;
	default: return FWC_TABLE_FILTER;
	}
}

// "zone_NAME_WHAT", the chain of a zone.
std::string zone_chain(const fwc_zone *z, std::string_view what)
{
	std::string_view name = z ? std::string_view(z->name) : "(null)";
	std::string c;
	// The 6 covers "zone_" and the second underscore, so the appends need no further allocation.
	// Zone "lan" with "forward" gives "zone_lan_forward".
	c.reserve(6 + name.size() + what.size());
	c.append("zone_").append(name).append(1, '_').append(what);
	return c;
}

// The order of the tests decides. Targets with a chain of their own come first, then source zones,
// then a source that is set without a zone pointer, and last the rules for the router's own
// traffic. A rule from "lan" goes to zone_lan_forward with a destination and to zone_lan_input
// without one.
std::string rule_chain(const fwc_rule &r)
{
	if (r.target == FWC_TARGET_NOTRACK)
		return zone_chain(r.src_zone, "notrack");
	if (r.target == FWC_TARGET_HELPER)
		return zone_chain(r.src_zone, "helper");
	// A marking rule without a source falls through to OUTPUT, as the check has ruled out a
	// destination for it.
	if ((r.target == FWC_TARGET_MARK || r.target == FWC_TARGET_DSCP) && r.src.set)
		return "PREROUTING";
	if (r.src_zone)
		return zone_chain(r.src_zone, r.dest_zone || r.dest.set ? "forward" : "input");
	if (r.src.set)
		return r.dest.set ? "FORWARD" : "INPUT";
	if (r.dest_zone)
		return zone_chain(r.dest_zone, "output");
	return "OUTPUT";
}

// A destination zone wins, since its "dest_" chain limits the target to that zone's devices; the
// source zone's logging chain comes second. With neither, REJECT becomes the lower-case name of a
// chain, as iptables tells it apart from the built-in REJECT.
std::string rule_target(const fwc_rule &r)
{
	const char *tn = fwc_value_name(r.target);
	if (r.dest_zone)
		return zone_chain(r.dest_zone, std::string("dest_") + tn);
	if (r.src_zone && r.src_zone->log && (r.target == FWC_TARGET_REJECT || r.target == FWC_TARGET_DROP))
		return zone_chain(r.src_zone, std::string("src_") + tn);
	return r.target == FWC_TARGET_REJECT ? "reject" : tn;
}

// Each element of a list by address, or one null when the list is empty.
template <class T>
class or_none {
public:
	// Keeps a reference and copies nothing, so the vector must outlive the loop and must not
	// change during it.
	explicit or_none(const std::vector<T> &v) : v_(v) {}
	struct iterator {
		const std::vector<T> *v;
		size_t i;
		// On an empty vector the one step yields null without touching an element.
		const T *operator*() const { return v->empty() ? nullptr : &(*v)[i]; }
		iterator &operator++()
		{
			i++;
			return *this;
		}
		bool operator!=(const iterator &o) const { return i != o.i; }
	};
	iterator begin() const { return {&v_, 0}; }
	// At least 1, so an empty list still gives one pass. A plain loop would give none, and a rule
	// without that option would vanish.
	iterator end() const { return {&v_, std::max<size_t>(v_.size(), 1)}; }

private:
	const std::vector<T> &v_;
};

// Writes one rule for one combination of values. Null arguments are conditions the section does
// not have. The steps follow the order in which iptables reads a rule: matches, then the target
// with its options, then extra text and comment, and the append last.
void build_one(fwc_ipt_handle *h, const fwc_rule &r, unsigned index, const fwc_proto &p, const fwc_address *sip,
	       const fwc_address *dip, const fwc_mac *mac, const fwc_port *sp, const fwc_port *dp,
	       const fwc_icmptype *icmp)
{
	int family = fwc_ipt_family(h);
	fwc_device dev;
	if (!r.device.empty() && !fwc_parse_device(dev, r.device))
		dev = fwc_device{};
	// The device fills either the incoming or the outgoing slot, and the other stays null.
	fwc_ipt_rule ir(h, &p, r.direction_out ? nullptr : &dev, r.direction_out ? &dev : nullptr, sip, dip);
	ir.ports(sp, dp);
	if (icmp) {
		bool v6 = family == FWC_FAMILY_V6;
		uint8_t t = v6 ? icmp->type6 : icmp->type, lo = v6 ? icmp->code6_min : icmp->code_min,
			hi = v6 ? icmp->code6_max : icmp->code_max;
		// A span of 0 to 255 covers every code, so the type stands alone, as in "8"; a type with a
		// single code reads "3/1".
		ir.arg(false, v6 ? "--icmpv6-type" : "--icmp-type",
		       lo == 0 && hi == 255 ? fwc_fmt("%u", t) : fwc_fmt("%u/%u", t, lo));
	}
	if (mac)
		ir.mac(*mac);
	ir.setmatch(r.ipset);
	ir.helpermatch(r.helper);
	ir.limit(r.limit);
	ir.time(r.time);
	ir.mark(r.mark);
	if (r.dscp.set) {
		// The match must be loaded before its --dscp option can be understood.
		ir.arg(false, "-m", "dscp");
		ir.arg(r.dscp.invert, "--dscp", fwc_fmt("0x%x", r.dscp.dscp));
	}
	switch (r.target) {
	case FWC_TARGET_NOTRACK:
		ir.target("CT");
		ir.arg(false, "--notrack");
		break;
	case FWC_TARGET_HELPER:
		ir.target("CT");
		ir.arg(false, "--helper", r.set_helper.name);
		break;
	case FWC_TARGET_MARK:
		ir.target("MARK");
		// The check made sure that at least one of the two is set, so the other branch can rely on
		// set_xmark.
		if (r.set_mark.set)
			ir.arg(false, "--set-mark", fwc_fmt("0x%x/0x%x", r.set_mark.mark, r.set_mark.mask));
		else
			ir.arg(false, "--set-xmark", fwc_fmt("0x%x/0x%x", r.set_xmark.mark, r.set_xmark.mask));
		break;
	case FWC_TARGET_DSCP:
		ir.target("DSCP");
		ir.arg(false, "--set-dscp", fwc_fmt("0x%x", r.set_dscp.dscp));
		break;
	default:
		ir.target(rule_target(r));
	}
	ir.extra(r.extra);
	ir.comment(!r.name.empty() ? r.name : fwc_fmt("@rule[%u]", index));
	ir.append(false, rule_chain(r));
}

// True when no helper is involved, so the caller can test both helper options without asking first
// whether they are in use.
bool helper_has(const fwc_cthelpermatch &hm, unsigned proto)
{
	return !hm.set || !hm.ptr || fwc_cthelper_has_proto(hm.ptr, proto);
}

} // namespace

// Adds the rules of one table and family, as given by the handle, and is meant to be called again
// for the others. Problems found here skip a rule or a single combination and leave the rest in
// place.
void fwc_build_rules(fwc_state &s, fwc_ipt_handle *h)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	unsigned index = 0;
	for (auto &r : s.rules) {
		// Counted before the tests, so "@rule[4]" names the same section in each table and family.
		unsigned idx = index++;
		if (r.family && r.family != family)
			continue;
		if (rule_table(r.target) != table)
			continue;
		if (!r.name.empty())
			fwc_info("   * Rule '%s'", r.name.c_str());
		else
			fwc_info("   * Rule #%u", idx);
		if ((r.src_zone && !fwc_zone_fits(*r.src_zone, family)) ||
		    (r.dest_zone && !fwc_zone_fits(*r.dest_zone, family))) {
			fwc_info("     ! Skipping due to different family of zone");
			continue;
		}
		if (r.ipset.ptr) {
			// A set holds addresses of one family, so a rule without a family of its own is still
			// built only for the family of its set.
			if (r.ipset.ptr->family != family) {
				fwc_info("     ! Skipping due to different family in ipset");
				continue;
			}
			if (!fwc_ipset_exists(*r.ipset.ptr)) {
				const auto &set = *r.ipset.ptr;
				fwc_info("     ! Skipping due to missing ipset '%s'",
					 (set.external.empty() ? set.name : set.external).c_str());
				continue;
			}
		}
		if ((r.helper.ptr && !fwc_cthelper_fits_family(r.helper.ptr, family)) ||
		    (r.set_helper.ptr && !fwc_cthelper_fits_family(r.set_helper.ptr, family))) {
			fwc_info("     ! Skipping due to unsupported family of CT helper");
			continue;
		}
		// The loops multiply: TCP+UDP with two source addresses and three destination ports gives
		// 2 x 2 x 3 = 12 rules. A list that is not given counts as one.
		for (auto &p : r.proto) {
			for (auto *sip : or_none(r.ip_src))
				for (auto *dip : or_none(r.ip_dest)) {
					// An empty address drops just its own combinations; the other addresses in the
					// list still get their rules.
					if ((sip && sip->empty()) || (dip && dip->empty()))
						continue;
					if ((sip && sip->family != family) || (dip && dip->family != family)) {
						// The message is left out if either address came from a network name,
						// where a mix of families is to be expected.
						if (!(sip && sip->resolved) && !(dip && dip->resolved))
							fwc_info("     ! Skipping due to different family of ip address");
						continue;
					}
					// Protocol 58 is ICMPv6, which has no use in an IPv4 table.
					if (p.proto == 58 && family == FWC_FAMILY_V4) {
						fwc_info("     ! Skipping protocol %s due to different family",
							 fwc_proto_text(p.proto).c_str());
						continue;
					}
					// A flag is needed because a continue inside the helper loop would move on to
					// the next helper and not to the next address. It also keeps a second message
					// from being logged.
					bool skip = false;
					for (auto *hm : {&r.helper, &r.set_helper})
						if (!skip && !helper_has(*hm, p.proto)) {
							fwc_info("     ! Skipping protocol %s since helper '%s' does not support it",
								 fwc_proto_text(p.proto).c_str(), hm->name.c_str());
							skip = true;
						}
					if (skip)
						continue;
					for (auto *mac : or_none(r.mac_src)) {
						// ICMP has no ports, so types take their place here and the port lists are
						// ignored.
						if (!p.any && (p.proto == 1 || p.proto == 58)) {
							for (auto *icmp : or_none(r.icmp_type)) {
								// A type without a family is usable in both tables.
								if (icmp && icmp->family && icmp->family != family)
									continue;
								build_one(h, r, idx, p, sip, dip, mac, nullptr, nullptr, icmp);
							}
							continue;
						}
						for (auto *sp : or_none(r.port_src))
							for (auto *dp : or_none(r.port_dest))
								build_one(h, r, idx, p, sip, dip, mac, sp, dp, nullptr);
					}
				}
		}
	}
}
