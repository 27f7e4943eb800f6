// The process's one event loop: descriptors, timers and child processes.
#pragma once

#include <csignal>
#include <sys/time.h>
#include <sys/types.h>
#include <cstdint>

#include "vazavuz/list.h"

struct evloop_fd;
struct evloop_timeout;
struct evloop_process;

typedef void (*evloop_fd_handler)(struct evloop_fd *r, unsigned int events);
typedef void (*evloop_timeout_handler)(struct evloop_timeout *t);
typedef void (*evloop_process_handler)(struct evloop_process *c, int ret);

// Watcher flags (evloop_fd_add) and the events a handler receives.
#define EVLOOP_READ         (1 << 0)
#define EVLOOP_WRITE        (1 << 1)
#define EVLOOP_EDGE_TRIGGER (1 << 2)
#define EVLOOP_BLOCKING     (1 << 3)
#define EVLOOP_EVENT_MASK   (EVLOOP_READ | EVLOOP_WRITE)
// The handler also runs when the descriptor reports an error, with `error`
// set; without this flag an error only marks the watcher (eof and error).
#define EVLOOP_ERROR_CB     (1 << 6)

struct evloop_fd {
	evloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

struct evloop_timeout {
	struct list_head list;
	bool pending;
	evloop_timeout_handler cb;
	struct timeval time;  // expiry on the monotonic clock
};

struct evloop_process {
	struct list_head list;
	bool pending;
	evloop_process_handler cb;  // cb(watcher, wait status)
	pid_t pid;
};

// Ends the loop after the running callback; a signal handler may set it too.
extern volatile sig_atomic_t evloop_cancelled;

// Creates the loop (epoll set, wake-up pipe) and installs the signal rules:
// SIGINT and SIGTERM end the loop, SIGCHLD reaps children, SIGPIPE is
// ignored, each only where the disposition is still the default. 0 or
// -errno.
[[nodiscard]] int evloop_init(void);
// Closes the loop, restores the signal handlers it installed and drops every
// timer and child watcher. Also for a forked child before its own work.
void evloop_done(void);
// Runs timers, reaps children and dispatches descriptor events (at most 10
// a round) until the loop is ended, or until `timeout` ms have passed (-1: no
// limit). 0. An end by evloop_end lasts for this run only; after SIGINT or
// SIGTERM evloop_cancelled stays set, so enclosing runs end too.
int evloop_run_timeout(int timeout);
static inline int evloop_run(void)
{
	return evloop_run_timeout(-1);
}
static inline void evloop_end(void)
{
	evloop_cancelled = true;
}

// Registers or updates; without EVLOOP_BLOCKING the descriptor is made
// non-blocking; flags without read and write remove it. 0 or -errno.
[[nodiscard]] int evloop_fd_add(struct evloop_fd *sock, unsigned int flags);
// Drops pending events and removes it; the descriptor stays open. 0.
int evloop_fd_delete(struct evloop_fd *sock);

// Arms an unarmed timer at its `time`. -EALREADY when already pending
// (a caller fault, so the result may go unchecked).
int evloop_timeout_add(struct evloop_timeout *timeout);
// (Re)arms it msecs from now; equal expiries fire in arming order. 0.
int evloop_timeout_set(struct evloop_timeout *timeout, int msecs);
// -ENOENT when it was not pending, else 0.
int evloop_timeout_cancel(struct evloop_timeout *timeout);
// Milliseconds to expiry (negative when overdue), -1 when not armed.
int evloop_timeout_remaining(struct evloop_timeout *timeout);
int64_t evloop_timeout_remaining64(struct evloop_timeout *timeout);

// Watches a child; cb(watcher, wait status) runs once after it was reaped.
// -EALREADY when already watched (a caller fault).
int evloop_process_add(struct evloop_process *p);
// -ENOENT when it was not watched.
int evloop_process_delete(struct evloop_process *p);
