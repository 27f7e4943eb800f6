// Wireless management: driver scripts, radios and their interfaces, the processes the drivers start, and network.wireless.
#include "dezuru/wireless.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <json-c/json.h>

#include "dezuru/child.h"
#include "dezuru/config.h"
#include "dezuru/device.h"
#include "dezuru/hubobj.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/tlvargs.h"
#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Options of one section kind as a driver declares them.
struct option_list {
	// Owns the strings that the policy entries point to. The vectors run in parallel: entry i of
	// each describes the same option.
	std::vector<std::string> names;
	std::vector<std::string> types;  // declared datatype, or empty
	std::vector<tlvmsg_policy> policy;
	qconf_tlv_param_list params = {};
};

// Kept on the heap through `drivers`, so the raw pointers in the radios and the addresses inside
// the option lists stay valid while that vector grows.
struct wireless_driver {
	std::string name;
	std::string script;
	option_list device;
	option_list iface;
};

struct wireless_device;

// A process a driver registered: held through a process descriptor, so a
// signal never reaches a later process that got the same pid.
struct wireless_process {
	pid_t pid = 0;
	std::string exe;
	// When such a process ends, wdev_check_procs treats the whole set-up as failed.
	bool required = false;
	fd_owner pidfd;
	// Identifies the process together with its pid where no process descriptor could be opened: a
	// later process with the same pid has another start time.
	unsigned long long start_time = 0;
};

struct wireless_interface {
	std::string section;
	// Decimal position among the radio's enabled wifi-iface sections. It names the interface in
	// the description given to the script, and the script uses it to refer back to the interface
	// in a notify call.
	std::string index;
	tlv_ptr config;
	// Reported by the script with notify command 1 and cleared when the radio goes down.
	tlv_ptr data;
	std::string ifname;
	std::vector<std::string> network;
	bool isolate = false;
	bool ap_mode = false;
	// Mark for load_interfaces: cleared before a load, set for each interface still configured,
	// and what remains unmarked is deleted.
	bool seen = false;
};

// A radio goes from DOWN to SETUP in wdev_start, to UP when the script sends notify command 0, to
// TEARDOWN in wdev_cancel and back to DOWN in wdev_mark_down. A set-up that runs past a
// cancellation's time limit goes to DOWN without a teardown.
enum wdev_state { WDEV_SETUP, WDEV_UP, WDEV_TEARDOWN, WDEV_DOWN };
enum wdev_pending { UPDATE_NONE, UPDATE_RECONF, UPDATE_REMOVE };

// The timer must stay the first member, because the callbacks cast the timer pointer straight to
// this struct to find the radio.
struct owned_timer {
	evloop_timeout t = {};
	wireless_device *wdev = nullptr;
};

// Read end of a pipe whose write end the set-up script and its children inherit. End of file
// therefore means that they have all gone. The inode lets proc_holds_pipe recognise those
// processes; 0 means it is unknown.
struct done_pipe {
	evloop_fd fd = {};
	wireless_device *wdev = nullptr;
	ino_t ino = 0;
};

struct wireless_device {
	wireless_driver *drv = nullptr;
	std::map<int, std::unique_ptr<wireless_interface>> interfaces;
	std::string name;
	child_proc script;
	owned_timer kill_timer;
	owned_timer check_timer;
	std::vector<std::unique_ptr<wireless_process>> procs;
	done_pipe done;
	bool deferred = false;
	hub_request_data deferred_req = {};
	// What the teardown script is given when the configuration changed after the set-up, so that
	// it undoes what was really set up. Null means the current configuration still fits.
	tlv_ptr prev_config;
	tlv_ptr last_setup;  // the description of the last set-up
	tlv_ptr config;
	tlv_ptr data;
	bool autostart = true;
	bool disabled = false;
	bool retry_setup_failed = false;
	wdev_state state = WDEV_DOWN;
	wdev_pending pending = UPDATE_NONE;
	// A stop was asked for while the script was running; it is carried out when the script ends or
	// the kill timer fires.
	bool cancel = false;
	// Failures still tolerated. Starting at 3, failures count it down to 2, 1, 0 and -1, so the
	// fourth one makes wdev_setup_failed give up. A successful set-up does not restore it; "up"
	// does.
	int retry = 3;
	int iface_counter = 0;
	bool seen = false;
};

std::vector<std::unique_ptr<wireless_driver>> drivers;
std::map<std::string, std::unique_ptr<wireless_device>> radios;
int wireless_dir_fd = -1;

// ---- small helpers ----

tlv_ptr tlv_copy(const tlv_attr *a)
{
	return tlv_ptr(a ? tlv_memdup(a) : nullptr);
}

// Appends the members of `head` as a table `name`; false when out of memory.
bool add_table(tlv_buf *b, const char *name, const tlv_attr *head)
{
	void *t = tlvmsg_open_table(b, name);
	if (!t)
		return false;
	if (head) {
		tlv_attr *cur;
		size_t rem;
		tlvmsg_for_each_member(cur, head, rem)
			if (!tlv_put_raw(b, cur, tlv_raw_len(cur)))
				return false;
	}
	tlvmsg_close_table(b, t);
	return tlv_buf_error(b) == 0;
}

// Falls back to the default when the table is null, cannot be parsed or lacks the member.
bool table_bool(const tlv_attr *head, const char *name, bool def)
{
	const tlvmsg_policy p = {name, TLVMSG_TYPE_BOOL};
	tlv_attr *tb[1];
	if (!head || parse_table(&p, 1, tb, head) < 0 || !tb[0])
		return def;
	return tlvmsg_get_bool(tb[0]);
}

// The proc(5) stat fields after the command name: state is [0], ppid [1], start time [19].
bool proc_stat(pid_t pid, std::vector<std::string> *fields)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/stat", (int)pid);
	fd_owner f(open(path, O_RDONLY | O_CLOEXEC));
	if (f.fd < 0)
		return false;
	char buf[1024];
	ssize_t n = read(f.fd, buf, sizeof(buf) - 1);
	if (n <= 0)
		return false;
	std::string_view s(buf, (size_t)n);
	// The command name may itself hold spaces and parentheses, so the fields are counted from the
	// last one. With "12 (a) b) S 1" the first field is "S".
	size_t close_paren = s.rfind(')');
	if (close_paren == std::string_view::npos)
		return false;
	s.remove_prefix(close_paren + 1);
	fields->clear();
	while (!s.empty()) {
		size_t b = s.find_first_not_of(" \n");
		if (b == std::string_view::npos)
			break;
		s.remove_prefix(b);
		size_t e = s.find_first_of(" \n");
		fields->emplace_back(s.substr(0, e));
		s.remove_prefix(e == std::string_view::npos ? s.size() : e);
	}
	return fields->size() > 19;
}

unsigned long long proc_start_time(pid_t pid)
{
	std::vector<std::string> f;
	return proc_stat(pid, &f) ? strtoull(f[19].c_str(), nullptr, 10) : 0;
}

std::string proc_exe(pid_t pid)
{
	char path[64], buf[PATH_MAX];
	snprintf(path, sizeof(path), "/proc/%d/exe", (int)pid);
	ssize_t n = readlink(path, buf, sizeof(buf));
	// readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
	// unreadable.
	if (n <= 0 || n >= (ssize_t)sizeof(buf))
		return {};
	return std::string(buf, (size_t)n);
}

// True when the process holds a descriptor of the pipe with that inode.
bool proc_holds_pipe(pid_t pid, ino_t ino)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/fd", (int)pid);
	struct dir_close {
		void operator()(DIR *d) const { closedir(d); }
	};
	std::unique_ptr<DIR, dir_close> d(opendir(path));
	if (!d)
		return false;
	// Form of the link target under /proc/<pid>/fd for a pipe, such as "pipe:[4711]" for inode
	// 4711.
	std::string want = "pipe:[" + std::to_string((unsigned long long)ino) + "]";
	while (dirent *e = readdir(d.get())) {
		if (e->d_name[0] == '.')
			continue;
		char target[64];
		std::string link = std::string(path) + "/" + e->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
		if (n > 0 && std::string_view(target, (size_t)n) == want)
			return true;
	}
	return false;
}

// True when `anc` is the process or one of its ancestors.
bool proc_descends_from(pid_t pid, pid_t anc)
{
	std::vector<std::string> f;
	// The depth limit ends the walk even if processes change while it reads them. The walk stops
	// at pid 1, which thus matches nothing.
	for (int depth = 0; depth < 64 && pid > 1; depth++) {
		if (pid == anc)
			return true;
		if (!proc_stat(pid, &f))
			return false;
		pid = (pid_t)strtol(f[1].c_str(), nullptr, 10);
	}
	return false;
}

// True when the process has ended (or can no longer be told apart from
// another that took its pid).
bool process_exited(const wireless_process *p)
{
	// A process descriptor becomes readable when its process ends, so a poll without waiting gives
	// 0 while it runs. A poll error counts as ended too.
	if (p->pidfd.fd >= 0) {
		pollfd pf = {p->pidfd.fd, POLLIN, 0};
		return poll(&pf, 1, 0) != 0;
	}
	return proc_start_time(p->pid) != p->start_time;
}

// Stricter than process_exited: a process that now runs another program than the registered one is
// also let go.
bool process_gone(const wireless_process *p)
{
	return process_exited(p) || proc_exe(p->pid) != p->exe;
}

// Without a descriptor, the start time is compared just before the kill, so that a reused pid is
// not signalled.
void process_signal(const wireless_process *p, int sig)
{
	if (p->pidfd.fd >= 0) {
		(void)syscall(SYS_pidfd_send_signal, p->pidfd.fd, sig, nullptr, 0);
		return;
	}
	if (!process_exited(p))
		kill(p->pid, sig);
}

// ---- the radio state machine ----

void wdev_start(wireless_device *wd);
void wdev_cancel(wireless_device *wd);
void wdev_mark_down(wireless_device *wd);
void wdev_check_procs(wireless_device *wd);

// Completes a kill request that notify_kill_all left open. The flag is cleared first, so the
// caller gets one answer however many paths end up here.
void answer_deferred(wireless_device *wd)
{
	if (!wd->deferred)
		return;
	wd->deferred = false;
	if (hub_ctx)
		hub_complete_deferred_request(hub_ctx, &wd->deferred_req, 0);
}

void close_done_pipe(wireless_device *wd)
{
	// A descriptor of -1 marks the pipe as closed, which makes repeated calls harmless. It leaves
	// the event loop before it is closed, as its number may be reused at once.
	if (wd->done.fd.fd < 0)
		return;
	evloop_fd_delete(&wd->done.fd);
	close(wd->done.fd.fd);
	wd->done.fd.fd = -1;
	wd->done.ino = 0;
}

// Erasing moves the later entries down, so a caller walking the list must look at the same index
// again. Removing the last process also answers a waiting kill request.
void free_process(wireless_device *wd, size_t i)
{
	D(WIRELESS, "Wireless device '%s' free pid %d\n", wd->name.c_str(), wd->procs[i]->pid);
	wd->procs.erase(wd->procs.begin() + (long)i);
	if (wd->procs.empty())
		answer_deferred(wd);
}

// The bridge device an interface's set-up reports: the last bridge of its
// networks, none when one of them exists without a bridge.
device *interface_bridge(wireless_interface *wi)
{
	device *br = nullptr;
	for (auto &n : wi->network) {
		interface *iface = interface_find(n);
		if (!iface)
			continue;
		device *d = iface->main_dev.dev;
		if (!d || !d->hotplug_ops)
			return nullptr;
		br = d;
	}
	return br;
}

// The JSON description of the radio; `setup` looks the bridges up and prepares them.
tlv_ptr build_description(wireless_device *wd, bool setup)
{
	tlv_builder b;
	if (b.error())
		return nullptr;
	bool ok = add_table(b.buf(), "config", wd->config.get());
	// The stored attribute still carries the name "data" from the notify message, so it is put in
	// raw rather than wrapped in a table again.
	if (ok && wd->data)
		ok = tlv_put_raw(b.buf(), wd->data.get(), tlv_raw_len(wd->data.get())) != nullptr;
	void *ifs = tlvmsg_open_table(b.buf(), "interfaces");
	ok = ok && ifs;
	for (auto &[idx, wi] : wd->interfaces) {
		if (!ok)
			break;
		void *t = tlvmsg_open_table(b.buf(), wi->index.c_str());
		ok = t != nullptr;
		device *br = setup ? interface_bridge(wi.get()) : nullptr;
		if (ok && br) {
			// Done before the script starts, so that the bridge is ready when the script reads its
			// name.
			if (br->hotplug_ops->prepare)
				(void)br->hotplug_ops->prepare(br);
			ok = tlvmsg_add_string(b.buf(), "bridge", br->name.c_str()) == 0;
			if (ok && (br->settings.flags & DEV_OPT_MULTICAST_TO_UNICAST))
				ok = tlvmsg_add_bool(b.buf(), "multicast_to_unicast", br->settings.multicast_to_unicast) == 0;
		}
		ok = ok && add_table(b.buf(), "config", wi->config.get());
		if (ok && wi->data)
			ok = tlv_put_raw(b.buf(), wi->data.get(), tlv_raw_len(wi->data.get())) != nullptr;
		tlvmsg_close_table(b.buf(), t);
	}
	tlvmsg_close_table(b.buf(), ifs);
	if (!ok || b.error())
		return nullptr;
	return tlv_copy(b.head());
}

// Drains the pipe, whose contents do not matter, and waits for end of file. It then stops
// watching, since end of file would keep the descriptor readable, but leaves the closing to
// close_done_pipe.
void done_cb(evloop_fd *fd, unsigned)
{
	auto *dp = (done_pipe *)((char *)fd - offsetof(done_pipe, fd));
	char buf[64];
	ssize_t n;
	while ((n = read(fd->fd, buf, sizeof(buf))) > 0) {
	}
	if (n == 0 || fd->eof || fd->error) {
		// Every holder of the write end has exited: look at the processes now.
		evloop_fd_delete(fd);
		wdev_check_procs(dp->wdev);
	}
}

// A memory file holding the text, positioned at its start; -1 on failure.
int text_file(const char *text)
{
	fd_owner f(memfd_create("wireless", MFD_CLOEXEC));
	if (f.fd < 0)
		return -1;
	size_t len = strlen(text), off = 0;
	while (off < len) {
		ssize_t n = write(f.fd, text + off, len - off);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return -1;
		off += (size_t)n;
	}
	// The script shares this file's offset; without the rewind it would read nothing.
	if (lseek(f.fd, 0, SEEK_SET) < 0)
		return -1;
	return f.release();
}

// Runs the driver's script for the radio. The description goes on the
// script's standard input: it carries the keys, and a command line is
// readable by every user. 0 or -1.
int wdev_run_script(wireless_device *wd, const char *action)
{
	bool setup = !strcmp(action, "setup");
	D(WIRELESS, "Wireless device '%s' run %s handler\n", wd->name.c_str(), action);
	tlv_ptr desc;
	// A teardown prefers the saved description of the earlier set-up. Without one it builds the
	// description from the current state and leaves the bridges out.
	if (!setup && wd->prev_config)
		desc = tlv_copy(wd->prev_config.get());
	else
		desc = build_description(wd, setup);
	if (!desc)
		return -1;
	std::unique_ptr<char, decltype(&free)> json(tlvmsg_format_json(desc.get(), true), free);
	if (!json)
		return -1;
	fd_owner in(text_file(json.get()));
	if (in.fd < 0)
		return -1;
	// Closed when this function returns, which matters: a write end left open in the daemon would
	// keep done_cb from ever seeing end of file.
	fd_owner write_end;
	if (setup) {
		close_done_pipe(wd);
		int p[2];
		// Close-on-exec keeps the pipe out of unrelated children; the script gets its copy through
		// inherit_fd.
		if (pipe2(p, O_CLOEXEC) < 0)
			return -1;
		write_end.reset(p[1]);
		struct stat sb;
		wd->done.ino = fstat(p[0], &sb) == 0 ? sb.st_ino : 0;
		// done_cb reads until nothing is left, so the descriptor has to be non-blocking or the
		// event loop would hang in it.
		wd->done.fd.fd = p[0];
		wd->done.fd.cb = done_cb;
		wd->done.wdev = wd;
		(void)fcntl(p[0], F_SETFL, O_NONBLOCK);
		// On failure the set-up goes on without the pipe: -1 turns off the inode test, and
		// registered processes are still polled by the timer.
		if (evloop_fd_add(&wd->done.fd, EVLOOP_READ) < 0) {
			close(p[0]);
			wd->done.fd.fd = -1;
		}
		wd->last_setup = tlv_copy(desc.get());
	}
	wd->script.stdin_fd = in.fd;
	wd->script.inherit_fd = write_end.fd;
	int ret = proc_start(&wd->script, {wd->drv->script, wd->drv->name, action, wd->name}, {});
	// Both descriptors close on return, so their numbers must not linger for a later run.
	wd->script.stdin_fd = wd->script.inherit_fd = -1;
	return ret;
}

// Destroys the radio, so the pointer is dead afterwards. Timers, script and pipe are stopped first
// because their callbacks refer to it.
void wdev_free(wireless_device *wd)
{
	evloop_timeout_cancel(&wd->kill_timer.t);
	evloop_timeout_cancel(&wd->check_timer.t);
	proc_kill(&wd->script);
	close_done_pipe(wd);
	answer_deferred(wd);
	radios.erase(wd->name);
}

// Runs when the radio has reached DOWN. It starts the radio again even with nothing pending, which
// is how a failed set-up is retried; wdev_start decides whether a start is allowed. After a
// removal the radio no longer exists.
void wdev_handle_update(wireless_device *wd)
{
	wdev_pending u = wd->pending;
	wd->pending = UPDATE_NONE;
	if (u == UPDATE_REMOVE) {
		wd->interfaces.clear();
		wdev_free(wd);
		return;
	}
	wdev_start(wd);
}

// Records an update; it is handled once the radio is down. A removal wins
// over a waiting reconfiguration, which would otherwise keep a radio that is
// no longer configured.
void wdev_update(wireless_device *wd, wdev_pending u)
{
	if (wd->pending == UPDATE_NONE || u == UPDATE_REMOVE)
		wd->pending = u;
	// Saved while a set-up is in effect, because last_setup describes what the script was told,
	// whereas the configuration may already be the new one.
	if (!wd->prev_config && wd->last_setup && wd->state != WDEV_DOWN)
		wd->prev_config = tlv_copy(wd->last_setup.get());
	if (wd->state == WDEV_DOWN)
		wdev_handle_update(wd);
	else
		wdev_cancel(wd);
}

void wdev_start(wireless_device *wd)
{
	// Also refuses while the configuration is loading, so updates during a load do not start a
	// half-described radio; wireless_start_all tries again later.
	if (wd->disabled || wd->retry_setup_failed || !wd->autostart || wd->state != WDEV_DOWN || config_loading)
		return;
	wd->prev_config.reset();
	wd->state = WDEV_SETUP;
	if (wdev_run_script(wd, "setup") < 0) {
		dz_log(L_WARNING, "Wireless device '%s': the set-up could not be started\n", wd->name.c_str());
		// Must be set before wdev_mark_down, which ends by calling wdev_start again; without the
		// flag a script that cannot be started would make the two recurse without end.
		wd->retry_setup_failed = true;
		wdev_mark_down(wd);
	}
}

// With no script running, the teardown starts at once. Otherwise the request is recorded and the
// script gets 10 seconds to end; script_done then calls here again, or kill_timeout forces the
// radio down. Further calls meanwhile do not extend the limit.
void wdev_cancel(wireless_device *wd)
{
	if (wd->state != WDEV_SETUP && wd->state != WDEV_UP)
		return;
	if (!wd->script.running) {
		wd->state = WDEV_TEARDOWN;
		if (wdev_run_script(wd, "teardown") < 0)
			wdev_mark_down(wd);
		return;
	}
	if (wd->cancel)
		return;
	D(WIRELESS, "Cancel wireless device '%s' setup\n", wd->name.c_str());
	wd->cancel = true;
	(void)evloop_timeout_set(&wd->kill_timer.t, 10000);
}

// Counts a failure unless the radio is already going down or was cancelled on purpose, then takes
// it down. wdev_mark_down starts it again while retries remain.
void wdev_setup_failed(wireless_device *wd)
{
	if (wd->state != WDEV_TEARDOWN && wd->state != WDEV_DOWN && !wd->cancel) {
		if (--wd->retry < 0)
			wd->retry_setup_failed = true;
	}
	wdev_cancel(wd);
}

void iface_detach(wireless_interface *wi)
{
	if (wi->ifname.empty())
		return;
	for (auto &n : wi->network) {
		interface *iface = interface_find(n);
		if (iface)
			(void)interface_detach_device(iface, wi->ifname.c_str());
	}
}

void iface_attach(wireless_interface *wi)
{
	if (wi->network.empty() || wi->ifname.empty())
		return;
	device *dev = device_get(wi->ifname.c_str(), 2);
	if (!dev)
		return;
	// Set before the device is attached, so the flags are in place when the interfaces take it.
	dev->wireless = true;
	dev->wireless_isolate = wi->isolate;
	dev->wireless_ap = wi->ap_mode;
	for (auto &n : wi->network) {
		interface *iface = interface_find(n);
		if (iface)
			(void)interface_attach_device(iface, wi->ifname.c_str(), true);
	}
}

// Interfaces are detached while their names are still known, and the names and data are cleared
// afterwards so the next set-up can report new ones. Processes get SIGTERM but are not waited for.
// The last call may restart or free the radio, so nothing may use the pointer after it.
void wdev_mark_down(wireless_device *wd)
{
	D(WIRELESS, "Wireless device '%s' is now down\n", wd->name.c_str());
	for (auto &[idx, wi] : wd->interfaces)
		iface_detach(wi.get());
	for (auto &p : wd->procs) {
		D(WIRELESS, "Wireless device '%s' kill pid %d\n", wd->name.c_str(), p->pid);
		process_signal(p.get(), SIGTERM);
	}
	wd->procs.clear();
	close_done_pipe(wd);
	wd->cancel = false;
	wd->state = WDEV_DOWN;
	evloop_timeout_cancel(&wd->kill_timer.t);
	evloop_timeout_cancel(&wd->check_timer.t);
	// Clearing the list above bypasses free_process, so a waiting kill request has to be answered
	// here.
	answer_deferred(wd);
	wd->data.reset();
	for (auto &[idx, wi] : wd->interfaces) {
		wi->data.reset();
		wi->ifname.clear();
	}
	wdev_handle_update(wd);
}

void wdev_check_procs(wireless_device *wd)
{
	bool required = false;
	for (size_t i = 0; i < wd->procs.size();) {
		wireless_process *p = wd->procs[i].get();
		if (!process_gone(p)) {
			i++;
			continue;
		}
		D(WIRELESS, "Wireless device '%s' pid %d has terminated\n", wd->name.c_str(), p->pid);
		// Only noted here and acted on after the loop, because wdev_setup_failed can reach
		// wdev_mark_down, which clears the list being walked.
		required |= p->required;
		free_process(wd, i);
	}
	if (required) {
		wdev_setup_failed(wd);
		return;
	}
	// Looks again every second while processes remain, since one that ends while others still hold
	// the pipe causes no event.
	if (!wd->procs.empty())
		(void)evloop_timeout_set(&wd->check_timer.t, 1000);
}

// The state tells what the end of the script means. Still in SETUP, the script ended without
// reporting the radio up, which is a failure whatever its exit status; in TEARDOWN it completes
// the way down.
void script_done(child_proc *c, int)
{
	auto *wd = (wireless_device *)c->owner;
	evloop_timeout_cancel(&wd->kill_timer.t);
	switch (wd->state) {
	case WDEV_SETUP:
		wdev_setup_failed(wd);
		break;
	case WDEV_TEARDOWN:
		wdev_mark_down(wd);
		break;
	case WDEV_UP:
		// A cancellation that waited for the set-up script to end.
		if (wd->cancel) {
			wd->cancel = false;
			wdev_cancel(wd);
		}
		break;
	case WDEV_DOWN:
		break;
	}
}

// The set-up script outlived the 10 seconds a cancellation allows. It is killed and the radio goes
// down without a teardown run.
void kill_timeout(evloop_timeout *t)
{
	wireless_device *wd = ((owned_timer *)t)->wdev;
	proc_kill(&wd->script);
	wdev_mark_down(wd);
}

void check_timeout(evloop_timeout *t)
{
	wdev_check_procs(((owned_timer *)t)->wdev);
}

wireless_device *wdev_new(const std::string &name, wireless_driver *drv)
{
	auto wd = std::make_unique<wireless_device>();
	wd->name = name;
	wd->drv = drv;
	wd->kill_timer.t.cb = kill_timeout;
	wd->check_timer.t.cb = check_timeout;
	wd->kill_timer.wdev = wd->check_timer.wdev = wd.get();
	// Zero would be a valid descriptor, so an unopened one has to be -1.
	wd->done.fd.fd = -1;
	wd->script.dirfd = wireless_dir_fd;
	wd->script.prefix = name;
	wd->script.owner = wd.get();
	wd->script.out.fd = -1;
	wd->script.done = script_done;
	wireless_device *p = wd.get();
	radios[name] = std::move(wd);
	return p;
}

// ---- configuration ----

wireless_driver *driver_find(const char *name)
{
	for (auto &d : drivers)
		if (d->name == name)
			return d.get();
	return nullptr;
}

tlv_ptr section_table(qconf_section *s, const option_list &opts)
{
	tlv_builder b;
	if (b.error() || qconf_to_tlv(b.buf(), s, &opts.params) || b.error())
		return nullptr;
	return tlv_copy(b.head());
}

// Marks the radios still configured and removes the rest. A section whose driver is unknown or
// whose options cannot be converted is passed over unmarked, so a radio it made earlier is removed
// as well. New radios are only created here and are started later.
void load_radios(qconf_context *ctx, qconf_package *pkg)
{
	for (auto &[n, wd] : radios)
		wd->seen = false;
	qconf_section *s;
	if (pkg) {
		qconf_foreach_section(s, pkg) {
			if (!s->type || strcmp(s->type, "wifi-device"))
				continue;
			const char *type = qconf_lookup_option_string(ctx, s, "type");
			wireless_driver *drv = type ? driver_find(type) : nullptr;
			if (!drv)
				continue;
			tlv_ptr cfg = section_table(s, drv->device);
			if (!cfg)
				continue;
			bool disabled = table_bool(cfg.get(), "disabled", false);
			auto it = radios.find(s->e.name);
			if (it == radios.end()) {
				D(WIRELESS, "Create wireless device '%s'\n", s->e.name);
				wireless_device *wd = wdev_new(s->e.name, drv);
				wd->config = std::move(cfg);
				wd->disabled = disabled;
				wd->seen = true;
				continue;
			}
			wireless_device *wd = it->second.get();
			wd->seen = true;
			// Configured again before its removal was carried out: it stays.
			if (wd->pending == UPDATE_REMOVE)
				wd->pending = UPDATE_RECONF;
			if (!wd->prev_config && wd->last_setup && wd->state != WDEV_DOWN)
				wd->prev_config = tlv_copy(wd->last_setup.get());
			// An unchanged section leaves a running radio alone, with its retry state untouched.
			if (tlv_attr_equal(wd->config.get(), cfg.get()) && wd->disabled == disabled && wd->drv == drv)
				continue;
			D(WIRELESS, "Update configuration of wireless device '%s'\n", wd->name.c_str());
			wd->config = std::move(cfg);
			wd->disabled = disabled;
			wd->drv = drv;
			wd->retry_setup_failed = false;
			wdev_update(wd, UPDATE_RECONF);
		}
	}
	// Collected first, because removing a radio that is down erases it from the map at once and
	// would break the loop over it.
	std::vector<wireless_device *> gone;
	for (auto &[n, wd] : radios)
		if (!wd->seen)
			gone.push_back(wd.get());
	for (wireless_device *wd : gone) {
		D(WIRELESS, "Delete wireless device '%s'\n", wd->name.c_str());
		wdev_update(wd, UPDATE_REMOVE);
	}
}

void take_iface_options(wireless_interface *wi)
{
	static const tlvmsg_policy pol[] = {
		{"network", TLVMSG_TYPE_ARRAY}, {"isolate", TLVMSG_TYPE_BOOL}, {"mode", TLVMSG_TYPE_STRING}};
	tlv_attr *tb[3];
	wi->network.clear();
	wi->isolate = wi->ap_mode = false;
	if (parse_table(pol, 3, tb, wi->config.get()) < 0)
		return;
	if (tb[0]) {
		tlv_attr *cur;
		size_t rem;
		tlvmsg_for_each_member(cur, tb[0], rem)
			if (tlvmsg_type(cur) == TLVMSG_TYPE_STRING)
				wi->network.emplace_back(tlvmsg_get_string(cur));
	}
	wi->isolate = tb[1] && tlvmsg_get_bool(tb[1]);
	wi->ap_mode = tb[2] && !strcmp(tlvmsg_get_string(tb[2]), "ap");
}

// Matches interfaces by position, not by section name. If sections A and B had positions 0 and 1
// and A is deleted, B is offered as 0: interface 0 is updated to B and interface 1, left unmarked,
// is deleted by load_interfaces.
void offer_interface(wireless_device *wd, const std::string &section, tlv_ptr cfg)
{
	int idx = wd->iface_counter++;
	auto it = wd->interfaces.find(idx);
	if (it == wd->interfaces.end()) {
		auto wi = std::make_unique<wireless_interface>();
		wi->section = section;
		wi->index = std::to_string(idx);
		wi->config = std::move(cfg);
		wi->seen = true;
		take_iface_options(wi.get());
		D(WIRELESS, "Create new wireless interface %s on device %s\n", section.c_str(), wd->name.c_str());
		wd->interfaces[idx] = std::move(wi);
		wdev_update(wd, UPDATE_RECONF);
		return;
	}
	wireless_interface *wi = it->second.get();
	wi->seen = true;
	if (tlv_attr_equal(wi->config.get(), cfg.get()) && wi->section == section)
		return;
	D(WIRELESS, "Update wireless interface %s on device %s\n", section.c_str(), wd->name.c_str());
	// Must precede the new options, since detaching walks the old network list.
	iface_detach(wi);
	wi->section = section;
	wi->config = std::move(cfg);
	take_iface_options(wi);
	wdev_update(wd, UPDATE_RECONF);
}

void load_interfaces(qconf_context *ctx, qconf_package *pkg)
{
	for (auto &[n, wd] : radios) {
		wd->iface_counter = 0;
		for (auto &[i, wi] : wd->interfaces)
			wi->seen = false;
	}
	int type_index = 0;
	qconf_section *s;
	if (pkg) {
		qconf_foreach_section(s, pkg) {
			if (!s->type || strcmp(s->type, "wifi-iface"))
				continue;
			// Counts each wifi-iface section, including those skipped below, so that an anonymous
			// one gets its position in the file: the third is "@wifi-iface[2]". The position
			// within the radio is counted separately in offer_interface.
			int my_index = type_index++;
			const char *dev = qconf_lookup_option_string(ctx, s, "device");
			auto it = dev ? radios.find(dev) : radios.end();
			if (it == radios.end()) {
				D(WIRELESS, "device %s not found!\n", dev ? dev : "");
				continue;
			}
			wireless_device *wd = it->second.get();
			tlv_ptr cfg = section_table(s, wd->drv->iface);
			if (!cfg || table_bool(cfg.get(), "disabled", false))
				continue;
			std::string name = s->anonymous ? "@" + std::string(s->type) + "[" + std::to_string(my_index) + "]"
							: std::string(s->e.name);
			offer_interface(wd, name, std::move(cfg));
		}
	}
	std::vector<wireless_device *> all;
	for (auto &[n, wd] : radios)
		all.push_back(wd.get());
	for (wireless_device *wd : all) {
		// Several deletions on one radio lead to a single update, made once its list is final.
		bool changed = false;
		for (auto it = wd->interfaces.begin(); it != wd->interfaces.end();) {
			if (it->second->seen) {
				++it;
				continue;
			}
			D(WIRELESS, "Delete wireless interface %s on device %s\n", it->second->section.c_str(),
			  wd->name.c_str());
			iface_detach(it->second.get());
			it = wd->interfaces.erase(it);
			changed = true;
		}
		if (changed)
			wdev_update(wd, UPDATE_RECONF);
	}
}

// Radios come first, because the interface sections look up their radio by name.
void wireless_load(qconf_context *ctx, qconf_package *pkg)
{
	load_radios(ctx, pkg);
	load_interfaces(ctx, pkg);
}

void wireless_start_all(void)
{
	std::vector<wireless_device *> all;
	for (auto &[n, wd] : radios)
		all.push_back(wd.get());
	for (wireless_device *wd : all)
		wdev_start(wd);
}

// ---- driver registration ----

// Reads [name, type] pairs; false for a malformed entry or an unknown type,
// which discards the whole list.
bool read_options(json_object *arr, option_list *out)
{
	// A missing or non-array value passes as an empty list, not as an error.
	if (!arr || !json_object_is_type(arr, json_type_array))
		return true;
	size_t n = json_object_array_length(arr);
	for (size_t i = 0; i < n; i++) {
		json_object *e = json_object_array_get_idx(arr, i);
		if (!json_object_is_type(e, json_type_array) || json_object_array_length(e) < 2)
			return false;
		json_object *name = json_object_array_get_idx(e, 0);
		json_object *type = json_object_array_get_idx(e, 1);
		if (!json_object_is_type(name, json_type_string) || !json_object_is_type(type, json_type_int))
			return false;
		int t = json_object_get_int(type);
		if (t < 0 || t > TLVMSG_TYPE_LAST)
			return false;
		std::string nm = json_object_get_string(name), dt;
		// The name may carry a datatype after its first colon: "ssid:maxlength(32)" gives the name
		// "ssid" and the type "maxlength(32)".
		size_t colon = nm.find(':');
		if (colon != std::string::npos) {
			dt = nm.substr(colon + 1);
			nm.resize(colon);
		}
		out->names.push_back(nm);
		out->types.push_back(dt);
		out->policy.push_back({nullptr, (enum tlvmsg_type)t});
	}
	return true;
}

void parse_options(json_object *arr, option_list *out)
{
	if (!read_options(arr, out))
		*out = option_list();
}

void add_option(option_list *o, const char *name, enum tlvmsg_type t)
{
	o->names.emplace_back(name);
	o->types.emplace_back();
	o->policy.push_back({nullptr, t});
}

// Has to run after the last option is added. Growing the vectors moves the strings and entries,
// which would leave the pointers set here dangling.
void finish_options(option_list *o)
{
	for (size_t i = 0; i < o->policy.size(); i++)
		o->policy[i].name = o->names[i].c_str();
	o->params.n_params = (int)o->policy.size();
	o->params.params = o->policy.data();
}

void add_driver(const char *path, json_object *o, void *)
{
	json_object *name, *dev, *ifc;
	if (!json_object_is_type(o, json_type_object) || !json_object_object_get_ex(o, "name", &name) ||
	    !json_object_is_type(name, json_type_string) || !json_object_object_get_ex(o, "device", &dev) ||
	    !json_object_is_type(dev, json_type_array) || !json_object_object_get_ex(o, "iface", &ifc) ||
	    !json_object_is_type(ifc, json_type_array))
		return;
	const char *n = json_object_get_string(name);
	// The first driver with a given name wins; later ones are ignored.
	if (driver_find(n))
		return;
	auto drv = std::make_unique<wireless_driver>();
	drv->name = n;
	// The script runs from the driver directory: "./x.sh" stays usable there.
	drv->script = path;
	parse_options(dev, &drv->device);
	// Added by the daemon itself, so these options exist even when the script's own list was
	// malformed and dropped.
	add_option(&drv->device, "disabled", TLVMSG_TYPE_BOOL);
	parse_options(ifc, &drv->iface);
	add_option(&drv->iface, "disabled", TLVMSG_TYPE_BOOL);
	add_option(&drv->iface, "network", TLVMSG_TYPE_ARRAY);
	add_option(&drv->iface, "isolate", TLVMSG_TYPE_BOOL);
	add_option(&drv->iface, "mode", TLVMSG_TYPE_STRING);
	finish_options(&drv->device);
	finish_options(&drv->iface);
	D(WIRELESS, "Add handler for script %s: %s\n", path, n);
	drivers.push_back(std::move(drv));
}

// ---- network.wireless ----

const char *option_datatype(const option_list &o, size_t i)
{
	// A datatype declared by the driver wins; otherwise one is derived from the message type, and
	// types without a case count as strings.
	if (!o.types[i].empty())
		return o.types[i].c_str();
	switch (o.policy[i].type) {
	case TLVMSG_TYPE_ARRAY:
		return "list(string)";
	case TLVMSG_TYPE_INT32:
		return "uinteger";
	case TLVMSG_TYPE_INT16:
	case TLVMSG_TYPE_INT64:
		return "integer";
	case TLVMSG_TYPE_BOOL:
		return "bool";
	case TLVMSG_TYPE_DOUBLE:
		return "float";
	default:
		return "string";
	}
}

enum { WA_DEVICE, WA_COMMAND, WA_INTERFACE, WA_DATA, __WA_MAX };
const tlvmsg_policy wireless_pol[__WA_MAX] = {
	{"device", TLVMSG_TYPE_STRING}, {"command", TLVMSG_TYPE_INT32},
	{"interface", TLVMSG_TYPE_STRING}, {"data", TLVMSG_TYPE_TABLE},
};

// The radios a call is for (the named one, or all); a bus status.
int targets(tlv_attr *msg, tlv_attr **tb, std::vector<wireless_device *> *out)
{
	if (parse_table(wireless_pol, __WA_MAX, tb, msg) < 0)
		return HUB_STATUS_INVALID_ARGUMENT;
	if (tb[WA_DEVICE]) {
		auto it = radios.find(tlvmsg_get_string(tb[WA_DEVICE]));
		if (it == radios.end())
			return HUB_STATUS_NOT_FOUND;
		out->push_back(it->second.get());
		return 0;
	}
	for (auto &[n, wd] : radios)
		out->push_back(wd.get());
	return 0;
}

// up: retries renewed and started; down: autostart off and the set-up cancelled.
int m_updown(hub_context *, hub_object *, hub_request_data *, const char *method, tlv_attr *msg)
{
	tlv_attr *tb[__WA_MAX];
	std::vector<wireless_device *> wds;
	if (int st = targets(msg, tb, &wds))
		return st;
	bool up = !strcmp(method, "up");
	for (wireless_device *wd : wds) {
		wd->retry_setup_failed = false;
		// Set before wdev_cancel, which may bring the radio down at once and try to restart it;
		// with autostart off, wdev_start refuses.
		wd->autostart = up;
		if (up) {
			wd->retry = 3;
			wdev_start(wd);
		} else {
			wdev_cancel(wd);
		}
	}
	return 0;
}

bool dump_radio(tlv_buf *b, wireless_device *wd)
{
	void *t = tlvmsg_open_table(b, wd->name.c_str());
	// Errors are gathered instead of returned early, so the nested tables are closed in order even
	// after one.
	int err = t ? 0 : -1;
	err |= tlvmsg_add_bool(b, "up", wd->state == WDEV_UP);
	err |= tlvmsg_add_bool(b, "pending", wd->state == WDEV_SETUP || wd->state == WDEV_TEARDOWN);
	err |= tlvmsg_add_bool(b, "autostart", wd->autostart);
	err |= tlvmsg_add_bool(b, "disabled", wd->disabled);
	err |= tlvmsg_add_bool(b, "retry_setup_failed", wd->retry_setup_failed);
	if (!add_table(b, "config", wd->config.get()))
		err = -1;
	void *a = tlvmsg_open_array(b, "interfaces");
	for (auto &[idx, wi] : wd->interfaces) {
		void *i = tlvmsg_open_table(b, nullptr);
		if (!wi->section.empty())
			err |= tlvmsg_add_string(b, "section", wi->section.c_str());
		if (!wi->ifname.empty())
			err |= tlvmsg_add_string(b, "ifname", wi->ifname.c_str());
		if (!add_table(b, "config", wi->config.get()))
			err = -1;
		tlvmsg_close_table(b, i);
	}
	tlvmsg_close_array(b, a);
	tlvmsg_close_table(b, t);
	return err == 0 && tlv_buf_error(b) == 0;
}

// reply_per_radio: one table per radio the message names, each written by
// put, sent as the reply.
template <class Put>
int reply_per_radio(hub_context *ctx, hub_request_data *req, tlv_attr *msg, Put put)
{
	tlv_attr *tb[__WA_MAX];
	std::vector<wireless_device *> wds;
	if (int st = targets(msg, tb, &wds))
		return st;
	tlv_builder b;
	bool ok = true;
	for (wireless_device *wd : wds)
		ok = ok && put(b.buf(), wd);
	if (!ok || b.error())
		return HUB_STATUS_UNKNOWN_ERROR;
	return hub_send_reply(ctx, req, (tlv_attr *)b.head());
}

int m_status(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	return reply_per_radio(ctx, req, msg, dump_radio);
}

bool dump_validate(tlv_buf *b, const char *name, const option_list &o)
{
	void *t = tlvmsg_open_table(b, name);
	int err = t ? 0 : -1;
	for (size_t i = 0; i < o.policy.size(); i++)
		err |= tlvmsg_add_string(b, o.names[i].c_str(), option_datatype(o, i));
	tlvmsg_close_table(b, t);
	return err == 0;
}

int m_get_validate(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	return reply_per_radio(ctx, req, msg, [](tlv_buf *b, wireless_device *wd) {
		void *t = tlvmsg_open_table(b, wd->name.c_str());
		bool ok = t && dump_validate(b, "device", wd->drv->device) &&
			  dump_validate(b, "interface", wd->drv->iface);
		tlvmsg_close_table(b, t);
		return ok;
	});
}

// Command 1: data of the radio or of one interface, set once.
int notify_set_data(wireless_device *wd, tlv_attr **tb)
{
	if (!tb[WA_DATA])
		return HUB_STATUS_INVALID_ARGUMENT;
	if (!tb[WA_INTERFACE]) {
		// Refused a second time until wdev_mark_down clears the data for the next set-up.
		if (wd->data)
			return HUB_STATUS_INVALID_ARGUMENT;
		wd->data = tlv_copy(tb[WA_DATA]);
		return wd->data ? 0 : HUB_STATUS_UNKNOWN_ERROR;
	}
	wireless_interface *wi = nullptr;
	for (auto &[idx, w] : wd->interfaces)
		if (w->index == tlvmsg_get_string(tb[WA_INTERFACE]))
			wi = w.get();
	if (!wi)
		return HUB_STATUS_NOT_FOUND;
	if (wi->data)
		return HUB_STATUS_INVALID_ARGUMENT;
	wi->data = tlv_copy(tb[WA_DATA]);
	if (!wi->data)
		return HUB_STATUS_UNKNOWN_ERROR;
	// The name is what iface_attach uses when command 0 arrives, so the script has to report it
	// before it reports the radio up.
	static const tlvmsg_policy ifn = {"ifname", TLVMSG_TYPE_STRING};
	tlv_attr *f[1];
	if (parse_table(&ifn, 1, f, wi->data.get()) == 0 && f[0])
		wi->ifname = tlvmsg_get_string(f[0]);
	return 0;
}

// Command 2: a process of the radio's own set-up, registered by root. The
// process must hold the write end of the radio's done pipe (every child of
// the set-up script inherits it) or descend from the running script: a pid
// of anything else is refused, so no caller can have us signal it.
int notify_add_process(wireless_device *wd, tlv_attr **tb, hub_request_data *req)
{
	enum { P_PID, P_EXE, P_REQUIRED, __P_MAX };
	static const tlvmsg_policy pol[__P_MAX] = {
		{"pid", TLVMSG_TYPE_INT32}, {"exe", TLVMSG_TYPE_STRING}, {"required", TLVMSG_TYPE_BOOL}};
	tlv_attr *f[__P_MAX] = {};
	if (!tb[WA_DATA] || parse_table(pol, __P_MAX, f, tb[WA_DATA]) < 0 || !f[P_PID] || !f[P_EXE])
		return HUB_STATUS_INVALID_ARGUMENT;
	int32_t pid = (int32_t)tlvmsg_get_u32(f[P_PID]);
	// Zero and negative numbers mean process groups to kill, and 1 is init.
	if (pid <= 1)
		return HUB_STATUS_INVALID_ARGUMENT;
	if (req->uid != 0) {
		dz_log(L_WARNING, "Wireless device '%s': pid %d refused, the caller (uid %d) is not root\n",
		       wd->name.c_str(), pid, (int)req->uid);
		return HUB_STATUS_PERMISSION_DENIED;
	}
	// A process registered twice is held once.
	for (auto &q : wd->procs)
		if (q->pid == pid && !process_exited(q.get()))
			return 0;
	auto p = std::make_unique<wireless_process>();
	p->pid = pid;
	p->exe = tlvmsg_get_string(f[P_EXE]);
	p->required = f[P_REQUIRED] && tlvmsg_get_bool(f[P_REQUIRED]);
	// The descriptor is close-on-exec; without the call (ENOSYS) the start
	// time tells the process apart instead.
	p->pidfd.reset((int)syscall(SYS_pidfd_open, pid, 0));
	if (p->pidfd.fd < 0 && errno != ENOSYS)
		return HUB_STATUS_NOT_FOUND;
	p->start_time = proc_start_time(pid);
	// Two proofs of belonging: holding the pipe also covers a daemon that has detached from the
	// script, while ancestry works as long as the script runs.
	bool own = (wd->done.fd.fd >= 0 && wd->done.ino && proc_holds_pipe(pid, wd->done.ino)) ||
		   (wd->script.running && proc_descends_from(pid, wd->script.proc.pid));
	// The checks above read /proc by pid: they are about the process the
	// descriptor holds only if it is still alive now.
	if (!own || process_exited(p.get())) {
		dz_log(L_WARNING, "Wireless device '%s': pid %d refused, not a process of its set-up\n",
		       wd->name.c_str(), pid);
		return HUB_STATUS_PERMISSION_DENIED;
	}
	D(WIRELESS, "Wireless device '%s' add pid %d\n", wd->name.c_str(), pid);
	wd->procs.push_back(std::move(p));
	// Checks at once that the process runs the program it was registered with, and starts the
	// regular polling.
	wdev_check_procs(wd);
	return 0;
}

// Command 3: signals the registered processes; answered once they are gone.
int notify_kill_all(wireless_device *wd, tlv_attr **tb, hub_context *ctx, hub_request_data *req)
{
	enum { K_SIGNAL, K_IMMEDIATE, __K_MAX };
	static const tlvmsg_policy pol[__K_MAX] = {{"signal", TLVMSG_TYPE_INT32}, {"immediate", TLVMSG_TYPE_BOOL}};
	tlv_attr *f[__K_MAX] = {};
	if (tb[WA_DATA] && parse_table(pol, __K_MAX, f, tb[WA_DATA]) < 0)
		return HUB_STATUS_INVALID_ARGUMENT;
	// Accepted only during teardown and one at a time, as the radio has room for a single open
	// request.
	if (wd->state != WDEV_TEARDOWN || wd->deferred)
		return HUB_STATUS_PERMISSION_DENIED;
	int sig = f[K_SIGNAL] ? (int)tlvmsg_get_u32(f[K_SIGNAL]) : SIGTERM;
	if (sig <= 0 || sig >= NSIG)
		sig = SIGTERM;
	bool immediate = f[K_IMMEDIATE] && tlvmsg_get_bool(f[K_IMMEDIATE]);
	for (auto &p : wd->procs)
		if (!process_exited(p.get()))
			process_signal(p.get(), sig);
	// The caller does not want to wait: the processes were signalled and are forgotten, so the
	// reply goes out now.
	if (immediate)
		wd->procs.clear();
	if (wd->procs.empty())
		return 0;
	// The reply is sent by answer_deferred, once the last process is freed or the radio goes down.
	wd->deferred = true;
	hub_defer_request(ctx, req, &wd->deferred_req);
	return 0;
}

int m_notify(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__WA_MAX];
	if (parse_table(wireless_pol, __WA_MAX, tb, msg) < 0 || !tb[WA_DEVICE])
		return HUB_STATUS_INVALID_ARGUMENT;
	auto it = radios.find(tlvmsg_get_string(tb[WA_DEVICE]));
	if (it == radios.end())
		return HUB_STATUS_NOT_FOUND;
	wireless_device *wd = it->second.get();
	if (!tb[WA_COMMAND])
		return HUB_STATUS_INVALID_ARGUMENT;
	switch (tlvmsg_get_u32(tb[WA_COMMAND])) {
	case 0:
		if (tb[WA_INTERFACE])
			return HUB_STATUS_INVALID_ARGUMENT;
		if (wd->state != WDEV_SETUP)
			return HUB_STATUS_PERMISSION_DENIED;
		// The set-up succeeded after a stop was asked for, so the radio must not go up; the
		// teardown waits for the script to end.
		if (wd->cancel) {
			wdev_cancel(wd);
			return 0;
		}
		D(WIRELESS, "Wireless device '%s' is now up\n", wd->name.c_str());
		wd->state = WDEV_UP;
		for (auto &[idx, wi] : wd->interfaces)
			iface_attach(wi.get());
		return 0;
	case 1:
		return notify_set_data(wd, tb);
	case 2:
		return notify_add_process(wd, tb, req);
	case 3:
		return notify_kill_all(wd, tb, ctx, req);
	case 4: {
		static const tlvmsg_policy rp = {"retry", TLVMSG_TYPE_INT32};
		tlv_attr *f[1] = {};
		if (!tb[WA_DATA] || parse_table(&rp, 1, f, tb[WA_DATA]) < 0 || !f[0])
			return HUB_STATUS_INVALID_ARGUMENT;
		// Replaces the number of failures still tolerated; with 0 the next failure is final.
		wd->retry = (int32_t)tlvmsg_get_u32(f[0]);
		return 0;
	}
	}
	return HUB_STATUS_INVALID_ARGUMENT;
}

const hub_method wireless_methods[] = {
	HUB_METHOD("up", m_updown, wireless_pol),
	HUB_METHOD("down", m_updown, wireless_pol),
	HUB_METHOD("status", m_status, wireless_pol),
	HUB_METHOD("notify", m_notify, wireless_pol),
	HUB_METHOD("get_validate", m_get_validate, wireless_pol),
};
hub_object_type wireless_type = HUB_OBJECT_TYPE("dezuru_iface", wireless_methods);

}  // namespace

hub_object wireless_object = {{}, "network.wireless", 0, "network.wireless", &wireless_type, nullptr, false,
			      wireless_methods, (int)ARRAY_SIZE(wireless_methods)};

// The hooks are installed even without a driver directory; no driver is then registered here. The
// directory is duplicated on the first call, so the scripts can be run from it even after the
// caller closes its own descriptor.
void wireless_init(int dirfd)
{
	config_hook.wireless_load = wireless_load;
	config_hook.wireless_start = wireless_start_all;
	if (dirfd < 0)
		return;
	if (wireless_dir_fd < 0)
		wireless_dir_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
	script_scan(dirfd, add_driver, nullptr);
}
