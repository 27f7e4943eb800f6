// Process 1: boot states, signals, shutdown and halt; the start-up of svcd.
#include "svcd/state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <cstdlib>

#include "hub/libhub.h"
#include "svcd/connect.h"
#include "svcd/console.h"
#include "svcd/hotplug.h"
#include "svcd/inittab.h"
#include "svcd/service.h"
#include "svcd/svcd.h"
#include "svcd/system.h"
#include "svcd/watchdog.h"
#include "vazavuz/evloop.h"

// Takes process 1 through its boot states: svcd_state_next adds one to the state, state_enter
// starts the work of the new state, and a callback from that work takes the next step. Shutdown
// requests, from signals or the bus, jump to STATE_SHUTDOWN from an earlier state. Signals pass
// through a pipe read by the event loop, so that the state changes they cause run as ordinary loop
// code and not in a handler. svcd_frame_main sets up logging, loop and bus objects first; outside
// process 1 it skips signals and states and just connects to the bus.
int svcd_state = STATE_NONE;
static int reboot_cmd;
static bool shutdown_known;  // the inittab has a shutdown line

static bool in_container(void)
{
	return access("/.dockerenv", F_OK) == 0 || getenv("container");
}

static void state_enter(void);

// The numeric order of the enum is the boot order. Calls can nest: without a shutdown line
// state_enter calls back here, and STATE_HALT is entered from inside the first call.
void svcd_state_next(void)
{
	SVCD_DEBUG(4, "Change state %d -> %d\n", svcd_state, svcd_state + 1);
	svcd_state++;
	state_enter();
}

void svcd_shutdown(int cmd)
{
	if (svcd_state >= STATE_SHUTDOWN)
		return;
	SVCD_DEBUG(2, "Shutting down system with event %x\n", (unsigned)cmd);
	svcd_state = STATE_SHUTDOWN;
	// Stored before state_enter, which can run straight through to halt and its use of the
	// command.
	reboot_cmd = cmd;
	state_enter();
}

static void request(int cmd, const char *name)
{
	SVCD_DEBUG(1, "Triggering %s\n", name);
	if (svcd_state < STATE_SHUTDOWN)
		svcd_shutdown(cmd);
}

void svcd_request_reboot(void)
{
	request(RB_AUTOBOOT, "reboot");
}

// Each completion moves the state on only from the state that waits for it.
static void coldplug_done(void)
{
	// A shutdown may begin while coldplug still runs: the state is then 5, and without this test
	// the late completion would make it 6 and halt before the shutdown lines have finished.
	if (svcd_state == STATE_EARLY)
		svcd_state_next();
}

static void hub_connected(void)
{
	if (svcd_state == STATE_HUB)
		svcd_state_next();
}

static void scripts_done(void)
{
	if (svcd_state == STATE_INIT || svcd_state == STATE_SHUTDOWN)
		svcd_state_next();
}

// Describes the bus daemon as a service message and passes it straight to service_handle_set,
// because the bus it provides is not there yet to carry a request.
static void add_hub_service(void)
{
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0) {
		applog(LOG_ERR, "Out of memory for the bus service\n");
		return;
	}
	tlvmsg_add_string(&b, "name", "hub");
	void *inst = tlvmsg_open_table(&b, "instances");
	void *i1 = tlvmsg_open_table(&b, "instance1");
	void *cmd = tlvmsg_open_array(&b, "command");
	tlvmsg_add_string(&b, nullptr, "/sbin/hubd");
	tlvmsg_close_array(&b, cmd);
	void *rs = tlvmsg_open_array(&b, "respawn");
	for (const char *v : {"3600", "1", "0"})
		tlvmsg_add_string(&b, nullptr, v);
	tlvmsg_close_array(&b, rs);
	tlvmsg_close_table(&b, i1);
	tlvmsg_close_table(&b, inst);
	service_handle_set(b.head, true);
	tlv_buf_free(&b);
}

[[noreturn]] static void halt(void)
{
	// The event loop never runs again, so ignoring SIGCHLD leaves the reaping of the killed
	// children to the kernel.
	signal(SIGCHLD, SIG_IGN);
	applog(LOG_INFO, "- SIGTERM processes -\n");
	kill(-1, SIGTERM);
	sync();
	sleep(1);
	applog(LOG_INFO, "- SIGKILL processes -\n");
	kill(-1, SIGKILL);
	sync();
	sleep(1);
	applog(LOG_INFO, reboot_cmd == (int)RB_POWER_OFF ? "- power down -\n" : "- reboot -\n");
	if (in_container())
		exit(0);
	sleep(1);
	// Process 1 of a pid namespace: the kernel ends the namespace instead.
	if (getpid() == 1 && vfork() == 0) {
		// Made from a child because the call may end its caller, and the kernel panics when
		// process 1 exits; process 1 itself stays in the loop below.
		reboot(reboot_cmd);
		_exit(0);
	}
	for (;;)
		sleep(1);
}

static const char *hub_socket;

static void state_enter(void)
{
	switch (svcd_state) {
	case STATE_EARLY:
		applog(LOG_INFO, "- early -\n");
		watchdog_setup();
		hotplug_start("/etc/hotplug.json");
		coldplug_start(coldplug_done);
		break;
	case STATE_HUB:
		watchdog_setup();
		console_redirect("console");
		applog(LOG_INFO, "- hub -\n");
		connect_start(hub_socket, hub_connected);
		add_hub_service();
		break;
	case STATE_INIT:
		applog(LOG_INFO, "- init -\n");
		inittab_rc_done = scripts_done;
		if (inittab_read("/etc/inittab") == 0) {
			inittab_run("respawn");
			inittab_run("askconsole");
			inittab_run("askfirst");
			inittab_run("sysinit");
		}
		svcd_log_open(APPLOG_SYSLOG);
		break;
	case STATE_RUNNING:
		applog(LOG_INFO, "- init complete -\n");
		inittab_run("respawnlate");
		inittab_run("askconsolelate");
		break;
	case STATE_SHUTDOWN:
		console_choose();
		applog(LOG_INFO, "- shutdown -\n");
		inittab_boot_abandon();
		shutdown_known = inittab_run("shutdown");
		sync();
		// Before the inittab is read no shutdown line is known: halt at once.
		if (!shutdown_known)
			svcd_state_next();
		break;
	case STATE_HALT:
		halt();
	default:
		applog(LOG_ERR, "Unhandled state %d\n", svcd_state);
	}
}

// Signals of process 1: the handlers only note the request in a pipe that
// the loop reads, in arrival order.
static int sig_pipe[2] = {-1, -1};
static evloop_fd sig_fd;

// Does no more than a write, which is allowed in a handler; as the pipe is non-blocking, a full
// one drops the note instead of hanging the process.
static void sig_note(int sig, siginfo_t *, void *)
{
	char c = (char)sig;
	if (write(sig_pipe[1], &c, 1) < 0) {
	}
}

// Sleeps the whole time, whatever signal (a child's exit) interrupts it;
// safe in a signal handler.
static void sleep_fully(time_t seconds)
{
	struct timespec until;
	clock_gettime(CLOCK_MONOTONIC, &until);
	until.tv_sec += seconds;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
		;
}

// Must not return, since the faulting instruction would then run again. It restarts directly,
// without the shutdown state and its lines.
[[noreturn]] static void sig_crash(int, siginfo_t *, void *)
{
	applog(LOG_ERR, "Rebooting as svcd has crashed\n");
	applog(LOG_INFO, "reboot\n");
	fflush(stderr);
	sync();
	sleep_fully(2);
	reboot(RB_AUTOBOOT);
	for (;;)
		sleep(1);
}

static void sig_read(evloop_fd *u, unsigned)
{
	char sigs[16];
	ssize_t n;
	while ((n = read(u->fd, sigs, sizeof(sigs))) > 0) {
		for (ssize_t i = 0; i < n; i++) {
			switch (sigs[i]) {
			case SIGINT:
			case SIGTERM:
				request(RB_AUTOBOOT, "reboot");
				break;
			case SIGHUP:
				applog(LOG_ERR, "Got unexpected signal %d\n", sigs[i]);
				break;
			// SIGUSR1, SIGUSR2 and SIGPWR, the rest of the signals that signals_setup gives to
			// sig_note.
			default:
				request(RB_POWER_OFF, "poweroff");
			}
		}
	}
}

static void signals_setup(void)
{
	if (pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK))
		applog(LOG_ERR, "Failed to create signal pipe: %m\n");
	sig_fd.fd = sig_pipe[0];
	sig_fd.cb = sig_read;
	if (evloop_fd_add(&sig_fd, EVLOOP_READ) < 0)
		applog(LOG_ERR, "Failed to watch the signal pipe: %m\n");

	struct sigaction sa = {};
	sa.sa_flags = SA_SIGINFO;
	sigemptyset(&sa.sa_mask);
	sa.sa_sigaction = sig_note;
	for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGPWR, SIGHUP})
		sigaction(s, &sa, nullptr);
	sa.sa_sigaction = sig_crash;
	for (int s : {SIGSEGV, SIGBUS})
		sigaction(s, &sa, nullptr);
	// With this the kernel answers Ctrl-Alt-Del with a SIGINT to process 1 instead of an immediate
	// restart, and sig_read makes it an orderly reboot.
	reboot(RB_DISABLE_CAD);
}

static int usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [options]\n"
		"Options:\n"
		"\t-s <path>\tPath to hub socket\n"
		"\t-h <path>\trun as hotplug daemon\n"
		"\t-d <level>\tEnable debug messages\n"
		"\t-S\t\tPrint messages to stdout\n",
		prog);
	return 1;
}

int svcd_frame_main(int argc, char **argv)
{
	int channels = APPLOG_KMSG;

	if (const char *lvl = getenv("DBGLVL")) {
		svcd_debug = (unsigned)strtoul(lvl, nullptr, 10);
		unsetenv("DBGLVL");
	}
	int ch;
	while ((ch = getopt(argc, argv, "d:s:h:S")) != -1) {
		switch (ch) {
		case 'd':
			svcd_debug = (unsigned)strtoul(optarg, nullptr, 10);
			break;
		case 's':
			hub_socket = optarg;
			break;
		case 'h':
			// Ends option reading: a -d before -h still counts for the daemon, one after it is not
			// seen.
			return hotplug_run_daemon(optarg);
		case 'S':
			channels = APPLOG_STDIO;
			break;
		default:
			return usage(argv[0]);
		}
	}

	svcd_log_open(channels);
	applog_threshold(LOG_DEBUG);
	setsid();
	if (evloop_init())
		return 1;
	signal(SIGPIPE, SIG_IGN);
	service_init();

	// Only process 1 reboots the system or owns the watchdog; the plain
	// service manager offers neither over the bus.
	bool pid1 = getpid() == 1;
	static system_hooks hooks;
	if (pid1) {
		hooks.reboot = svcd_request_reboot;
		hooks.watchdog_fd = watchdog_fd;
		hooks.watchdog = &watchdog_method;
	}
	connect_objects(&hooks);
	if (pid1) {
		signals_setup();
		svcd_state_next();
	} else {
		connect_start(hub_socket, nullptr);
	}
	evloop_run();
	evloop_done();
	return 0;
}
