// Logging: channel choice on the first message, kernel log lines, standard error, syslog.
#include "vazavuz/applog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

void write_all(int fd, const char *buf, size_t len)
{
	while (len) {
		ssize_t n = write(fd, buf, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		buf += n;
		len -= (size_t)n;
	}
}

// One line: prefix, text, newline, in a single write (one kernel log record).
void put_line(int fd, const char *prefix, const char *text)
{
	char line[1024];
	int n = snprintf(line, sizeof(line), "%s%s\n", prefix, text);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof(line)) {
		n = sizeof(line) - 1;
		line[n - 1] = '\n';
	}
	write_all(fd, line, (size_t)n);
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

	char text[900];
	int saved = errno;
	vsnprintf(text, sizeof(text), format, ap);
	errno = saved;
	size_t len = strlen(text);
	while (len && text[len - 1] == '\n')
		text[--len] = '\0';

	char prefix[80];
	if (channels & APPLOG_KMSG) {
		if (kmsg_fd < 0)
			kmsg_fd = open("/dev/kmsg", O_WRONLY | O_CLOEXEC | O_NOCTTY);
		snprintf(prefix, sizeof(prefix), "<%d>%s: ", LOG_PRI(priority), name());
		// Without a kernel log the message still goes somewhere.
		put_line(kmsg_fd >= 0 ? kmsg_fd : STDERR_FILENO, prefix, text);
	}
	if (channels & APPLOG_STDIO) {
		snprintf(prefix, sizeof(prefix), "%s: ", name());
		put_line(STDERR_FILENO, prefix, text);
	}
	if (channels & APPLOG_SYSLOG) {
		if (!syslog_open) {
			openlog(ident, 0, facility);
			syslog_open = true;
		}
		syslog(LOG_PRI(priority) | facility, "%s", text);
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
