// Inittab: the action table of process 1, console shells and the start-script runs.
#include "svcd/inittab.h"

#include <fcntl.h>
#include <regex.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svcd/console.h"
#include "svcd/rcs.h"
#include "svcd/svcd.h"
#include "vazavuz/runqueue.h"

// Parses an inittab into a list of actions and runs them by action name through the handler found
// for each line at parse time. inittab_read has to fill the list before inittab_run can find
// anything. The sysinit and shutdown lines queue start scripts and report their end through this
// hook. The console and respawn lines fork a process each, and its exit arms a timer that starts
// it again.
void (*inittab_rc_done)(void);

struct init_handler {
	const char *name;
	void (*cb)(inittab_action *a);
	bool every_line;
	bool ask;  // runs through /sbin/askfirst
};

static LIST_HEAD(actions);
// The console askconsole took from the kernel command line. askfirst skips a line for the same
// terminal, so that two shells do not share it; this works only if askconsole ran first.
static std::string known_console;
static struct runqueue boot_q, shutdown_q;
static bool boot_started;

static void rc_queue_empty(struct runqueue *q)
{
	(void)q;
	if (inittab_rc_done)
		inittab_rc_done();
}

// Uses the words after the program name: "::sysinit:/etc/init.d/rcS S boot" gives argv[1] "S" and
// argv[2] "boot", while argv[0] is not used. The handler's name picks the queue.
static void rcS(inittab_action *a)
{
	if (!a->argv[1] || !a->argv[2]) {
		applog(LOG_ERR, "valid format is rcS <S|K> <param>\n");
		return;
	}
	struct runqueue *q = !strcmp(a->handler->name, "shutdown") ? &shutdown_q : &boot_q;
	runqueue_init(q);
	boot_started |= q == &boot_q;
	q->max_running_tasks = 1;
	q->empty_cb = rc_queue_empty;
	// A nonzero result reports completion at once, so that process 1 is not left waiting for it.
	if (rc_run(q, "/etc/rc.d", a->argv[1], "*", a->argv[2]))
		rc_queue_empty(q);
}

void inittab_boot_abandon(void)
{
	// Before the first sysinit run boot_q is not initialised and must not be touched. The callback
	// is cleared before cancelling, so emptying the queue cannot report a finished boot.
	if (!boot_started)
		return;
	boot_q.empty_cb = nullptr;
	runqueue_cancel_pending(&boot_q);
}

static void spawn_child(inittab_action *a)
{
	sigset_t all;
	// The signal mask survives fork and exec, so it is emptied for the new program.
	sigemptyset(&all);
	sigprocmask(SIG_SETMASK, &all, nullptr);
	svcd_child_begin();
	setsid();
	if (!console_stdio(a->terminal ? a->terminal : "/dev/null"))
		applog(LOG_ERR, "Failed to setup i/o redirection\n");
	// Taking a controlling terminal needs a session leader, hence setsid() before it. The process
	// group is then put in the foreground, so that keys such as Ctrl-C reach it.
	ioctl(0, TIOCSCTTY, 1);
	tcsetpgrp(0, getpgrp());
	execvp(a->argv[0], a->argv);
	applog(LOG_ERR, "Failed to execute %s: %m\n", a->argv[0]);
	_exit(255);
}

static void spawn(inittab_action *a)
{
	pid_t pid = fork();
	if (pid == 0)
		spawn_child(a);
	a->proc.pid = pid;
	if (pid > 0) {
		SVCD_DEBUG(4, "Launched new %s action, pid=%d\n", a->handler->name, (int)pid);
		evloop_process_add(&a->proc);
	}
}

static void child_exit(evloop_process *p, int)
{
	inittab_action *a = container_of(p, inittab_action, proc);
	SVCD_DEBUG(4, "pid:%d\n", (int)p->pid);
	// Starting again through the timer, 500 ms after the exit, keeps a program that fails at once
	// from spinning.
	evloop_timeout_set(&a->tout, a->respawn);
}

static void respawn_cb(evloop_timeout *t)
{
	spawn(container_of(t, inittab_action, tout));
}

static void start_respawning(inittab_action *a)
{
	a->respawn = 500;
	a->proc.cb = child_exit;
	a->tout.cb = respawn_cb;
	spawn(a);
}

static void respawn(inittab_action *a)
{
	start_respawning(a);
}

static void askconsole(inittab_action *a)
{
	// Without a console on the command line the action runs on /dev/null; a console that is named
	// but does not open drops the line.
	std::string c = console_from_cmdline(255);
	if (c.empty()) {
		free(a->terminal);
		a->terminal = nullptr;
		known_console.clear();
	} else if (!console_opens(c.c_str())) {
		SVCD_DEBUG(4, "skipping %s\n", c.c_str());
		return;
	} else {
		known_console = c;
		free(a->terminal);
		a->terminal = strdup(c.c_str());
	}
	start_respawning(a);
}

static void askfirst(inittab_action *a)
{
	if (!a->terminal || !console_opens(a->terminal) || known_console == a->terminal) {
		SVCD_DEBUG(4, "Skipping %s\n", a->terminal ? a->terminal : "");
		return;
	}
	start_respawning(a);
}

static const init_handler handlers[] = {
	{"sysinit", rcS, false, false},
	{"shutdown", rcS, false, false},
	{"askfirst", askfirst, true, true},
	{"askconsole", askconsole, true, true},
	{"respawn", respawn, true, false},
	{"askconsolelate", askconsole, true, true},
	{"respawnlate", respawn, true, false},
};

static const init_handler *find_handler(const char *name)
{
	for (const auto &h : handlers)
		if (!strcmp(h.name, name))
			return &h;
	return nullptr;
}

static void add_line(const regex_t *pat, const char *text, struct list_head *out)
{
	regmatch_t m[5];
	if (regexec(pat, text, 5, m, 0))
		return;
	SVCD_DEBUG(4, "Parsing inittab - %s\n", text);
	auto *a = (inittab_action *)calloc(1, sizeof(inittab_action));
	if (!a || !(a->line = strdup(text))) {
		free(a);
		return;
	}
	char *l = a->line;
	// Ends the first three fields in place at their colons. "ttyS0::askfirst:/bin/ash --login"
	// gives terminal "ttyS0", action "askfirst" and argv "/sbin/askfirst", "/bin/ash", "--login";
	// the second field is ignored.
	for (int i = 1; i < 4; i++)
		l[m[i].rm_eo] = 0;
	const char *id = l + m[1].rm_so;
	const char *action = l + m[3].rm_so;
	a->handler = find_handler(action);
	if (!a->handler) {
		applog(LOG_ERR, "Unknown init handler %s\n", action);
		free(a->line);
		free(a);
		return;
	}
	// A copy of its own, because askconsole may free and replace it.
	if (*id)
		a->terminal = strdup(id);
	// argv has eight slots: seven words and the null, or askfirst, six words and the null. Further
	// words are dropped.
	int n = 0, max = 7;
	if (a->handler->ask) {
		a->argv[n++] = (char *)"/sbin/askfirst";
		max = 6;
	}
	char *save;
	int words = 0;
	for (char *w = strtok_r(l + m[4].rm_so, " ", &save); w && words < max;
	     w = strtok_r(nullptr, " ", &save), words++)
		a->argv[n++] = w;
	a->argv[n] = nullptr;
	list_add_tail(&a->list, out);
}

int inittab_parse(FILE *f, struct list_head *out)
{
	regex_t pat;
	if (regcomp(&pat, "([a-zA-Z0-9]*):([a-zA-Z0-9]*):([a-zA-Z0-9]*):(.*)", REG_EXTENDED))
		return -1;
	char buf[128];
	while (fgets(buf, sizeof(buf), f)) {
		size_t len = strlen(buf);
		while (len && strchr(" \t\n\r\v\f", buf[len - 1]))
			buf[--len] = 0;
		if (buf[0] == '#')
			continue;
		add_line(&pat, buf, out);
	}
	regfree(&pat);
	return 0;
}

void inittab_free(struct list_head *list)
{
	while (!list_empty(list)) {
		inittab_action *a = list_first_entry(list, inittab_action, list);
		list_del(&a->list);
		free(a->terminal);
		free(a->line);
		free(a);
	}
}

int inittab_read(const char *path)
{
	FILE *f = fopen(path, "re");
	if (!f) {
		applog(LOG_ERR, "Failed to open %s: %m\n", path);
		return -1;
	}
	int ret = inittab_parse(f, &actions);
	fclose(f);
	return ret;
}

bool inittab_run(const char *action)
{
	bool found = false;
	inittab_action *a;
	list_for_each_entry(a, &actions, list) {
		if (strcmp(a->handler->name, action))
			continue;
		found = true;
		a->handler->cb(a);
		if (!a->handler->every_line)
			break;
	}
	return found;
}
