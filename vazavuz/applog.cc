// Logging: channel choice on the first message, kernel log lines, standard error, syslog.
#include "vazavuz/applog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/uio.h>
#include <unistd.h>

namespace {

int channels;
int facility = LOG_DAEMON;
const char *ident;
int threshold = LOG_DEBUG;
int kmsg_fd = -1;
bool syslog_open;

const char *name(void)
{
	return ident ? ident : program_invocation_short_name;
}

void pick_channels(void)
{
	const char *preinit = getenv("PREINIT");
	if (preinit && !strcmp(preinit, "1"))
		channels = APPLOG_KMSG;
	else if (isatty(STDOUT_FILENO))
		channels = APPLOG_STDIO;
	else
		channels = APPLOG_SYSLOG;
}

// The longest record /dev/kmsg takes in one write (prefix and newline
// included); a longer text goes out in several records.
constexpr size_t KMSG_RECORD_MAX = 976;

// The text of one message: formatted on the stack when it fits (the crash
// path of process 1 logs from a signal handler), on the heap otherwise.
class message_text {
public:
	message_text(const char *format, va_list ap)
	{
		va_list again;
		va_copy(again, ap);
		int n = vsnprintf(small_, sizeof(small_), format, ap);
		if (n < 0) {
			len_ = 0;
		} else if ((size_t)n < sizeof(small_)) {
			len_ = (size_t)n;
		} else {
			big_.reset(new (std::nothrow) char[(size_t)n + 1]);
			if (big_)
				len_ = (size_t)vsnprintf(big_.get(), (size_t)n + 1, format, again);
			else
				len_ = sizeof(small_) - 1;  // out of memory: the part at hand
		}
		va_end(again);
		while (len_ && data()[len_ - 1] == '\n')
			len_--;
	}
	const char *data() const { return big_ ? big_.get() : small_; }
	size_t size() const { return len_; }
	// NUL-terminated (the trailing newlines are cut off for good).
	const char *c_str()
	{
		char *p = big_ ? big_.get() : small_;
		p[len_] = '\0';
		return p;
	}

private:
	char small_[1024];
	std::unique_ptr<char[]> big_;
	size_t len_ = 0;
};

// prefix, text, newline in a single write (one kernel log record); a short
// write goes on with the rest.
void put_line(int fd, const char *prefix, const char *text, size_t len)
{
	struct iovec iov[3] = {
		{(void *)prefix, strlen(prefix)}, {(void *)text, len}, {(void *)"\n", 1}};
	struct iovec *v = iov;
	int left = 3;
	while (left) {
		ssize_t n = writev(fd, v, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		size_t done = (size_t)n;
		while (left && done >= v->iov_len) {
			done -= v->iov_len;
			v++;
			left--;
		}
		if (left) {
			v->iov_base = (char *)v->iov_base + done;
			v->iov_len -= done;
		}
	}
}

} // namespace

void applog_open(int chan, int fac, const char *id)
{
	applog_close();
	channels = chan;
	facility = fac;
	ident = id;
}

void applog_close(void)
{
	if (kmsg_fd >= 0)
		close(kmsg_fd);
	kmsg_fd = -1;
	if (syslog_open)
		closelog();
	syslog_open = false;
}

void applog_threshold(int priority)
{
	threshold = priority;
}

void vapplog(int priority, const char *format, va_list ap)
{
	if (LOG_PRI(priority) > threshold)
		return;
	if (!channels)
		pick_channels();

	int saved = errno;
	message_text text(format, ap);
	errno = saved;

	char prefix[80];
	if (channels & APPLOG_KMSG) {
		if (kmsg_fd < 0)
			kmsg_fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC | O_NOCTTY);
		snprintf(prefix, sizeof(prefix), "<%d>%s: ", LOG_PRI(priority), name());
		// Without a kernel log the message still goes somewhere, whole.
		if (kmsg_fd < 0) {
			put_line(STDERR_FILENO, prefix, text.data(), text.size());
		} else {
			size_t room = KMSG_RECORD_MAX - strlen(prefix) - 1;
			size_t off = 0;
			do {
				size_t n = text.size() - off < room ? text.size() - off : room;
				put_line(kmsg_fd, prefix, text.data() + off, n);
				off += n;
			} while (off < text.size());
		}
	}
	if (channels & APPLOG_STDIO) {
		snprintf(prefix, sizeof(prefix), "%s: ", name());
		put_line(STDERR_FILENO, prefix, text.data(), text.size());
	}
	if (channels & APPLOG_SYSLOG) {
		if (!syslog_open) {
			openlog(ident, 0, facility);
			syslog_open = true;
		}
		syslog(LOG_PRI(priority) | facility, "%s", text.c_str());
	}
	errno = saved;
}

void applog(int priority, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	vapplog(priority, format, ap);
	va_end(ap);
}
