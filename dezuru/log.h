// Daemon-wide logging: the filtered log channel and the debug channel on stderr.
#pragma once

#include <cstdint>

enum {
	L_CRIT = 0,
	L_WARNING = 1,
	L_NOTICE = 2,
	L_INFO = 3,
	L_DEBUG = 4,
};

// Debug categories of the -d mask.
enum {
	DEBUG_SYSTEM = 1,
	DEBUG_DEVICE = 2,
	DEBUG_INTERFACE = 4,
	DEBUG_WIRELESS = 8,
};

extern unsigned int debug_mask;
extern int log_level;
extern bool log_syslog;

// A log line at `level` (written when level <= log_level); the text carries its newline.
void dz_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// A debug line on stderr, prefixed "func(line): ".
void dz_debug(const char *func, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#define D(cat, fmt, ...)                                                        \
	do {                                                                    \
		if (debug_mask & DEBUG_##cat)                                   \
			dz_debug(__func__, __LINE__, fmt, ##__VA_ARGS__);        \
	} while (0)
// Written whatever the mask.
#define DALWAYS(fmt, ...) dz_debug(__func__, __LINE__, fmt, ##__VA_ARGS__)
