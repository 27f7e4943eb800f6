// Small helpers of the mount tools: a descriptor owner, child processes, the mount tables.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Owns one descriptor; 0 is a valid descriptor, -1 is none.
class unique_fd {
public:
	explicit unique_fd(int fd = -1) : fd_(fd) {}
	unique_fd(const unique_fd &) = delete;
	unique_fd &operator=(const unique_fd &) = delete;
	~unique_fd() { if (fd_ >= 0) close(fd_); }
	explicit operator bool() const { return fd_ >= 0; }
	int get() const { return fd_; }
private:
	int fd_;
};

// Runs ARGV (no shell) and waits: its exit status, or -1 when it could not run or was killed.
[[nodiscard]] int run_wait(const char *const argv[]);
// Runs a shell command line and waits: as run_wait.
[[nodiscard]] int run_shell(const char *cmd);

// 0 when a line of /proc/filesystems names NAME, else -1.
[[nodiscard]] int find_filesystem(const char *name);
// 0 when a line of /proc/mounts begins with PREFIX and a blank, else -1.
[[nodiscard]] int find_overlay_mount(const char *prefix);
// The device mounted at MOUNT_POINT, or "".
std::string find_mount(const char *mount_point);
// The mount point of DEVICE (by source or device number), or ""; with
// STORE_ONLY, a mount of another type than a store's counts as none.
std::string find_mount_point(const std::string &device, bool store_only);

// The longest path the mount tools take; a longer one is refused, never cut.
constexpr size_t path_limit = 64;
// true when PATH fits; otherwise logs and returns false.
bool path_fits(const std::string &path);

// true when PATH is a directory, or a regular file (links followed).
inline bool is_dir(const std::string &p)
{
	struct stat st;
	return !stat(p.c_str(), &st) && S_ISDIR(st.st_mode);
}
inline bool is_file(const std::string &p)
{
	struct stat st;
	return !stat(p.c_str(), &st) && S_ISREG(st.st_mode);
}
