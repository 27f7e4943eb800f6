// dezuru: the network daemon's process (options, logging, signals, bus connection, start-up order).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "dezuru/bridge.h"
#include "dezuru/config.h"
#include "dezuru/device.h"
#include "dezuru/event.h"
#include "dezuru/frame.h"
#include "dezuru/hubobj.h"
#include "dezuru/ifip.h"
#include "dezuru/log.h"
#include "dezuru/prefix.h"
#include "dezuru/proto.h"
#include "dezuru/rule.h"
#include "dezuru/system.h"
#include "dezuru/tunnel.h"
#include "dezuru/vdev.h"
#include "dezuru/wireless.h"
#include "hub/libhub.h"

// Starts the daemon in a fixed order and then hands control to the event loop: built-in types and
// handlers, options, signals, bus, script directories, system layer, configuration. After that,
// work runs from loop callbacks, here a one-second expiry timer and a reconnect path that keeps
// retrying the single bus connection. A signal ends the loop by setting a flag, after which main
// shuts the connection down and returns.
static hub_context conn;
static const char *hub_path;
static evloop_timeout reconnect_timer;
static evloop_timeout expire_timer;

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [options]\n"
		"Options:\n"
		" -d <mask>:\t\tMask for debug messages\n"
		" -s <path>:\t\tPath to the hub socket\n"
		" -p <path>:\t\tPath to dezuru addons (default: %s)\n"
		" -c <path>:\t\tPath to QCONF configuration\n"
		" -h <path>:\t\tPath to the hotplug script\n"
		" -r <path>:\t\tPath to resolv.conf\n"
		" -l <level>:\t\tLog output level (default: %d)\n"
		" -S:\t\t\tUse stderr instead of syslog for log messages\n"
		"\t\t\t(default: /sbin/hotplug-call)\n"
		"\n",
		prog, main_path.c_str(), L_NOTICE);
	exit(1);
}

static void connection_lost(hub_context *ctx);

// Runs after the first connect and again after each successful reconnect. Close-on-exec belongs to
// the descriptor, so it is set each time to keep the socket out of programs the daemon starts.
static void hub_attach(hub_context *ctx)
{
	ctx->connection_lost = connection_lost;
	hub_add_evloop(ctx);
	(void)fcntl(ctx->sock.fd, F_SETFD, FD_CLOEXEC);
}

static void reconnect_cb(evloop_timeout *)
{
	if (hub_reconnect(&conn, hub_path) != HUB_STATUS_OK) {
		DALWAYS("failed to reconnect, trying again in %d seconds\n", 2);
		(void)evloop_timeout_set(&reconnect_timer, 2000);
		return;
	}
	DALWAYS("reconnected to hub, new id: %08x\n", conn.local_id);
	hub_attach(&conn);
}

// Tries at once and falls back to the two-second timer only when that attempt fails.
static void connection_lost(hub_context *)
{
	reconnect_cb(&reconnect_timer);
}

static void expire_cb(evloop_timeout *t)
{
	ip_expire_tick();
	(void)evloop_timeout_set(t, 1000);
}

// Only sets a flag, since very little else may be done inside a signal handler.
static void cancel_handler(int)
{
	evloop_cancelled = true;
}

// The protocol directory: script handlers register from it.
static int open_subdir(const char *sub)
{
	// The working directory is held as a descriptor and restored with fchdir, so relative paths
	// keep their meaning afterwards. The caller owns the returned descriptor; -1 means the
	// directory could not be opened.
	int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (chdir(main_path.c_str()) < 0) {
		perror("chdir(main path)");
		if (cwd >= 0)
			close(cwd);
		return -1;
	}
	int fd = open(sub, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (cwd >= 0) {
		if (fchdir(cwd) < 0)
			perror("fchdir");
		close(cwd);
	}
	return fd;
}

int main(int argc, char **argv)
{
	saved_argv = argv;
	// Static parts, in registration order.
	if (device_type_add(&simple_device_type) < 0 || bridge_init() < 0 || vdev_init() < 0 ||
	    tunnel_init() < 0)
		return 1;
	add_proto_handler(&static_proto);
	add_proto_handler(&no_proto);
	event_init();
	device_init_events();
	iprule_init();
	prefix_init();

	int ch;
	// Keeps getopt silent; an unknown option prints the usage text instead.
	opterr = 0;
	while ((ch = getopt(argc, argv, "d:s:p:c:h:r:l:S")) != -1) {
		switch (ch) {
		case 'd':
			// Base 0 also takes hex: 0x5 turns on DEBUG_SYSTEM and DEBUG_INTERFACE.
			debug_mask = (unsigned)strtoul(optarg, nullptr, 0);
			break;
		case 's':
			hub_path = optarg;
			break;
		case 'p':
			main_path = optarg;
			break;
		case 'c':
			config_dir = optarg;
			break;
		case 'h':
			hotplug_cmd = optarg;
			break;
		case 'r':
			resolv_conf_path = optarg;
			break;
		case 'l': {
			long l = strtol(optarg, nullptr, 10);
			// Out of range means most verbose: 9 or -1 gives L_DEBUG (4), while 2 stays 2.
			log_level = (l < 0 || l > L_DEBUG) ? L_DEBUG : (int)l;
			break;
		}
		case 'S':
			log_syslog = false;
			break;
		default:
			usage(argv[0]);
		}
	}
	if (log_syslog)
		openlog("dezuru", 0, LOG_DAEMON);

	struct sigaction sa = {};
	sa.sa_handler = cancel_handler;
	for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
		sigaction(sig, &sa, nullptr);
	// A write to a closed socket then fails with EPIPE instead of ending the process.
	signal(SIGPIPE, SIG_IGN);

	if (evloop_init() < 0) {
		fprintf(stderr, "Failed to initialize the event loop\n");
		return 1;
	}
	if (hub_connect_ctx(&conn, hub_path) != HUB_STATUS_OK) {
		fprintf(stderr, "Failed to connect to hub\n");
		return 1;
	}
	DALWAYS("connected as %08x\n", conn.local_id);
	// Set before hub_attach installs connection_lost, because a failed reconnect arms this timer.
	reconnect_timer.cb = reconnect_cb;
	hub_attach(&conn);
	hubobj_init(&conn);

	int proto_dir = open_subdir("proto");
	if (proto_dir >= 0) {
		if (proto_script_scan)
			proto_script_scan(proto_dir);
		close(proto_dir);
	}
	int wireless_dir = open_subdir("wireless");
	// Called even when the directory is missing, then with -1.
	wireless_init(wireless_dir);
	if (wireless_dir >= 0)
		close(wireless_dir);

	if (system_init() < 0) {
		fprintf(stderr, "Failed to initialize system control\n");
		return 1;
	}
	expire_timer.cb = expire_cb;
	(void)evloop_timeout_set(&expire_timer, 1000);

	network_config_load();
	evloop_run();

	hub_shutdown(&conn);
	if (log_syslog)
		closelog();
	return 0;
}
