// Supervised children of the daemon: a process with its output logged line by line, and the dump run of a handler script.
#pragma once

#include <string>
#include <vector>

#include "vazavuz/evloop.h"

struct json_object;

// Closes the descriptor it holds.
struct fd_owner {
	int fd = -1;
	fd_owner() = default;
	explicit fd_owner(int n) : fd(n) {}
	fd_owner(const fd_owner &) = delete;
	fd_owner &operator=(const fd_owner &) = delete;
	~fd_owner() { reset(); }
	void reset(int n = -1);
	// Gives the descriptor up without closing it.
	int release();
};

// A supervised child with its output logged line by line.
struct child_proc {
	evloop_process proc = {};
	evloop_fd out = {};
	bool running = false;
	bool overflow = false;
	int dirfd = -1;      // working directory of the child, or -1
	int stdin_fd = -1;   // standard input of the child, or -1 for /dev/null
	int inherit_fd = -1; // one more descriptor the child keeps open, or -1
	std::string prefix;
	std::string line;
	void (*done)(child_proc *c, int st) = nullptr;
	void *owner = nullptr;
};

// Kills a running child with SIGKILL and forgets it (no done call).
void proc_kill(child_proc *c);
// Starts argv (searched in PATH) in the record's directory with its output
// logged; the environment gets `env` on top. 0 or -1.
[[nodiscard]] int proc_start(child_proc *c, const std::vector<std::string> &argv, const std::vector<std::string> &env);

// Runs "<path> '' dump" through the shell, the path handed as an argument, and
// calls `cb` with every complete JSON value of its output (owned by the caller).
void script_dump(const char *path, void (*cb)(const char *path, json_object *o, void *priv), void *priv);
// script_dump for every "./*.sh" of the directory, run from there.
void script_scan(int dirfd, void (*cb)(const char *path, json_object *o, void *priv), void *priv);
