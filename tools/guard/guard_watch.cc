// guard_watch: the board's kernel as a sandbox's process 1 would find it, kept in place.
#include "guard_watch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "guard_fd.h"
#include "guard_fdt.h"
#include "guard_notify.h"
#include "guard_restrict.h"

namespace {

bool fs_is(const char *path, long magic)
{
	struct statfs s;
	return statfs(path, &s) == 0 && s.f_type == magic;
}

int write_file(int dir, const char *name, std::string_view text)
{
	guard_fd f(openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444));
	if (!f.ok())
		return -errno;
	if (write(f.get(), text.data(), text.size()) != (ssize_t)text.size())
		return -EIO;
	return 0;
}

void report(const char *what, int r)
{
	if (r < 0)
		fprintf(stderr, "sandbox-guard: %s: %s\n", what, strerror(-r));
}

} // namespace

int guard_read_blob(const char *path, std::vector<uint8_t> &out)
{
	guard_fd f(open(path, O_RDONLY | O_CLOEXEC));
	if (!f.ok())
		return -errno;
	uint8_t buf[65536];
	ssize_t n;
	while ((n = read(f.get(), buf, sizeof(buf))) > 0) {
		if (out.size() + (size_t)n > (16u << 20))
			return -EFBIG;
		out.insert(out.end(), buf, buf + n);
	}
	return n < 0 ? -errno : 0;
}

namespace {

// The console's names with their device numbers: "console" and each serial
// line ttySN the command line names.
std::vector<std::pair<std::string, dev_t>> console_devices(const guard_watch_config &c)
{
	std::vector<std::pair<std::string, dev_t>> out{{"console", makedev(5, 1)}};
	for (const std::string &t : c.ttys) {
		unsigned n;
		char end;
		if (sscanf(t.c_str(), "ttyS%u%c", &n, &end) == 1 && n < 192)
			out.emplace_back(t, makedev(4, 64 + n));
	}
	return out;
}

// The private store every overlay is cloned from: a tmpfs that is mounted
// nowhere, so nothing in the sandbox can reach or change it.
class store {
public:
	int build(const guard_watch_config &c)
	{
		guard_fd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
		if (!fs.ok() || fsconfig(fs.get(), FSCONFIG_SET_STRING, "mode", "0755", 0) ||
		    fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "4m", 0) ||
		    fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0))
			return -errno;
		mnt_ = guard_fd(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC));
		if (!mnt_.ok())
			return -errno;
		int m = mnt_.get();
		// The empty kernel log (and the silent system-request file) read as the null device.
		if (mknodat(m, "null", S_IFCHR | 0666, makedev(1, 3)))
			return -errno;
		if (!c.cmdline.empty())
			if (int r = write_file(m, "cmdline", c.cmdline + "\n"); r < 0)
				return r;
		for (const char *d : {"empty", "class", "class/net", "dev", "dev/char", "dev/block", "firmware"})
			if (mkdirat(m, d, 0755))
				return -errno;
		for (const guard_devnum &d : guard_allowed_devices()) {
			std::string link = std::to_string(d.major) + ":" + std::to_string(d.minor);
			std::string name(d.name);
			std::string target = "../../devices/virtual/" + std::string(d.major == 10 ? "misc" : "mem") + "/" +
					     name.substr(name.rfind('/') + 1);
			if (symlinkat(target.c_str(), m, ("dev/char/" + link).c_str()))
				return -errno;
		}
		// The console and the serial lines that are the console too.
		for (const auto &[name, dev] : console_devices(c)) {
			std::string link = "dev/char/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
			if (symlinkat(("../../devices/virtual/tty/" + name).c_str(), m, link.c_str()))
				return -errno;
		}
		if (!c.dtb.empty())
			if (int r = device_tree(c.dtb); r < 0)
				return r;
		// Finished: read-only, also through the watcher's descriptors.
		mount_attr a{};
		a.attr_set = MOUNT_ATTR_RDONLY;
		if (mount_setattr(m, "", AT_EMPTY_PATH, &a, sizeof(a)))
			return -errno;
		return attach_if_needed();
	}

	// Puts a read-only copy of NAME of the store over TARGET.
	int place(const char *name, const char *target) const { return place_tree(mnt_.get(), name, target); }

	static int place_tree(int dir, const char *name, const char *target)
	{
		guard_fd t(open_tree(dir, name, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
		if (!t.ok())
			return -errno;
		mount_attr a{};
		a.attr_set = MOUNT_ATTR_RDONLY;
		if (mount_setattr(t.get(), "", AT_EMPTY_PATH, &a, sizeof(a)))
			return -errno;
		if (move_mount(t.get(), "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH))
			return -errno;
		return 0;
	}

	bool has(const char *name) const { return faccessat(mnt_.get(), name, F_OK, AT_SYMLINK_NOFOLLOW) == 0; }

private:
	// Kernels before 6.x clone only from mounts attached to the caller's
	// namespace: there the store is attached at /dev/.guard-store (the
	// sandbox's first /dev, which the firmware mounts over) and an empty
	// read-only tmpfs goes over it, so it stays out of sight.
	int attach_if_needed()
	{
		guard_fd probe(open_tree(mnt_.get(), "null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
		if (probe.ok())
			return 0;
		if (errno != EINVAL)
			return -errno;
		const char *dir = "/dev/.guard-store";
		if (mkdir(dir, 0700) && errno != EEXIST)
			return -errno;
		if (move_mount(mnt_.get(), "", AT_FDCWD, dir, MOVE_MOUNT_F_EMPTY_PATH))
			return -errno;
		guard_fd fs(fsopen("tmpfs", FSOPEN_CLOEXEC));
		if (!fs.ok() || fsconfig(fs.get(), FSCONFIG_SET_STRING, "size", "4k", 0) ||
		    fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0))
			return -errno;
		guard_fd cover(fsmount(fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NOEXEC | MOUNT_ATTR_NODEV));
		if (!cover.ok() || move_mount(cover.get(), "", AT_FDCWD, dir, MOVE_MOUNT_F_EMPTY_PATH))
			return -errno;
		probe = guard_fd(open_tree(mnt_.get(), "null", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
		return probe.ok() ? 0 : -errno;
	}

	int device_tree(std::span<const uint8_t> blob)
	{
		if (mkdirat(mnt_.get(), "firmware/devicetree", 0755) ||
		    mkdirat(mnt_.get(), "firmware/devicetree/base", 0755))
			return -errno;
		guard_fd base(openat(mnt_.get(), "firmware/devicetree/base", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (!base.ok())
			return -errno;
		return fdt_unpack(base.get(), blob);
	}

	guard_fd mnt_;
};

// A writable copy of PATH, taken before a read-only mount goes over it.
guard_fd clone_of(const char *path)
{
	return guard_fd(open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
}

int move_to(const guard_fd &t, const char *target)
{
	if (!t.ok())
		return -EBADF;
	return move_mount(t.get(), "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) ? -errno : 0;
}

int set_rdonly(const char *path)
{
	mount_attr a{};
	a.attr_set = MOUNT_ATTR_RDONLY;
	return mount_setattr(AT_FDCWD, path, 0, &a, sizeof(a)) ? -errno : 0;
}

class watcher final : public guard_notify_ops {
public:
	watcher(const guard_watch_config &c, const store &s) : c_(c), s_(s), consoles_(console_devices(c)) {}

	int device_node(const std::string &path, dev_t dev) override
	{
		for (const auto &[name, d] : consoles_)
			if (d == dev)
				return console_link(path) ? -errno : 0;
		for (dev_t d : c_.extra_devices)
			if (d == dev)
				return mknod(path.c_str(), S_IFCHR | 0600, dev) ? -errno : 0;
		return -EPERM;
	}

	void mounted() override
	{
		report("/proc", guard_proc());
		report("/sys", guard_sys());
		fix_dev(false);
	}

	// A /proc that is not yet the board's: its kernel log is the host's.
	int guard_proc()
	{
		// (Anything bound over it, such as a test's own log, counts as done.)
		if (!fs_is("/proc", PROC_SUPER_MAGIC) || !fs_is("/proc/kmsg", PROC_SUPER_MAGIC))
			return 0;
		// Only the network settings and the names belong to the sandbox.
		guard_fd net = clone_of("/proc/sys/net"), host = clone_of("/proc/sys/kernel/hostname"),
			 domain = clone_of("/proc/sys/kernel/domainname"), sys = clone_of("/proc/sys");
		mount_attr a{};
		a.attr_set = MOUNT_ATTR_RDONLY;
		if (!sys.ok() || mount_setattr(sys.get(), "", AT_EMPTY_PATH, &a, sizeof(a)))
			return -errno;
		if (int r = move_to(sys, "/proc/sys"); r < 0)
			return r;
		for (auto [t, path] : {std::pair{&net, "/proc/sys/net"}, {&host, "/proc/sys/kernel/hostname"},
				       {&domain, "/proc/sys/kernel/domainname"}})
			if (int r = move_to(*t, path); r < 0)
				return r;
		if (s_.has("cmdline"))
			if (int r = s_.place("cmdline", "/proc/cmdline"); r < 0)
				return r;
		if (access("/proc/sysrq-trigger", F_OK) == 0)
			if (int r = s_.place("null", "/proc/sysrq-trigger"); r < 0)
				return r;
		// Last: the null kernel log marks this /proc as done.
		return s_.place("null", "/proc/kmsg");
	}

	// A /sys that is not yet the board's: its device list is the host's.
	int guard_sys()
	{
		if (!fs_is("/sys", SYSFS_MAGIC) || fs_is("/sys/dev", TMPFS_MAGIC))
			return 0;
		guard_fd net = clone_of("/sys/class/net");
		if (int r = set_rdonly("/sys"); r < 0)
			return r;
		if (int r = s_.place("class", "/sys/class"); r < 0)
			return r;
		mount_attr a{};
		a.attr_set = MOUNT_ATTR_RDONLY;
		if (net.ok() && mount_setattr(net.get(), "", AT_EMPTY_PATH, &a, sizeof(a)) == 0)
			if (int r = move_to(net, "/sys/class/net"); r < 0)
				return r;
		if (int r = s_.place("empty", "/sys/bus"); r < 0)
			return r;
		if (access("/sys/block", F_OK) == 0)
			if (int r = s_.place("empty", "/sys/block"); r < 0)
				return r;
		if (int r = s_.place("firmware", "/sys/firmware"); r < 0)
			return r;
		// Last: the board's device list marks this /sys as done.
		return s_.place("dev", "/sys/dev");
	}

	// The nodes of /dev: a wrong one (a regular file left by a redirection,
	// say) and the console links are made again at once, whole, under a
	// temporary name first; a missing node only with MISSING (a while after
	// a change, as the kernel's device events would: the firmware makes
	// its own first). Returns whether a node is still missing.
	bool fix_dev(bool missing)
	{
		struct stat st;
		if (stat("/dev", &st) || !S_ISDIR(st.st_mode))
			return false;
		fix_console("console");
		for (const std::string &t : c_.ttys)
			fix_console(t);
		bool lacking = false;
		for (const guard_devnum &d : guard_allowed_devices()) {
			if (strchr(d.name, '/'))
				continue;
			std::string path = std::string("/dev/") + d.name;
			bool absent = lstat(path.c_str(), &st) != 0;
			if (!absent && ((S_ISCHR(st.st_mode) && st.st_rdev == makedev(d.major, d.minor)) ||
					(!S_ISREG(st.st_mode) && strcmp(d.name, "ptmx") == 0)))
				continue;
			if (absent && !missing) {
				lacking = true;
				continue;
			}
			std::string tmp = path + ".guard";
			unlink(tmp.c_str());
			if (mknod(tmp.c_str(), S_IFCHR | 0666, makedev(d.major, d.minor)) == 0 &&
			    (chmod(tmp.c_str(), 0666) || rename(tmp.c_str(), path.c_str())))
				unlink(tmp.c_str());
		}
		return lacking;
	}

private:
	// The console at PATH: a link to the terminal held here, or without
	// one the null device. 0 or -1 with errno.
	int console_link(const std::string &path)
	{
		if (c_.term_fd >= 0) {
			std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(c_.term_fd);
			return symlink(target.c_str(), path.c_str());
		}
		return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
	}

	void fix_console(const std::string &name)
	{
		std::string path = "/dev/" + name;
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
			return;
		std::string tmp = path + ".guard";
		unlink(tmp.c_str());
		if (console_link(tmp) || rename(tmp.c_str(), path.c_str()))
			unlink(tmp.c_str());
	}

	const guard_watch_config &c_;
	const store &s_;
	std::vector<std::pair<std::string, dev_t>> consoles_;
};

} // namespace

// The filter's listener, taken from process 1 once it has installed the
// filter and written the descriptor's number on HANDOFF_FD.
guard_fd take_listener(int handoff_fd)
{
	char line[32];
	ssize_t n;
	do
		n = read(handoff_fd, line, sizeof(line) - 1);
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return guard_fd();
	line[n] = 0;
	int fd = atoi(line);
	guard_fd pid1((int)syscall(SYS_pidfd_open, 1, 0));
	if (!pid1.ok())
		return guard_fd();
	return guard_fd((int)syscall(SYS_pidfd_getfd, pid1.get(), fd, 0));
}

int guard_watch(const guard_watch_config &config, int up_fd, int handoff_fd)
{
	store s;
	if (int r = s.build(config); r < 0) {
		report("cannot prepare the board's files", r);
		return r;
	}
	watcher w(config, s);
	if (int r = w.guard_proc(); r < 0) {
		report("/proc", r);
		return r;
	}
	if (int r = w.guard_sys(); r < 0) {
		report("/sys", r);
		return r;
	}
	w.fix_dev(true);
	guard_fd mounts(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
	guard_fd notes(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
	if (!mounts.ok() || !notes.ok())
		return -errno;
	const uint32_t dev_events = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
	inotify_add_watch(notes.get(), "/dev", dev_events);
	if (write(up_fd, "ready\n", 6) != 6)
		return -errno;
	guard_fd listener = take_listener(handoff_fd);
	if (!listener.ok()) {
		report("no filter listener from process 1", -errno);
		return -EPROTO;
	}
	if (write(up_fd, "listening\n", 10) != 10)
		return -errno;
	close(up_fd);
	close(handoff_fd);
	// A missing node is made this long after the last change of /dev.
	const int settle_ms = 100;
	int wait_ms = -1;
	for (;;) {
		pollfd p[3] = {{mounts.get(), POLLPRI, 0}, {notes.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
		int n = poll(p, 3, wait_ms);
		if (n < 0 && errno != EINTR)
			return -errno;
		if (n == 0) {
			w.fix_dev(true);
			wait_ms = -1;
			continue;
		}
		if (p[2].revents & POLLIN)
			if (int r = guard_notify_serve(listener.get(), w); r < 0)
				report("filter", r);
		if (p[0].revents) {
			// A mount changed: read the table to re-arm the notice; a
			// fresh /dev gets watched too.
			char buf[4096];
			lseek(mounts.get(), 0, SEEK_SET);
			while (read(mounts.get(), buf, sizeof(buf)) > 0) {
			}
			inotify_add_watch(notes.get(), "/dev", dev_events);
		}
		if (p[1].revents) {
			char buf[4096];
			while (read(notes.get(), buf, sizeof(buf)) > 0) {
			}
		}
		if (p[0].revents || p[1].revents) {
			w.mounted();
			if (w.fix_dev(false))
				wait_ms = settle_ms;
		}
	}
}
