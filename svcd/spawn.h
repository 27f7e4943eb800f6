// Starting a program without copying the manager: everything is prepared in
// the manager, the child only applies it and executes the program.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <string>
#include <vector>

struct spawn_limit {
	int resource;
	struct rlimit rl;
};

// What the child becomes; filled by the caller.
struct spawn_plan {
	std::vector<const char *> argv;  // without the final none
	std::vector<std::string> env;    // the whole environment, "NAME=value"
	std::vector<spawn_limit> limits; // applied in this order
	int nice = 0;                    // 0: left as it is
	int stdio[3] = {-1, -1, -1};     // made descriptors 0, 1 and 2 (-1: left alone)
	bool set_groups = false;         // supplementary groups from `groups`
	std::vector<gid_t> groups;
	gid_t gid = 0;                   // 0: left as it is
	uid_t uid = 0;                   // 0: left as it is
};

// How far the child came before it ended with status 127.
enum spawn_stage {
	SPAWN_STARTED,  // the program runs (or its execution failed)
	SPAWN_GROUPS,
	SPAWN_GID,
	SPAWN_UID,
};

struct spawn_result {
	pid_t pid;    // the child, or minus errno when none was made
	int stage;    // SPAWN_STARTED, or the step that failed
	int error;    // errno of the failed step
};

// Runs the plan's program, searched through the PATH of its own environment,
// in a child that shares the manager's memory until it executes (so the
// start costs the same however large the manager is). In the child every
// caught signal goes back to its default, ignored ones stay ignored, and the
// signal mask is the manager's. Descriptors the plan does not name must be
// close-on-exec.
spawn_result spawn_run(const spawn_plan &plan);
