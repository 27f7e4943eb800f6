// Event loop: timer order, child reaping, descriptor flags, the per-round limit, signal rules.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vazavuz/evloop.h"
#include "vazavuz/utils.h"

namespace {

std::vector<std::string> trace;

class Evloop : public ::testing::Test {
protected:
	void SetUp() override
	{
		trace.clear();
		ASSERT_EQ(evloop_init(), 0);
	}
	void TearDown() override { evloop_done(); }
};

struct named_timer {
	struct evloop_timeout t;
	const char *name;
	bool end;
};

void timer_cb(struct evloop_timeout *t)
{
	auto *n = container_of(t, named_timer, t);
	trace.push_back(n->name);
	if (n->end)
		evloop_end();
}

TEST_F(Evloop, TimersFireByExpiryThenArmingOrder)
{
	named_timer a{{}, "a", false}, b{{}, "b", false}, c{{}, "c", false}, d{{}, "d", false},
		last{{}, "last", true};
	for (auto *n : { &a, &b, &c, &d, &last })
		n->t.cb = timer_cb;

	// b, c and d share one expiry and must fire in the order armed.
	int64_t armed = vz_monotonic_ms();
	evloop_timeout_set(&a.t, 40);
	evloop_timeout_set(&b.t, 10);
	c.t.time = b.t.time;
	d.t.time = b.t.time;
	ASSERT_EQ(evloop_timeout_add(&d.t), 0);
	ASSERT_EQ(evloop_timeout_add(&c.t), 0);
	EXPECT_EQ(evloop_timeout_add(&c.t), -EALREADY);
	// Measured from the arming of the last timer, not from the start of the
	// loop: on a slow machine the set-up between the two takes time.
	int64_t start = vz_monotonic_ms();
	evloop_timeout_set(&last.t, 60);

	// What is left of a's 40 ms is what the set-up since has not used.
	int rem = evloop_timeout_remaining(&a.t);
	int64_t used = vz_monotonic_ms() - armed;
	EXPECT_GE(rem, 40 - used - 1);
	EXPECT_LE(rem, 40);

	// Re-arming moves a timer; cancelling twice reports the second.
	named_timer gone{{}, "gone", false};
	gone.t.cb = timer_cb;
	evloop_timeout_set(&gone.t, 5);
	EXPECT_EQ(evloop_timeout_cancel(&gone.t), 0);
	EXPECT_EQ(evloop_timeout_cancel(&gone.t), -ENOENT);
	EXPECT_EQ(evloop_timeout_remaining(&gone.t), -1);

	evloop_run();
	int64_t took = vz_monotonic_ms() - start;
	EXPECT_EQ(trace, (std::vector<std::string>{"b", "d", "c", "a", "last"}));
	EXPECT_GE(took, 59);
	EXPECT_FALSE(a.t.pending);
	EXPECT_EQ(evloop_timeout_remaining(&a.t), -1);
}

TEST_F(Evloop, EndStopsAfterCurrentCallbackAndRunTimeoutReturns)
{
	named_timer a{{}, "a", true}, b{{}, "b", false};
	a.t.cb = b.t.cb = timer_cb;
	evloop_timeout_set(&a.t, 0);
	b.t.time = a.t.time;
	evloop_timeout_add(&b.t);
	evloop_run();
	EXPECT_EQ(trace, (std::vector<std::string>{"a"}));
	EXPECT_TRUE(b.t.pending);

	// The next run goes on with what is left, and a time limit ends it.
	int64_t start = vz_monotonic_ms();
	evloop_run_timeout(30);
	int64_t took = vz_monotonic_ms() - start;
	EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
	EXPECT_GE(took, 29);
	EXPECT_LT(took, 1000);

	// An overdue timer reports a negative remainder.
	evloop_timeout_set(&b.t, -50);
	EXPECT_LT(evloop_timeout_remaining(&b.t), -40);
	evloop_timeout_cancel(&b.t);
}

struct child {
	struct evloop_process p = {};
	int status = -1;
	int calls = 0;
};
int children_left;

void child_cb(struct evloop_process *p, int status)
{
	auto *c = container_of(p, child, p);
	c->status = status;
	c->calls++;
	trace.push_back(std::to_string(WEXITSTATUS(status)));
	if (--children_left == 0)
		evloop_end();
}

pid_t spawn(int code, int delay_ms)
{
	pid_t pid = fork();
	if (pid == 0) {
		usleep(delay_ms * 1000);
		_exit(code);
	}
	return pid;
}

TEST_F(Evloop, ChildrenAreReapedAndWatchersCalledOnce)
{
	child c[3];
	int codes[3] = { 3, 0, 7 };
	int delays[3] = { 60, 10, 30 };
	for (int i = 0; i < 3; i++) {
		c[i].p.cb = child_cb;
		c[i].p.pid = spawn(codes[i], delays[i]);
		ASSERT_EQ(evloop_process_add(&c[i].p), 0);
	}
	EXPECT_EQ(evloop_process_add(&c[0].p), -EALREADY);
	// An unwatched child is reaped as well.
	pid_t stray = spawn(9, 0);

	named_timer guard{{}, "guard", true};
	guard.t.cb = timer_cb;
	evloop_timeout_set(&guard.t, 5000);
	children_left = 3;
	evloop_run();

	EXPECT_EQ(trace, (std::vector<std::string>{"0", "7", "3"}));
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(c[i].calls, 1);
		EXPECT_TRUE(WIFEXITED(c[i].status));
		EXPECT_EQ(WEXITSTATUS(c[i].status), codes[i]);
		EXPECT_FALSE(c[i].p.pending);
		EXPECT_EQ(evloop_process_delete(&c[i].p), -ENOENT);
	}
	errno = 0;
	EXPECT_EQ(waitpid(stray, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);

	// A deleted watcher is not called.
	child d;
	d.p.cb = child_cb;
	d.p.pid = spawn(1, 0);
	evloop_process_add(&d.p);
	EXPECT_EQ(evloop_process_delete(&d.p), 0);
	evloop_run_timeout(100);
	EXPECT_EQ(d.calls, 0);
	evloop_timeout_cancel(&guard.t);
}

struct watcher {
	struct evloop_fd fd = {};
	std::vector<unsigned int> events;
	std::vector<bool> errors;
	bool read_data = true;
	bool remove = false;
};
int fd_calls;

void fd_cb(struct evloop_fd *f, unsigned int events)
{
	auto *w = container_of(f, watcher, fd);
	w->events.push_back(events);
	w->errors.push_back(f->error);
	fd_calls++;
	if ((events & EVLOOP_READ) && w->read_data) {
		char buf[64];
		while (read(f->fd, buf, sizeof(buf)) > 0)
			;
	}
	if (w->remove)
		evloop_fd_delete(f);
}

TEST_F(Evloop, DescriptorFlagsAndBlockingMode)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	watcher r;
	r.fd.fd = p[0];
	r.fd.cb = fd_cb;
	ASSERT_EQ(evloop_fd_add(&r.fd, EVLOOP_READ), 0);
	EXPECT_TRUE(r.fd.registered);
	EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);

	watcher w;
	w.fd.fd = p[1];
	w.fd.cb = fd_cb;
	w.remove = true;
	ASSERT_EQ(evloop_fd_add(&w.fd, EVLOOP_WRITE | EVLOOP_BLOCKING), 0);
	EXPECT_FALSE(fcntl(p[1], F_GETFL) & O_NONBLOCK);

	ASSERT_EQ(write(p[1], "x", 1), 1);
	evloop_run_timeout(20);
	ASSERT_EQ(w.events.size(), 1u);
	EXPECT_EQ(w.events[0], (unsigned)EVLOOP_WRITE);
	EXPECT_FALSE(w.fd.registered);
	ASSERT_EQ(r.events.size(), 1u);
	EXPECT_EQ(r.events[0], (unsigned)EVLOOP_READ);

	// Flags without read and write remove the watcher.
	ASSERT_EQ(evloop_fd_add(&r.fd, 0), 0);
	EXPECT_FALSE(r.fd.registered);
	ASSERT_EQ(write(p[1], "y", 1), 1);
	evloop_run_timeout(20);
	EXPECT_EQ(r.events.size(), 1u);

	// Closing the writer reads as end of file.
	ASSERT_EQ(evloop_fd_add(&r.fd, EVLOOP_READ), 0);
	close(p[1]);
	r.remove = true;
	evloop_run_timeout(20);
	ASSERT_EQ(r.events.size(), 2u);
	EXPECT_TRUE(r.fd.eof);
	close(p[0]);

	// A bad descriptor is refused and the watcher stays unregistered.
	watcher bad;
	bad.fd.fd = p[0];
	bad.fd.cb = fd_cb;
	EXPECT_EQ(evloop_fd_add(&bad.fd, EVLOOP_READ | EVLOOP_BLOCKING), -EBADF);
	EXPECT_FALSE(bad.fd.registered);
}

// A full pipe whose reader is gone reports only an error on the write end.
int broken_pipe_writer()
{
	int p[2];
	if (pipe2(p, O_NONBLOCK) < 0)
		return -1;
	char buf[4096] = {};
	while (write(p[1], buf, sizeof(buf)) > 0)
		;
	close(p[0]);
	return p[1];
}

TEST_F(Evloop, ErrorCallbackFlag)
{
	for (bool with_cb : { false, true }) {
		watcher w;
		w.fd.fd = broken_pipe_writer();
		ASSERT_GE(w.fd.fd, 0);
		w.fd.cb = fd_cb;
		w.remove = with_cb;
		ASSERT_EQ(evloop_fd_add(&w.fd, EVLOOP_WRITE | (with_cb ? EVLOOP_ERROR_CB : 0)), 0);
		evloop_run_timeout(30);
		EXPECT_TRUE(w.fd.error);
		if (with_cb) {
			ASSERT_EQ(w.events.size(), 1u);
			EXPECT_EQ(w.events[0], 0u);
			EXPECT_TRUE(w.errors[0]);
		} else {
			// Not called, and taken out of the loop instead of spinning.
			EXPECT_TRUE(w.events.empty());
			EXPECT_FALSE(w.fd.registered);
		}
		evloop_fd_delete(&w.fd);
		close(w.fd.fd);
	}
}

// One pipe per watcher with a byte waiting in it; both ends, to close.
std::vector<int> readable_pipes(std::vector<watcher> &ws, unsigned int flags, evloop_fd_handler cb)
{
	std::vector<int> fds;
	for (auto &w : ws) {
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		EXPECT_EQ(write(p[1], "x", 1), 1);
		fds.push_back(p[0]);
		fds.push_back(p[1]);
		w.fd.fd = p[0];
		w.fd.cb = cb;
		EXPECT_EQ(evloop_fd_add(&w.fd, flags), 0);
	}
	return fds;
}

std::vector<int> seen_at_round;

void round_cb(struct evloop_timeout *t)
{
	seen_at_round.push_back(fd_calls);
	if (fd_calls < 15)
		evloop_timeout_set(t, 0);
	else
		evloop_end();
}

TEST_F(Evloop, AtMostTenEventsPerRound)
{
	std::vector<watcher> ws(15);
	std::vector<int> fds = readable_pipes(ws, EVLOOP_READ, fd_cb);
	for (auto &w : ws)
		w.remove = true;
	fd_calls = 0;
	seen_at_round.clear();
	evloop_timeout round{};
	round.cb = round_cb;
	evloop_timeout_set(&round, 0);
	evloop_run_timeout(2000);
	// The timer runs at the start of each round.
	EXPECT_EQ(seen_at_round, (std::vector<int>{0, 10, 15}));
	for (int fd : fds)
		close(fd);
}

TEST_F(Evloop, EdgeTriggeredEventsSurviveAnEarlyEnd)
{
	std::vector<watcher> ws(3);
	std::vector<int> fds = readable_pipes(ws, EVLOOP_READ | EVLOOP_EDGE_TRIGGER,
					      [](struct evloop_fd *f, unsigned int) {
						      container_of(f, watcher, fd)->events.push_back(1);
						      evloop_end();
					      });
	// Each run ends after one callback; no edge is lost in between.
	for (int i = 0; i < 3; i++)
		evloop_run_timeout(1000);
	for (auto &w : ws)
		EXPECT_EQ(w.events.size(), 1u);
	for (int fd : fds)
		close(fd);
}

bool handler_hit;
void own_handler(int)
{
	handler_hit = true;
}

sighandler_t disposition(int sig)
{
	struct sigaction sa;
	sigaction(sig, nullptr, &sa);
	return sa.sa_handler;
}

TEST(EvloopSignals, RulesApplyOnlyToDefaultsAndAreRestored)
{
	// Run in a child so the test process keeps its own dispositions.
	pid_t pid = fork();
	if (pid == 0) {
		signal(SIGINT, own_handler);
		if (evloop_init() != 0)
			_exit(10);
		if (disposition(SIGINT) != own_handler)
			_exit(11);
		if (disposition(SIGPIPE) != SIG_IGN)
			_exit(12);
		if (disposition(SIGTERM) == SIG_DFL || disposition(SIGCHLD) == SIG_DFL)
			_exit(13);

		// SIGTERM ends the loop; a nested run ends as well.
		struct evloop_timeout t = {};
		t.cb = [](struct evloop_timeout *) { kill(getpid(), SIGTERM); };
		evloop_timeout_set(&t, 5);
		int64_t start = vz_monotonic_ms();
		evloop_run_timeout(3000);
		if (vz_monotonic_ms() - start > 2000)
			_exit(14);
		if (!evloop_cancelled)
			_exit(15);

		// The program's later handler survives evloop_done; the others are restored.
		signal(SIGCHLD, own_handler);
		evloop_done();
		if (disposition(SIGINT) != own_handler || disposition(SIGCHLD) != own_handler)
			_exit(16);
		if (disposition(SIGPIPE) != SIG_DFL || disposition(SIGTERM) != SIG_DFL)
			_exit(17);

		// SIGINT ends the loop too when it was left at the default.
		signal(SIGINT, SIG_DFL);
		signal(SIGCHLD, SIG_DFL);
		if (evloop_init() != 0)
			_exit(18);
		t.cb = [](struct evloop_timeout *) { kill(getpid(), SIGINT); };
		evloop_timeout_set(&t, 5);
		start = vz_monotonic_ms();
		evloop_run_timeout(3000);
		if (vz_monotonic_ms() - start > 2000)
			_exit(19);
		evloop_done();
		_exit(0);
	}
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
