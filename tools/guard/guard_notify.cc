// guard_notify: the calls of the sandbox that wait for the watcher's answer.
#include "guard_notify.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <tuple>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guard_fd.h"

namespace {

constexpr size_t max_text = 4096;

// The NUL-terminated text at ADDR in the memory of the caller MEM.
int read_text(int mem, uint64_t addr, std::string &out)
{
	out.clear();
	char buf[256];
	while (out.size() < max_text) {
		// Never across a page: the next one may be unmapped.
		size_t room = 4096 - (addr & 4095);
		ssize_t n = pread(mem, buf, std::min(room, sizeof(buf)), (off_t)addr);
		if (n <= 0)
			return n < 0 ? -errno : -EFAULT;
		const char *end = (const char *)memchr(buf, 0, (size_t)n);
		if (end) {
			out.append(buf, (size_t)(end - buf));
			return 0;
		}
		out.append(buf, (size_t)n);
		addr += (uint64_t)n;
	}
	return -ENAMETOOLONG;
}

// PATH as the caller sees it, relative to DIRFD (AT_FDCWD: its working
// directory); an absolute path is taken in the sandbox's root.
std::string caller_path(pid_t pid, int dirfd, const std::string &path)
{
	if (!path.empty() && path[0] == '/')
		return path;
	std::string base = "/proc/" + std::to_string(pid);
	base += dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd);
	return base + "/" + path;
}

// Whether the caller PID shares the watcher's namespace of KIND ("mnt", "net").
bool same_ns(pid_t pid, const char *kind)
{
	struct stat mine, theirs;
	return stat((std::string("/proc/self/ns/") + kind).c_str(), &mine) == 0 &&
	       stat(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), &theirs) == 0 &&
	       mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
}

// File systems that show or change the host's kernel itself, whatever the
// namespaces: devtmpfs holds a node of every host device.
bool host_wide(const std::string &fstype)
{
	for (const char *t : {"devtmpfs", "debugfs", "tracefs", "securityfs", "configfs", "bpf", "pstore", "efivarfs",
			      "binfmt_misc", "cgroup", "cgroup2", "fusectl"})
		if (fstype == t)
			return true;
	return false;
}

bool fresh_kind(const std::string &fstype)
{
	return fstype == "proc" || fstype == "sysfs" || fstype == "tmpfs" || fstype == "devpts";
}

struct answer {
	int error = 0;
	bool go_on = false; // let the call run as it was made
};

answer on_mount(int mem, const seccomp_notif &n, guard_notify_ops &ops)
{
	std::string source, target, fstype, data;
	const __u64 *a = n.data.args;
	unsigned long flags = a[3];
	if (a[2] && read_text(mem, a[2], fstype) < 0)
		return {EFAULT};
	if (host_wide(fstype) && fstype != "debugfs" && fstype != "tracefs")
		return {EPERM};
	// The kernel's debug file systems: an empty read-only one in their place.
	if (host_wide(fstype)) {
		fstype = "tmpfs";
		source = "debug";
		data = "mode=0755,size=4k";
		flags |= MS_RDONLY;
		if (read_text(mem, a[1], target) < 0)
			return {EFAULT};
		std::string where = caller_path((pid_t)n.pid, AT_FDCWD, target);
		if (!same_ns((pid_t)n.pid, "mnt"))
			return {EPERM};
		return {mount(source.c_str(), where.c_str(), fstype.c_str(), flags, data.c_str()) ? errno : 0};
	}
	const unsigned long other = MS_BIND | MS_MOVE | MS_REMOUNT | MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	if ((flags & other) || !fresh_kind(fstype))
		return {0, true};
	// A proc shows the mounter's processes: one of another pid namespace is
	// the caller's own to make (the watcher still guards it afterwards).
	if (fstype == "proc" && !same_ns((pid_t)n.pid, "pid"))
		return {0, true};
	if ((a[0] && read_text(mem, a[0], source) < 0) || read_text(mem, a[1], target) < 0 ||
	    (a[4] && read_text(mem, a[4], data) < 0))
		return {EFAULT};
	std::string where = caller_path((pid_t)n.pid, AT_FDCWD, target);
	const char *opts = a[4] ? data.c_str() : nullptr;
	bool same_mnt = same_ns((pid_t)n.pid, "mnt"), same_net = same_ns((pid_t)n.pid, "net");
	if (same_mnt && same_net) {
		if (mount(source.c_str(), where.c_str(), fstype.c_str(), flags, opts))
			return {errno};
		ops.mounted();
		return {};
	}
	// A caller in namespaces of its own (`ip netns exec`, say): the mount
	// (whose sysfs is that of the caller's network) and the board over it are
	// made there, by a child that joins them.
	if (where[0] != '/')
		return {EINVAL};
	std::string dir = "/proc/" + std::to_string(n.pid) + "/ns/";
	pid_t child = fork();
	if (child < 0)
		return {errno};
	if (child == 0) {
		for (auto [name, kind, same] : {std::tuple{"net", CLONE_NEWNET, same_net}, {"mnt", CLONE_NEWNS, same_mnt}}) {
			if (same)
				continue;
			int fd = open((dir + name).c_str(), O_RDONLY | O_CLOEXEC);
			if (fd < 0 || setns(fd, kind))
				_exit(errno ? errno : EPERM);
		}
		if (mount(source.c_str(), where.c_str(), fstype.c_str(), flags, opts))
			_exit(errno);
		ops.mounted();
		_exit(0);
	}
	int status;
	while (waitpid(child, &status, 0) < 0)
		if (errno != EINTR)
			return {ECHILD};
	return {WIFEXITED(status) ? WEXITSTATUS(status) : EIO};
}

answer on_node(int mem, const seccomp_notif &n, guard_notify_ops &ops)
{
	const __u64 *a = n.data.args;
	bool at = n.data.nr == SYS_mknodat;
	int dirfd = at ? (int)a[0] : AT_FDCWD;
	mode_t mode = (mode_t)a[at ? 2 : 1];
	dev_t dev = (dev_t)(uint32_t)a[at ? 3 : 2];
	if (!S_ISCHR(mode))
		return {EPERM};
	std::string path;
	if (read_text(mem, a[at ? 1 : 0], path) < 0)
		return {EFAULT};
	int r = ops.device_node(caller_path((pid_t)n.pid, dirfd, path), makedev(dev >> 8 & 0xfff, (dev & 0xff) | (dev >> 12 & ~0xffu)));
	return {-r};
}

} // namespace

int guard_notify_serve(int listener, guard_notify_ops &ops)
{
	seccomp_notif n{};
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n))
		return errno == ENOENT || errno == EINTR ? 0 : -errno; // the caller is gone
	seccomp_notif_resp resp{};
	resp.id = n.id;
	guard_fd mem(open(("/proc/" + std::to_string(n.pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
	answer ans;
	if (!mem.ok())
		ans = {ESRCH};
	else if (n.data.nr == SYS_mount)
		ans = on_mount(mem.get(), n, ops);
	else if (n.data.nr == SYS_fsopen) {
		std::string fstype;
		if (read_text(mem.get(), n.data.args[0], fstype) < 0)
			ans = {EFAULT};
		else
			ans = {host_wide(fstype) ? EPERM : 0, !host_wide(fstype)};
	} else if (n.data.nr == SYS_mknod || n.data.nr == SYS_mknodat)
		ans = on_node(mem.get(), n, ops);
	else
		ans = {0, true};
	if (ans.go_on)
		resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
	else
		resp.error = -ans.error;
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) && errno != ENOENT)
		return -errno;
	return 0;
}
