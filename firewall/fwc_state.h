// fwc_state: one configured or run state, and the compiler steps over it.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "firewall/fwc_ipt.h"
#include "firewall/fwc_model.h"

struct qconf_context;
struct qconf_package;
struct tlv_attr;

// Records are kept in lists so that pointers between them stay valid.
struct fwc_state {
	qconf_context *ctx = nullptr;
	fwc_defaults defaults;
	std::list<fwc_zone> zones;
	std::list<fwc_rule> rules;
	std::list<fwc_redirect> redirects;
	std::list<fwc_snat> snats;
	std::list<fwc_forwarding> forwards;
	std::list<fwc_ipset> ipsets;
	std::list<fwc_include> includes;
	std::list<fwc_cthelper> cthelpers;
	bool disable_ipsets = false;
	// Whether this state was read from the run-state file.
	bool is_run_state = false;

	fwc_state();
	~fwc_state();
	fwc_state(const fwc_state &) = delete;
	fwc_state &operator=(const fwc_state &) = delete;
};

// Bus data of one run: the interfaces of the network dump and the
// sections that interfaces and services publish.
struct fwc_bus_data;
struct fwc_bus_data_free {
	void operator()(fwc_bus_data *d) const;
};
using fwc_bus_data_ptr = std::unique_ptr<fwc_bus_data, fwc_bus_data_free>;

// Queries the bus (warning when it cannot be reached): never none.
fwc_bus_data_ptr fwc_bus_query();
// The addresses of a network of the dump (its interface's IPv4 and IPv6
// addresses and prefix assignments); false when the network is unknown.
bool fwc_bus_network_addresses(const fwc_bus_data *d, std::string_view net, std::vector<fwc_address> &out);
// The l3 device (or device) of a network, or "".
std::string fwc_bus_network_device(const fwc_bus_data *d, std::string_view net);
// Names of interfaces whose data names this zone.
std::vector<std::string> fwc_bus_zone_networks(const fwc_bus_data *d, std::string_view zone);

// Loads the configured state from /etc/config/firewall (false: fatal,
// reported) or the run state from the state file (false: none).
[[nodiscard]] bool fwc_load_config(fwc_state &s, const fwc_bus_data *bus);
[[nodiscard]] bool fwc_load_run_state(fwc_state &s, const fwc_bus_data *bus);
// Writes the run-state file atomically, or removes it when no family
// runs: 0, or -errno with the warning printed.
[[nodiscard]] int fwc_write_state(fwc_state &s);

// Section checks after parsing (each returns false to drop the record).
// A check's warning names the section as its configuration label
// ("'name'", or "@type[n]" with " (name)") or, for a bus section, in the
// bus form ("Warning: hub rule (name) ...").
struct fwc_raw_section;
struct fwc_section_ref {
	const fwc_raw_section *raw = nullptr;
};
void fwc_section_warn(const fwc_section_ref &ref, const char *kind, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

void fwc_check_defaults(fwc_state &s, const fwc_section_ref &ref);
bool fwc_check_zone(fwc_state &s, fwc_zone &z, const fwc_section_ref &ref, const fwc_bus_data *bus);
bool fwc_check_forwarding(fwc_state &s, fwc_forwarding &f, const fwc_section_ref &ref);
bool fwc_check_rule(fwc_state &s, fwc_rule &r, const fwc_section_ref &ref);
bool fwc_check_redirect(fwc_state &s, fwc_redirect &r, const fwc_section_ref &ref);
bool fwc_check_snat(fwc_state &s, fwc_snat &n, const fwc_section_ref &ref);
bool fwc_check_ipset(fwc_state &s, fwc_ipset &i, const fwc_section_ref &ref);
bool fwc_check_include(fwc_state &s, fwc_include &i, const fwc_section_ref &ref);
bool fwc_check_cthelper(fwc_state &s, fwc_cthelper &h, const fwc_section_ref &ref);

fwc_zone *fwc_find_zone(fwc_state &s, std::string_view name);
// Resolves a section's IP set match: false, with the section's warning,
// when IP sets are disabled or the set is unknown.
bool fwc_check_setmatch(fwc_state &s, const fwc_section_ref &ref, const char *kind, fwc_setmatch &set);
// Resolves a section's zone option (nothing for unset or "*"): false, with
// the section's warning, when it names no zone.
bool fwc_resolve_zone(fwc_state &s, const fwc_section_ref &ref, const char *kind, const fwc_device &d,
		      fwc_zone *&out);
fwc_ipset *fwc_find_ipset(fwc_state &s, std::string_view name);
fwc_cthelper *fwc_find_cthelper(fwc_state &s, std::string_view name);
bool fwc_cthelper_has_proto(const fwc_cthelper *h, unsigned proto);
bool fwc_cthelper_fits_family(const fwc_cthelper *h, int family);

// Compiler steps, per open handle.
void fwc_build_defaults(fwc_state &s, fwc_ipt_handle *h, bool reload);
void fwc_build_default_rules(fwc_state &s, fwc_ipt_handle *h);
void fwc_build_final_rules(fwc_state &s, fwc_ipt_handle *h);
void fwc_flush_defaults(fwc_state &s, fwc_ipt_handle *h, bool reload);
void fwc_write_tcp_settings(const fwc_state &s);

void fwc_build_zone_chains(fwc_state &s, fwc_ipt_handle *h, bool reload);
void fwc_build_zones(fwc_state &s, fwc_ipt_handle *h);
void fwc_build_forwardings(fwc_state &s, fwc_ipt_handle *h);
void fwc_flush_zones(fwc_state &s, fwc_ipt_handle *h, bool reload);
// Names of the zone chains the state has in one table of a family.
std::vector<std::string> fwc_zone_chain_names(const fwc_state &s, int family, int table);
// Takes the chains out of the table, with every rule that jumps to them.
void fwc_delete_chains(fwc_ipt_handle *h, const std::vector<std::string> &names);

void fwc_build_rules(fwc_state &s, fwc_ipt_handle *h);
void fwc_build_redirects(fwc_state &s, fwc_ipt_handle *h);
void fwc_build_snats(fwc_state &s, fwc_ipt_handle *h);

// IP sets, includes, helpers, hotplug events and conntrack.
void fwc_create_ipsets(fwc_state &s, int family, bool reload);
void fwc_destroy_ipsets(fwc_state &s, int family, bool reload);
bool fwc_ipset_exists(const fwc_ipset &set);
bool fwc_have_ipset_utility();
void fwc_restore_includes(fwc_state &s, int family, bool reload);
void fwc_run_script_includes(fwc_state &s, bool reload);
void fwc_hotplug(fwc_state &s, bool add);
void fwc_flush_conntrack(fwc_state *run);
bool fwc_loopback_device(const std::string &name);

// Addresses the kernel reports now on the zone's devices.
std::vector<fwc_address> fwc_zone_addresses(const fwc_zone &z);

inline bool fwc_zone_fits(const fwc_zone &z, int family)
{
	return z.family == FWC_FAMILY_ANY || z.family == family;
}
