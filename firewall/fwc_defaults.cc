// fwc_defaults: policies, base chains, default and final rules, TCP settings.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "firewall/fwc_state.h"

namespace {

// Builds and removes the base layer of a packet-filter ruleset, one handle at a time, where a
// handle stands for one family and one table. The base_chains table says which chains belong
// where, and a flags word per family in the state records which features and tables were built.
// The build sets those bits and the flush goes by them. Policies are checked first, then the
// chains are made, then come the default rules that jump to them, and the final reject jumps
// follow the other rules.
struct base_chain {
	int table;
	int family;	// 0: both
	int flag;	// 0: always
	const char *name;
};

constexpr base_chain base_chains[] = {
	{FWC_TABLE_FILTER, 0, 0, "reject"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "input_rule"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "output_rule"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_CUSTOM_CHAINS, "forwarding_rule"},
	{FWC_TABLE_FILTER, 0, FWC_FLAG_SYN_FLOOD, "syn_flood"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_FLAG_CUSTOM_CHAINS, "prerouting_rule"},
	{FWC_TABLE_NAT, FWC_FAMILY_V4, FWC_FLAG_CUSTOM_CHAINS, "postrouting_rule"},
};

bool applies(const base_chain &c, int family, int table, int flags)
{
	// A family or flag of 0 matches anything. The feature test looks at the recorded flags, so
	// build and flush pick their chains by the same test; for a nat handle of IPv6 no row fits.
	return c.table == table && (!c.family || c.family == family) && (!c.flag || (flags & fwc_bit(c.flag)));
}

int policy_of(int p)
{
	// A built-in chain takes no REJECT policy, so DROP stands in and fwc_build_final_rules adds
	// the jump that does the rejecting.
	return p == FWC_TARGET_REJECT ? FWC_TARGET_DROP : p;
}

const char *reject_code(int code, int family)
{
	switch (code) {
	case 0: return "tcp-reset";
	// The REJECT targets of the two families spell this code differently; the other two words suit
	// both.
	case 2: return family == FWC_FAMILY_V6 ? "adm-prohibited" : "admin-prohib";
	default: return "port-unreach";
	}
}

void check_policy(const fwc_section_ref &ref, int &p, const char *which)
{
	// Accepts the numeric range from ACCEPT to DROP, so the order of those constants matters.
	// Unset and out-of-range values both end as DROP.
	if (p == FWC_TARGET_UNSPEC)
		fwc_section_warn(ref, "defaults", "has no %s policy specified, defaulting to DROP", which);
	else if (p < FWC_TARGET_ACCEPT || p > FWC_TARGET_DROP)
		fwc_section_warn(ref, "defaults", "has invalid %s policy, defaulting to DROP", which);
	else
		return;
	p = FWC_TARGET_DROP;
}

} // namespace

void fwc_check_defaults(fwc_state &s, const fwc_section_ref &ref)
{
	fwc_defaults &d = s.defaults;
	check_policy(ref, d.policy_input, "input");
	check_policy(ref, d.policy_output, "output");
	check_policy(ref, d.policy_forward, "forward");
	// This code serves the reject rule for all protocols, and a reset can answer TCP alone; with
	// 1, reject_code gives port-unreach.
	if (d.any_reject_code == 0) {
		fwc_section_warn(ref, "defaults", "tcp-reset not valid for any_reject_code, defaulting to port-unreach");
		d.any_reject_code = 1;
	}
	if (d.flow_offloading && access("/sys/module/xt_FLOWOFFLOAD/refcnt", R_OK) != 0) {
		fwc_section_warn(ref, "defaults", "requires not available kernel module %s, disabling", "xt_FLOWOFFLOAD");
		d.flow_offloading = false;
	}
}

void fwc_build_defaults(fwc_state &s, fwc_ipt_handle *h, bool reload)
{
	fwc_defaults &d = s.defaults;
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	if (family == FWC_FAMILY_V6 && d.disable_ipv6)
		return;
	// Held by reference: the bits set below steer the loop here and stay in the state for
	// fwc_flush_defaults.
	int &flags = d.flags[fwc_fam_idx(family)];
	if (table == FWC_TABLE_FILTER) {
		// Without a defaults section the policies stay unset: DROP, as an
		// unset policy of a section becomes.
		fwc_ipt_set_policy(h, "INPUT", d.policy_input ? policy_of(d.policy_input) : FWC_TARGET_DROP);
		fwc_ipt_set_policy(h, "OUTPUT", d.policy_output ? policy_of(d.policy_output) : FWC_TARGET_DROP);
		fwc_ipt_set_policy(h, "FORWARD", d.policy_forward ? policy_of(d.policy_forward) : FWC_TARGET_DROP);
	}
	if (d.custom_chains)
		flags |= fwc_bit(FWC_FLAG_CUSTOM_CHAINS);
	if (d.syn_flood)
		flags |= fwc_bit(FWC_FLAG_SYN_FLOOD);
	for (auto &c : base_chains) {
		if (!applies(c, family, table, flags))
			continue;
		// Custom chains may hold rules from elsewhere, so a reload leaves them alone here and in
		// the flush.
		if (reload && c.flag == FWC_FLAG_CUSTOM_CHAINS)
			continue;
		fwc_ipt_create_chain(h, c.name);
	}
	// Marks the table as built; without this bit fwc_flush_defaults returns at once.
	flags |= fwc_bit(table);
}

void fwc_build_default_rules(fwc_state &s, fwc_ipt_handle *h)
{
	fwc_defaults &d = s.defaults;
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	if (family == FWC_FAMILY_V6 && d.disable_ipv6)
		return;
	fwc_proto tcp;
	tcp.proto = 6;
	if (table == FWC_TABLE_FILTER) {
		fwc_device lo;
		lo.set = true;
		lo.name = "lo";
		{
			// Loopback traffic is accepted ahead of everything below, custom chains included.
			fwc_ipt_rule r(h, nullptr, &lo, nullptr, nullptr, nullptr);
			r.target("ACCEPT");
			r.append(false, "INPUT");
		}
		{
			fwc_ipt_rule r(h, nullptr, nullptr, &lo, nullptr, nullptr);
			r.target("ACCEPT");
			r.append(false, "OUTPUT");
		}
		static const char *const chains[] = {"INPUT", "OUTPUT", "FORWARD"};
		static const char *const words[] = {"input", "output", "forwarding"};
		if (d.custom_chains)
			for (int i = 0; i < 3; i++) {
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.comment(fwc_fmt("Custom %s rule chain", words[i]));
				r.target(fwc_fmt("%s_rule", words[i]));
				r.append(false, chains[i]);
			}
		// Must come before the RELATED,ESTABLISHED accept in FORWARD, which would end the walk
		// before an established flow reached this target.
		if (d.flow_offloading) {
			fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
			r.comment("Traffic offloading");
			r.extra("-m conntrack --ctstate RELATED,ESTABLISHED");
			r.target("FLOWOFFLOAD");
			if (d.flow_offloading_hw)
				r.arg(false, "--hw");
			r.append(false, "FORWARD");
		}
		for (const char *c : chains) {
			{
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.extra("-m conntrack --ctstate RELATED,ESTABLISHED");
				r.target("ACCEPT");
				r.append(false, c);
			}
			if (d.drop_invalid) {
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.extra("-m conntrack --ctstate INVALID");
				r.target("DROP");
				r.append(false, c);
			}
		}
		if (d.syn_flood) {
			{
				// Within the rate a SYN returns to INPUT and goes on; beyond it the next rule
				// drops it. The jump added last sends only SYN packets here.
				fwc_ipt_rule r(h, &tcp, nullptr, nullptr, nullptr, nullptr);
				r.arg(false, "--syn");
				r.limit(d.syn_flood_rate);
				r.target("RETURN");
				r.append(false, "syn_flood");
			}
			{
				fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
				r.target("DROP");
				r.append(false, "syn_flood");
			}
			{
				fwc_ipt_rule r(h, &tcp, nullptr, nullptr, nullptr, nullptr);
				r.arg(false, "--syn");
				r.target("syn_flood");
				r.append(false, "INPUT");
			}
		}
		{
			// TCP comes first, because the catch-all rule after it would otherwise answer TCP too.
			fwc_ipt_rule r(h, &tcp, nullptr, nullptr, nullptr, nullptr);
			r.target("REJECT");
			r.arg(false, "--reject-with", reject_code(d.tcp_reject_code, family));
			r.append(false, "reject");
		}
		{
			fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
			r.target("REJECT");
			r.arg(false, "--reject-with", reject_code(d.any_reject_code, family));
			r.append(false, "reject");
		}
	} else if (table == FWC_TABLE_NAT && d.custom_chains && family == FWC_FAMILY_V4) {
		// The custom nat chains exist only for IPv4: no jumps to them elsewhere.
		for (const char *w : {"prerouting", "postrouting"}) {
			fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
			r.comment(fwc_fmt("Custom %s rule chain", w));
			r.target(fwc_fmt("%s_rule", w));
			// The second letter tells the words apart: 'r' in prerouting, 'o' in postrouting.
			r.append(false, w[1] == 'r' ? "PREROUTING" : "POSTROUTING");
		}
	}
}

void fwc_build_final_rules(fwc_state &s, fwc_ipt_handle *h)
{
	if (fwc_ipt_table(h) != FWC_TABLE_FILTER)
		return;
	if (fwc_ipt_family(h) == FWC_FAMILY_V6 && s.defaults.disable_ipv6)
		return;
	const std::pair<const char *, int> chains[] = {
		{"INPUT", s.defaults.policy_input},
		{"OUTPUT", s.defaults.policy_output},
		{"FORWARD", s.defaults.policy_forward},
	};
	for (auto &[c, p] : chains) {
		// For the other policies the chain's own policy gives the verdict. This jump catches all
		// that is left, so rules appended after it would not be reached.
		if (p != FWC_TARGET_REJECT)
			continue;
		fwc_ipt_rule r(h, nullptr, nullptr, nullptr, nullptr, nullptr);
		r.target("reject");
		r.append(false, c);
	}
}

void fwc_flush_defaults(fwc_state &s, fwc_ipt_handle *h, bool reload)
{
	int family = fwc_ipt_family(h), table = fwc_ipt_table(h);
	int &flags = s.defaults.flags[fwc_fam_idx(family)];
	if (!(flags & fwc_bit(table)))
		return;
	if (table == FWC_TABLE_FILTER) {
		// A reload leaves DROP for the rebuild to replace, while a full removal opens the host
		// instead of cutting it off.
		int p = reload ? FWC_TARGET_DROP : FWC_TARGET_ACCEPT;
		for (const char *c : {"INPUT", "OUTPUT", "FORWARD"})
			fwc_ipt_set_policy(h, c, p);
	}
	// One list serves every table, since fwc_ipt_delete_tagged passes over chains the table lacks.
	for (const char *c : {"INPUT", "OUTPUT", "FORWARD", "PREROUTING", "POSTROUTING"})
		fwc_ipt_delete_tagged(h, c);
	for (auto &c : base_chains) {
		if (!applies(c, family, table, flags))
			continue;
		if (reload && c.flag == FWC_FLAG_CUSTOM_CHAINS)
			continue;
		fwc_ipt_flush_chain(h, c.name);
		// On a reload the reject chain is emptied but kept: fwc_ipt_delete_chain also deletes the
		// rules that jump to a chain, which would strip such jumps from the custom chains left in
		// place.
		if (!(reload && !strcmp(c.name, "reject")))
			fwc_ipt_delete_chain(h, c.name);
	}
	flags &= ~fwc_bit(table);
}

void fwc_write_tcp_settings(const fwc_state &s)
{
	const std::pair<const char *, int> settings[] = {
		{"ecn", s.defaults.tcp_ecn},
		{"syncookies", s.defaults.tcp_syncookies},
		{"window_scaling", s.defaults.tcp_window_scaling},
	};
	for (auto &[name, value] : settings) {
		fwc_info(" * Set tcp_%s to %s", name, value ? "on" : "off");
		std::string path = fwc_fmt("/proc/sys/net/ipv4/tcp_%s", name);
		FILE *f = fopen(path.c_str(), "w");
		if (!f) {
			fwc_info("   ! Unable to write value: %s", strerror(errno));
			continue;
		}
		// The number itself is written, so a setting of 2 stays 2 although the message just says
		// on.
		fprintf(f, "%u\n", (unsigned)value);
		// The text sits in the stdio buffer until the close, so a value the kernel refuses shows
		// up here and not at the fprintf.
		if (fclose(f) != 0)
			fwc_info("   ! Unable to write value: %s", strerror(errno));
	}
}
