// Task queue: running limit, start order, empty callback, run and cancel time-outs, process tasks.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vazavuz/runqueue.h"
#include "vazavuz/utils.h"

namespace {

// Drives task queues from the event loop and checks the order of events through trace, a log that
// the callbacks append to and the tests compare with an expected list. A job imitates work with a
// timer whose expiry completes the task, while a proc_job runs a forked child. Time-outs or
// explicit calls end work early through the cancel and kill callbacks of the task type. When the
// queue drains, on_empty counts it and ends the loop, so a run returns well before its limit.
// These globals are shared by the tests, and the fixture resets them after starting the loop.
std::vector<std::string> trace;
int running_now, running_max, empties;

// The task and the timer are embedded, and the callbacks get back to the job with container_of. A
// job must therefore stay at its address while it is queued or its timer is armed.
struct job {
	struct runqueue_task t = {};
	struct evloop_timeout done = {};
	int id = 0;
	int work_ms = 20;
	bool obey_cancel = true;
};

// The normal end of a job: completing the task leads to job_complete through the task's complete
// pointer.
void job_done(struct evloop_timeout *d)
{
	auto *j = container_of(d, job, done);
	runqueue_task_complete(&j->t);
}

void job_run(struct runqueue *, struct runqueue_task *t)
{
	auto *j = container_of(t, job, t);
	trace.push_back("run " + std::to_string(j->id));
	running_max = std::max(running_max, ++running_now);
	j->done.cb = job_done;
	// A negative work_ms arms no timer, so such a job would last until it is cancelled or killed.
	if (j->work_ms >= 0)
		evloop_timeout_set(&j->done, j->work_ms);
}

void job_cancel(struct runqueue *, struct runqueue_task *t, int type)
{
	auto *j = container_of(t, job, t);
	trace.push_back("cancel " + std::to_string(j->id) + " " + std::to_string(type));
	// A job that obeys drops its timer before completing, so job_done cannot complete the task a
	// second time. One that does not obey keeps running, which leaves it to the cancel time-out.
	if (j->obey_cancel) {
		evloop_timeout_cancel(&j->done);
		runqueue_task_complete(t);
	}
}

// Stops the work without completing the task; the queue does that itself after the kill callback,
// which is why the traces show "kill 1" followed by "done 1".
void job_kill(struct runqueue *, struct runqueue_task *t)
{
	auto *j = container_of(t, job, t);
	trace.push_back("kill " + std::to_string(j->id));
	evloop_timeout_cancel(&j->done);
}

void job_complete(struct runqueue *, struct runqueue_task *t)
{
	auto *j = container_of(t, job, t);
	trace.push_back("done " + std::to_string(j->id));
	running_now--;
}

const struct runqueue_task_type job_type = { "job", job_run, job_cancel, job_kill };
const struct runqueue_task_type plain_type = { "plain", job_run, nullptr, nullptr };

void on_empty(struct runqueue *)
{
	empties++;
	evloop_end();
}

class Runqueue : public ::testing::Test {
protected:
	struct runqueue q = {};
	void SetUp() override
	{
		ASSERT_EQ(evloop_init(), 0);
		trace.clear();
		running_now = running_max = empties = 0;
		runqueue_init(&q);
		q.empty_cb = on_empty;
	}
	void TearDown() override { evloop_done(); }
};

TEST_F(Runqueue, LimitOrderAndEmptyCallback)
{
	q.max_running_tasks = 2;
	std::vector<job> jobs(5);
	for (int i = 0; i < 5; i++) {
		jobs[i].id = i;
		jobs[i].t.type = &job_type;
		jobs[i].t.complete = job_complete;
		runqueue_task_add(&q, &jobs[i].t, false);
	}
	// Nothing starts before the loop runs.
	EXPECT_TRUE(trace.empty());
	EXPECT_EQ(q.running_tasks, 0);
	// Five jobs of 20 ms, two at a time, take about three rounds or 60 ms. The 3000 ms limit is
	// just a guard against a hang.
	evloop_run_timeout(3000);
	EXPECT_EQ(running_max, 2);
	EXPECT_EQ(empties, 1);
	// The "done" entries fall between the starts, so they are filtered out before the start order
	// is compared.
	std::vector<std::string> starts;
	for (auto &s : trace)
		if (s.rfind("run", 0) == 0)
			starts.push_back(s);
	EXPECT_EQ(starts, (std::vector<std::string>{"run 0", "run 1", "run 2", "run 3", "run 4"}));
	EXPECT_EQ(q.running_tasks, 0);
	for (auto &j : jobs)
		EXPECT_FALSE(j.t.queued);
}

TEST_F(Runqueue, RunTimeoutCancelsThenCancelTimeoutKills)
{
	struct Case {
		const runqueue_task_type *type;
		bool obey;
		int cancel_timeout;
		std::vector<std::string> trace;
	} cases[] = {
		// No cancel step: completed at once.
		{ &plain_type, true, 0, { "run 1", "done 1" } },
		// Cancel step that completes, with the task's cancel type.
		{ &job_type, true, 30, { "run 1", "cancel 1 5", "done 1" } },
		// Cancel ignored: killed and completed after the cancel time-out.
		{ &job_type, false, 30, { "run 1", "cancel 1 5", "kill 1", "done 1" } },
	};
	for (auto &c : cases) {
		trace.clear();
		empties = 0;
		job j;
		j.id = 1;
		// Far longer than the 30 ms run time-out, so the job's own timer cannot be what ends it.
		j.work_ms = 5000;
		j.obey_cancel = c.obey;
		j.t.type = c.type;
		j.t.complete = job_complete;
		j.t.run_timeout = 30;
		j.t.cancel_timeout = c.cancel_timeout;
		j.t.cancel_type = 5;
		int64_t start = vz_monotonic_ms();
		runqueue_task_add(&q, &j.t, false);
		evloop_run_timeout(3000);
		int64_t took = vz_monotonic_ms() - start;
		EXPECT_EQ(trace, c.trace);
		EXPECT_EQ(empties, 1);
		// Lower bound with 1 ms allowed for rounding: 29 ms when the job obeys, 30 + 30 - 1 = 59
		// ms when it has to be killed.
		EXPECT_GE(took, 30 + (c.obey ? 0 : c.cancel_timeout) - 1);
		EXPECT_LT(took, 1000);
		// The plain type has no callback that drops the timer, which would otherwise stay armed on
		// a job about to go out of scope.
		evloop_timeout_cancel(&j.done);
	}
}

TEST_F(Runqueue, CancelAndKillWholeQueue)
{
	q.max_running_tasks = 1;
	std::vector<job> jobs(3);
	for (int i = 0; i < 3; i++) {
		jobs[i].id = i;
		jobs[i].work_ms = 5000;
		jobs[i].t.type = &job_type;
		jobs[i].t.complete = job_complete;
		runqueue_task_add(&q, &jobs[i].t, false);
	}
	evloop_run_timeout(20);
	EXPECT_EQ(trace, (std::vector<std::string>{"run 0"}));
	runqueue_cancel(&q);
	// Waiting tasks are completed first, with neither a run nor a cancel entry; then the running
	// one is cancelled with type 0.
	EXPECT_EQ(trace, (std::vector<std::string>{"run 0", "done 1", "done 2", "cancel 0 0", "done 0"}));
	evloop_run_timeout(20);
	EXPECT_EQ(empties, 1);

	trace.clear();
	jobs[0].obey_cancel = false;
	runqueue_task_add(&q, &jobs[0].t, false);
	evloop_run_timeout(20);
	runqueue_kill(&q);
	EXPECT_EQ(trace, (std::vector<std::string>{"run 0", "kill 0", "done 0"}));
	// The count has gone up with no turn of the loop since runqueue_kill, so the empty callback
	// ran within that call.
	EXPECT_EQ(empties, 2);
	evloop_timeout_cancel(&jobs[0].done);
}

struct proc_job {
	struct runqueue_process p = {};
	bool ignore_term = false;
	int sleep_s = 10;
};

void proc_run(struct runqueue *q, struct runqueue_task *t)
{
	// Two steps outwards: from the task to the runqueue_process that holds it, then to the
	// proc_job around that.
	auto *pj = container_of(container_of(t, struct runqueue_process, task), proc_job, p);
	pid_t pid = fork();
	if (pid == 0) {
		// The child gives up the loop state it inherited, and leaves through _exit so that the
		// parent's exit handlers and buffered output are not run twice.
		evloop_done();
		if (pj->ignore_term)
			signal(SIGTERM, SIG_IGN);
		sleep((unsigned)pj->sleep_s);
		_exit(3);
	}
	runqueue_process_add(q, &pj->p, pid);
}

void proc_complete(struct runqueue *, struct runqueue_task *t)
{
	trace.push_back(std::string("done ") + t->type->name);
}

const struct runqueue_task_type proc_type = {
	"proc", proc_run, runqueue_process_cancel_cb, runqueue_process_kill_cb,
};

TEST_F(Runqueue, ProcessTasksTermThenKill)
{
	struct Case {
		bool ignore_term;
		int sleep_s;
		int cancel_timeout;
	} cases[] = {
		{ false, 0, 0 },     // exits by itself
		{ false, 10, 0 },    // SIGTERM ends it
		{ true, 10, 50 },    // SIGTERM ignored: SIGKILL after the cancel time-out
	};
	for (auto &c : cases) {
		trace.clear();
		proc_job pj;
		pj.ignore_term = c.ignore_term;
		pj.sleep_s = c.sleep_s;
		pj.p.task.type = &proc_type;
		pj.p.task.complete = proc_complete;
		// In the last case SIGTERM goes out at about 200 ms and SIGKILL 50 ms later, well within
		// the 2000 ms checked below.
		pj.p.task.run_timeout = 200;
		pj.p.task.cancel_timeout = c.cancel_timeout;
		int64_t start = vz_monotonic_ms();
		runqueue_task_add(&q, &pj.p.task, false);
		evloop_run_timeout(5000);
		int64_t took = vz_monotonic_ms() - start;
		EXPECT_EQ(trace, (std::vector<std::string>{"done proc"}));
		EXPECT_LT(took, 2000);
		pid_t pid = pj.p.proc.pid;
		// Gone (and reaped) in every case.
		usleep(50000);
		evloop_run_timeout(20);
		// Signal 0 delivers nothing and just tests that the pid exists. A child that has exited
		// but not been reaped would still be found, so -1 shows that it was reaped too.
		EXPECT_EQ(kill(pid, 0), -1);
	}

	// runqueue_process_add on its own: a running task of type "process".
	trace.clear();
	proc_job pj;
	pj.p.task.complete = proc_complete;
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	// No type was set on this task, yet proc_complete reads t->type->name, so the type has to be
	// filled in by this call.
	runqueue_process_add(&q, &pj.p, pid);
	EXPECT_TRUE(pj.p.task.running);
	evloop_run_timeout(3000);
	EXPECT_EQ(trace, (std::vector<std::string>{"done process"}));
}

} // namespace
