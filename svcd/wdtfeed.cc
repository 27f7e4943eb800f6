// Fixed-period watchdog of init and upgraded.
#include "svcd/wdtfeed.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdlib>

#include "vazavuz/applog.h"
#include "vazavuz/evloop.h"

// Keeps a watchdog device alive with a fixed feed period. Setup obtains the descriptor, sets the
// time-out, feeds once and arms a timer whose callback feeds and arms itself again. Without a
// descriptor no timer is armed.
int wdtfeed_fd = -1;

static const unsigned *wdt_debug;
static evloop_timeout wdt_timer;

static bool at_level(unsigned level)
{
	return wdt_debug && *wdt_debug >= level;
}

void wdtfeed_ping(void)
{
	if (at_level(4))
		applog(LOG_NOTICE, "Ping\n");
	if (wdtfeed_fd >= 0 && write(wdtfeed_fd, "X", 1) != 1)
		applog(LOG_ERR, "WDT failed to write: %m\n");
}

static void wdt_timer_cb(evloop_timeout *t)
{
	wdtfeed_ping();
	evloop_timeout_set(t, 5000);
}

void wdtfeed_setup(const unsigned *debug)
{
	// Stored before the first at_level call, which reads the level through this pointer, so later
	// changes of the level take effect.
	wdt_debug = debug;
	wdt_timer.cb = wdt_timer_cb;
	if (const char *env = getenv("WDTFD")) {
		if (at_level(2) || !debug)
			applog(LOG_NOTICE, "Watchdog handover: fd=%s\n", env);
		wdtfeed_fd = atoi(env);
		unsetenv("WDTFD");
	} else {
		wdtfeed_fd = open("/dev/watchdog", O_WRONLY);
	}
	if (wdtfeed_fd < 0)
		return;
	if (!debug)
		fcntl(wdtfeed_fd, F_SETFD, FD_CLOEXEC);
	applog(LOG_INFO, "- watchdog -\n");
	// The driver may replace this with the value it really uses, which the log line below then
	// shows.
	int timeout = 30;
	ioctl(wdtfeed_fd, WDIOC_SETTIMEOUT, &timeout);
	wdtfeed_ping();
	evloop_timeout_set(&wdt_timer, 5000);
	if (at_level(4))
		applog(LOG_NOTICE, "Opened watchdog with timeout %ds\n", timeout);
}
