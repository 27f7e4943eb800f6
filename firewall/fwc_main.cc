// fwc: compiles the firewall configuration into packet-filter rules.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "firewall/fwc_state.h"

namespace {

constexpr const char *state_path = "/var/run/fwc.state";
constexpr const char *lock_path = "/var/run/fwc.lock";

void usage()
{
	fprintf(stderr, "fwc [-4] [-6] [-q] print\n"
			"fwc [-q] {start|stop|flush|reload|restart}\n"
			"fwc [-q] network {net}\n"
			"fwc [-q] device {dev}\n"
			"fwc [-q] zone {zone} [dev]\n");
}

bool table_exists(int family, int table)
{
	FILE *f = fopen(family == FWC_FAMILY_V6 ? "/proc/net/ip6_tables_names" : "/proc/net/ip_tables_names", "r");
	if (!f)
		return false;
	char line[64];
	bool found = false;
	const char *name = fwc_value_name(table);
	while (!found && fgets(line, sizeof(line), f))
		found = !strncmp(line, name, strlen(name));
	fclose(f);
	return found;
}

bool running(const fwc_state *s, int family)
{
	return s && (s->defaults.flags[fwc_fam_idx(family)] & fwc_bit(family));
}

void set_running(fwc_state *s, int family, bool on)
{
	if (!s)
		return;
	int &f = s->defaults.flags[fwc_fam_idx(family)];
	f = on ? (f | (int)fwc_bit(family)) : (f & ~(int)fwc_bit(family));
}

// Calls fn(handle, table) for each table of the family that exists and opens.
template <class F>
void each_table(int family, F fn)
{
	for (int table = FWC_TABLE_FILTER; table <= FWC_TABLE_RAW; table++) {
		if (!table_exists(family, table))
			continue;
		if (auto h = fwc_ipt_open(family, table))
			fn(h.get(), table);
	}
}

// A table whose commit failed holds nothing of this state.
void forget_table(fwc_state &s, int family, int table)
{
	s.defaults.flags[fwc_fam_idx(family)] &= ~(int)fwc_bit(table);
	for (auto &z : s.zones)
		z.flags[fwc_fam_idx(family)] &= ~(int)fwc_bit(table);
}

void populate(fwc_state &s, fwc_ipt_handle *h, bool reload)
{
	fwc_build_defaults(s, h, reload);
	fwc_build_zone_chains(s, h, reload);
	fwc_build_default_rules(s, h);
	fwc_build_rules(s, h);
	fwc_build_redirects(s, h);
	fwc_build_snats(s, h);
	fwc_build_forwardings(s, h);
	fwc_build_zones(s, h);
	fwc_build_final_rules(s, h);
}

void unbuild(fwc_state &s, int family)
{
	each_table(family, [&](fwc_ipt_handle *h, int table) {
		if (!(s.defaults.flags[fwc_fam_idx(family)] & fwc_bit(table)))
			return;
		fwc_flush_defaults(s, h, false);
		fwc_flush_zones(s, h, false);
		(void)fwc_ipt_commit(h);
	});
}

struct run_result {
	bool done = false;	// a family was built
	bool failed = false;	// a commit failed
};

run_result start(fwc_state &cfg, fwc_state *run)
{
	run_result res;
	for (int family : {FWC_FAMILY_V4, FWC_FAMILY_V6}) {
		if (!fwc_run.print_family)
			fwc_create_ipsets(cfg, family, false);
		if (family == FWC_FAMILY_V6 && cfg.defaults.disable_ipv6)
			continue;
		if (fwc_run.print_family && fwc_run.print_family != family)
			continue;
		if (!fwc_run.print_family && running(run, family)) {
			fwc_warn("The %s firewall appears to be started already. If it is indeed empty, remove the %s "
				 "file and retry.",
				 fwc_value_name(family), state_path);
			continue;
		}
		bool ok = true;
		each_table(family, [&](fwc_ipt_handle *h, int table) {
			fwc_info(" * Populating %s %s table", fwc_value_name(family), fwc_value_name(table));
			populate(cfg, h, false);
			if (!fwc_run.print_family && fwc_ipt_commit(h) < 0) {
				forget_table(cfg, family, table);
				ok = false;
			}
		});
		if (!ok) {
			// Take out what the other tables of the family got, so that
			// no rule is left that no run state knows of.
			unbuild(cfg, family);
			res.failed = true;
			continue;
		}
		if (!fwc_run.print_family)
			fwc_restore_includes(cfg, family, false);
		set_running(run, family, true);
		set_running(&cfg, family, true);
		res.done = true;
	}
	// print is read-only: no conntrack flush and no kernel settings.
	if (fwc_run.print_family)
		return res;
	if (res.done)
		fwc_flush_conntrack(run);
	fwc_write_tcp_settings(cfg);
	if (res.done) {
		fwc_run_script_includes(cfg, false);
		fwc_hotplug(cfg, true);
		if (fwc_write_state(cfg) < 0)
			res.failed = true;
	}
	return res;
}

run_result stop(fwc_state *run, bool complete)
{
	run_result res;
	if (!complete && !run) {
		fwc_warn("The firewall appears to be stopped. Use the 'flush' command to forcefully purge all rules.");
		return res;
	}
	if (run)
		fwc_hotplug(*run, false);
	for (int family : {FWC_FAMILY_V4, FWC_FAMILY_V6}) {
		if (!complete && !running(run, family))
			continue;
		bool ok = true;
		each_table(family, [&](fwc_ipt_handle *h, int table) {
			fwc_info(" * %sing %s %s table", complete ? "Flush" : "Clear", fwc_value_name(family),
				 fwc_value_name(table));
			if (!complete) {
				fwc_flush_defaults(*run, h, false);
				fwc_flush_zones(*run, h, false);
			} else {
				if (table == FWC_TABLE_FILTER)
					for (const char *c : {"INPUT", "OUTPUT", "FORWARD"})
						fwc_ipt_set_policy(h, c, FWC_TARGET_ACCEPT);
				auto chains = fwc_ipt_chains(h);
				for (auto &c : chains)
					fwc_ipt_flush_chain(h, c);
				for (auto &c : chains)
					if (fwc_ipt_is_empty_user_chain(h, c.c_str()))
						fwc_ipt_delete_chain(h, c);
			}
			if (fwc_ipt_commit(h) < 0)
				ok = false;
		});
		if (!ok) {
			res.failed = true;
			continue;
		}
		set_running(run, family, false);
		res.done = true;
	}
	if (run && !run->disable_ipsets) {
		fwc_destroy_ipsets(*run, FWC_FAMILY_V4, false);
		fwc_destroy_ipsets(*run, FWC_FAMILY_V6, false);
	}
	if (complete)
		fwc_flush_conntrack(nullptr);
	if (res.done && run && fwc_write_state(*run) < 0)
		res.failed = true;
	return res;
}

// After a reload failed in some table of the family, the old run state stays:
// the chains of new zones that the other tables took are taken out again, so
// a later stop or reload finds nothing it does not know of.
void drop_unrecorded_chains(fwc_state &cfg, int family, uint32_t committed, const std::vector<std::string> *recorded)
{
	each_table(family, [&](fwc_ipt_handle *h, int table) {
		if (!(committed & fwc_bit(table)))
			return;
		const auto &old = recorded[table];
		std::vector<std::string> unknown;
		for (auto &c : fwc_zone_chain_names(cfg, family, table))
			if (std::find(old.begin(), old.end(), c) == old.end())
				unknown.push_back(c);
		if (unknown.empty())
			return;
		fwc_delete_chains(h, unknown);
		(void)fwc_ipt_commit(h);
	});
}

// Reload: each table's old rules are removed and the new ones built on the
// same handle, so one commit replaces the table; a failed build or commit
// leaves the old rules in place.
run_result reload(fwc_state &cfg, fwc_state &run)
{
	run_result res;
	fwc_hotplug(run, false);
	for (int family : {FWC_FAMILY_V4, FWC_FAMILY_V6}) {
		bool build = !(family == FWC_FAMILY_V6 && cfg.defaults.disable_ipv6);
		bool was = running(&run, family);
		if (!was && !build)
			continue;
		// IP sets: keep what the configuration still has; reload_set ones
		// are refilled below, sets no longer configured go after commit.
		for (auto &old : run.ipsets) {
			if (old.family != family)
				continue;
			fwc_ipset *now = fwc_find_ipset(cfg, old.name);
			old.reload_set = !now || now->family != family;
		}
		if (build)
			fwc_create_ipsets(cfg, family, true);
		// The zone chains the run state records, before the flush below
		// forgets them, and the tables that take the new rules.
		std::vector<std::string> recorded[FWC_TABLE_RAW + 1];
		for (int table = FWC_TABLE_FILTER; table <= FWC_TABLE_RAW; table++)
			recorded[table] = fwc_zone_chain_names(run, family, table);
		uint32_t committed = 0;
		bool ok = true;
		each_table(family, [&](fwc_ipt_handle *h, int table) {
			if (was) {
				// A family that is no longer built is cleared as by a stop:
				// open policies, nothing of ours left behind.
				fwc_info(" * Clearing %s %s table", fwc_value_name(family), fwc_value_name(table));
				fwc_flush_defaults(run, h, build);
				fwc_flush_zones(run, h, build);
			}
			if (build) {
				fwc_info(" * Populating %s %s table", fwc_value_name(family), fwc_value_name(table));
				populate(cfg, h, was);
			}
			if (fwc_ipt_commit(h) < 0) {
				forget_table(cfg, family, table);
				ok = false;
			} else if (build) {
				committed |= fwc_bit(table);
			}
		});
		// A family the run state did not hold at all goes as after a
		// failed start.
		if (!ok && committed && was)
			drop_unrecorded_chains(cfg, family, committed, recorded);
		else if (!ok && committed)
			unbuild(cfg, family);
		if (!run.disable_ipsets)
			fwc_destroy_ipsets(run, family, true);
		set_running(&run, family, false);
		if (!ok) {
			res.failed = true;
			continue;
		}
		if (!build)
			continue;
		fwc_restore_includes(cfg, family, true);
		set_running(&run, family, true);
		set_running(&cfg, family, true);
		res.done = true;
	}
	if (res.done) {
		fwc_flush_conntrack(&run);
		fwc_write_tcp_settings(cfg);
		fwc_run_script_includes(cfg, true);
		fwc_hotplug(cfg, true);
	}
	// After a failed family the old run state still describes what a
	// later reload or stop must take out: it stays as it was.
	if (!res.failed && fwc_write_state(cfg) < 0)
		res.failed = true;
	return res;
}

int gc(fwc_state &cfg)
{
	for (int family : {FWC_FAMILY_V4, FWC_FAMILY_V6}) {
		if (family == FWC_FAMILY_V6 && cfg.defaults.disable_ipv6)
			continue;
		each_table(family, [&](fwc_ipt_handle *h, int) {
			bool again = true;
			while (again) {
				again = false;
				for (auto &c : fwc_ipt_chains(h)) {
					if (family == FWC_FAMILY_V4)
						fwc_warn("C=%s\n", c.c_str());
					if (!fwc_ipt_is_empty_user_chain(h, c.c_str()))
						continue;
					if (family == FWC_FAMILY_V4)
						fwc_warn("D=%s\n", c.c_str());
					fwc_ipt_delete_chain(h, c);
					again = true;
					break;
				}
			}
			(void)fwc_ipt_commit(h);
		});
	}
	return 0;
}

int lookup(fwc_state &cfg, const char *cmd, int argc, char **argv)
{
	if (!strcmp(cmd, "network")) {
		for (auto &z : cfg.zones)
			for (auto &n : z.networks)
				if (n.name == argv[0]) {
					printf("%s\n", z.name.c_str());
					return 0;
				}
		return 1;
	}
	if (!strcmp(cmd, "device")) {
		for (auto &z : cfg.zones)
			for (auto &d : z.devices)
				if (d.name == argv[0]) {
					printf("%s\n", z.name.c_str());
					return 0;
				}
		return 1;
	}
	fwc_zone *z = fwc_find_zone(cfg, argv[0]);
	if (!z)
		return 1;
	if (argc > 1) {
		for (auto &d : z->devices)
			if (d.name == argv[1]) {
				printf("%s\n", d.name.c_str());
				return 0;
			}
		return 1;
	}
	for (auto &d : z->devices)
		printf("%s\n", d.name.c_str());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// A start prints a line per rule: one write a line, not one a piece.
	setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
	int family = 0, c;
	opterr = 0;
	while ((c = getopt(argc, argv, "46dqh")) != -1) {
		switch (c) {
		case '4': family = FWC_FAMILY_V4; break;
		case '6': family = FWC_FAMILY_V6; break;
		case 'd': fwc_run.debug = true; break;
		case 'q':
			if (int fd = open("/dev/null", O_WRONLY | O_CLOEXEC); fd >= 0) {
				dup2(fd, 2);
				close(fd);
			}
			break;
		default:
			usage();
			return 1;
		}
	}
	if (optind >= argc) {
		usage();
		return 1;
	}
	const char *cmd = argv[optind];
	int nargs = argc - optind - 1;
	char **args = argv + optind + 1;
	bool lookup_cmd = !strcmp(cmd, "network") || !strcmp(cmd, "device") || !strcmp(cmd, "zone");
	bool locking = !strcmp(cmd, "print") || !strcmp(cmd, "start") || !strcmp(cmd, "stop") ||
		       !strcmp(cmd, "flush") || !strcmp(cmd, "restart") || !strcmp(cmd, "reload") || !strcmp(cmd, "gc");
	if ((!lookup_cmd && !locking) || (lookup_cmd && nargs < 1)) {
		usage();
		return 1;
	}

	auto bus = fwc_bus_query();
	auto cfg = std::make_unique<fwc_state>();
	if (!fwc_load_config(*cfg, bus.get()))
		return 1;
	if (lookup_cmd)
		return lookup(*cfg, cmd, nargs, args);

	fwc_lock lock;
	if (lock.take(lock_path) < 0)
		return 1;
	if (!strcmp(cmd, "gc"))
		return gc(*cfg);

	std::unique_ptr<fwc_state> run = std::make_unique<fwc_state>();
	if (!fwc_load_run_state(*run, bus.get()))
		run.reset();

	run_result r;
	if (!strcmp(cmd, "print")) {
		if (!family)
			family = FWC_FAMILY_V4;
		if (family == FWC_FAMILY_V6 && cfg->defaults.disable_ipv6)
			fwc_warn("IPv6 rules globally disabled in configuration");
		if (int fd = open("/dev/null", O_WRONLY | O_CLOEXEC); fd >= 0) {
			dup2(fd, 2);
			close(fd);
		}
		cfg->disable_ipsets = true;
		fwc_run.print_family = family;
		fwc_run.debug = true;
		r = start(*cfg, nullptr);
		fflush(stdout);
		return r.done ? 0 : 1;
	}
	if (!strcmp(cmd, "start"))
		r = start(*cfg, run.get());
	else if (!strcmp(cmd, "stop"))
		r = stop(run.get(), false);
	else if (!strcmp(cmd, "flush"))
		r = stop(run.get(), true);
	else if (!strcmp(cmd, "restart")) {
		stop(run.get(), true);
		// After the flush nothing of the old run is installed.
		run.reset();
		r = start(*cfg, nullptr);
	} else if (!strcmp(cmd, "reload")) {
		r = run ? reload(*cfg, *run) : start(*cfg, nullptr);
	}
	if (r.failed)
		fprintf(stderr, "Error: %s failed\n", cmd);
	// The loaded records go with the process: freeing thousands of small
	// pieces one by one costs a twentieth of a start; every table handle is
	// closed by now, and the lock goes with its descriptor.
	exit(!r.failed && r.done ? 0 : 1);
}
