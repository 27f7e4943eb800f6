// Test publisher: publishes one object and sends a notification on each SIGUSR1.
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "hub/libhub.h"

// Connects to the bus, publishes one object without methods under the name given on the command
// line, and then waits for SIGUSR1. The signal handler only sets a flag; a 20 ms timer in the
// event loop turns that flag into a notification carrying the interface name.
static struct hub_auto_conn conn;
static struct hub_object obj;
static struct hub_object_type obj_type = {"test", 0, nullptr, 0};
static const char *notify_type;
static const char *iface;
static volatile sig_atomic_t pending;
static struct evloop_timeout poll_timer;

static void connected(struct hub_context *ctx)
{
	if (hub_add_object(ctx, &obj)) {
		fprintf(stderr, "failed to publish %s\n", obj.name);
		evloop_end();
		return;
	}
	printf("published\n");
	fflush(stdout);
}

static void poll_cb(struct evloop_timeout *t)
{
	if (pending) {
		// Cleared before the message is built, so a signal arriving meanwhile is kept for the next
		// tick. Several signals within one tick give a single notification.
		pending = 0;
		struct tlv_buf b = {};
		if (tlv_buf_init(&b, 0) < 0)
			return;
		tlvmsg_add_string(&b, "interface", iface);
		hub_notify(&conn.ctx, &obj, notify_type, b.head, -1);
		tlv_buf_free(&b);
	}
	evloop_timeout_set(t, 20);
}

static void on_usr1(int)
{
	pending = 1;
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: %s <path> <notification> <interface>\n", argv[0]);
		return 1;
	}
	notify_type = argv[2];
	iface = argv[3];
	if (evloop_init() < 0)
		return 1;
	signal(SIGUSR1, on_usr1);
	obj.name = argv[1];
	obj.type = &obj_type;
	conn.cb = connected;
	hub_auto_connect(&conn);
	poll_timer.cb = poll_cb;
	evloop_timeout_set(&poll_timer, 20);
	evloop_run();
	return 0;
}
