// Hotplug dispatcher: uevent socket, rule commands, the command queue, button time-outs and cold plug.
#include "svcd/hotplug.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/netlink.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "svcd/nullio.h"
#include "svcd/svcd.h"
#include "vazavuz/evloop.h"
#include "vazavuz/json_rules.h"
#include "vazavuz/list.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Turns kernel uevents into device nodes, scripts and firmware loads. uevent_read receives a
// message, hotplug_uevent_table makes it a table, hotplug_dispatch checks its names and runs the
// rules, and the rules call back into rules_command. Quick commands run there at once; the others
// go through a queue that runs one child at a time. Cold plug rebuilds /dev, replays the events
// and reports completion once the rules have been quiet for a while. hotplug_start has to come
// before any dispatch, because it sets the rules path and callbacks.
constexpr int quiet_ms = 500;
// Further string arguments of a command are dropped; cmd_exec adds one slot for the terminating
// null.
constexpr int max_args = 7;

// One command of the rule language that svcd carries out.
struct hotplug_command {
	const char *name;
	// Runs in the dispatcher when `now` is set, otherwise in a forked child, where it may exec or
	// exit.
	void (*handler)(tlv_attr *vars, tlv_attr *args);
	// start and complete are optional and run in the parent: start right after the fork, complete
	// with the child's wait status.
	void (*start)(tlv_attr *vars, tlv_attr *args);
	void (*complete)(tlv_attr *vars, tlv_attr *args, int status);
	bool now;  // inside the dispatcher rather than queued in a child
};

// A queued command with its own copies of the event and the arguments.
struct queue_entry {
	list_head list;
	tlv_attr *vars;
	tlv_attr *args;
	const hotplug_command *cmd;
};

// A "timeout" call of a button script, due N seconds after it asked.
struct button_timeout {
	list_head list;
	evloop_timeout timer;
	// Lies in the same allocation as the struct, so it is not freed on its own; args is a separate
	// block.
	char *name;
	int seconds;
	tlv_attr *args;
};

std::string rules_path;
json_rules_ctx rules;
evloop_fd uevent_sock;

LIST_HEAD(queue);
evloop_process queue_proc;
// The entry whose child is running, kept only if its command has a complete hook; null otherwise.
queue_entry *current;

LIST_HEAD(button_timeouts);

// Restarted by each rule command while quiet_action is set, so the action runs 500 ms after the
// last one.
evloop_timeout coldplug_timer;
evloop_process coldplug_proc;
void (*quiet_action)(void);
void (*coldplug_done)(void);

struct tlv_free {
	void operator()(tlv_attr *a) const { free(a); }
};

const char *var(tlv_attr *vars, const char *name)
{
	return json_rules_find_var(&rules, vars, name);
}

// The string members of the argument array, at most `max` of them.
int arg_strings(tlv_attr *args, const char **v, int max)
{
	int n = 0;
	if (!args)
		return 0;
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, args, rem) {
		if (n == max)
			break;
		// Other types are skipped without using a slot: ["a", 5, "b"] yields two strings.
		if (tlvmsg_type(pos) == TLVMSG_TYPE_STRING)
			v[n++] = tlvmsg_get_string(pos);
	}
	return n;
}

// Either sign is enough. coldplug_start then leaves the mounts on /dev as they are.
bool is_container_run(void)
{
	return access("/.dockerenv", F_OK) == 0 || getenv("container");
}

// Variables an event may never place into a child's environment: those that
// steer the dynamic loader or the C library of every program it starts.
bool unsafe_env_name(std::string_view n)
{
	static constexpr std::string_view banned[] = {
		"GCONV_PATH", "LOCPATH", "NLSPATH", "HOSTALIASES", "RES_OPTIONS",
		"LOCALDOMAIN", "ENV", "BASH_ENV",
	};
	// These two families match by prefix, the list below by whole name: "ENV" is held back but
	// "ENVIRON" is not.
	if (n.starts_with("LD_") || n.starts_with("MALLOC_"))
		return true;
	for (auto b : banned)
		if (n == b)
			return true;
	return false;
}

// A value used as a path below a fixed directory: not absolute, no ".."
// component, and (for `single`) one component only.
bool contained_path(std::string_view v, bool single)
{
	if (v.empty() || v.front() == '/')
		return false;
	// With `single`, "event0" passes and "input/event0" does not.
	if (single && v.find('/') != v.npos)
		return false;
	while (!v.empty()) {
		size_t e = v.find('/');
		// Whole components are compared, so "a/../b" is refused while "a..b" is an ordinary name.
		// When no slash is left, e is npos and substr takes the rest.
		std::string_view c = v.substr(0, e);
		if (c == "..")
			return false;
		if (e == v.npos)
			break;
		v.remove_prefix(e + 1);
	}
	return true;
}

void export_event(tlv_attr *vars)
{
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, vars, rem) {
		if (tlvmsg_type(pos) != TLVMSG_TYPE_STRING || unsafe_env_name(tlvmsg_name(pos)))
			continue;
		// The last argument makes the event's value replace one inherited from svcd.
		setenv(tlvmsg_name(pos), tlvmsg_get_string(pos), 1);
	}
}

void mkdir_parents(const std::string &path)
{
	// The search starts at 1 to skip the root slash. For "/dev/input/event0" it makes /dev and
	// /dev/input but not the last component; directories that already exist simply make mkdir
	// fail.
	for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1))
		mkdir(path.substr(0, i).c_str(), 0755);
}

void cmd_makedev(tlv_attr *vars, tlv_attr *args)
{
	const char *a[3] = {};
	int n = arg_strings(args, a, 3);
	const char *minor = var(vars, "MINOR"), *major = var(vars, "MAJOR");
	const char *subsystem = var(vars, "SUBSYSTEM");
	// With the mask cleared, the node gets exactly the mode the rule gives; the old mask is
	// restored at the end because this runs inside the dispatcher.
	mode_t old = umask(0);
	if (n >= 2 && minor && major && subsystem) {
		std::string path = a[0];
		mkdir_parents(path);
		// Only the "block" subsystem gets a block node. The mode argument is octal, so "0660" is
		// read as rw-rw----.
		mode_t type = strcmp(subsystem, "block") ? S_IFCHR : S_IFBLK;
		mknod(a[0], (mode_t)strtoul(a[1], nullptr, 8) | type,
		      makedev(strtoul(major, nullptr, 10), strtoul(minor, nullptr, 10)));
		if (n >= 3) {
			struct group *g = getgrnam(a[2]);
			if (!g)
				applog(LOG_ERR, "cannot set group %s for %s (%s: %d)\n", a[2], a[0],
				       "getgrnam", errno);
			else if (chown(a[0], 0, g->gr_gid))
				applog(LOG_ERR, "cannot set group %s for %s (%s: %d)\n", a[2], a[0],
				       "chown", errno);
		}
	}
	umask(old);
}

void cmd_rm(tlv_attr *, tlv_attr *args)
{
	const char *a[1];
	if (arg_strings(args, a, 1) == 1)
		unlink(a[0]);
}

// Runs in the queue's child, so the changes to environment and streams do not touch svcd. It
// serves both "exec" and "button".
[[noreturn]] void cmd_exec(tlv_attr *vars, tlv_attr *args)
{
	const char *argv[max_args + 1] = {};
	int n = arg_strings(args, argv, max_args);
	export_event(vars);
	// At debug level 3 and above the command keeps svcd's streams, so its output can be seen.
	if (svcd_debug < 3)
		nullio_redirect(true, true, true);
	if (n > 0)
		execvp(argv[0], (char *const *)argv);
	// Reached only when there was no command or execvp failed.
	_exit(255);
}

// The two failures are kept apart so that the caller can log which step went wrong.
enum sysfs_write { SYSFS_OK, SYSFS_OPEN_FAILED, SYSFS_WRITE_FAILED };

// Opens `path` for writing and writes the one byte `text`.
sysfs_write write_sysfs(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return SYSFS_OPEN_FAILED;
	bool ok = write(fd, text, 1) == 1;
	close(fd);
	return ok ? SYSFS_OK : SYSFS_WRITE_FAILED;
}

// Follows the kernel's firmware interface in sysfs: "1" to `loading` opens the transfer, the image
// goes to `data`, and "0" to `loading` ends it. It runs in the queue's child, hence the _exit
// calls.
void cmd_load_firmware(tlv_attr *vars, tlv_attr *args)
{
	const char *a[1] = {};
	arg_strings(args, a, 1);
	const char *dir = a[0], *file = var(vars, "FIRMWARE"), *dev = var(vars, "DEVPATH");
	SVCD_DEBUG(2, "Firmware request for %s/%s\n", dir ? dir : "", file ? file : "");
	if (!dir || !file || !dev) {
		applog(LOG_ERR, "Request for unknown firmware %s/%s\n", dir ? dir : "", file ? file : "");
		_exit(0);
	}
	std::string image = std::string(dir) + "/" + file;
	std::string loading = std::string("/sys/") + dev + "/loading";
	std::string data = std::string("/sys/") + dev + "/data";
	// Stays -1 when the image cannot be opened; the steps below still run, but nothing is copied.
	int src = -1;
	struct stat st;
	if (stat(image.c_str(), &st))
		applog(LOG_ERR, "Could not find firmware %s: %m\n", image.c_str());
	else if ((src = open(image.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
		applog(LOG_ERR, "Failed to open %s: %m\n", image.c_str());

	switch (write_sysfs(loading.c_str(), "1")) {
	case SYSFS_OK:
		break;
	case SYSFS_OPEN_FAILED:
		applog(LOG_ERR, "Failed to open %s: %m\n", loading.c_str());
		_exit(0);
	case SYSFS_WRITE_FAILED:
		applog(LOG_ERR, "Failed to write to %s: %m\n", loading.c_str());
		_exit(0);
	}
	int dst = open(data.c_str(), O_WRONLY | O_CLOEXEC);
	if (dst < 0) {
		applog(LOG_ERR, "Failed to open %s: %m\n", data.c_str());
		_exit(0);
	}
	if (src >= 0) {
		char buf[4096];
		ssize_t len;
		while ((len = read(src, buf, sizeof(buf))) > 0) {
			if (write(dst, buf, len) != len) {
				applog(LOG_ERR, "failed to write firmware file %s/%s to %s: %m\n", dir, file, dev);
				break;
			}
		}
		close(src);
	}
	close(dst);
	if (write_sysfs(loading.c_str(), "0") != SYSFS_OK)
		applog(LOG_ERR, "failed to write to %s: %m\n", loading.c_str());
	SVCD_DEBUG(2, "Done loading %s\n", image.c_str());
	_exit(0);
}

// The timer is cancelled before the memory goes, since the event loop would otherwise still refer
// to it.
void button_timeout_free(button_timeout *b)
{
	evloop_timeout_cancel(&b->timer);
	list_del(&b->list);
	free(b->args);
	free(b);
}

// A new event for a button drops the time-outs still pending for that button, so a call asked for
// earlier does not fire after it. Other buttons keep theirs.
void button_start(tlv_attr *vars, tlv_attr *)
{
	const char *name = var(vars, "BUTTON");
	if (!name)
		return;
	button_timeout *b, *tmp;
	list_for_each_entry_safe(b, tmp, &button_timeouts, list)
		if (!strcmp(b->name, name))
			button_timeout_free(b);
}

void queue_add(tlv_attr *vars, tlv_attr *args, const hotplug_command *cmd);
extern const hotplug_command commands[5];
// Index of "exec" in commands. Time-out calls use it instead of "button", so their exit status
// does not ask for another time-out.
constexpr int exec_index = 2;

// Queues the script again with ACTION=timeout and SEEN set to the seconds waited. queue_add makes
// its own copies, so the event and the time-out can both be freed right after.
void button_fire(evloop_timeout *t)
{
	button_timeout *b = container_of(t, button_timeout, timer);
	tlv_buf ev = {};
	char seen[16];
	snprintf(seen, sizeof(seen), "%d", b->seconds);
	if (tlv_buf_init(&ev, 0) == 0 && tlvmsg_add_string(&ev, "BUTTON", b->name) == 0 &&
	    tlvmsg_add_string(&ev, "ACTION", "timeout") == 0 && tlvmsg_add_string(&ev, "SEEN", seen) == 0)
		queue_add(ev.head, b->args, &commands[exec_index]);
	tlv_buf_free(&ev);
	button_timeout_free(b);
}

// The script's exit status is the delay in seconds: status 5 sets a 5000 ms timer and later yields
// SEEN=5. Status 0, or death by a signal, asks for nothing.
void button_complete(tlv_attr *vars, tlv_attr *args, int status)
{
	const char *name = var(vars, "BUTTON");
	if (!name || !WIFEXITED(status) || WEXITSTATUS(status) < 1)
		return;
	char *n;
	// One zeroed block holds the struct and the name, with n pointing at the name's part.
	auto *b = (button_timeout *)calloc_multi(sizeof(button_timeout), &n, strlen(name) + 1, nullptr);
	if (!b)
		return;
	// The queue entry that owns args is freed once this hook returns, so the time-out needs its
	// own copy.
	b->args = tlv_memdup(args);
	if (!b->args) {
		free(b);
		return;
	}
	strcpy(n, name);
	b->name = n;
	b->seconds = WEXITSTATUS(status);
	b->timer.cb = button_fire;
	list_add_tail(&b->list, &button_timeouts);
	evloop_timeout_set(&b->timer, b->seconds * 1000);
}

const hotplug_command commands[5] = {
	{"makedev", cmd_makedev, nullptr, nullptr, true},
	{"rm", cmd_rm, nullptr, nullptr, true},
	{"exec", cmd_exec, nullptr, nullptr, false},
	{"button", cmd_exec, button_start, button_complete, false},
	{"load-firmware", cmd_load_firmware, nullptr, nullptr, false},
};

void queue_entry_free(queue_entry *e)
{
	free(e->vars);
	free(e->args);
	free(e);
}

void queue_next(void);

void queue_child_done(evloop_process *p, int status)
{
	SVCD_DEBUG(4, "Finished hotplug exec instance, pid=%d\n", (int)p->pid);
	queue_entry *e = current;
	// Cleared before queue_next, which may set it again for the next child.
	current = nullptr;
	if (e) {
		// e is set only for commands that have this hook, so the pointer needs no check here.
		e->cmd->complete(e->vars, e->args, status);
		queue_entry_free(e);
	}
	queue_next();
}

void queue_next(void)
{
	// One child at a time keeps commands in the order the rules issued them. The loop goes on only
	// when a fork fails, in which case that entry is dropped and the next one tried.
	while (!queue_proc.pending && !list_empty(&queue)) {
		queue_entry *e = list_first_entry(&queue, queue_entry, list);
		list_del(&e->list);
		pid_t pid = fork();
		if (pid < 0) {
			queue_entry_free(e);
			continue;
		}
		if (pid == 0) {
			svcd_child_begin();
			e->cmd->handler(e->vars, e->args);
			// Ends the child if a handler returns, so that it never falls back into the parent's
			// event loop.
			_exit(0);
		}
		if (e->cmd->start)
			e->cmd->start(e->vars, e->args);
		// An entry with a complete hook must live until its child ends; any other can go now,
		// because the child has its own copy of the memory.
		if (e->cmd->complete)
			current = e;
		else
			queue_entry_free(e);
		queue_proc.pid = pid;
		queue_proc.cb = queue_child_done;
		evloop_process_add(&queue_proc);
		SVCD_DEBUG(4, "Launched hotplug exec instance, pid=%d\n", (int)pid);
	}
}

void queue_add(tlv_attr *vars, tlv_attr *args, const hotplug_command *cmd)
{
	auto *e = (queue_entry *)calloc(1, sizeof(queue_entry));
	if (!e)
		return;
	// Copies are needed because callers free their event soon after, while the entry may wait
	// behind other children.
	e->vars = tlv_memdup(vars);
	e->args = tlv_memdup(args);
	e->cmd = cmd;
	if (!e->vars || !e->args) {
		queue_entry_free(e);
		return;
	}
	list_add_tail(&e->list, &queue);
	queue_next();
}

// Callback of the rules engine for each command that a rule issues. Names not in the table are
// ignored.
void rules_command(json_rules_ctx *, const char *name, tlv_attr *args, tlv_attr *vars)
{
	if (svcd_debug >= 4) {
		applog(LOG_NOTICE, "Command: %s\n", name);
		const char *a[max_args];
		int n = arg_strings(args, a, max_args);
		for (int i = 0; i < n; i++)
			applog(LOG_NOTICE, " %s\n", a[i]);
		applog(LOG_NOTICE, "Message:\n");
		tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, vars, rem)
			if (tlvmsg_type(pos) == TLVMSG_TYPE_STRING)
				applog(LOG_NOTICE, " %s=%s\n", tlvmsg_name(pos), tlvmsg_get_string(pos));
	}
	for (const auto &c : commands) {
		if (strcmp(c.name, name))
			continue;
		if (c.now)
			c.handler(vars, args);
		else
			queue_add(vars, args, &c);
		break;
	}
	// Pushes the quiet period back, even for a command that was not found in the table.
	if (quiet_action)
		evloop_timeout_set(&coldplug_timer, quiet_ms);
}

// DEVNAME and DEVICENAME fall back to the last component of DEVPATH.
const char *rules_var(json_rules_ctx *, const char *name, tlv_attr *vars)
{
	if (strcmp(name, "DEVNAME") && strcmp(name, "DEVICENAME"))
		return nullptr;
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, vars, rem) {
		if (tlvmsg_type(pos) != TLVMSG_TYPE_STRING || strcmp(tlvmsg_name(pos), "DEVPATH"))
			continue;
		const char *p = tlvmsg_get_string(pos);
		const char *s = strrchr(p, '/');
		// "/class/mem/null" gives "null"; a path without a slash is returned whole.
		return s ? s + 1 : p;
	}
	return nullptr;
}

void rules_error(json_rules_ctx *, const char *msg, tlv_attr *context)
{
	char *s = context ? tlvmsg_format_json(context, false) : nullptr;
	applog(LOG_ERR, "ERROR: %s in block: %s\n", msg, s ? s : "");
	free(s);
}

// An event whose names would leave /dev, /etc/rc.button, /etc/hotplug.d or
// the firmware directory is dropped whole.
bool event_acceptable(tlv_attr *vars)
{
	static const struct {
		const char *name;
		bool single;
	} checked[] = {{"DEVNAME", false}, {"FIRMWARE", false}, {"BUTTON", true}, {"SUBSYSTEM", true}};
	tlv_attr *pos;
	size_t rem;
	// Walks the members rather than looking names up, so a repeated variable is checked at each
	// occurrence.
	tlvmsg_for_each_member(pos, vars, rem) {
		for (const auto &c : checked) {
			if (strcmp(tlvmsg_name(pos), c.name))
				continue;
			if (!contained_path(tlvmsg_get_string(pos), c.single)) {
				applog(LOG_ERR, "Refusing event with %s=%s\n", c.name, tlvmsg_get_string(pos));
				return false;
			}
		}
	}
	return true;
}

void uevent_read(evloop_fd *u, unsigned int)
{
	char buf[4096];
	sockaddr_nl from = {};
	iovec iov = {buf, sizeof(buf) - 1};
	msghdr msg = {};
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	// MSG_DONTWAIT keeps the event loop from blocking if nothing can be read after all.
	ssize_t len = recvmsg(u->fd, &msg, MSG_DONTWAIT);
	if (len < 1)
		return;
	// Only the kernel sends from port 0; anything else is a local process.
	if (msg.msg_namelen < sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0)
		return;

	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) || hotplug_uevent_table({buf, (size_t)len}, &b)) {
		tlv_buf_free(&b);
		return;
	}
	if (svcd_debug >= 3) {
		char *s = tlvmsg_format_json(b.head, true);
		if (s)
			applog(LOG_NOTICE, "%s\n", s);
		free(s);
	}
	hotplug_dispatch(b.head);
	tlv_buf_free(&b);
}

void coldplug_complete(void)
{
	SVCD_DEBUG(4, "Coldplug complete\n");
	// Cleared before the callback, so later commands do not restart the timer and an action set by
	// the callback itself is not wiped.
	hotplug_quiet_action(nullptr);
	if (coldplug_done)
		coldplug_done();
}

void quiet_timer_fired(evloop_timeout *)
{
	if (quiet_action)
		quiet_action();
}

// The end of the replay does not mean its events have been handled, so completion waits for a
// further quiet period, which each command extends.
void coldplug_replay_done(evloop_process *, int)
{
	SVCD_DEBUG(4, "Finished ueventreplay\n");
	hotplug_quiet_action(coldplug_complete);
}

}  // namespace

// Splits the message at its null bytes and adds each NAME=value word as a string. In
// "add@/devices/x", "ACTION=add" the first word has no '=' and is skipped. Only the first '='
// separates, so "A=b=c" gives A the value "b=c".
int hotplug_uevent_table(std::span<const char> msg, tlv_buf *b)
{
	const char *end = msg.data() + msg.size();
	for (const char *p = msg.data(); p < end;) {
		const char *stop = (const char *)memchr(p, '\0', (size_t)(end - p));
		// The last word may lack its null byte and then ends with the message.
		if (!stop)
			stop = end;
		// A variable always has a name: a word without one is no variable.
		const char *eq = (const char *)memchr(p, '=', (size_t)(stop - p));
		if (eq && eq > p) {
			std::string name(p, eq), value(eq + 1, stop);
			if (tlvmsg_add_string(b, name.c_str(), value.c_str()))
				return -ENOMEM;
		}
		p = stop + 1;
	}
	return 0;
}

bool hotplug_event_acceptable(tlv_attr *vars)
{
	return event_acceptable(vars);
}

void hotplug_dispatch(tlv_attr *event)
{
	if (!event_acceptable(event))
		return;
	json_rules_run(&rules, rules_path.c_str(), event);
}

void hotplug_start(const char *path)
{
	rules_path = path;
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	if (fd < 0) {
		applog(LOG_ERR, "Failed to open hotplug socket: %m\n");
		exit(1);
	}
	sockaddr_nl nls = {};
	nls.nl_family = AF_NETLINK;
	nls.nl_pid = (unsigned)getpid();
	// Subscribes to all multicast groups of the uevent protocol.
	nls.nl_groups = ~0u;
	if (bind(fd, (sockaddr *)&nls, sizeof(nls))) {
		applog(LOG_ERR, "Failed to bind hotplug socket: %m\n");
		exit(1);
	}
	int size = 512 * 1024;
	// The FORCE variant may exceed the system's limit but needs privilege. A failure is only
	// logged, and the socket keeps its default size.
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)))
		applog(LOG_ERR, "Failed to resize receive buffer: %m\n");

	rules.handle_command = rules_command;
	rules.handle_var = rules_var;
	rules.handle_error = rules_error;
	json_rules_init(&rules);
	uevent_sock.fd = fd;
	uevent_sock.cb = uevent_read;
	if (evloop_fd_add(&uevent_sock, EVLOOP_READ) < 0)
		applog(LOG_ERR, "Failed to watch the uevent socket: %m\n");
}

int hotplug_run_daemon(const char *path)
{
	if (evloop_init())
		return 1;
	hotplug_start(path);
	evloop_run();
	evloop_done();
	return 0;
}

// Sets the action and starts the 500 ms wait at once, so it runs even if no command ever comes.
// Null removes it and stops the timer.
void hotplug_quiet_action(void (*action)(void))
{
	quiet_action = action;
	coldplug_timer.cb = quiet_timer_fired;
	if (action)
		evloop_timeout_set(&coldplug_timer, quiet_ms);
	else
		evloop_timeout_cancel(&coldplug_timer);
}

void coldplug_start(void (*done)(void))
{
	coldplug_done = done;
	mode_t old = umask(0);
	if (!is_container_run()) {
		// /dev/pts lies below /dev and is detached first. The fresh tmpfs hides whatever was
		// there, so the pts directory has to be made again before its mount.
		umount2("/dev/pts", MNT_DETACH);
		umount2("/dev/", MNT_DETACH);
		mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755,size=512K");
		mkdir("/dev/pts", 0755);
		mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, nullptr);
	}
	symlink("/tmp/shm", "/dev/shm");
	umask(old);

	pid_t pid = fork();
	if (pid < 0) {
		applog(LOG_ERR, "Failed to start new coldplug instance: %m\n");
		return;
	}
	if (pid == 0) {
		svcd_child_begin();
		// Events sent by this program come back through the uevent socket, so hotplug_start should
		// already have run.
		execlp("ueventreplay", "ueventreplay", (char *)nullptr);
		applog(LOG_ERR, "Failed to start coldplug: %m\n");
		_exit(255);
	}
	coldplug_proc.pid = pid;
	coldplug_proc.cb = coldplug_replay_done;
	evloop_process_add(&coldplug_proc);
	SVCD_DEBUG(4, "Launched coldplug instance, pid=%d\n", (int)pid);
}
