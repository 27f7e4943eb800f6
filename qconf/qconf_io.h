// Files and locks of the configuration store.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <cerrno>
#include <string>
#include <string_view>

// Opens the file and takes the flock (LOCK_SH or LOCK_EX); for an exclusive
// lock the descriptor is checked to still be the file at `path`, so that a
// writer never works on a file that a commit has replaced.  -1 and errno.
int qconf_open_locked(const char *path, int flags, int lock, mode_t mode = 0644);
// Reads the whole descriptor from its start; false on an I/O error.
bool qconf_read_fd(int fd, std::string &out);
// Replaces `path` by a new file holding `data`: temporary file in the same
// directory, fsync, rename, fsync of the directory.  0 or an errno value.
// Without sync, no fsync: the old or the new file for every reader, but not
// across a power loss.
int qconf_write_atomic(const char *path, std::string_view data, mode_t mode, bool sync = true);
// Writes all of data, retrying short writes; false with errno on a failure.
bool qconf_write_all(int fd, std::string_view data);
int qconf_mkdir_p(const char *dir, mode_t mode);
std::string qconf_join(const char *dir, const char *name);

// Owner of a file descriptor: closed when the owner goes.
class qconf_fd {
public:
	qconf_fd() = default;
	explicit qconf_fd(int fd) : fd_(fd) {}
	qconf_fd(qconf_fd &&o) noexcept : fd_(o.release()) {}
	qconf_fd &operator=(qconf_fd &&o) noexcept
	{
		reset(o.release());
		return *this;
	}
	qconf_fd(const qconf_fd &) = delete;
	qconf_fd &operator=(const qconf_fd &) = delete;
	~qconf_fd() { reset(); }

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1);

private:
	int fd_ = -1;
};

// A file replaced atomically, written in pieces: a temporary file in the same
// directory, then fsync, rename and fsync of the directory. The temporary
// file goes when the writer does, unless it was committed.
class qconf_atomic_file {
public:
	qconf_atomic_file() = default;
	qconf_atomic_file(const qconf_atomic_file &) = delete;
	qconf_atomic_file &operator=(const qconf_atomic_file &) = delete;
	~qconf_atomic_file();

	// 0 or an errno value.
	int open(const char *path, mode_t mode);
	bool write(std::string_view data) { return qconf_write_all(fd_.get(), data); }
	// The new file as written so far: 0 or an errno value.
	int stat(struct stat *st) const { return fstat(fd_.get(), st) ? errno : 0; }
	// Puts the file in place (synced first and after unless told not to):
	// 0 or an errno value.
	int commit(bool sync = true);

private:
	std::string path_, tmp_, dir_;
	qconf_fd fd_;
};
