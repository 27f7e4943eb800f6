// Small helpers of the mount tools: child processes, the mount tables.
#include "fsutils/fsutil.h"

#include "vazavuz/applog.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

// Runs child processes and searches the kernel's mount tables for the tools that switch the root.
// run_shell is run_wait on /bin/sh, so both report alike. The tables are read afresh on each call,
// so an answer holds only until the next mount or unmount. The searches that return int give 0 for
// found, so a plain if on them means "not found".
int run_wait(const char *const argv[])
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (!pid) {
		execvp(argv[0], (char *const *)argv);
		// _exit, so that the child does not flush stdio buffers copied from the parent or run its
		// exit handlers. The caller sees a failed exec as status 127, not as -1.
		_exit(127);
	}
	int st;
	while (waitpid(pid, &st, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int run_shell(const char *cmd)
{
	const char *argv[] = {"/bin/sh", "-c", cmd, nullptr};
	return run_wait(argv);
}

int find_filesystem(const char *name)
{
	std::ifstream f("/proc/filesystems");
	if (!f) {
		applog(LOG_ERR, "opening /proc/filesystems failed: %s", strerror(errno));
		return -1;
	}
	std::string line;
	// Part of a line is enough: "overlay" is also found in a line that names "overlayfs".
	while (std::getline(f, line))
		if (line.find(name) != std::string::npos)
			return 0;
	return -1;
}

int find_overlay_mount(const char *prefix)
{
	std::ifstream f("/proc/mounts");
	std::string line, want = std::string(prefix) + " ";
	while (std::getline(f, line))
		if (line.starts_with(want))
			return 0;
	return -1;
}

std::string find_mount(const char *mount_point)
{
	std::ifstream f("/proc/mounts");
	std::string line;
	while (std::getline(f, line)) {
		std::istringstream s(line);
		std::string dev, mp;
		if (s >> dev >> mp && mp == mount_point)
			return dev;
	}
	return "";
}

std::string find_mount_point(const std::string &device, bool store_only)
{
	struct stat st;
	// Stays 0 when DEVICE is not a block device; then only the source name is compared.
	dev_t num = 0;
	if (!stat(device.c_str(), &st) && S_ISBLK(st.st_mode))
		num = st.st_rdev;
	std::ifstream f("/proc/self/mountinfo");
	std::string line;
	while (std::getline(f, line)) {
		// id parent major:minor root mount-point options [optional...] - type source super
		std::istringstream s(line);
		std::string id, parent, mm, root, mp, word, type, source;
		if (!(s >> id >> parent >> mm >> root >> mp))
			continue;
		// The number of optional fields varies, so the words up to the lone dash are skipped to
		// reach the type.
		while (s >> word && word != "-")
			;
		if (!(s >> type >> source))
			continue;
		unsigned ma, mi;
		bool by_num = num && sscanf(mm.c_str(), "%u:%u", &ma, &mi) == 2 && makedev(ma, mi) == num;
		if (source != device && !by_num)
			continue;
		if (store_only && type != "ext4" && type != "f2fs" && type != "jffs2" && type != "ubifs") {
			applog(LOG_ERR, "block is mounted with wrong fs");
			return "";
		}
		return mp;
	}
	return "";
}

bool path_fits(const std::string &path)
{
	if (path.size() < path_limit)
		return true;
	applog(LOG_ERR, "path too long: %s", path.c_str());
	return false;
}
