// Inittab: the action table of process 1, console shells and the start-script runs.
#pragma once

#include "vazavuz/evloop.h"
#include "vazavuz/list.h"

struct init_handler;

struct inittab_action {
	struct list_head list;
	char *terminal;       // device below /dev (or absolute); none: /dev/null
	char *argv[8];        // process words, null-terminated
	char *line;           // owned; the fields point into it
	const struct init_handler *handler;
	struct evloop_process proc;
	int respawn;          // ms
	struct evloop_timeout tout;
};

// Reads `path` into the action list (appended in file order). 0, or -1 when
// it does not open.
int inittab_read(const char *path);
// Runs every line of `action` (only the first for sysinit and shutdown).
// Whether a line of that action was found.
bool inittab_run(const char *action);
// Completion of a start-script run (the boot queue became empty); defaults to
// nothing. Process 1 sets its state change here.
extern void (*inittab_rc_done)(void);
// Cancels the waiting start scripts of the sysinit run; its completion no
// longer reports.
void inittab_boot_abandon(void);
