// fwc_extras: IP sets, includes, conntrack helpers, hotplug events and conntrack flushes.
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/netfilter/ipset/ip_set.h>

#include "firewall/fwc_state.h"

namespace {

// The path of a command found as given or in PATH, or "".
std::string find_command(const char *name)
{
	struct stat st;
	// A name with a slash is taken as a path and not searched for. Only a regular file counts,
	// here and in the search.
	if (strchr(name, '/'))
		return stat(name, &st) == 0 && S_ISREG(st.st_mode) ? name : "";
	const char *path = getenv("PATH");
	std::string p = path ? path : "/bin:/usr/bin:/sbin:/usr/sbin";
	size_t b = 0;
	// The <= lets the last entry through. For "/bin:/sbin", 10 characters long, b takes the values
	// 0 and 5, then 11 ends the loop.
	while (b <= p.size()) {
		size_t e = p.find(':', b);
		if (e == std::string::npos)
			e = p.size();
		std::string full = p.substr(b, e - b) + "/" + name;
		if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode))
			return full;
		b = e + 1;
	}
	return "";
}

// A command fed on its standard input.
class cmd_pipe {
public:
	bool open(const char *cmd, std::initializer_list<const char *> args)
	{
		std::string path = find_command(cmd);
		if (path.empty())
			return false;
		int fds[2];
		// Close-on-exec keeps the original ends out of the command, while the copy dup2 makes on
		// descriptor 0 survives. A command that held the write end itself would wait forever for
		// end of file.
		if (pipe2(fds, O_CLOEXEC) < 0)
			return false;
		std::vector<char *> argv;
		argv.push_back((char *)cmd);
		for (auto *a : args)
			argv.push_back((char *)a);
		argv.push_back(nullptr);
		pid_ = fork();
		if (pid_ < 0) {
			close(fds[0]);
			close(fds[1]);
			fwc_warn("Unable to fork(): %s\n", strerror(errno));
			return false;
		}
		// The command's normal output is discarded and its errors stay visible. A failed exec is
		// not seen by open(), only as status 127 from close_wait().
		if (pid_ == 0) {
			dup2(fds[0], 0);
			int null = ::open("/dev/null", O_WRONLY);
			if (null >= 0)
				dup2(null, 1);
			execv(path.c_str(), argv.data());
			_exit(127);
		}
		close(fds[0]);
		// Done after the fork, so the command does not inherit the ignored signal. Without it, a
		// command that exits early would kill this process at the next write.
		signal(SIGPIPE, SIG_IGN);
		f_ = fdopen(fds[1], "w");
		if (!f_) {
			close(fds[1]);
			return false;
		}
		return true;
	}
	void write(const std::string &s)
	{
		if (!f_)
			return;
		fputs(s.c_str(), f_);
		if (fwc_run.debug)
			fputs(s.c_str(), stderr);
	}
	// The command's exit status, or -1.
	int close_wait()
	{
		// f_ doubles as the mark of an open pipe, so the destructor does nothing after an explicit
		// call.
		if (!f_)
			return -1;
		// The close must come before the wait: a command that reads until end of file would
		// otherwise never finish.
		fclose(f_);
		f_ = nullptr;
		int st = 0;
		while (waitpid(pid_, &st, 0) < 0 && errno == EINTR)
			;
		signal(SIGPIPE, SIG_DFL);
		return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	// A caller that returns early still closes the pipe and reaps the command;
	// fwc_restore_includes relies on this to end its command.
	~cmd_pipe() { close_wait(); }

private:
	FILE *f_ = nullptr;
	pid_t pid_ = -1;
};

// This array and the next are indexed by the storage and type constants, so their order must
// follow those values.
const char *const storage_names[] = {"", "bitmap", "hash", "list"};
const char *const type_names[] = {"", "ip", "port", "mac", "net", "set"};

// One kind of set. The types end at the first 0 or after three; the need_ flags name ranges that
// must be given, and the last four say which options the kind accepts.
struct ipset_row {
	int storage;
	int types[3];
	bool need_iprange, need_portrange;
	bool netmask, hashsize, maxelem, family;
};

// Row order counts, as fwc_check_ipset takes the first fit when no method is given. An IPv4 set of
// type ip becomes a bitmap and then needs an iprange, while an IPv6 one moves on to the hash row.
constexpr ipset_row ipset_rows[] = {
	{FWC_IPSET_STORAGE_BITMAP, {FWC_IPSET_TYPE_IP}, true, false, true, false, false, false},
	{FWC_IPSET_STORAGE_BITMAP, {FWC_IPSET_TYPE_IP, FWC_IPSET_TYPE_MAC}, true, false, false, false, false, false},
	{FWC_IPSET_STORAGE_BITMAP, {FWC_IPSET_TYPE_PORT}, false, true, false, false, false, false},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_IP}, false, false, true, true, true, true},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_NET}, false, false, false, true, true, true},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_IP, FWC_IPSET_TYPE_PORT}, false, false, false, true, true, true},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_NET, FWC_IPSET_TYPE_PORT}, false, false, false, true, true, true},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_IP, FWC_IPSET_TYPE_PORT, FWC_IPSET_TYPE_IP}, false, false, false, true,
	 true, true},
	{FWC_IPSET_STORAGE_HASH, {FWC_IPSET_TYPE_IP, FWC_IPSET_TYPE_PORT, FWC_IPSET_TYPE_NET}, false, false, false, true,
	 true, true},
	{FWC_IPSET_STORAGE_LIST, {FWC_IPSET_TYPE_SET}, false, false, false, false, true, false},
};

bool row_types(const ipset_row &r, const fwc_ipset &s)
{
	// Types must agree in number and order: ip,port fits a row, port,ip fits none.
	size_t n = 0;
	while (n < 3 && r.types[n])
		n++;
	if (n != s.match.size())
		return false;
	for (size_t i = 0; i < n; i++)
		if (r.types[i] != s.match[i].type)
			return false;
	return true;
}

} // namespace

bool fwc_have_ipset_utility()
{
	return !find_command("ipset").empty();
}

fwc_ipset *fwc_find_ipset(fwc_state &s, std::string_view name)
{
	for (auto &i : s.ipsets)
		if (i.name == name)
			return &i;
	return nullptr;
}

// Returns false for a section that is to be skipped. Errors that leave no workable set are
// refused, while options the kind does not accept are cleared with a warning, because
// fwc_create_ipsets writes out nearly every option it finds set.
bool fwc_check_ipset(fwc_state &, fwc_ipset &i, const fwc_section_ref &ref)
{
	const char *k = "ipset";
	if (!i.enabled)
		return false;
	if (i.name.empty())
		i.name = i.external;
	if (i.name.empty()) {
		fwc_section_warn(ref, k, "ipset must have a name assigned");
		return false;
	}
	if (i.family == FWC_FAMILY_ANY) {
		fwc_section_warn(ref, k, "must not have family 'any'");
		return false;
	}
	if (i.iprange.set && i.iprange.family != i.family) {
		fwc_section_warn(ref, k, "has iprange of wrong address family");
		return false;
	}
	if (i.match.empty()) {
		fwc_section_warn(ref, k, "has no datatypes assigned");
		return false;
	}
	// Three is also the length of ipset_row::types and the bound used by fwc_ipt_rule::setmatch.
	if (i.match.size() > 3) {
		fwc_section_warn(ref, k, "must not have more than 3 datatypes assigned");
		return false;
	}
	if (!i.method) {
		// A set that is not IPv4 skips kinds without the family option. If nothing fits, the
		// method stays 0 and the search below refuses the set.
		for (auto &r : ipset_rows)
			if (row_types(r, i) && (i.family == FWC_FAMILY_V4 || r.family)) {
				i.method = r.storage;
				fwc_section_warn(ref, k, "defines no storage method, assuming '%s'", storage_names[r.storage]);
				break;
			}
	}
	const ipset_row *row = nullptr;
	for (auto &r : ipset_rows)
		if (r.storage == i.method && row_types(r, i))
			row = &r;
	if (!row) {
		fwc_section_warn(ref, k, "has an invalid combination of storage method and matches");
		return false;
	}
	// fwc_create_ipsets passes over external sets, so the options that only shape a new set need
	// no check.
	if (!i.external.empty())
		return true;
	if (row->need_iprange && !i.iprange.set) {
		fwc_section_warn(ref, k, "requires an ip range");
		return false;
	}
	if (row->need_portrange && !i.portrange.set) {
		fwc_section_warn(ref, k, "requires a port range");
		return false;
	}
	if (!row->need_iprange && i.iprange.set) {
		fwc_section_warn(ref, k, "iprange ignored");
		i.iprange = fwc_address{};
	}
	if (!row->need_portrange && i.portrange.set) {
		fwc_section_warn(ref, k, "portrange ignored");
		i.portrange = fwc_port{};
	}
	if (!row->netmask && i.netmask > 0) {
		fwc_section_warn(ref, k, "netmask ignored");
		i.netmask = 0;
	}
	if (!row->hashsize && i.hashsize > 0) {
		fwc_section_warn(ref, k, "hashsize ignored");
		i.hashsize = 0;
	}
	if (!row->maxelem && i.maxelem > 0) {
		fwc_section_warn(ref, k, "maxelem ignored");
		i.maxelem = 0;
	}
	if (!row->family && i.family == FWC_FAMILY_V6) {
		fwc_section_warn(ref, k, "family ignored");
		i.family = FWC_FAMILY_V4;
	}
	return true;
}

bool fwc_ipset_exists(const fwc_ipset &set)
{
	// The ipset lookup works through socket options of a raw IPv4 socket, for IPv6 sets as well.
	// When the socket cannot be had, the set counts as absent.
	int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
	if (fd < 0)
		return false;
	ip_set_req_version v{};
	v.op = IP_SET_OP_VERSION;
	socklen_t len = sizeof(v);
	bool ok = false;
	// The kernel is asked for its protocol version first, because the lookup has to carry it.
	if (getsockopt(fd, SOL_IP, SO_IP_SET, &v, &len) == 0) {
		ip_set_req_get_set g{};
		g.op = IP_SET_OP_GET_BYNAME;
		g.version = v.version;
		// g starts zeroed and its last name byte is left alone, so an overlong name is cut but
		// still terminated.
		strncpy(g.set.name, (set.external.empty() ? set.name : set.external).c_str(), IPSET_MAXNAMELEN - 1);
		len = sizeof(g);
		ok = getsockopt(fd, SOL_IP, SO_IP_SET, &g, &len) == 0 && g.set.index != IPSET_INVALID_ID;
	}
	close(fd);
	return ok;
}

namespace {

// Polls until the picked sets reach the wanted state, with at most ten sleeps of 10000 ns for
// each, nominally 0.1 ms. It gives up silently, so a return does not prove that the state was
// reached.
void wait_sets(fwc_state &s, int family, bool present, bool (*pick)(const fwc_ipset &))
{
	for (auto &i : s.ipsets) {
		if (i.family != family || !i.external.empty() || !pick(i))
			continue;
		for (int n = 0; n < 10 && fwc_ipset_exists(i) != present; n++) {
			timespec ts{0, 10000};
			nanosleep(&ts, nullptr);
		}
	}
}

} // namespace

void fwc_create_ipsets(fwc_state &s, int family, bool reload)
{
	if (s.disable_ipsets)
		return;
	cmd_pipe p;
	bool open = false;
	for (auto &i : s.ipsets) {
		if (i.family != family || !i.external.empty())
			continue;
		bool exists = fwc_ipset_exists(i);
		// On a reload an existing set is left as it is unless it is marked for reloading.
		if (exists && reload && !i.reload_set)
			continue;
		// The command starts at the first set that needs it, so no process runs for nothing. With
		// -exist a repeated create or add is no error, and the lone dash makes ipset read commands
		// from its input.
		if (!open && !(open = p.open("ipset", {"-exist", "-"})))
			return;
		fwc_info(" * Creating ipset %s", i.name.c_str());
		std::string line = fwc_fmt("create %s %s", i.name.c_str(), storage_names[i.method]);
		// For an IPv6 hash of ip and port the line begins "create NAME hash:ip,port family inet6",
		// and the options that are set follow.
		for (size_t n = 0; n < i.match.size(); n++)
			line += (n ? "," : ":") + std::string(type_names[i.match[n].type]);
		if (i.method == FWC_IPSET_STORAGE_HASH)
			line += fwc_fmt(" family inet%s", i.family == FWC_FAMILY_V6 ? "6" : "");
		if (i.iprange.set)
			line += " range " + fwc_address_text(i.iprange);
		else if (i.portrange.set)
			line += fwc_fmt(" range %u-%u", i.portrange.low, i.portrange.high);
		if (i.timeout > 0)
			line += fwc_fmt(" timeout %u", i.timeout);
		if (i.maxelem > 0)
			line += fwc_fmt(" maxelem %u", i.maxelem);
		if (i.netmask > 0)
			line += fwc_fmt(" netmask %u", i.netmask);
		if (i.hashsize > 0)
			line += fwc_fmt(" hashsize %u", i.hashsize);
		if (i.counters)
			line += " counters";
		if (i.comment)
			line += " comment";
		p.write(line + "\n");
		// A set still matched by the rules being replaced cannot go: a
		// reload empties it and fills it again instead.
		if (exists && reload)
			p.write(fwc_fmt("flush %s\n", i.name.c_str()));
		for (auto &e : i.entries)
			p.write(fwc_fmt("add %s %s\n", i.name.c_str(), e.c_str()));
		if (!i.loadfile.empty()) {
			fwc_info("   * Loading file %s", i.loadfile.c_str());
			if (FILE *f = fopen(i.loadfile.c_str(), "r")) {
				char buf[128];
				while (fgets(buf, sizeof(buf), f))
					p.write(fwc_fmt("add %s %s", i.name.c_str(), buf));
				fclose(f);
			} else {
				fwc_info("     ! Skipping due to open error: %s", strerror(errno));
			}
		}
	}
	if (!open)
		return;
	// wait_sets has to follow close_wait, since lines may still sit in the pipe until ipset has
	// ended.
	p.write("quit\n");
	p.close_wait();
	wait_sets(s, family, true, [](const fwc_ipset &) { return true; });
}

void fwc_destroy_ipsets(fwc_state &s, int family, bool reload)
{
	if (s.disable_ipsets)
		return;
	cmd_pipe p;
	bool open = false;
	for (auto &i : s.ipsets) {
		if (i.family != family || (reload && !i.reload_set))
			continue;
		if (!open && !(open = p.open("ipset", {"-exist", "-"})))
			return;
		fwc_info(" * Deleting ipset %s", i.name.c_str());
		// The flush empties the set even where the destroy fails because a rule still refers to
		// it.
		p.write(fwc_fmt("flush %s\ndestroy %s\n", i.name.c_str(), i.name.c_str()));
	}
	if (!open)
		return;
	p.write("quit\n");
	p.close_wait();
	// A reload waits just for the sets marked for reloading; the others still exist and would use
	// up the full wait.
	if (reload)
		wait_sets(s, family, false, [](const fwc_ipset &i) { return i.reload_set; });
	else
		wait_sets(s, family, false, [](const fwc_ipset &) { return true; });
}

bool fwc_check_include(fwc_state &, fwc_include &i, const fwc_section_ref &ref)
{
	if (!i.enabled)
		return false;
	if (i.path.empty()) {
		fwc_section_warn(ref, "include", "must specify a path");
		return false;
	}
	if (i.type == 1 && i.family == FWC_FAMILY_ANY)
		fwc_section_warn(ref, "include",
				 "does not specify a family, include will getloaded with both iptables-restore and "
				 "ip6tables-restore!");
	return true;
}

void fwc_restore_includes(fwc_state &s, int family, bool reload)
{
	cmd_pipe p;
	bool open = false;
	for (auto &i : s.includes) {
		// Type 1 is text for the restore command, type 0 a script for fwc_run_script_includes. A
		// family of 0 passes in the runs of both families.
		if (i.type != 1 || (i.family && i.family != family) || (reload && !i.reload))
			continue;
		// With --noflush the rules already in the tables stay; a plain restore would empty each
		// table that the text names.
		if (!open && !(open = p.open(family == FWC_FAMILY_V6 ? "ip6tables-restore" : "iptables-restore",
					     {"--noflush"})))
			return;
		fwc_info(" * Loading include '%s'", i.path.c_str());
		FILE *f = fopen(i.path.c_str(), "r");
		if (!f) {
			fwc_info("   ! Skipping due to open error: %s", strerror(errno));
			continue;
		}
		char buf[4096];
		// Pieces go on unchanged, so a line longer than the buffer still arrives whole. One
		// command reads all the includes of the family.
		while (fgets(buf, sizeof(buf), f))
			p.write(buf);
		fclose(f);
	}
}

void fwc_run_script_includes(fwc_state &s, bool reload)
{
	for (auto &i : s.includes) {
		if (i.type != 0 || (reload && !i.reload))
			continue;
		fwc_info(" * Running script '%s'", i.path.c_str());
		struct stat st;
		if (stat(i.path.c_str(), &st) != 0) {
			fwc_info("   ! Skipping due to path error: %s", strerror(errno));
			continue;
		}
		// The path is handed to the shell as an argument, never as code.
		// Spawned, not forked: a copy of this process's tables of pages
		// would cost more than the script itself.
		static const char script[] =
			"config() { echo \"You cannot use QCONF in firewall includes!\" >&2; exit 1; }; . \"$1\"";
		// The words after the script text become $0 and $1, so the path is $1. The script defines
		// config first, so an include that calls it ends with the message.
		char *const argv[] = {(char *)"sh", (char *)"-c", (char *)script, (char *)"sh", (char *)i.path.c_str(),
				      nullptr};
		pid_t pid;
		// posix_spawn returns the error number itself, which is why strerror gets e and not errno.
		if (int e = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ)) {
			fwc_warn("Unable to fork(): %s\n", strerror(e));
			continue;
		}
		int status = 0;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
			;
		// A script killed by a signal reports 128 plus the signal number, as a shell does: 137 for
		// signal 9.
		int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		if (code)
			fwc_info("   ! Failed with exit code %u", (unsigned)code);
	}
}

fwc_cthelper *fwc_find_cthelper(fwc_state &s, std::string_view name)
{
	// The sizes are compared first because the view need not end in a null byte, and the bounded
	// compare alone would let "ftp" match a helper named "ftpx".
	for (auto &h : s.cthelpers)
		if (h.name.size() == name.size() && !strncasecmp(h.name.c_str(), name.data(), name.size()))
			return &h;
	return nullptr;
}

bool fwc_cthelper_has_proto(const fwc_cthelper *h, unsigned proto)
{
	for (auto &p : h->proto)
		if (p.proto == proto)
			return true;
	return false;
}

bool fwc_cthelper_fits_family(const fwc_cthelper *h, int family)
{
	return h->family == FWC_FAMILY_ANY || h->family == family;
}

bool fwc_check_cthelper(fwc_state &, fwc_cthelper &h, const fwc_section_ref &ref)
{
	if (h.name.empty()) {
		fwc_section_warn(ref, "helper", "must have a name assigned");
		return false;
	}
	if (h.module.empty()) {
		fwc_section_warn(ref, "helper", "must have a module assigned");
		return false;
	}
	// A single wildcard or negated protocol is enough to refuse the helper, as is an empty list.
	bool bad_proto = h.proto.empty();
	for (auto &p : h.proto)
		if (p.any || p.invert)
			bad_proto = true;
	if (bad_proto) {
		fwc_section_warn(ref, "helper", "must specify a protocol");
		return false;
	}
	if (h.port.set && h.port.invert) {
		fwc_section_warn(ref, "helper", "must not specify negated ports");
		return false;
	}
	return true;
}

// Sends one event for each zone device that has a network name. The flag in z.flags[0] remembers
// announced zones, so a removal goes only to zones marked by an earlier add. The events are
// started without waiting for them.
void fwc_hotplug(fwc_state &s, bool add)
{
	for (auto &z : s.zones) {
		bool sent = z.flags[0] & fwc_bit(FWC_FLAG_HOTPLUG);
		if (!add && !sent)
			continue;
		for (auto &d : z.devices) {
			if (d.network.empty())
				continue;
			pid_t pid = fork();
			if (pid < 0) {
				fwc_warn("Unable to fork(): %s\n", strerror(errno));
				continue;
			}
			if (pid == 0) {
				close(0);
				close(1);
				close(2);
				if (chdir("/") != 0)
					_exit(1);
				// The handler gets an environment of just the four variables set below.
				clearenv();
				setenv("ACTION", add ? "add" : "remove", 1);
				setenv("ZONE", z.name.c_str(), 1);
				setenv("INTERFACE", d.network.c_str(), 1);
				setenv("DEVICE", d.name.c_str(), 1);
				execl("/sbin/hotplug-call", "hotplug-call", "firewall", (char *)nullptr);
				_exit(127);
			}
		}
		if (add)
			z.flags[0] |= fwc_bit(FWC_FLAG_HOTPLUG);
		else
			z.flags[0] &= ~fwc_bit(FWC_FLAG_HOTPLUG);
	}
}

// Without a run state the whole table is flushed. With one, only the old addresses that a zone no
// longer holds are written. If the proc file cannot be opened, nothing happens.
void fwc_flush_conntrack(fwc_state *run)
{
	FILE *f = fopen("/proc/net/nf_conntrack", "w");
	if (!f)
		return;
	if (!run) {
		fwc_info(" * Flushing conntrack table ...");
		fputs("f\n", f);
		fclose(f);
		return;
	}
	ifaddrs *probe = nullptr;
	// Tests that interface addresses can be read at all. With an empty list of current addresses,
	// every old one would count as gone and be flushed.
	if (getifaddrs(&probe) != 0) {
		fwc_warn("Cannot get interface addresses: %s", strerror(errno));
		fclose(f);
		return;
	}
	freeifaddrs(probe);
	for (auto &z : run->zones) {
		auto now = fwc_zone_addresses(z);
		for (auto &old : z.old_addrs) {
			bool present = false;
			for (auto &a : now) {
				// An IPv4 address fills only the first 4 bytes, so a compare over 16 would look at
				// bytes that are not part of it.
				size_t n = a.family == FWC_FAMILY_V4 ? 4 : 16;
				if (a.family == old.family && !memcmp(&a.address, &old.address, n))
					present = true;
			}
			if (present)
				continue;
			std::string text = fwc_addr_text(old.family, old.address);
			fwc_info(" * Flushing conntrack: %s", text.c_str());
			fprintf(f, "%s\n", text.c_str());
			// Flushing after each line hands the addresses to the kernel in separate writes.
			fflush(f);
		}
	}
	fclose(f);
}
