// Task queue: a bounded number of running tasks, the rest waiting in order.
#pragma once

#include "vazavuz/evloop.h"
#include "vazavuz/safe_list.h"

struct runqueue;
struct runqueue_task;

struct runqueue_task_type {
	const char *name;
	void (*run)(struct runqueue *q, struct runqueue_task *t);
	// Asked to stop; type is the task's cancel_type. Must complete the task,
	// now or later. Without it the task is completed at once.
	void (*cancel)(struct runqueue *q, struct runqueue_task *t, int type);
	// Forced stop after the cancel time-out; the task is then completed.
	void (*kill)(struct runqueue *q, struct runqueue_task *t);
};

struct runqueue {
	struct safe_list tasks_active;
	struct safe_list tasks_inactive;
	struct evloop_timeout timeout;  // starts waiting tasks (1 ms)
	int running_tasks;
	int max_running_tasks;  // 0: no limit
	bool stopped;
	bool empty;
	// Runs when the last task has completed.
	void (*empty_cb)(struct runqueue *q);
};

struct runqueue_task {
	struct safe_list list;
	const struct runqueue_task_type *type;
	struct runqueue *q;
	void (*complete)(struct runqueue *q, struct runqueue_task *t);
	struct evloop_timeout timeout;
	int run_timeout;     // ms, 0: none
	int cancel_timeout;  // ms, 0: none
	int cancel_type;     // passed to cancel; a signal for process tasks (0: SIGTERM)
	bool queued;
	bool running;
	bool cancelled;
};

struct runqueue_process {
	struct runqueue_task task;
	struct evloop_process proc;
};

void runqueue_init(struct runqueue *q);
// Cancels every task (running and waiting).
void runqueue_cancel(struct runqueue *q);
void runqueue_cancel_active(struct runqueue *q);
void runqueue_cancel_pending(struct runqueue *q);
// Kills every running task and completes every task.
void runqueue_kill(struct runqueue *q);
// Stops starting waiting tasks / resumes.
void runqueue_stop(struct runqueue *q);
void runqueue_resume(struct runqueue *q);

void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running);
void runqueue_task_complete(struct runqueue_task *t);
void runqueue_task_cancel(struct runqueue_task *t, int type);
void runqueue_task_kill(struct runqueue_task *t);

// Marks the task running with child pid and completes it when the child exits.
void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid);
// The steps of child-process tasks: signal (cancel_type, or SIGTERM), then
// SIGKILL with the watcher dropped.
void runqueue_process_cancel_cb(struct runqueue *q, struct runqueue_task *t, int type);
void runqueue_process_kill_cb(struct runqueue *q, struct runqueue_task *t);
