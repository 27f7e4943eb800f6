// guard_fd: the owner of one open descriptor.
#pragma once

#include <unistd.h>

// Closes its descriptor on destruction or reset; a move goes through release(), which leaves -1
// behind, so two owners never share one.
class guard_fd {
public:
	guard_fd() = default;
	explicit guard_fd(int fd) : fd_(fd) {}
	guard_fd(guard_fd &&o) noexcept : fd_(o.release()) {}
	guard_fd &operator=(guard_fd &&o) noexcept
	{
		// release() empties the source first, so a self-move keeps its descriptor open.
		reset(o.release());
		return *this;
	}
	guard_fd(const guard_fd &) = delete;
	guard_fd &operator=(const guard_fd &) = delete;
	~guard_fd() { reset(); }

	int get() const { return fd_; }
	bool ok() const { return fd_ >= 0; }
	int release()
	{
		int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};
