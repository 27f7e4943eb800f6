// Process-wide values of the service manager: debug level, log channel, bus connection.
#pragma once

#include <syslog.h>

#include "vazavuz/applog.h"

struct hub_context;

// Verbosity of the diagnostic messages (0-4).
extern unsigned int svcd_debug;
// The bus connection notifications go out on, or none while disconnected.
extern struct hub_context *svcd_hub;

// A diagnostic message of level `level`, logged at notice when the debug
// level reaches it.
#define SVCD_DEBUG(level, ...)                          \
	do {                                            \
		if (svcd_debug >= (unsigned)(level))    \
			applog(LOG_NOTICE, __VA_ARGS__); \
	} while (0)

// Opens the manager's own log channel (applog channels, 0: the library's
// choice) under ident "svcd", facility daemon; remembered for svcd_log_restore.
void svcd_log_open(int channels);
// Back to the channel of the last svcd_log_open (after relaying instance output).
void svcd_log_restore(void);

// First step of every child the manager forks (scripts, hotplug and trigger
// commands, the image validator): leaves the parent's event loop behind and
// puts SIGPIPE, which the manager ignores, back to its default, as a shell
// pipeline expects. Instances are started through spawn_run instead and
// keep it ignored.
void svcd_child_begin(void);
