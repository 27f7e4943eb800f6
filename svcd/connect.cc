// Bus connection: attempts at 50 ms doubling to 1 s, and a full renewal after the daemon restarts.
#include "svcd/connect.h"

#include "hub/libhub.h"
#include "svcd/service_object.h"
#include "svcd/svcd.h"
#include "svcd/system.h"
#include "svcd/watch.h"

static struct hub_context hub_conn;
static bool hub_conn_used;  // connected once: later attempts renew it
static const char *hub_path;
static int connect_delay = 50;
static void (*connect_first_cb)(void);
static struct evloop_timeout connect_timer;
static const struct system_hooks *system_hooks_p;

void connect_objects(const struct system_hooks *hooks)
{
	system_hooks_p = hooks;
}

static void connect_rearm(void)
{
	evloop_timeout_set(&connect_timer, connect_delay);
	connect_delay *= 2;
	if (connect_delay > 1000)
		connect_delay = 1000;
}

static void connection_lost(struct hub_context *ctx)
{
	(void)ctx;
	svcd_hub = nullptr;
	watch_disconnect();
	connect_delay = 50;
	connect_rearm();
}

static void connect_cb(struct evloop_timeout *t)
{
	(void)t;
	bool renew = hub_conn_used;
	int ret = renew ? hub_reconnect(&hub_conn, hub_path) : hub_connect_ctx(&hub_conn, hub_path);
	if (hub_conn.sock.fd < 0 || (!renew && ret != HUB_STATUS_OK)) {
		SVCD_DEBUG(4, "Connection to hub failed\n");
		connect_rearm();
		return;
	}
	// The renewed connection has published the `service` object again; the
	// subscriber's event registration and its subscriptions are renewed here
	// too, or watched objects would stop feeding the triggers for good.
	svcd_hub = &hub_conn;
	hub_conn.connection_lost = connection_lost;
	if (!renew) {
		service_object_add(&hub_conn);
		if (system_hooks_p) {
			int st = system_object_add(&hub_conn, system_hooks_p);
			if (st != HUB_STATUS_OK)
				applog(LOG_ERR, "Failed to add object: %s\n", hub_strerror(st));
		}
	}
	watch_connect(&hub_conn, renew);
	SVCD_DEBUG(2, "Connected to hub, id=%08x\n", hub_conn.local_id);
	connect_delay = 50;
	hub_add_evloop(&hub_conn);
	if (!renew) {
		hub_conn_used = true;
		if (connect_first_cb)
			connect_first_cb();
	}
}

void connect_start(const char *path, void (*first_cb)(void))
{
	hub_path = path;
	connect_first_cb = first_cb;
	connect_timer.cb = connect_cb;
	connect_delay = 50;
	connect_rearm();
}
