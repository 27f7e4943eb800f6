// Logging to the kernel log, syslog or standard error.
#pragma once

#include <syslog.h>
#include <cstdarg>

enum {
	APPLOG_KMSG = (1 << 0),
	APPLOG_SYSLOG = (1 << 1),
	APPLOG_STDIO = (1 << 2),
};

// Settings for the following messages. channels 0: chosen by the first
// message (kernel log while PREINIT is "1", else standard error when standard
// output is a terminal, else syslog). ident is not copied.
void applog_open(int channels, int facility, const char *ident);
void applog_close(void);
// Highest priority still logged (initially LOG_DEBUG).
void applog_threshold(int priority);
void applog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void vapplog(int priority, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));
