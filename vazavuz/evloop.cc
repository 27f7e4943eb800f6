// The event loop: an epoll set, a wake-up pipe for signals, sorted timer and child lists.
#include "vazavuz/evloop.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs one process-wide loop whose rounds fire due timers, reap exited children, then wait in
// epoll for no longer than the next timer or the caller's limit allows. Signal handlers only set
// flags and write to a pipe watched by the same epoll set, so the real work happens in the loop
// and a wait in progress ends. Timers and child watchers sit in sorted lists linked through the
// callers' own structs, which must stay in place while pending. evloop_init comes before
// descriptors are added; timers work without it.
volatile sig_atomic_t evloop_cancelled = 0;

namespace {

constexpr int MAX_EVENTS = 10;

int epoll_fd = -1;
int waker_pipe[2] = { -1, -1 };
struct evloop_fd waker_fd;

LIST_HEAD(timeouts);
LIST_HEAD(processes);

volatile sig_atomic_t do_sigchld;
volatile sig_atomic_t term_signal;

// Events fetched but not yet dispatched (kept across rounds when the loop
// ends early, so edge-triggered events are not lost).
struct epoll_event cur_events[MAX_EVENTS];
int cur_fd, cur_nfds;
int run_depth;

// Signal dispositions the loop installed, to restore in evloop_done.
struct saved_signal {
	int signo;
	bool installed;
	struct sigaction old;
};
saved_signal saved_signals[] = {
	{ SIGINT, false, {} },
	{ SIGTERM, false, {} },
	{ SIGCHLD, false, {} },
	{ SIGPIPE, false, {} },
};

// Runs inside signal handlers, so errno is put back for the interrupted code. A full pipe makes
// the write fail, which does no harm: the loop has a wake-up waiting already.
void wake(void)
{
	int err = errno;
	if (waker_pipe[1] >= 0) {
		ssize_t r = write(waker_pipe[1], "w", 1);
		(void)r;
	}
	errno = err;
}

void handle_term(int signo)
{
	term_signal = signo;
	evloop_cancelled = true;
	wake();
}

void handle_chld(int)
{
	do_sigchld = 1;
	wake();
}

// Empties the pipe until read fails. Its watcher is level-triggered, so leftover bytes would wake
// the loop again at once.
void waker_cb(struct evloop_fd *fd, unsigned int)
{
	char buf[64];
	while (read(fd->fd, buf, sizeof(buf)) > 0)
		;
}

void install_signals(void)
{
	for (auto &s : saved_signals) {
		struct sigaction cur;
		s.installed = false;
		if (sigaction(s.signo, nullptr, &cur) < 0)
			continue;
		// sa_handler is meaningful only without SA_SIGINFO, so that flag is tested first.
		if ((cur.sa_flags & SA_SIGINFO) || cur.sa_handler != SIG_DFL)
			continue;

		struct sigaction sa = {};
		sigemptyset(&sa.sa_mask);
		sa.sa_flags = SA_RESTART;
		if (s.signo == SIGPIPE)
			sa.sa_handler = SIG_IGN;
		else if (s.signo == SIGCHLD)
			sa.sa_handler = handle_chld, sa.sa_flags |= SA_NOCLDSTOP;
		else
			sa.sa_handler = handle_term;
		if (sigaction(s.signo, &sa, &s.old) == 0)
			s.installed = true;
	}
}

void restore_signals(void)
{
	for (auto &s : saved_signals) {
		if (!s.installed)
			continue;
		s.installed = false;
		// Leave alone what the program installed after the loop did.
		struct sigaction cur;
		if (sigaction(s.signo, nullptr, &cur) < 0 || (cur.sa_flags & SA_SIGINFO))
			continue;
		if (cur.sa_handler != handle_term && cur.sa_handler != handle_chld &&
		    !(s.signo == SIGPIPE && cur.sa_handler == SIG_IGN))
			continue;
		sigaction(s.signo, &s.old, nullptr);
	}
}

void now(struct timeval *tv)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
}

// Each part is converted on its own and the microseconds are cut toward zero. 5.000000 minus
// 3.999500 gives 2000 - 999 = 1001, although the true distance is 1000.5.
int64_t tv_diff_ms(const struct timeval *a, const struct timeval *b)
{
	return (int64_t)(a->tv_sec - b->tv_sec) * 1000 + (a->tv_usec - b->tv_usec) / 1000;
}

bool tv_after(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

void run_timeouts(void)
{
	struct timeval tv;
	now(&tv);
	// Take the due timers out first: one re-armed by its callback waits for
	// the next round even when the clock has not moved.
	LIST_HEAD(due);
	while (!list_empty(&timeouts)) {
		struct evloop_timeout *t = list_first_entry(&timeouts, struct evloop_timeout, list);
		if (tv_after(&t->time, &tv))
			break;
		list_move_tail(&t->list, &due);
	}
	while (!list_empty(&due)) {
		// Timers in due still count as pending, so a callback can cancel one of them and it is
		// unlinked from this list.
		struct evloop_timeout *t = list_first_entry(&due, struct evloop_timeout, list);
		if (evloop_cancelled) {
			// Back to the front of the queue, still in order.
			list_splice_init(&due, &timeouts);
			break;
		}
		// Disarmed before the callback, which may therefore arm it again or free it; t is not
		// touched afterwards.
		evloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

// Milliseconds until the first timer (0 when due), or -1 with none armed.
int64_t next_timeout(void)
{
	if (list_empty(&timeouts))
		return -1;
	struct timeval tv;
	now(&tv);
	struct evloop_timeout *t = list_first_entry(&timeouts, struct evloop_timeout, list);
	int64_t d = tv_diff_ms(&t->time, &tv);
	if (d < 0)
		return 0;
	// Round up so the wait does not end just before the expiry.
	if (d * 1000 < (int64_t)(t->time.tv_sec - tv.tv_sec) * 1000000 + (t->time.tv_usec - tv.tv_usec))
		d++;
	return d;
}

void reap_children(void)
{
	// Cleared before waiting: a child that exits during the loop sets it again and is not missed.
	do_sigchld = 0;
	for (;;) {
		int status;
		// Several exits can merge into one signal, so this repeats until no ended child is left.
		// It collects children without a watcher too, and their status is then gone.
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			return;

		struct evloop_process *p, *tmp;
		list_for_each_entry_safe(p, tmp, &processes, list) {
			// The list is sorted by process id, so the search stops at the first larger one.
			if (p->pid < pid)
				continue;
			if (p->pid > pid)
				break;
			// Removed before the callback, which may add the watcher again or free it; the scan
			// ends right after.
			evloop_process_delete(p);
			if (p->cb)
				p->cb(p, status);
			break;
		}
	}
}

// Links item before the first entry of the sorted list that `later` picks.
template <class T, class Later>
void insert_before_first(struct list_head *head, T *item, Later later)
{
	// If nothing is picked, h stays at the head, and adding before the head means the end of the
	// list. Inserting 5 into 3, 5, 8 by "greater than" lands before 8, after its equal.
	struct list_head *h = head;
	T *t;
	list_for_each_entry(t, head, list) {
		if (later(t)) {
			h = &t->list;
			break;
		}
	}
	list_add_tail(&item->list, h);
}

unsigned int flags_to_epoll(unsigned int flags)
{
	unsigned int ev = 0;
	if (flags & EVLOOP_READ)
		ev |= EPOLLIN | EPOLLRDHUP;
	if (flags & EVLOOP_WRITE)
		ev |= EPOLLOUT;
	if (flags & EVLOOP_EDGE_TRIGGER)
		ev |= EPOLLET;
	return ev;
}

// Translates epoll events into loop flags and calls the handler as the last step, since it may
// free the watcher.
void dispatch(struct evloop_fd *u, unsigned int revents)
{
	unsigned int events = 0;
	if (revents & (EPOLLIN | EPOLLPRI))
		events |= EVLOOP_READ;
	if (revents & EPOLLOUT)
		events |= EVLOOP_WRITE;
	if (revents & (EPOLLHUP | EPOLLRDHUP)) {
		// The reader learns of the end by reading it; after a full hang-up
		// a writer learns by its write failing.
		u->eof = true;
		events |= EVLOOP_READ;
		if (revents & EPOLLHUP)
			events |= EVLOOP_WRITE;
	}
	// Hang-ups are reported unasked, so this drops what the watcher did not request: EPOLLHUP on a
	// write-only watcher gives read and write, and write remains.
	events &= u->flags;

	if (revents & EPOLLERR) {
		u->error = true;
		if (!(u->flags & EVLOOP_ERROR_CB) && !events) {
			// Nobody is told and the level would report it for ever.
			evloop_fd_delete(u);
			return;
		}
	}
	if (!events && !((revents & EPOLLERR) && (u->flags & EVLOOP_ERROR_CB)))
		return;
	u->cb(u, events);
}

void run_events(int timeout)
{
	if (epoll_fd < 0) {
		// No loop set up: only timers can be waited for.
		if (timeout > 0) {
			struct timespec ts = { timeout / 1000, (long)(timeout % 1000) * 1000000 };
			nanosleep(&ts, nullptr);
		}
		return;
	}
	// A new batch is fetched only when the last one is used up; otherwise its remaining events go
	// first, without waiting.
	if (cur_fd >= cur_nfds) {
		cur_fd = cur_nfds = 0;
		int n = epoll_wait(epoll_fd, cur_events, MAX_EVENTS, timeout);
		if (n <= 0)
			return;
		cur_nfds = n;
	}
	while (cur_fd < cur_nfds && !evloop_cancelled) {
		// The index moves on before dispatch, so evloop_fd_delete called from the handler scans
		// just the entries still to come.
		struct epoll_event *ev = &cur_events[cur_fd++];
		struct evloop_fd *u = (struct evloop_fd *)ev->data.ptr;
		if (!u)
			continue;
		ev->data.ptr = nullptr;
		dispatch(u, ev->events);
	}
}

} // namespace

int evloop_init(void)
{
	if (epoll_fd >= 0)
		return 0;
	epoll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (epoll_fd < 0)
		return -errno;
	if (pipe2(waker_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		int err = errno;
		close(epoll_fd);
		epoll_fd = -1;
		return -err;
	}
	waker_fd = {};
	waker_fd.fd = waker_pipe[0];
	waker_fd.cb = waker_cb;
	// Registered without the edge trigger, as an ordinary watcher of the loop.
	if (int err = evloop_fd_add(&waker_fd, EVLOOP_READ); err < 0) {
		evloop_done();
		return err;
	}
	cur_fd = cur_nfds = 0;
	do_sigchld = 0;
	term_signal = 0;
	evloop_cancelled = false;
	// Installed last, when the pipe exists and the flags are cleared, so that no signal caught by
	// these handlers is wiped out by the setup.
	install_signals();
	return 0;
}

// The epoll set is closed without removing descriptors from it, so a forked child leaves the set
// it shares with its parent intact. Other watchers keep their registered mark, which evloop_fd_add
// copes with after a new evloop_init.
void evloop_done(void)
{
	restore_signals();
	if (epoll_fd >= 0)
		close(epoll_fd);
	epoll_fd = -1;
	for (int &fd : waker_pipe) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	waker_fd.registered = false;
	cur_fd = cur_nfds = 0;

	struct evloop_timeout *t, *tt;
	list_for_each_entry_safe(t, tt, &timeouts, list)
		evloop_timeout_cancel(t);
	struct evloop_process *p, *pt;
	list_for_each_entry_safe(p, pt, &processes, list)
		evloop_process_delete(p);
}

// The flag is tested again after timers and after children because their callbacks may end the
// loop.
int evloop_run_timeout(int timeout)
{
	struct timeval start;
	now(&start);
	run_depth++;

	while (!evloop_cancelled) {
		run_timeouts();
		if (evloop_cancelled)
			break;
		if (do_sigchld)
			reap_children();
		if (evloop_cancelled)
			break;

		int64_t wait = next_timeout();
		bool last = false;
		if (timeout >= 0) {
			struct timeval tv;
			now(&tv);
			int64_t rest = timeout - tv_diff_ms(&tv, &start);
			// Once the time is up, one last round still runs with a wait of 0, so a timeout of 0
			// polls once.
			if (rest <= 0) {
				rest = 0;
				last = true;
			}
			// Takes the nearer limit: with 100 ms allowed, 40 passed and a timer 250 away, the
			// wait is 60.
			if (wait < 0 || wait > rest)
				wait = rest;
		}
		if (wait > 0x7fffffff)
			wait = 0x7fffffff;
		// With no descriptors and no timer nothing could ever end the wait, so the run stops.
		if (epoll_fd < 0 && wait < 0)
			break;
		run_events((int)wait);
		if (last)
			break;
	}

	run_depth--;
	// A plain end stops this run only; a termination signal ends the outer
	// runs too.
	if (!term_signal)
		evloop_cancelled = false;
	return 0;
}

// The watcher's address is handed to epoll, so the struct must not move or be freed before
// evloop_fd_delete. On failure an earlier registration is removed as well, leaving the watcher
// unregistered; errno is saved because that removal can overwrite it.
int evloop_fd_add(struct evloop_fd *sock, unsigned int flags)
{
	if (!(flags & EVLOOP_EVENT_MASK))
		return evloop_fd_delete(sock);
	if (epoll_fd < 0) {
		errno = EBADF;
		return -EBADF;
	}

	if (!(flags & EVLOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL);
		if (fl < 0 || (!(fl & O_NONBLOCK) && fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK) < 0)) {
			int err = errno;
			if (sock->registered)
				evloop_fd_delete(sock);
			errno = err;
			return -err;
		}
	}

	struct epoll_event ev = {};
	ev.events = flags_to_epoll(flags);
	ev.data.ptr = sock;
	int ret;
	if (sock->registered) {
		ret = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, sock->fd, &ev);
		// Registered with an earlier loop (evloop_done, evloop_init).
		if (ret < 0 && errno == ENOENT)
			ret = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
	} else {
		ret = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sock->fd, &ev);
		// A fresh registration forgets old eof and error marks; a mere update keeps them.
		if (ret == 0) {
			sock->eof = false;
			sock->error = false;
		}
	}
	if (ret < 0) {
		int err = errno;
		if (sock->registered)
			evloop_fd_delete(sock);
		errno = err;
		return -err;
	}
	sock->registered = true;
	sock->flags = (uint8_t)flags;
	return 0;
}

int evloop_fd_delete(struct evloop_fd *sock)
{
	// Blanks events already fetched for this watcher. Without it, a handler that deletes and frees
	// another watcher from the same batch would leave a dangling pointer to dispatch.
	for (int i = cur_fd; i < cur_nfds; i++)
		if (cur_events[i].data.ptr == sock)
			cur_events[i].data.ptr = nullptr;
	if (!sock->registered)
		return 0;
	sock->registered = false;
	sock->flags = 0;
	if (epoll_fd >= 0)
		epoll_ctl(epoll_fd, EPOLL_CTL_DEL, sock->fd, nullptr);
	return 0;
}

int evloop_timeout_add(struct evloop_timeout *timeout)
{
	if (timeout->pending)
		return -EALREADY;

	// After every timer with the same or an earlier expiry.
	insert_before_first(&timeouts, timeout, [timeout](const struct evloop_timeout *t) {
		return tv_after(&t->time, &timeout->time);
	});
	timeout->pending = true;
	return 0;
}

// Splits msecs into seconds and microseconds, then carries. From 10.700000, 1500 ms gives 11 s and
// 1200000 us, hence 12.200000. A negative value borrows: from 10.200000, -1500 gives 8.700000,
// which is due at once.
int evloop_timeout_set(struct evloop_timeout *timeout, int msecs)
{
	if (timeout->pending)
		evloop_timeout_cancel(timeout);

	struct timeval *tv = &timeout->time;
	now(tv);
	int64_t usec = (int64_t)tv->tv_usec + (int64_t)(msecs % 1000) * 1000;
	tv->tv_sec += msecs / 1000;
	while (usec < 0) {
		usec += 1000000;
		tv->tv_sec--;
	}
	while (usec >= 1000000) {
		usec -= 1000000;
		tv->tv_sec++;
	}
	tv->tv_usec = (suseconds_t)usec;
	return evloop_timeout_add(timeout);
}

int evloop_timeout_cancel(struct evloop_timeout *timeout)
{
	if (!timeout->pending)
		return -ENOENT;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t evloop_timeout_remaining64(struct evloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	struct timeval tv;
	now(&tv);
	return tv_diff_ms(&timeout->time, &tv);
}

// Limits the 64-bit result to the int range instead of letting it wrap.
int evloop_timeout_remaining(struct evloop_timeout *timeout)
{
	int64_t r = evloop_timeout_remaining64(timeout);
	if (r > 0x7fffffff)
		return 0x7fffffff;
	if (r < -0x7fffffff)
		return -0x7fffffff;
	return (int)r;
}

// pid is the sort key and must be set before and left alone while pending. Add the watcher before
// the loop runs again after the fork, or the child may be reaped with nobody to tell.
int evloop_process_add(struct evloop_process *p)
{
	if (p->pending)
		return -EALREADY;

	// Sorted by process id.
	insert_before_first(&processes, p, [p](const struct evloop_process *t) { return t->pid > p->pid; });
	p->pending = true;
	return 0;
}

int evloop_process_delete(struct evloop_process *p)
{
	if (!p->pending)
		return -ENOENT;
	list_del(&p->list);
	p->pending = false;
	return 0;
}
