// fwc_redirects: port forwards with reflection and helpers, and source NAT rules.
#include <netdb.h>
#include <string.h>

#include "firewall/fwc_state.h"

namespace {

// An unset address restricts nothing and an empty one has no family to compare, so neither counts
// as a conflict. The builder later skips a section whose address is empty.
bool other_family(const fwc_address &a, int family)
{
	return a.set && !a.empty() && a.family != family;
}

// Every address of a zone: its networks' addresses and its subnets.
std::vector<fwc_address> zone_all_addresses(const fwc_zone &z)
{
	std::vector<fwc_address> out;
	for (auto &n : z.networks) {
		// A fresh list for each network, so that whatever a failed lookup left behind is dropped
		// with it.
		std::vector<fwc_address> v;
		if (fwc_parse_network_list(v, n.name))
			for (auto &e : v)
				if (!e.empty())
					out.push_back(e);
	}
	for (auto &a : z.subnets)
		if (!a.empty())
			out.push_back(a);
	return out;
}

// Compares the network parts under the net's own mask; the mask of the second address is ignored.
// With a /24 mask the fourth byte becomes 0 on both sides, so hosts ending in 1 and 50 agree,
// while a difference in the third byte fails. A range is refused because its mask field holds the
// end address.
bool addr_in(const fwc_address &net, const fwc_address &a)
{
	if (net.family != a.family || net.range)
		return false;
	// All 16 bytes can be compared for IPv4 too: where the mask byte is zero, both sides become
	// zero and agree.
	for (int i = 0; i < 16; i++)
		if ((net.address.s6_addr[i] & net.mask.s6_addr[i]) != (a.address.s6_addr[i] & net.mask.s6_addr[i]))
			return false;
	return true;
}


} // namespace

// Resolves names to pointers, fills in defaults and marks the chains the zones will need, all in
// the section itself. fwc_build_redirects relies on this: after a true result a DNAT section has a
// source zone, an SNAT section has a destination zone, and the protocol list is not empty.
bool fwc_check_redirect(fwc_state &s, fwc_redirect &r, const fwc_section_ref &ref)
{
	const char *k = "redirect";
	if (!r.enabled)
		return false;
	// Target errors clear this instead of returning at once, so the protocol warning below is
	// still given for the same section.
	bool keep = true;
	if (r.src.invert) {
		fwc_section_warn(ref, k, "must not have an inverted source");
		return false;
	}
	if (!fwc_resolve_zone(s, ref, k, r.src, r.src_zone) || !fwc_resolve_zone(s, ref, k, r.dest, r.dest_zone))
		return false;
	if (!fwc_check_setmatch(s, ref, k, r.ipset))
		return false;
	if (r.helper.set && !(r.helper.ptr = fwc_find_cthelper(s, r.helper.name))) {
		fwc_section_warn(ref, k, "refers to unknown CT helper '%s'", r.helper.name.c_str());
		return false;
	}
	// These comparisons run only when the section names a family. Otherwise a mismatch is left to
	// family_skip at build time. The first reason found is the one reported.
	if (r.family) {
		const char *why = nullptr;
		if (r.src_zone && !fwc_zone_fits(*r.src_zone, r.family))
			why = "refers to source zone with different family";
		else if (r.dest_zone && !fwc_zone_fits(*r.dest_zone, r.family))
			why = "refers to destination zone with different family";
		else if (r.ipset.ptr && r.ipset.ptr->family != r.family)
			why = "refers to ipset with different family";
		else if (r.helper.ptr && !fwc_cthelper_fits_family(r.helper.ptr, r.family))
			why = "refers to CT helper not supporting family";
		else if (other_family(r.ip_src, r.family))
			why = "uses source ip with different family";
		else if (other_family(r.ip_dest, r.family))
			why = "uses destination ip with different family";
		else if (other_family(r.ip_redir, r.family))
			why = "uses redirect ip with different family";
		if (why) {
			fwc_section_warn(ref, k, "%s", why);
			return false;
		}
	}
	// The target must be settled before the branches below, which treat whatever is not DNAT as
	// SNAT.
	if (r.target == FWC_TARGET_UNSPEC) {
		fwc_section_warn(ref, k, "has no target specified, defaulting to DNAT");
		r.target = FWC_TARGET_DNAT;
	} else if (r.target != FWC_TARGET_DNAT && r.target != FWC_TARGET_SNAT) {
		fwc_section_warn(ref, k, "has invalid target specified, defaulting to DNAT");
		r.target = FWC_TARGET_DNAT;
	}
	if (r.target == FWC_TARGET_DNAT) {
		if (r.src.any) {
			fwc_section_warn(ref, k, "must not have source '*' for DNAT target");
			keep = false;
		} else if (!r.src_zone) {
			fwc_section_warn(ref, k, "has no source specified");
			keep = false;
		} else if (r.helper.set && r.helper.invert) {
			fwc_section_warn(ref, k, "must not use a negated helper match");
			keep = false;
		} else {
			// Only index 0 is marked, as redirects are built for IPv4 alone.
			r.src_zone->flags[0] |= fwc_bit(FWC_TARGET_DNAT);
			// Without a new destination address the traffic is meant for the router, and no
			// destination zone needs to be guessed.
			r.local = !r.ip_redir.set;
			// A forward that names an address but no destination gets the first zone, in
			// configuration order, with an IPv4 network holding that address. Reflection needs
			// this zone and would otherwise be left out.
			if (!r.local && !r.dest.set && r.ip_redir.set && !r.ip_redir.empty()) {
				for (auto &z : s.zones) {
					for (auto &a : zone_all_addresses(z))
						if (a.family == FWC_FAMILY_V4 && addr_in(a, r.ip_redir)) {
							r.dest_zone = &z;
							// This leaves the address loop; the test after it leaves the zone
							// loop, so a later zone cannot replace the first match.
							break;
						}
					if (r.dest_zone) {
						fwc_section_warn(ref, k, "does not specify a destination, assuming '%s'",
								 z.name.c_str());
						break;
					}
				}
			}
			// The reflection rules go to the destination zone's prerouting and postrouting chains,
			// so that zone needs its bits as well. Keep this in step with the condition at the end
			// of fwc_build_redirects.
			if (r.reflection && r.dest_zone && r.src_zone->masq)
				r.dest_zone->flags[0] |= fwc_bit(FWC_TARGET_ACCEPT) | fwc_bit(FWC_TARGET_DNAT) |
							 fwc_bit(FWC_TARGET_SNAT);
			if (r.helper.ptr)
				r.src_zone->flags[0] |= fwc_bit(FWC_TARGET_HELPER);
		}
	} else {
		if (r.dest.any) {
			fwc_section_warn(ref, k, "must not have destination '*' for SNAT target");
			keep = false;
		} else if (!r.dest_zone) {
			fwc_section_warn(ref, k, "has no destination specified");
			keep = false;
		} else if (!r.ip_dest.set) {
			// For SNAT, ip_dest is the new source address, so the rule has nothing to write
			// without it.
			fwc_section_warn(ref, k, "has no src_dip option specified");
			keep = false;
		} else if (!r.mac_src.empty()) {
			// A source MAC is known when a frame arrives, and iptables does not accept that match
			// in POSTROUTING, where SNAT happens.
			fwc_section_warn(ref, k, "must not use 'src_mac' option for SNAT target");
			keep = false;
		} else if (r.helper.set) {
			fwc_section_warn(ref, k, "must not use 'helper' option for SNAT target");
			keep = false;
		} else {
			r.dest_zone->flags[0] |= fwc_bit(FWC_TARGET_SNAT);
		}
	}
	if (r.proto.empty()) {
		fwc_section_warn(ref, k, "does not specify a protocol, assuming TCP+UDP");
		// Protocol 6 is TCP and 17 is UDP. The list takes copies, so one variable can serve for
		// both.
		fwc_proto p;
		p.proto = 6;
		r.proto.push_back(p);
		p.proto = 17;
		r.proto.push_back(p);
	}
	if (!keep)
		return false;
	// A forward without its own inner port keeps the outer one: port 8080 outside stays 8080
	// inside. This has to come before the helper search, which looks at port_redir.
	if (r.target == FWC_TARGET_DNAT && !r.port_redir.set)
		r.port_redir = r.port_dest;
	// Automatic helper by protocol and port.
	if (s.defaults.auto_helper && r.target == FWC_TARGET_DNAT && r.src_zone && r.port_redir.set &&
	    !r.port_redir.invert && !r.helper.set) {
		fwc_cthelper *found = nullptr;
		// Counts protocols with a matching helper, not helpers, since the inner loop stops at its
		// first match for a protocol. For TCP+UDP on port 21 and a helper for TCP 21 alone, the
		// count is 1 and the helper is taken. If both protocols match, the count is 2 and none is
		// chosen.
		int hits = 0;
		for (auto &p : r.proto) {
			if (p.any || p.invert)
				continue;
			for (auto &hp : s.cthelpers) {
				if (!hp.enabled || !fwc_cthelper_has_proto(&hp, p.proto) || !hp.port.set)
					continue;
				// The redirected range must lie wholly inside the helper's: 5060 to 5061 fits a
				// helper for 5060 to 5070, but 5050 to 5061 does not.
				if (hp.port.low <= r.port_redir.low && hp.port.high >= r.port_redir.high) {
					found = &hp;
					hits++;
					break;
				}
			}
		}
		if (hits == 1) {
			r.helper.set = true;
			r.helper.name = found->name;
			r.helper.ptr = found;
			// Remembered so that the NAT rule does not take this helper for a match condition the
			// user asked for.
			r.helper_auto = true;
			r.src_zone->flags[0] |= fwc_bit(FWC_TARGET_HELPER);
		}
	}
	return true;
}

namespace {

// Returns true when the section cannot apply to IPv4 or can match nothing at the moment. The
// family is fixed because both callers have already returned for other families. Unlike the
// checks, this runs at build time and so also covers sections that name no family.
bool family_skip(fwc_ipt_handle *, const fwc_zone *a, const fwc_zone *b, const fwc_setmatch &set,
		 std::initializer_list<const fwc_address *> addrs)
{
	int family = FWC_FAMILY_V4;
	if ((a && !fwc_zone_fits(*a, family)) || (b && !fwc_zone_fits(*b, family))) {
		fwc_info("     ! Skipping due to different family of zone");
		return true;
	}
	bool bad = false, all_resolved = true;
	for (auto *x : addrs) {
		if (x->set && !x->resolved)
			all_resolved = false;
		if (other_family(*x, family))
			bad = true;
	}
	if (bad) {
		// A mismatch is logged only if some address was written out literally. Addresses taken
		// from a network name can be of the other family without the user having made a mistake.
		if (!all_resolved)
			fwc_info("     ! Skipping due to different family of ip address");
		return true;
	}
	// A network without an address matches nothing. Leaving its condition out would widen the
	// rule, so the whole section is skipped.
	for (auto *x : addrs)
		if (x->set && x->empty())
			return true;
	if (set.ptr) {
		if (set.ptr->family != family) {
			fwc_info("     ! Skipping due to different family in ipset");
			return true;
		}
		// The set is looked for at build time, since a rule that names a missing set would be
		// refused.
		if (!fwc_ipset_exists(*set.ptr)) {
			fwc_info("     ! Skipping due to missing ipset '%s'",
				 (set.ptr->external.empty() ? set.ptr->name : set.ptr->external).c_str());
			return true;
		}
	}
	return false;
}

// Gives "web" or "web (reflection)" for a named section, and "@redirect[3]" or "@redirect[3]
// (reflection)" for an unnamed one.
std::string label(const fwc_redirect &r, unsigned idx, const char *what)
{
	if (!what)
		return !r.name.empty() ? r.name : fwc_fmt("@redirect[%u]", idx);
	return !r.name.empty() ? fwc_fmt("%s (%s)", r.name.c_str(), what) : fwc_fmt("@redirect[%u] (%s)", idx, what);
}

// Adds the conditions shared by the three kinds of main rule. A null MAC means no restriction on
// the sender; the reflection rules do not use this function.
void matches(fwc_ipt_rule &ir, const fwc_redirect &r, const fwc_mac *mac)
{
	if (mac)
		ir.mac(*mac);
	ir.setmatch(r.ipset);
	ir.limit(r.limit);
	ir.time(r.time);
	ir.mark(r.mark);
}

// Lets inside clients reach a forward through the outside address. For each usable outside
// address, inside network and protocol it adds two rules: the first sends the client's packet to
// the inner server, the second rewrites its source. Without the second, a server on the client's
// own network would answer directly, and the client would drop a reply from an address it never
// contacted.
void reflection(fwc_state &, fwc_ipt_handle *h, const fwc_redirect &r, unsigned idx)
{
	std::vector<fwc_address> ext;
	// A configured outside address is used alone; otherwise whatever addresses the source zone has
	// now are taken.
	if (r.ip_dest.set)
		ext.push_back(r.ip_dest);
	else
		ext = zone_all_addresses(*r.src_zone);
	std::vector<fwc_address> internal = zone_all_addresses(*r.dest_zone);
	// A copy on purpose, as the lines below change it.
	for (auto e : ext) {
		if (e.empty() || e.family != FWC_FAMILY_V4)
			continue;
		// Reduces the entry to one plain host. A zone address usually carries its network's
		// prefix, and with that left in place the rule would catch traffic to neighbouring hosts
		// too.
		e.invert = false;
		e.range = false;
		memset(&e.mask, 0xff, 4);
		for (auto &i : internal) {
			if (i.family != FWC_FAMILY_V4)
				continue;
			for (auto &p : r.proto) {
				{
					// The inside network, with its own prefix, is the source, and the single
					// outside address is the destination.
					fwc_ipt_rule ir(h, &p, nullptr, nullptr, &i, &e);
					ir.ports(nullptr, &r.port_dest);
					ir.limit(r.limit);
					ir.time(r.time);
					ir.comment(label(r, idx, "reflection"));
					ir.nat(true, &r.ip_redir, &r.port_redir);
					ir.append(true, fwc_fmt("zone_%s_prerouting", r.dest_zone->name.c_str()));
				}
				{
					// The new source is the outside address when reflection_src is 1, and
					// otherwise the router's address on the inside network. The host mask below
					// turns it into a single address.
					fwc_address to = r.reflection_src ? e : i;
					memset(&to.mask, 0xff, 4);
					// Postrouting sees the packet after the first rule has rewritten it, so this
					// one matches the inner address and port instead of the outer ones.
					fwc_ipt_rule ir(h, &p, nullptr, nullptr, &i, &r.ip_redir);
					ir.ports(nullptr, &r.port_redir);
					ir.limit(r.limit);
					ir.time(r.time);
					ir.comment(label(r, idx, "reflection"));
					ir.nat(false, &to, nullptr);
					ir.append(true, fwc_fmt("zone_%s_postrouting", r.dest_zone->name.c_str()));
				}
			}
		}
	}
}

} // namespace

// Works for the IPv4 nat and raw tables: nat receives the translation rules, raw the rules that
// attach a conntrack helper. It expects sections that passed fwc_check_redirect and follows their
// zone pointers without testing them.
void fwc_build_redirects(fwc_state &s, fwc_ipt_handle *h)
{
	int table = fwc_ipt_table(h);
	if (fwc_ipt_family(h) != FWC_FAMILY_V4 || (table != FWC_TABLE_NAT && table != FWC_TABLE_RAW))
		return;
	unsigned index = 0;
	for (auto &r : s.redirects) {
		// This also guarantees the helper pointer that the raw branch below follows without a
		// test.
		if (table == FWC_TABLE_RAW && !r.helper.ptr)
			continue;
		unsigned idx = index++;
		if (!r.name.empty())
			fwc_info("   * Redirect '%s'", r.name.c_str());
		else
			fwc_info("   * Redirect #%u", idx);
		if (family_skip(h, r.src_zone, r.dest_zone, r.ipset, {&r.ip_src, &r.ip_dest, &r.ip_redir}))
			continue;
		for (auto &p : r.proto) {
			std::vector<const fwc_mac *> macs;
			for (auto &m : r.mac_src)
				macs.push_back(&m);
			// Without MAC addresses there is still one rule to build, so a null entry gives the
			// loop its single pass.
			if (macs.empty())
				macs.push_back(nullptr);
			for (auto *mac : macs) {
				if (table == FWC_TABLE_NAT && r.target == FWC_TARGET_DNAT) {
					// Matches the addresses and ports as the client sent them, before translation.
					fwc_ipt_rule ir(h, &p, nullptr, nullptr, &r.ip_src, &r.ip_dest);
					ir.ports(&r.port_src, &r.port_dest);
					matches(ir, r, mac);
					// An automatically chosen helper is left out. Matching on it would limit the
					// forward to connections that already have the helper.
					ir.helpermatch(r.helper_auto ? fwc_cthelpermatch{} : r.helper);
					if (r.local) {
						ir.target("REDIRECT");
						// With no port given, REDIRECT keeps the original one. A single port is
						// written as "8080", a span as "8000-8010".
						if (r.port_redir.set)
							ir.arg(false, "--to-ports",
							       r.port_redir.low == r.port_redir.high
								       ? fwc_fmt("%u", r.port_redir.low)
								       : fwc_fmt("%u-%u", r.port_redir.low, r.port_redir.high));
					} else {
						ir.nat(true, &r.ip_redir, &r.port_redir);
					}
					ir.extra(r.extra);
					ir.comment(label(r, idx, nullptr));
					ir.append(false, fwc_fmt("zone_%s_prerouting", r.src_zone->name.c_str()));
				} else if (table == FWC_TABLE_NAT) {
					// Here ip_redir and port_redir describe the destination to match, while
					// ip_dest and port_dest are the new source.
					fwc_ipt_rule ir(h, &p, nullptr, nullptr, &r.ip_src, &r.ip_redir);
					ir.ports(&r.port_src, &r.port_redir);
					matches(ir, r, mac);
					ir.nat(false, &r.ip_dest, &r.port_dest);
					ir.extra(r.extra);
					ir.comment(label(r, idx, nullptr));
					ir.append(false, fwc_fmt("zone_%s_postrouting", r.dest_zone->name.c_str()));
				} else if (r.target == FWC_TARGET_DNAT) {
					if (!fwc_cthelper_has_proto(r.helper.ptr, p.proto)) {
						fwc_info("     ! Skipping protocol %s since helper '%s' does not support it",
							 fwc_proto_text(p.proto).c_str(), r.helper.ptr->name.c_str());
						continue;
					}
					if (r.helper_auto)
						fwc_info("     - Auto-selected conntrack helper '%s' based on proto/port",
							 r.helper.ptr->name.c_str());
					// Matches the inner address and port, the ones the forward leads to.
					fwc_ipt_rule ir(h, &p, nullptr, nullptr, &r.ip_src, &r.ip_redir);
					ir.ports(&r.port_src, &r.port_redir);
					matches(ir, r, mac);
					ir.extra("-m conntrack --ctstate DNAT");
					ir.target("CT");
					ir.arg(false, "--helper", r.helper.ptr->name);
					ir.comment(label(r, idx, "CT helper"));
					ir.append(false, fwc_fmt("zone_%s_helper", r.src_zone->name.c_str()));
				}
			}
		}
		// Outside the protocol loop because reflection goes through the protocols itself; calling
		// it inside would repeat the rules.
		if (table == FWC_TABLE_NAT && r.target == FWC_TARGET_DNAT && !r.local && r.reflection && r.dest_zone &&
		    r.src_zone->masq)
			reflection(s, h, r, idx);
	}
}

// Follows the pattern of the redirect check but returns at the first error. After a true result
// the target is ACCEPT, SNAT or MASQUERADE and the protocol list is not empty. The source zone may
// still be null, which the builder handles.
bool fwc_check_snat(fwc_state &s, fwc_snat &n, const fwc_section_ref &ref)
{
	const char *k = "nat";
	if (!n.enabled)
		return false;
	if (n.src.invert) {
		fwc_section_warn(ref, k, "must not have an inverted source");
		return false;
	}
	if (!fwc_resolve_zone(s, ref, k, n.src, n.src_zone))
		return false;
	if (!fwc_check_setmatch(s, ref, k, n.ipset))
		return false;
	if (n.family) {
		const char *why = nullptr;
		if (n.src_zone && !fwc_zone_fits(*n.src_zone, n.family))
			why = "refers to source zone with different family";
		else if (n.ipset.ptr && n.ipset.ptr->family != n.family)
			why = "refers to ipset with different family";
		else if (other_family(n.ip_src, n.family))
			why = "uses source ip with different family";
		else if (other_family(n.ip_dest, n.family))
			why = "uses destination ip with different family";
		else if (other_family(n.ip_snat, n.family))
			why = "uses snat ip with different family";
		if (why) {
			fwc_section_warn(ref, k, "%s", why);
			return false;
		}
	}
	// Settled before the option checks, so a section that falls back to MASQUERADE is refused if
	// it also gives snat_ip or snat_port.
	if (n.target == FWC_TARGET_UNSPEC) {
		fwc_section_warn(ref, k, "has no target specified, defaulting to MASQUERADE");
		n.target = FWC_TARGET_MASQUERADE;
	} else if (n.target != FWC_TARGET_ACCEPT && n.target != FWC_TARGET_SNAT && n.target != FWC_TARGET_MASQUERADE) {
		fwc_section_warn(ref, k, "has invalid target specified, defaulting to MASQUERADE");
		n.target = FWC_TARGET_MASQUERADE;
	}
	// Either one is enough: an address alone leaves the port choice open, and a port alone leaves
	// the address as it is.
	if (n.target == FWC_TARGET_SNAT && !n.ip_snat.set && !n.port_snat.set) {
		fwc_section_warn(ref, k, "needs either 'snat_ip' or 'snat_port' for SNAT");
		return false;
	}
	if (n.target != FWC_TARGET_SNAT && n.ip_snat.set) {
		fwc_section_warn(ref, k, "must not use 'snat_ip' for non-SNAT");
		return false;
	}
	if (n.target != FWC_TARGET_SNAT && n.port_snat.set) {
		fwc_section_warn(ref, k, "must not use 'snat_port' for non-SNAT");
		return false;
	}
	if (n.proto.empty()) {
		fwc_section_warn(ref, k, "does not specify a protocol, assuming all");
		fwc_proto p;
		// Unlike redirects, which assume TCP and UDP, an unspecified protocol here covers all
		// traffic.
		p.any = true;
		n.proto.push_back(p);
	}
	// Without a source zone the rule goes into the built-in POSTROUTING chain, which needs no
	// flag.
	if (n.src_zone)
		n.src_zone->flags[0] |= fwc_bit(FWC_TARGET_SNAT);
	return true;
}

// Adds one rule per protocol to the IPv4 nat table and does nothing for other tables or families.
void fwc_build_snats(fwc_state &s, fwc_ipt_handle *h)
{
	if (fwc_ipt_family(h) != FWC_FAMILY_V4 || fwc_ipt_table(h) != FWC_TABLE_NAT)
		return;
	unsigned index = 0;
	for (auto &n : s.snats) {
		// Counted before the skips, so an unnamed section keeps its number in comments and log
		// lines whatever happens to the sections before it.
		unsigned idx = index++;
		if (!n.name.empty())
			fwc_info("   * NAT '%s'", n.name.c_str());
		else
			fwc_info("   * NAT #%u", idx);
		if (family_skip(h, n.src_zone, nullptr, n.ipset, {&n.ip_src, &n.ip_dest, &n.ip_snat}))
			continue;
		for (auto &p : n.proto) {
			fwc_device dev;
			if (!n.device.empty() && !fwc_parse_device(dev, n.device))
				dev = fwc_device{};
			// The device is passed as the outgoing one, since postrouting runs after the route has
			// been chosen.
			fwc_ipt_rule ir(h, &p, nullptr, &dev, &n.ip_src, &n.ip_dest);
			ir.ports(&n.port_src, &n.port_dest);
			ir.setmatch(n.ipset);
			ir.limit(n.limit);
			ir.time(n.time);
			ir.mark(n.mark);
			if (n.target == FWC_TARGET_SNAT) {
				// A port range can be given for TCP (6), UDP (17) and ICMP (1), where it applies
				// to the ICMP identifier. For another protocol, such as 47, only the address is
				// passed on.
				bool ports = n.port_snat.set && !p.any && (p.proto == 6 || p.proto == 17 || p.proto == 1);
				if (ports && n.connlimit_ports) {
					ir.arg(false, "-m", "connlimit");
					ir.arg(false, "--connlimit-daddr");
					// Allows as many connections to one destination address as there are ports to
					// map them to: 1024 to 2047 gives 2047 - 1024 + 1 = 1024.
					ir.arg(false, "--connlimit-upto", fwc_fmt("%u", n.port_snat.high - n.port_snat.low + 1));
				}
				ir.nat(false, &n.ip_snat, ports ? &n.port_snat : nullptr);
			} else {
				// ACCEPT ends the walk through the nat chain, which exempts the traffic from later
				// translation rules. MASQUERADE takes the address of the outgoing interface.
				ir.target(fwc_value_name(n.target));
			}
			ir.extra(n.extra);
			ir.comment(!n.name.empty() ? n.name : fwc_fmt("@nat[%u]", idx));
			ir.append(false, n.src_zone ? fwc_fmt("zone_%s_postrouting", n.src_zone->name.c_str())
						    : std::string("POSTROUTING"));
		}
	}
}
