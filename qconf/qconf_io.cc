// Files and locks: locked opens, whole reads, atomic replacement.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_io.h"

// Opens files under flock, reads whole descriptors and replaces files by way of a temporary one. A
// replacement runs open, write and commit on one qconf_atomic_file, as qconf_write_atomic does;
// without a commit the target stays untouched and the destructor removes the temporary.
std::string qconf_join(const char *dir, const char *name)
{
	std::string s = dir;
	if (s.empty() || s.back() != '/')
		s += '/';
	return s + name;
}

int qconf_mkdir_p(const char *dir, mode_t mode)
{
	std::string d = dir;
	// Starts at 1 so that a leading slash gives no empty path: "/a/b" makes "/a", then "/a/b" on
	// the pass where i equals the length.
	for (size_t i = 1; i <= d.size(); i++) {
		if (i < d.size() && d[i] != '/')
			continue;
		std::string part = d.substr(0, i);
		if (mkdir(part.c_str(), mode) && errno != EEXIST)
			return -1;
	}
	return 0;
}

int qconf_open_locked(const char *path, int flags, int lock, mode_t mode)
{
	for (;;) {
		int fd = open(path, flags | O_CLOEXEC, mode);
		if (fd < 0)
			return -1;
		int r;
		while ((r = flock(fd, lock)) && errno == EINTR)
			;
		if (r) {
			// close may change errno, and the caller needs the one from flock.
			int e = errno;
			close(fd);
			errno = e;
			return -1;
		}
		if (lock != LOCK_EX)
			return fd;
		struct stat a, b;
		if (fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
		    a.st_ino == b.st_ino)
			return fd;
		// Replaced or removed while we waited: take the current file.
		close(fd);
		// With O_CREAT the next pass creates a missing file; without it, the wait ends here with
		// the errno of stat.
		if (!(flags & O_CREAT) && stat(path, &b) != 0)
			return -1;
	}
}

bool qconf_write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t w = write(fd, data.data(), data.size());
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data.remove_prefix(w);
	}
	return true;
}

qconf_atomic_file::~qconf_atomic_file()
{
	// commit releases fd_ before the rename, so a committed file skips this cleanup.
	if (fd_) {
		fd_.reset();
		unlink(tmp_.c_str());
	}
}

int qconf_atomic_file::open(const char *path, mode_t mode)
{
	path_ = path;
	size_t slash = path_.rfind('/');
	// "/etc/x" gives "/etc", "/x" gives "/" and "x" gives ".".
	dir_ = slash == std::string::npos ? "." : (slash ? path_.substr(0, slash) : "/");
	std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
	tmp_ = qconf_join(dir_.c_str(), ("." + base + ".qconf-XXXXXX").c_str());
	fd_.reset(mkostemp(tmp_.data(), O_CLOEXEC));
	if (!fd_)
		return errno;
	// mkostemp creates the file as 0600; fchmod sets the mode without applying the umask.
	return fchmod(fd_.get(), mode) ? errno : 0;
}

int qconf_atomic_file::commit(bool sync)
{
	// Order matters: the data must reach the disk before the rename makes it visible.
	if ((sync && fsync(fd_.get())) || close(fd_.release()) || rename(tmp_.c_str(), path_.c_str())) {
		int err = errno ? errno : EIO;
		unlink(tmp_.c_str());
		return err;
	}
	if (!sync)
		return 0;
	qconf_fd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dfd)
		fsync(dfd.get());
	return 0;
}

int qconf_write_atomic(const char *path, std::string_view data, mode_t mode, bool sync)
{
	qconf_atomic_file f;
	int err = f.open(path, mode);
	if (!err && !f.write(data))
		err = errno ? errno : EIO;
	return err ? err : f.commit(sync);
}

bool qconf_read_fd(int fd, std::string &out)
{
	out.clear();
	// Pipes cannot seek, so ESPIPE means reading from the current position.
	if (lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE)
		return false;
	// Read straight into the string, sized from the file when it tells.
	struct stat st;
	// The extra byte leaves room to see the end without growing: 100 bytes get a buffer of 101,
	// and the second read returns 0.
	size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
	size_t len = 0;
	for (;;) {
		if (out.size() < len + 1)
			out.resize(std::max(want, out.size() * 2));
		ssize_t r = read(fd, out.data() + len, out.size() - len);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			out.clear();
			return false;
		}
		if (r == 0) {
			out.resize(len);
			return true;
		}
		len += r;
	}
}

void qconf_fd::reset(int fd)
{
	if (fd_ >= 0)
		close(fd_);
	fd_ = fd;
}
