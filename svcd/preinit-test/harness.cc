// Test driver of the hotplug dispatcher and the system object: the real modules with injected events.
//
//   harness [-d level] hotplug RULES   kernel events plus events read from
//                                       standard input (NAME=VALUE lines, a
//                                       blank line ends one event; the end
//                                       of the input ends the harness)
//   harness [-d level] coldplug RULES  the same, with cold plug; prints
//                                       "coldplug complete <ms>" (monotonic)
//   harness system SOCKET [WDTFILE]    publishes `system` on the bus; WDTFILE
//                                       stands in for the watchdog device
//   harness send NAME=VALUE...         sends a uevent-shaped datagram from user
//                                       space to the uevent group (never a kernel event)
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <ctime>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/libhub.h"
#include "svcd/hotplug.h"
#include "svcd/svcd.h"
#include "svcd/system.h"
#include "vazavuz/evloop.h"

static evloop_fd input;
static std::string pending;
static tlv_buf event;
static bool event_open;
static int wdt_fd = -1;

static void flush_event(void)
{
	if (event_open)
		hotplug_dispatch(event.head);
	event_open = false;
}

static void input_line(const std::string &line)
{
	if (line.empty()) {
		flush_event();
		return;
	}
	size_t eq = line.find('=');
	if (eq == std::string::npos)
		return;
	if (!event_open) {
		if (tlv_buf_init(&event, 0) < 0)
			abort();
		event_open = true;
	}
	tlvmsg_add_string(&event, line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
}

static void input_read(evloop_fd *u, unsigned int)
{
	char buf[4096];
	ssize_t len = read(u->fd, buf, sizeof(buf));
	if (len <= 0) {
		if (len == 0 || errno != EAGAIN) {
			evloop_fd_delete(u);
			flush_event();
			evloop_end();
		}
		return;
	}
	pending.append(buf, len);
	size_t nl;
	while ((nl = pending.find('\n')) != std::string::npos) {
		input_line(pending.substr(0, nl));
		pending.erase(0, nl + 1);
	}
}

static void coldplug_done(void)
{
	timespec ts;
	clock_gettime(CLOCK_BOOTTIME, &ts);  // the clock of /proc/uptime
	printf("coldplug complete %lld\n", (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
	fflush(stdout);
}

static void reboot_requested(void)
{
	fprintf(stderr, "reboot requested\n");
}

static int watchdog_fd(void)
{
	return wdt_fd;
}

static int send_event(int argc, char **argv)
{
	std::string msg = "add@/devices/forged";
	msg += '\0';
	for (int i = 0; i < argc; i++) {
		msg += argv[i];
		msg += '\0';
	}
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
	sockaddr_nl to = {};
	to.nl_family = AF_NETLINK;
	to.nl_groups = 1;
	if (fd < 0 || sendto(fd, msg.data(), msg.size(), 0, (sockaddr *)&to, sizeof(to)) < 0) {
		perror("send");
		return 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "send"))
		return send_event(argc - 2, argv + 2);
	int i = 1;
	if (argc > 2 && !strcmp(argv[1], "-d")) {
		svcd_debug = (unsigned)atoi(argv[2]);
		i = 3;
	}
	if (argc < i + 2)
		return 2;
	const char *mode = argv[i], *arg = argv[i + 1];
	svcd_log_open(APPLOG_STDIO);
	if (evloop_init())
		return 1;
	if (!strcmp(mode, "system")) {
		hub_context *ctx = hub_connect(arg);
		if (!ctx)
			return 1;
		if (argc > i + 2)
			wdt_fd = open(argv[i + 2], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
		system_hooks hooks = {reboot_requested, watchdog_fd, nullptr};
		if (system_object_add(ctx, &hooks))
			return 1;
		hub_add_evloop(ctx);
		evloop_run();
		return 0;
	}
	hotplug_start(arg);
	if (!strcmp(mode, "coldplug"))
		coldplug_start(coldplug_done);
	input.fd = 0;
	input.cb = input_read;
	if (evloop_fd_add(&input, EVLOOP_READ) < 0)
		abort();
	evloop_run();
	return 0;
}
