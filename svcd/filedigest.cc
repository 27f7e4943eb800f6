// File digests for change detection: regular files only, bounded, never blocking.
#include "svcd/filedigest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "vazavuz/md5.h"

namespace {

// Closes the descriptor on every path.
struct fd_owner {
	int fd;
	~fd_owner()
	{
		if (fd >= 0)
			close(fd);
	}
};

}  // namespace

int file_digest(const char *path, uint8_t *md5, size_t max)
{
	// Checked before the open too: opening a device can have effects of
	// its own (a watchdog starts, a tape rewinds).
	struct stat st;
	if (stat(path, &st))
		return -errno;
	if (!S_ISREG(st.st_mode))
		return -EINVAL;
	fd_owner f{open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
	if (f.fd < 0)
		return -errno;
	// The path may have been replaced in between: judge what was opened.
	if (fstat(f.fd, &st))
		return -errno;
	if (!S_ISREG(st.st_mode))
		return -EINVAL;
	if ((size_t)st.st_size > max)
		return -EFBIG;

	md5_ctx ctx;
	md5_begin(&ctx);
	unsigned char buf[256];
	size_t total = 0;
	for (;;) {
		ssize_t n = read(f.fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return -errno;
		if (n == 0)
			break;
		total += (size_t)n;
		// A file that grows while it is read stops at the bound too.
		if (total > max)
			return -EFBIG;
		md5_hash(buf, (size_t)n, &ctx);
	}
	md5_end(md5, &ctx);
	return 0;
}
