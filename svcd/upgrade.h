// Upgrade hand-over: the failsafe record and the exec of /sbin/upgraded as process 1.
#pragma once

#include <string>

// The failsafe record /tmp/fwupgrade: new root, image path, stage-two command.
struct upgrade_record {
	std::string prefix;
	std::string image;
	std::string command;
};

// Reads the three NUL-ended fields (the last NUL optional); false when the
// file does not open or a field is missing.
bool upgrade_read_record(const char *path, upgrade_record *r);

// Changes the root to `prefix` (the working directory stays), hands the
// watchdog descriptor `wdt_fd` (-1: none) over in WDTFD and executes
// /sbin/upgraded with `image` and `command` (none: only the image). Returns
// only on failure, with the root restored and the descriptor close-on-exec
// again: -1 when the change of root failed, -2 when the exec failed. Ends the
// process with status 1 when the old root cannot be restored.
int upgrade_exec(const char *prefix, const char *image, const char *command, int wdt_fd);

// Removes every UPGRADE_* variable from the environment.
void upgrade_clear_env(void);
