// Inittab: the action table of process 1, console shells and the start-script runs.
#pragma once

#include <cstdio>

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

// Parses inittab lines from f, appending one action per valid line to
// `out` (lines of up to 127 bytes; longer ones are read in pieces). 0, or -1
// when the line pattern cannot be made.
int inittab_parse(FILE *f, struct list_head *out);
// Frees actions that were never run (no process, no timer).
void inittab_free(struct list_head *list);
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
