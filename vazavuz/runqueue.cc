// Task queue: start waiting tasks from a short timer, time out and cancel running ones.
#include "vazavuz/runqueue.h"

#include <csignal>

namespace {

// Moves tasks from a waiting list to an active list while the running count is below the limit.
// Adding a waiting task, completing one or resuming arms a short timer whose callback does the
// starting, so tasks are not started from inside those calls. Child exit, cancel, time-out and
// kill all lead to runqueue_task_complete, which undoes the bookkeeping. A task's single timer
// serves first as run limit and then as cancel limit.
struct runqueue_task *task_of(struct safe_list *l)
{
	return container_of(l, struct runqueue_task, list);
}

void start_next(struct evloop_timeout *timeout)
{
	struct runqueue *q = container_of(timeout, struct runqueue, timeout);

	while (!q->stopped && !safe_list_empty(&q->tasks_inactive) &&
	       (!q->max_running_tasks || q->running_tasks < q->max_running_tasks)) {
		struct runqueue_task *t = task_of(container_of(q->tasks_inactive.list.next, struct safe_list, list));
		safe_list_del(&t->list);
		safe_list_add(&t->list, &q->tasks_active);
		// State, count and timer are settled before run is called, because run may complete the
		// task at once and completion undoes all three.
		t->running = true;
		q->running_tasks++;
		if (t->run_timeout)
			evloop_timeout_set(&t->timeout, t->run_timeout);
		if (t->type->run)
			t->type->run(q, t);
	}

	if (!q->empty && safe_list_empty(&q->tasks_active) && safe_list_empty(&q->tasks_inactive)) {
		// Set before the callback, so that each emptying is reported once and the callback may add
		// tasks, which clears the flag again.
		q->empty = true;
		if (q->empty_cb)
			q->empty_cb(q);
	}
}

void schedule(struct runqueue *q)
{
	// A pending timer is left alone, so several completions in a row lead to one pass of
	// start_next.
	if (!q->timeout.pending)
		evloop_timeout_set(&q->timeout, 1);
}

// The run time-out cancels; the cancel time-out that follows kills.
void task_timeout(struct evloop_timeout *timeout)
{
	struct runqueue_task *t = container_of(timeout, struct runqueue_task, timeout);
	// With run_timeout 5000 and cancel_timeout 1000, the first expiry at 5 s cancels and sets
	// cancelled; the second, 1 s later, kills.
	if (t->cancelled)
		runqueue_task_kill(t);
	else
		runqueue_task_cancel(t, t->cancel_type);
}

void task_add(struct runqueue *q, struct runqueue_task *t, bool running, bool first)
{
	if (t->queued)
		return;
	if (!t->type) {
		static const struct runqueue_task_type none = { "task", nullptr, nullptr, nullptr };
		t->type = &none;
	}
	struct safe_list *head = running ? &q->tasks_active : &q->tasks_inactive;
	if (first)
		safe_list_add_first(&t->list, head);
	else
		safe_list_add(&t->list, head);
	t->q = q;
	t->queued = true;
	t->cancelled = false;
	t->running = running;
	t->timeout.cb = task_timeout;
	q->empty = false;
	// Tasks added as running count towards the limit but are not held back by it: with a limit of
	// 2 and three such tasks, nothing waiting starts until two have completed.
	if (running) {
		q->running_tasks++;
		if (t->run_timeout)
			evloop_timeout_set(&t->timeout, t->run_timeout);
	} else {
		schedule(q);
	}
}

int cancel_cb(void *ctx, struct safe_list *l)
{
	struct runqueue_task *t = task_of(l);
	runqueue_task_cancel(t, ctx ? *(int *)ctx : t->cancel_type);
	return 0;
}

int kill_cb(void *, struct safe_list *l)
{
	runqueue_task_kill(task_of(l));
	return 0;
}

int complete_cb(void *, struct safe_list *l)
{
	runqueue_task_complete(task_of(l));
	return 0;
}

void process_exited(struct evloop_process *p, int)
{
	struct runqueue_process *rp = container_of(p, struct runqueue_process, proc);
	runqueue_task_complete(&rp->task);
}

const struct runqueue_task_type process_type = {
	"process", nullptr, runqueue_process_cancel_cb, runqueue_process_kill_cb,
};

} // namespace

void runqueue_init(struct runqueue *q)
{
	INIT_SAFE_LIST(&q->tasks_active);
	INIT_SAFE_LIST(&q->tasks_inactive);
	q->timeout = {};
	q->timeout.cb = start_next;
	q->running_tasks = 0;
	q->stopped = false;
	q->empty = true;
}

void runqueue_task_add(struct runqueue *q, struct runqueue_task *t, bool running)
{
	task_add(q, t, running, false);
}

void runqueue_task_add_first(struct runqueue *q, struct runqueue_task *t, bool running)
{
	task_add(q, t, running, true);
}

void runqueue_task_complete(struct runqueue_task *t)
{
	if (!t->queued)
		return;
	struct runqueue *q = t->q;
	if (t->running)
		q->running_tasks--;
	safe_list_del(&t->list);
	t->queued = false;
	t->running = false;
	t->cancelled = false;
	evloop_timeout_cancel(&t->timeout);
	schedule(q);
	// Called last, when the task is fully off the queue, so the callback may add it again; t is
	// not touched here afterwards.
	if (t->complete)
		t->complete(q, t);
}

void runqueue_task_cancel(struct runqueue_task *t, int type)
{
	if (!t->queued)
		return;
	if (!t->running) {
		runqueue_task_complete(t);
		return;
	}
	// A repeated cancel neither restarts the cancel time-out nor signals again.
	if (t->cancelled)
		return;
	t->cancelled = true;
	if (t->cancel_timeout)
		evloop_timeout_set(&t->timeout, t->cancel_timeout);
	else
		evloop_timeout_cancel(&t->timeout);
	if (t->type->cancel)
		t->type->cancel(t->q, t, type);
	else
		runqueue_task_complete(t);
}

void runqueue_task_kill(struct runqueue_task *t)
{
	if (!t->queued)
		return;
	if (t->running && t->type->kill)
		t->type->kill(t->q, t);
	runqueue_task_complete(t);
}

void runqueue_cancel_active(struct runqueue *q)
{
	safe_list_for_each(&q->tasks_active, cancel_cb, nullptr);
}

void runqueue_cancel_pending(struct runqueue *q)
{
	safe_list_for_each(&q->tasks_inactive, complete_cb, nullptr);
}

void runqueue_cancel(struct runqueue *q)
{
	runqueue_cancel_pending(q);
	runqueue_cancel_active(q);
}

void runqueue_kill(struct runqueue *q)
{
	safe_list_for_each(&q->tasks_inactive, complete_cb, nullptr);
	safe_list_for_each(&q->tasks_active, kill_cb, nullptr);
	// The completions above armed the start timer; it is dropped, and emptiness is reported here
	// at once instead.
	evloop_timeout_cancel(&q->timeout);
	if (!q->empty) {
		q->empty = true;
		if (q->empty_cb)
			q->empty_cb(q);
	}
}

void runqueue_stop(struct runqueue *q)
{
	q->stopped = true;
}

void runqueue_resume(struct runqueue *q)
{
	q->stopped = false;
	schedule(q);
}

void runqueue_process_add(struct runqueue *q, struct runqueue_process *p, pid_t pid)
{
	if (p->proc.pending)
		return;
	p->proc.pid = pid;
	p->proc.cb = process_exited;
	if (!p->task.type)
		p->task.type = &process_type;
	evloop_process_add(&p->proc);
	// When called from the task's own run step the task is already queued and active, so only the
	// exit watcher is attached.
	if (!p->task.queued)
		runqueue_task_add(q, &p->task, true);
}

void runqueue_process_cancel_cb(struct runqueue *, struct runqueue_task *t, int type)
{
	struct runqueue_process *p = container_of(t, struct runqueue_process, task);
	if (!type)
		type = SIGTERM;
	// Never a process group or ourselves by way of an unset id.
	if (p->proc.pid > 0)
		kill(p->proc.pid, type);
}

void runqueue_process_kill_cb(struct runqueue *, struct runqueue_task *t)
{
	struct runqueue_process *p = container_of(t, struct runqueue_process, task);
	// With the watcher gone, the child's later exit no longer reaches process_exited;
	// runqueue_task_kill completes the task instead.
	evloop_process_delete(&p->proc);
	if (p->proc.pid > 0)
		kill(p->proc.pid, SIGKILL);
}
