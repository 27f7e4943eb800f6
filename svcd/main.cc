// svcd: service manager (and, later, process 1): options, logging, bus connection, event loop.
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "vazavuz/evloop.h"
#include "svcd/connect.h"
#include "svcd/service.h"
#include "svcd/svcd.h"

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

int main(int argc, char **argv)
{
	const char *hub_socket = nullptr;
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
			fprintf(stderr, "%s: the hotplug dispatcher is not part of this build\n", argv[0]);
			return 1;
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
	connect_start(hub_socket, nullptr);
	evloop_run();
	evloop_done();
	return 0;
}
