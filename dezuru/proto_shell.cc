// Script protocol handlers: handlers registered from the scripts' dump, their per-interface state machine and children.
#include "dezuru/proto_shell.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "dezuru/addr.h"
#include "dezuru/child.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/prefix.h"
#include "dezuru/proto.h"
#include "dezuru/system.h"
#include "dezuru/tlvargs.h"
#include "dezuru/tunnel.h"
#include "hub/libhub.h"
#include "vazavuz/tlvmsg_json.h"

// Runs protocol scripts as child processes and turns their exits and bus messages into interface
// events. A scan registers a handler for each usable script description; shell_attach makes a
// record per interface, shell_cmd starts scripts and moves the state, and shell_notify takes
// incoming messages. Child exits and the teardown timer meet in task_finished, which picks the
// next step. A link-up update moves the record from S_SETUP to S_IDLE, and a teardown reports the
// down event only when script and task have both stopped.
int proto_shell_exit_code(int st)
{
	// A child killed by SIGTERM (15) yields 143, while one that exits with 3 yields 3.
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 0;
}

namespace {

// h must stay first, since shell_attach casts the handler pointer back to this type. After
// parse_config, policy, types and params point into this object's own strings and vectors, so it
// must not be copied or have them changed.
struct script_handler {
	proto_handler h = {};
	std::string name;
	std::string path;
	std::vector<std::string> opt_names;
	std::vector<std::string> opt_types;
	std::vector<tlvmsg_policy> policy;
	std::vector<const char *> types;
	qconf_tlv_param_list params = {};
};

// S_IDLE covers both a stopped protocol and one that is up. S_SETUP_ABORT lasts until the
// interrupted script and its task have ended; the teardown script runs after that.
enum shell_state { S_IDLE, S_SETUP, S_SETUP_ABORT, S_TEARDOWN };

struct shell_state_rec;

struct host_dep {
	shell_state_rec *st = nullptr;
	interface_user user;
	inet_address host = {};
	bool v6 = false;
	bool any = false;  // the interface alone
	std::string ifname;
};

// t must stay first: the timeout callbacks cast the timer back to this type to reach st.
struct owned_timer {
	evloop_timeout t = {};
	shell_state_rec *st = nullptr;
};

// base must stay first, because the handler functions cast the proto_state pointer back to this
// record.
struct shell_state_rec {
	proto_state base;
	script_handler *sh = nullptr;
	tlv_ptr config;
	owned_timer teardown_timer;
	owned_timer checkup_timer;
	// In seconds; zero or less means the check is not armed.
	int checkup_interval = -1;
	child_proc script;
	child_proc task;
	shell_state sm = S_IDLE;
	// Set when notify_kill sends SIGTERM or SIGKILL, so that task_finished does not add a SIGTERM
	// of its own.
	bool task_killed = false;
	bool renew_pending = false;
	// Exit code of the last task, or -1 for none.
	int last_error = -1;
	std::list<std::unique_ptr<host_dep>> deps;
	fd_owner dir;
};

int proto_dir_fd = -1;

// ---- the state machine ----

int shell_cmd(proto_state *s, proto_cmd cmd, bool force);
void task_finished(shell_state_rec *st, child_proc *which);

// The script receives its protocol name, the action, the interface name, the configuration as JSON
// and, if there is one, the main device. When the JSON cannot be made, the result is -1 and no
// process starts.
int run_script(shell_state_rec *st, const char *action)
{
	interface *iface = st->base.iface;
	D(INTERFACE, "run %s for interface '%s'\n", action, iface->name.c_str());
	std::unique_ptr<char, decltype(&free)> cfg(tlvmsg_format_json(st->config.get(), true), free);
	if (!cfg)
		return -1;
	std::vector<std::string> argv = {st->sh->path, st->sh->name, action, iface->name, cfg.get()};
	if (iface->main_dev.dev)
		argv.push_back(iface->main_dev.dev->name);
	std::vector<std::string> env;
	// A code exists only if a task ended during set-up or while idle; 0 counts as one and gives
	// ERROR=0.
	if (!strcmp(action, "teardown") && st->last_error >= 0)
		env.push_back("ERROR=" + std::to_string(st->last_error));
	return proc_start(&st->script, argv, env);
}

void drop_deps(shell_state_rec *st)
{
	for (auto &d : st->deps)
		interface_remove_user(&d->user);
	st->deps.clear();
}

// A return of 0 means the command was accepted, not that it is finished: the outcome arrives later
// through shell_notify or task_finished.
int shell_cmd(proto_state *s, proto_cmd cmd, bool)
{
	auto *st = (shell_state_rec *)s;
	switch (cmd) {
	case PROTO_CMD_SETUP:
		if (st->sm != S_IDLE)
			return -1;
		// Otherwise a later teardown would report the previous run's code.
		st->last_error = -1;
		drop_deps(st);
		st->sm = S_SETUP;
		return run_script(st, "setup");
	case PROTO_CMD_RENEW:
		if (!(st->sh->h.flags & PROTO_FLAG_RENEW_AVAILABLE))
			return 0;
		// All actions share one child slot, so the renew waits until task_finished sees the script
		// end. Several requests in the meantime collapse into one.
		if (st->script.running) {
			st->renew_pending = true;
			return 0;
		}
		st->renew_pending = false;
		return run_script(st, "renew");
	case PROTO_CMD_TEARDOWN:
		// A set-up script still running is stopped first, with one second before teardown_timeout
		// kills what is left. The teardown script needs the same child slot, so task_finished
		// starts it once both children are gone.
		if (st->sm == S_SETUP && st->script.running) {
			(void)evloop_timeout_set(&st->teardown_timer.t, 1000);
			kill(st->script.proc.pid, SIGTERM);
			if (st->task.running)
				kill(st->task.proc.pid, SIGTERM);
			st->renew_pending = false;
			st->sm = S_SETUP_ABORT;
			return 0;
		}
		if (st->sm == S_SETUP_ABORT)
			return -1;
		// A repeated request is accepted without starting the script a second time.
		if (st->sm == S_TEARDOWN)
			return 0;
		st->renew_pending = false;
		// A running task is not signalled here; task_finished does that after the teardown script
		// has ended. The five seconds cover both.
		st->sm = S_TEARDOWN;
		(void)evloop_timeout_set(&st->teardown_timer.t, 5000);
		return run_script(st, "teardown");
	}
	return -1;
}

void teardown(shell_state_rec *st)
{
	(void)shell_cmd(&st->base, PROTO_CMD_TEARDOWN, false);
}

// Only reports the loss; sm stays as it is, so callers that also want the protocol stopped call
// teardown next.
void link_lost(shell_state_rec *st)
{
	st->base.cb(&st->base, PROTO_EVENT_LINK_LOST);
}

void task_finished(shell_state_rec *st, child_proc *which)
{
	switch (st->sm) {
	case S_IDLE:
	case S_SETUP:
		// The end of the task ends the protocol. In S_IDLE the loss of the link is reported first;
		// during set-up no link has been announced yet.
		if (which == &st->task) {
			if (st->sm == S_IDLE)
				link_lost(st);
			teardown(st);
			return;
		}
		if (which != &st->script)
			return;
		// The script slot is free again, so a renew held back by shell_cmd can run now.
		if (st->renew_pending)
			(void)shell_cmd(&st->base, PROTO_CMD_RENEW, false);
		else if (st->sm == S_SETUP && !st->task.running && !(st->sh->h.flags & PROTO_FLAG_NO_TASK)) {
			teardown(st);
			return;
		}
		// An update received before the script's exit has already moved the state to S_IDLE and
		// needs no check. An interval of 30 arms the timer for 30000 ms.
		if (st->sm == S_SETUP && st->checkup_interval > 0)
			(void)evloop_timeout_set(&st->checkup_timer.t, st->checkup_interval * 1000);
		return;
	case S_SETUP_ABORT:
		if (st->script.running || st->task.running)
			return;
		evloop_timeout_cancel(&st->teardown_timer.t);
		evloop_timeout_cancel(&st->checkup_timer.t);
		// The state must leave S_SETUP_ABORT first, since shell_cmd refuses a teardown with -1
		// while it is set.
		st->sm = S_IDLE;
		teardown(st);
		return;
	case S_TEARDOWN:
		if (st->script.running)
			return;
		// The script is done but the task lives on: signal it unless that was already done, and
		// wait. Its exit, or the timer, leads back here.
		if (st->task.running) {
			if (!st->task_killed)
				kill(st->task.proc.pid, SIGTERM);
			return;
		}
		evloop_timeout_cancel(&st->teardown_timer.t);
		evloop_timeout_cancel(&st->checkup_timer.t);
		// Set before the event goes out, so that a callback answering with a new set-up is not
		// refused.
		st->sm = S_IDLE;
		st->base.cb(&st->base, PROTO_EVENT_DOWN);
		return;
	}
}

void script_done(child_proc *c, int)
{
	task_finished((shell_state_rec *)c->owner, c);
}

// The code is stored before task_finished runs, because the teardown it may start passes the code
// on. A task ending during an abort or teardown leaves the earlier code in place.
void task_done(child_proc *c, int wstatus)
{
	auto *st = (shell_state_rec *)c->owner;
	if (st->sm == S_IDLE || st->sm == S_SETUP)
		st->last_error = proto_shell_exit_code(wstatus);
	task_finished(st, c);
}

// Kills what still runs and enters the state machine again. The null child matches neither slot,
// so idle and set-up ignore it, while an abort or teardown can move on.
void teardown_timeout(evloop_timeout *t)
{
	auto *st = ((owned_timer *)t)->st;
	proc_kill(&st->script);
	proc_kill(&st->task);
	task_finished(st, nullptr);
}

void checkup_timeout(evloop_timeout *t)
{
	auto *st = ((owned_timer *)t)->st;
	interface *iface = st->base.iface;
	// Nothing to do once the interface is up or action 4 has switched autostart off.
	if (!iface->autostart || iface->state == IFS_UP)
		return;
	D(INTERFACE, "Interface '%s' is not up after %d sec\n", iface->name.c_str(), st->checkup_interval);
	teardown(st);
}

// ---- notifications ----

enum {
	N_ACTION, N_ERROR, N_COMMAND, N_ENV, N_SIGNAL, N_AVAILABLE, N_LINK_UP, N_IFNAME, N_ADDR_EXT,
	N_ROUTES, N_ROUTES6, N_TUNNEL, N_DATA, N_KEEP, N_HOST, N_DNS, N_DNS_SEARCH, N_NEIGHBOR,
	N_NEIGHBOR6, N_IPADDR, N_IP6ADDR, N_GATEWAY, N_IP6GW, N_IP6PREFIX, __N_MAX,
};

// Must keep the order of the enum above, whose constants index the parsed table.
const tlvmsg_policy notify_attrs[__N_MAX] = {
	{"action", TLVMSG_TYPE_INT32}, {"error", TLVMSG_TYPE_ARRAY}, {"command", TLVMSG_TYPE_ARRAY},
	{"env", TLVMSG_TYPE_ARRAY}, {"signal", TLVMSG_TYPE_INT32}, {"available", TLVMSG_TYPE_BOOL},
	{"link-up", TLVMSG_TYPE_BOOL}, {"ifname", TLVMSG_TYPE_STRING}, {"address-external", TLVMSG_TYPE_BOOL},
	{"routes", TLVMSG_TYPE_ARRAY}, {"routes6", TLVMSG_TYPE_ARRAY}, {"tunnel", TLVMSG_TYPE_TABLE},
	{"data", TLVMSG_TYPE_TABLE}, {"keep", TLVMSG_TYPE_BOOL}, {"host", TLVMSG_TYPE_STRING},
	{"dns", TLVMSG_TYPE_ARRAY}, {"dns_search", TLVMSG_TYPE_ARRAY}, {"neighbor", TLVMSG_TYPE_ARRAY},
	{"neighbor6", TLVMSG_TYPE_ARRAY}, {"ipaddr", TLVMSG_TYPE_ARRAY}, {"ip6addr", TLVMSG_TYPE_ARRAY},
	{"gateway", TLVMSG_TYPE_STRING}, {"ip6gw", TLVMSG_TYPE_STRING}, {"ip6prefix", TLVMSG_TYPE_ARRAY},
};

enum { A_IPADDR, A_MASK, A_BROADCAST, A_PTP, A_OFFLINK, A_PREFERRED, A_VALID, A_CLASS, __A_MAX };
const tlvmsg_policy addr_attrs[__A_MAX] = {
	{"ipaddr", TLVMSG_TYPE_STRING}, {"mask", TLVMSG_TYPE_STRING}, {"broadcast", TLVMSG_TYPE_STRING},
	{"ptp", TLVMSG_TYPE_STRING}, {"offlink", TLVMSG_TYPE_BOOL}, {"preferred", TLVMSG_TYPE_INT32},
	{"valid", TLVMSG_TYPE_INT32}, {"class", TLVMSG_TYPE_STRING},
};

// A lifetime in seconds from now as an absolute time; 0 (unset) for -1 or an overflow.
int64_t lifetime(tlv_attr *a, int64_t now)
{
	int32_t v = (int32_t)tlvmsg_get_u32(a);
	// The sum is taken in 64 bits: with now at 1000, a value of 3600 gives 4600, while 2147483000
	// would pass INT32_MAX and gives 0.
	if (v < 0 || (int64_t)v + now > INT32_MAX)
		return 0;
	return now + v;
}

// The address is added only after its fields have passed, so a refused table leaves nothing
// behind. Broadcast and peer are read for IPv4 only, lifetimes and class for IPv6 only.
bool parse_address(interface *iface, tlv_attr *attr, bool v6, bool ext)
{
	if (tlvmsg_type(attr) != TLVMSG_TYPE_TABLE)
		return false;
	tlv_attr *tb[__A_MAX];
	if (parse_table(addr_attrs, __A_MAX, tb, attr) < 0 || !tb[A_IPADDR])
		return false;
	int af = v6 ? AF_INET6 : AF_INET;
	ip_address a;
	a.flags = (v6 ? DEVADDR_INET6 : 0) | (ext ? DEVADDR_EXTERNAL : 0);
	a.mask = v6 ? 128 : 32;
	if (tb[A_MASK]) {
		int m = addr_parse_mask(af, tlvmsg_get_string(tb[A_MASK]));
		if (m < 0)
			return false;
		a.mask = (unsigned)m;
	}
	if (!addr_parse(af, tlvmsg_get_string(tb[A_IPADDR]), &a.addr))
		return false;
	if (tb[A_OFFLINK] && tlvmsg_get_bool(tb[A_OFFLINK]))
		a.flags |= DEVADDR_OFFLINK;
	if (!v6) {
		if (tb[A_BROADCAST] && !addr_parse(af, tlvmsg_get_string(tb[A_BROADCAST]), &a.broadcast))
			return false;
		if (tb[A_PTP] && !addr_parse(af, tlvmsg_get_string(tb[A_PTP]), &a.point_to_point))
			return false;
	} else {
		int64_t now = system_rtime();
		int64_t valid = tb[A_VALID] ? lifetime(tb[A_VALID], now) : 0;
		// Without a value of its own, the preferred lifetime follows the valid one.
		int64_t pref = tb[A_PREFERRED] ? lifetime(tb[A_PREFERRED], now) : valid;
		// Zero means unset, so the two are compared only when both are set: valid 600 with
		// preferred 1200 is refused.
		if (valid && pref && valid < pref)
			return false;
		a.valid_until = valid;
		a.preferred_until = pref;
		if (tb[A_CLASS])
			a.pclass = tlvmsg_get_string(tb[A_CLASS]);
	}
	ip_set_add_address(&iface->proto_ip, a);
	return true;
}

// Adds each table of the list; the count, or -1 when an entry ended the list early.
int parse_addresses(interface *iface, tlv_attr *list, bool v6, bool ext)
{
	int n = 0;
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, list, rem) {
		if (!parse_address(iface, cur, v6, ext))
			return -1;
		n++;
	}
	return n;
}

// Applies a link report: picks and claims the device, fills the address set, then raises the up
// event. Errors up to the claim return before ip_set_update_start. After that, malformed
// addresses, prefixes or routes no longer reject the message, and it still ends in the up event.
int notify_update(shell_state_rec *st, tlv_attr **tb)
{
	interface *iface = st->base.iface;
	if (st->sm == S_SETUP_ABORT || st->sm == S_TEARDOWN)
		return HUB_STATUS_PERMISSION_DENIED;
	if (!tb[N_LINK_UP])
		return HUB_STATUS_INVALID_ARGUMENT;
	if (!tlvmsg_get_bool(tb[N_LINK_UP])) {
		link_lost(st);
		return 0;
	}
	bool keep = tb[N_KEEP] && tlvmsg_get_bool(tb[N_KEEP]);
	bool ext = tb[N_ADDR_EXT] && tlvmsg_get_bool(tb[N_ADDR_EXT]);
	// keep is honoured only for an interface that is up and has a layer 3 device; otherwise the
	// message counts as a full replacement.
	keep = keep && iface->state == IFS_UP && iface->l3_dev.dev;
	if (keep) {
		iface->updated = 0;
	} else {
		device *dev;
		// A name with a tunnel table creates the device, a name alone looks it up, and without a
		// name the main device is used.
		if (tb[N_IFNAME] && tb[N_TUNNEL])
			dev = device_create(tlvmsg_get_string(tb[N_IFNAME]), &tunnel_device_type, tb[N_TUNNEL]);
		else if (tb[N_IFNAME])
			dev = device_get(tlvmsg_get_string(tb[N_IFNAME]), ext ? 2 : 1);
		else
			dev = iface->main_dev.dev;
		if (!dev)
			return HUB_STATUS_INVALID_ARGUMENT;
		interface_set_l3_dev(iface, dev);
		if (device_claim(&iface->l3_dev) < 0)
			return HUB_STATUS_UNKNOWN_ERROR;
		device_set_present(dev, true);
		iface->updated = 0;
		ip_set_update_start(&iface->proto_ip);
	}
	int n4 = 0, n6 = 0;
	if (tb[N_IPADDR])
		n4 = parse_addresses(iface, tb[N_IPADDR], false, ext);
	if (tb[N_IP6ADDR])
		n6 = parse_addresses(iface, tb[N_IP6ADDR], true, ext);
	// Delegated prefixes: the list is replaced like the rest of the set,
	// or added to with "keep".
	bool prefixes_ok = true;
	// Without keep the call is made even when the message has no list, so prefixes from an earlier
	// update do not linger. With keep, a missing list changes nothing.
	if (tb[N_IP6PREFIX] || !keep)
		prefixes_ok = prefix_update_proto(iface, tb[N_IP6PREFIX], keep);
	if (!prefixes_ok)
		dz_log(L_WARNING, "Interface '%s': invalid ip6prefix entry\n", iface->name.c_str());
	// A count of -1 marks a broken list, so a bad address in one family holds back the gateways of
	// both. A malformed IPv4 gateway also skips the IPv6 one.
	if (prefixes_ok && n4 >= 0 && n6 >= 0) {
		bool ok = true;
		if (n4 > 0 && tb[N_GATEWAY])
			ok = proto_add_default_route(iface, tlvmsg_get_string(tb[N_GATEWAY]), false);
		if (ok && n6 > 0 && tb[N_IP6GW])
			(void)proto_add_default_route(iface, tlvmsg_get_string(tb[N_IP6GW]), true);
	}
	tlv_attr *cur;
	size_t rem;
	for (int k : {N_ROUTES, N_ROUTES6}) {
		if (!tb[k])
			continue;
		tlvmsg_for_each_member(cur, tb[k], rem) {
			if (tlvmsg_type(cur) == TLVMSG_TYPE_TABLE)
				(void)ip_add_route_table(iface, cur, k == N_ROUTES6);
			else
				D(INTERFACE, "Ignore wrong route type: %d\n", tlvmsg_type(cur));
		}
	}
	for (int k : {N_NEIGHBOR, N_NEIGHBOR6}) {
		if (!tb[k])
			continue;
		tlvmsg_for_each_member(cur, tb[k], rem) {
			if (tlvmsg_type(cur) == TLVMSG_TYPE_TABLE)
				(void)ip_add_neighbor_table(iface, cur, k == N_NEIGHBOR6);
			else
				D(INTERFACE, "Ignore wrong neighbor type: %d\n", tlvmsg_type(cur));
		}
	}
	if (tb[N_DNS])
		ip_add_dns_servers(&iface->proto_ip, tb[N_DNS]);
	if (tb[N_DNS_SEARCH])
		ip_add_dns_searches(&iface->proto_ip, tb[N_DNS_SEARCH]);
	if (tb[N_DATA]) {
		tlvmsg_for_each_member(cur, tb[N_DATA], rem) {
			if (tlvmsg_check_attr(cur, true))
				(void)interface_add_data(iface, cur);
		}
	}
	ip_set_update_complete(&iface->proto_ip);
	st->base.cb(&st->base, PROTO_EVENT_UP);
	st->sm = S_IDLE;
	return 0;
}

// The strings of an array: false for a non-string member or more than `max`.
bool string_list(tlv_attr *list, size_t max, std::vector<std::string> *out)
{
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, list, rem) {
		// The size is tested before adding, so exactly max strings fit: with 62, the 63rd fails.
		// Strings read before a failure stay in out.
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING || out->size() >= max)
			return false;
		out->emplace_back(tlvmsg_get_string(cur));
	}
	return true;
}

// Starts the task child from the command and environment of the message. It is refused while an
// abort or teardown is under way, since those wait for the task to end.
int notify_run(shell_state_rec *st, tlv_attr **tb)
{
	if (st->sm == S_SETUP_ABORT || st->sm == S_TEARDOWN)
		return HUB_STATUS_PERMISSION_DENIED;
	if (!tb[N_COMMAND])
		return HUB_STATUS_INVALID_ARGUMENT;
	std::vector<std::string> argv, env;
	if (!string_list(tb[N_COMMAND], 62, &argv) || argv.empty())
		return HUB_STATUS_INVALID_ARGUMENT;
	if (tb[N_ENV] && !string_list(tb[N_ENV], 30, &env))
		return HUB_STATUS_INVALID_ARGUMENT;
	// Left over from an earlier task, the mark would keep task_finished from signalling this one.
	st->task_killed = false;
	if (proc_start(&st->task, argv, env) < 0)
		return HUB_STATUS_UNKNOWN_ERROR;
	return 0;
}

int notify_kill(shell_state_rec *st, tlv_attr **tb)
{
	int sig = SIGTERM;
	if (tb[N_SIGNAL]) {
		uint32_t v = tlvmsg_get_u32(tb[N_SIGNAL]);
		// The number is read as unsigned, so a negative one turns into a large value and falls
		// back to SIGTERM, as does anything above 31.
		if (v <= 31)
			sig = (int)v;
	}
	if (!st->task.running)
		return 0;
	if (sig == SIGTERM || sig == SIGKILL)
		st->task_killed = true;
	kill(st->task.proc.pid, sig);
	return 0;
}

int notify_error(shell_state_rec *st, tlv_attr **tb)
{
	std::vector<std::string> e;
	if (!tb[N_ERROR] || !string_list(tb[N_ERROR], 15, &e) || e.empty())
		return HUB_STATUS_INVALID_ARGUMENT;
	// The first string is the error code; the rest, at most 14, are its data.
	std::vector<std::string> data(e.begin() + 1, e.end());
	interface_add_error(st->base.iface, st->sh->name.c_str(), e[0].c_str(), data);
	return 0;
}

// The interface is available only when each dependency follows an interface; with no dependencies
// it counts as available.
void update_availability(shell_state_rec *st)
{
	bool all = true;
	for (auto &d : st->deps)
		all &= d->user.iface != nullptr;
	interface_set_available(st->base.iface, all);
}

void dep_cb(interface_user *u, interface *iface, int ev);

// Evaluates a waiting record: true when it now follows an interface.
bool dep_check(host_dep *d)
{
	interface *found = nullptr;
	interface *named = d->ifname.empty() ? nullptr : interface_find(d->ifname);
	// A named interface must exist and be up before anything else is looked at.
	if (!d->ifname.empty() && (!named || named->state != IFS_UP))
		return false;
	// With any set, the named interface is enough by itself; otherwise a route to the host decides
	// which interface to follow.
	if (d->any)
		found = named;
	else
		found = ip_find_host_route(d->v6 ? AF_INET6 : AF_INET, d->host, named);
	if (!found)
		return false;
	interface_remove_user(&d->user);
	interface_add_user(&d->user, found);
	return true;
}

void dep_listen_all(host_dep *d)
{
	interface_remove_user(&d->user);
	// dep_cb and update_availability both read a null iface as "still waiting".
	d->user.iface = nullptr;
	interface_listeners.push_back(&d->user);
}

void dep_unlisten(host_dep *d)
{
	// The loop stops right after erasing, as the iterator is no longer valid then. An entry that
	// is not listed is no error.
	for (auto it = interface_listeners.begin(); it != interface_listeners.end(); ++it)
		if (*it == &d->user) {
			interface_listeners.erase(it);
			break;
		}
}

// Serves waiting and following records alike; u->iface tells which one this is.
void dep_cb(interface_user *u, interface *iface, int ev)
{
	auto *d = (host_dep *)u->priv;
	shell_state_rec *st = d->st;
	if (!u->iface) {
		// Events of the protocol's own interface are ignored, so only another interface coming up
		// or changing triggers a new check.
		if ((ev == IFEV_IFUP || ev == IFEV_IFUPDATE) && iface != st->base.iface) {
			dep_unlisten(d);
			if (!dep_check(d))
				interface_listeners.push_back(&d->user);
			update_availability(st);
		}
		return;
	}
	// An update keeps the record on its interface; any other event sends it back to waiting.
	if (ev == IFEV_IFUPDATE)
		return;
	dep_listen_all(d);
	update_availability(st);
	// Only in S_IDLE is the protocol stopped here; during set-up just the availability changes.
	if (st->sm == S_IDLE) {
		link_lost(st);
		teardown(st);
	}
}

// Adds a dependency and checks it at once: 0 when it is met, HUB_STATUS_NOT_FOUND when it has to
// wait. The record is kept either way, and dep_cb follows it from then on.
int notify_host(shell_state_rec *st, tlv_attr **tb)
{
	if (st->sm == S_SETUP_ABORT || st->sm == S_TEARDOWN)
		return HUB_STATUS_PERMISSION_DENIED;
	auto d = std::make_unique<host_dep>();
	d->st = st;
	const char *host = tb[N_HOST] ? tlvmsg_get_string(tb[N_HOST]) : "";
	d->ifname = tb[N_IFNAME] ? tlvmsg_get_string(tb[N_IFNAME]) : "";
	// An interface name without a host makes the interface itself the dependency. Otherwise the
	// host must parse, as IPv4 first and then as IPv6.
	if (!*host && !d->ifname.empty()) {
		d->any = true;
	} else if (addr_parse(AF_INET, host, &d->host)) {
		d->v6 = false;
	} else if (addr_parse(AF_INET6, host, &d->host)) {
		d->v6 = true;
	} else {
		return HUB_STATUS_INVALID_ARGUMENT;
	}
	d->user.cb = dep_cb;
	d->user.priv = d.get();
	host_dep *p = d.get();
	st->deps.push_back(std::move(d));
	interface_listeners.push_back(&p->user);
	dep_unlisten(p);
	bool met = dep_check(p);
	if (!met)
		interface_listeners.push_back(&p->user);
	update_availability(st);
	return met ? 0 : HUB_STATUS_NOT_FOUND;
}

int shell_notify(proto_state *s, tlv_attr *msg)
{
	auto *st = (shell_state_rec *)s;
	tlv_attr *tb[__N_MAX];
	if (parse_table(notify_attrs, __N_MAX, tb, msg) < 0 || !tb[N_ACTION])
		return HUB_STATUS_INVALID_ARGUMENT;
	switch (tlvmsg_get_u32(tb[N_ACTION])) {
	case 0:
		return notify_update(st, tb);
	case 1:
		return notify_run(st, tb);
	case 2:
		return notify_kill(st, tb);
	case 3:
		return notify_error(st, tb);
	case 4:
		s->iface->autostart = false;
		return 0;
	case 5:
		if (!tb[N_AVAILABLE])
			return HUB_STATUS_INVALID_ARGUMENT;
		interface_set_available(s->iface, tlvmsg_get_bool(tb[N_AVAILABLE]));
		return 0;
	case 6:
		return notify_host(st, tb);
	case 7:
		if (st->sm == S_IDLE) {
			link_lost(st);
			teardown(st);
		} else if (st->sm == S_SETUP) {
			teardown(st);
		} else {
			return HUB_STATUS_PERMISSION_DENIED;
		}
		return 0;
	}
	return HUB_STATUS_INVALID_ARGUMENT;
}

// Timers, listeners and children all hold raw pointers into this record, so they are cancelled,
// unlinked or killed before the delete; a later callback would use freed memory.
void shell_free(proto_state *s)
{
	auto *st = (shell_state_rec *)s;
	evloop_timeout_cancel(&st->teardown_timer.t);
	evloop_timeout_cancel(&st->checkup_timer.t);
	for (auto &d : st->deps) {
		dep_unlisten(d.get());
		interface_remove_user(&d->user);
	}
	st->deps.clear();
	proc_kill(&st->script);
	proc_kill(&st->task);
	delete st;
}

proto_state *shell_attach(const proto_handler *h, interface *iface, tlv_attr *config)
{
	auto *st = new shell_state_rec;
	st->sh = (script_handler *)h;
	st->base.handler = h;
	st->base.cmd = shell_cmd;
	st->base.notify = shell_notify;
	st->base.free = shell_free;
	st->config.reset(config ? tlv_memdup(config) : nullptr);
	// run_script formats the configuration for each action, so a missing one becomes an empty
	// table instead of null.
	if (!st->config) {
		tlv_buf b = {};
		if (tlv_buf_init(&b, 0) == 0)
			st->config.reset(tlv_memdup(b.head));
		tlv_buf_free(&b);
	}
	if (!st->config) {
		delete st;
		return nullptr;
	}
	static const tlvmsg_policy ci = {"checkup_interval", TLVMSG_TYPE_INT32};
	tlv_attr *tb[1];
	if (parse_table(&ci, 1, tb, st->config.get()) == 0 && tb[0]) {
		st->checkup_interval = (int)tlvmsg_get_u32(tb[0]);
		// Without an interval in the configuration, checkup_interval stays -1 and the timer is not
		// armed, so its callback can stay unset.
		st->checkup_timer.t.cb = checkup_timeout;
	}
	st->teardown_timer.t.cb = teardown_timeout;
	st->teardown_timer.st = st->checkup_timer.st = st;
	st->dir.reset(proto_dir_fd >= 0 ? dup(proto_dir_fd) : -1);
	// A descriptor made by dup starts without close-on-exec, so the flag is set again to keep it
	// from leaking into executed programs.
	if (st->dir.fd >= 0)
		(void)fcntl(st->dir.fd, F_SETFD, FD_CLOEXEC);
	for (child_proc *c : {&st->script, &st->task}) {
		c->dirfd = st->dir.fd;
		c->prefix = iface->name.empty() ? "process" : iface->name;
		c->owner = st;
		c->out.fd = -1;
	}
	st->script.done = script_done;
	st->task.done = task_done;
	return &st->base;
}

// ---- registration ----

void parse_config(script_handler *sh, json_object *cfg)
{
	// A malformed entry returns before config_params is set, so a null there tells the caller that
	// the list failed. An empty array succeeds with zero options.
	if (!cfg || !json_object_is_type(cfg, json_type_array))
		return;
	size_t n = json_object_array_length(cfg);
	for (size_t i = 0; i < n; i++) {
		json_object *e = json_object_array_get_idx(cfg, i);
		if (!json_object_is_type(e, json_type_array) || json_object_array_length(e) < 2)
			return;
		json_object *name = json_object_array_get_idx(e, 0);
		json_object *type = json_object_array_get_idx(e, 1);
		if (!json_object_is_type(name, json_type_string) || !json_object_is_type(type, json_type_int))
			return;
		int t = json_object_get_int(type);
		if (t < 0 || t > TLVMSG_TYPE_LAST)
			return;
		std::string nm = json_object_get_string(name);
		std::string dt;
		// A name such as "mtu:uinteger" splits at the first colon into the option mtu and the
		// datatype uinteger; without a colon the datatype stays empty.
		size_t colon = nm.find(':');
		if (colon != std::string::npos) {
			dt = nm.substr(colon + 1);
			nm.resize(colon);
		}
		sh->opt_names.push_back(nm);
		sh->opt_types.push_back(dt);
		sh->policy.push_back({nullptr, (enum tlvmsg_type)t});
	}
	// Pointers are taken only when both string vectors are complete, because push_back may move
	// the strings and leave earlier pointers dangling.
	for (size_t i = 0; i < sh->policy.size(); i++) {
		sh->policy[i].name = sh->opt_names[i].c_str();
		sh->types.push_back(sh->opt_types[i].empty() ? nullptr : sh->opt_types[i].c_str());
	}
	sh->params.n_params = (int)sh->policy.size();
	sh->params.params = sh->policy.data();
	sh->h.config_params = &sh->params;
	sh->h.datatypes = sh->types.data();
}

// A missing key or a value that is not a boolean counts as false.
bool get_flag(json_object *o, const char *key)
{
	json_object *v;
	return json_object_object_get_ex(o, key, &v) && json_object_is_type(v, json_type_boolean) &&
	       json_object_get_boolean(v);
}

void add_handler(const char *path, json_object *o, void *)
{
	json_object *name;
	if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, "name", &name) ||
	    !json_object_is_type(name, json_type_string))
		return;
	// Allocated on the heap because the registry keeps a pointer into it beyond this call.
	auto *sh = new script_handler;
	sh->name = json_object_get_string(name);
	sh->path = path;
	sh->h.name = sh->name.c_str();
	static const struct {
		const char *key;
		unsigned flag;
	} flags[] = {{"no-device", PROTO_FLAG_NODEV}, {"available", PROTO_FLAG_INIT_AVAILABLE},
		     {"renew-handler", PROTO_FLAG_RENEW_AVAILABLE}, {"lasterror", PROTO_FLAG_LASTERROR},
		     {"teardown-on-l3-link-down", PROTO_FLAG_TEARDOWN_ON_L3_LINK_DOWN},
		     {"no-proto-task", PROTO_FLAG_NO_TASK}};
	for (auto &f : flags)
		if (get_flag(o, f.key))
			sh->h.flags |= f.flag;
	json_object *cfg = nullptr;
	json_object_object_get_ex(o, "config", &cfg);
	// A trial run, since a bad list leaves half-filled vectors behind. The real handler is filled
	// only when the probe succeeded; otherwise it is still registered, but without options.
	script_handler probe;
	parse_config(&probe, cfg);
	if (probe.h.config_params)
		parse_config(sh, cfg);
	sh->h.attach = shell_attach;
	D(INTERFACE, "Add handler for script %s: %s\n", sh->path.c_str(), sh->name.c_str());
	add_proto_handler(&sh->h);
}

}  // namespace

void proto_shell_scan(int dirfd)
{
	// An own duplicate stays usable after the caller closes dirfd. Later scans keep the first one.
	if (proto_dir_fd < 0)
		proto_dir_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
	script_scan(dirfd, add_handler, nullptr);
}

namespace {
// Its constructor sets the hook during static initialisation, so proto.cc needs no reference to
// this module.
struct shell_registrar {
	shell_registrar() { proto_script_scan = proto_shell_scan; }
} registrar;
}  // namespace
