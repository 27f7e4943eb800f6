// Script runner: init scripts run as queued tasks with their output logged.
#pragma once

#include "vazavuz/runqueue.h"

// Queues one task per file matching dir "/" prefix pattern (glob, in name
// order), each run as the path with the single argument `arg`. 0, or -1
// when nothing matched.
int rc_run(struct runqueue *q, const char *dir, const char *prefix, const char *pattern,
	   const char *arg);
// Queues one task running dir "/" name with `arg`, the name taken as it is
// (never as a pattern). 0, or -1 when it is not a regular file.
int rc_run_script(struct runqueue *q, const char *dir, const char *name, const char *arg);
// The service manager's queue of "running" actions (at most 8 at once).
extern struct runqueue rc_running;
void rc_init(void);
