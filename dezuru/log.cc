// Daemon-wide logging: the filtered log channel and the debug channel on stderr.
#include "dezuru/log.h"

#include <cstdarg>
#include <cstdio>
#include <syslog.h>

// Sends printf-style lines out by two paths: dz_log filters by log_level and picks syslog or
// stderr, while dz_debug writes to stderr unfiltered, since the D macro tests debug_mask before
// calling it.
unsigned int debug_mask;
int log_level = L_NOTICE;
bool log_syslog = true;

// Indexed by the L_ levels, 0 to 4; a new level needs an entry here.
static const int log_prio[] = {LOG_CRIT, LOG_WARNING, LOG_NOTICE, LOG_INFO, LOG_DEBUG};

void dz_log(int level, const char *fmt, ...)
{
	if (level > log_level || level < 0)
		return;
	va_list ap;
	va_start(ap, fmt);
	if (log_syslog)
		vsyslog(log_prio[level], fmt, ap);
	else
		vfprintf(stderr, fmt, ap);
	va_end(ap);
}

void dz_debug(const char *func, int line, const char *fmt, ...)
{
	va_list ap;
	fprintf(stderr, "%s(%d): ", func, line);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
}
