// Watchdog of process 1: the device, its hand-over in WDTFD, the feed timer and the `watchdog` method.
#include "svcd/watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "hub/libhub.h"
#include "svcd/svcd.h"
#include "vazavuz/evloop.h"

// Holds one watchdog descriptor and keeps the device fed from an event-loop timer. Device access
// goes through a table of function pointers, while descriptor, periods and flags sit in one static
// state that setup, the timer and the bus method share. Setup acquires the descriptor, sets the
// time-out, feeds and arms; from then on the timer callback feeds and arms itself again. The bus
// method turns its message into optional arguments, applies them and replies with the resulting
// state.
static int dev_open(void)
{
	return open("/dev/watchdog", O_WRONLY);
}

static int dev_set_timeout(int fd, int *secs)
{
	return ioctl(fd, WDIOC_SETTIMEOUT, secs);
}

static ssize_t dev_write(int fd, const char *byte)
{
	return write(fd, byte, 1);
}

const watchdog_dev watchdog_dev_linux = {dev_open, dev_set_timeout, dev_write, close};
const watchdog_dev *watchdog_device = &watchdog_dev_linux;

static watchdog_state wdt = {-1, 30, 5, false, false};
static evloop_timeout feed_timer;

const watchdog_state *watchdog_get(void)
{
	return &wdt;
}

int watchdog_fd(void)
{
	return wdt.fd;
}

static void set_timeout(void)
{
	// The driver may write back a different time-out than asked for; that value is kept, but only
	// after success and if positive.
	int secs = (int)wdt.timeout;
	if (watchdog_device->set_timeout(wdt.fd, &secs) == 0 && secs > 0)
		wdt.timeout = (unsigned)secs;
}

static void arm(void)
{
	// Seconds become milliseconds: the initial 5 gives 5000. The timer fires once per call, so
	// feed_cb has to come back here.
	evloop_timeout_set(&feed_timer, (int)(wdt.frequency * 1000));
	wdt.feeding = true;
}

void watchdog_feed(void)
{
	SVCD_DEBUG(4, "Ping\n");
	if (wdt.fd >= 0 && watchdog_device->write(wdt.fd, "X") != 1)
		applog(LOG_ERR, "WDT failed to write: %m\n");
}

static void feed_cb(evloop_timeout *)
{
	watchdog_feed();
	arm();
}

int watchdog_acquire(void)
{
	if (wdt.fd >= 0)
		return wdt.fd;
	if (const char *env = getenv("WDTFD")) {
		SVCD_DEBUG(2, "Watchdog handover: fd=%s\n", env);
		char *end;
		long n = strtol(env, &end, 10);
		// The whole text must be a decimal number: "7" gives 7, while "7x" or an empty text gives
		// -1, and the device is not opened instead.
		wdt.fd = (*env && !*end && n >= 0 && n <= 0x7fffffff) ? (int)n : -1;
		unsetenv("WDTFD");
	} else {
		wdt.fd = watchdog_device->open();
	}
	if (wdt.fd >= 0)
		watchdog_inherit(true);
	return wdt.fd;
}

void watchdog_setup(void)
{
	feed_timer.cb = feed_cb;
	if (watchdog_acquire() < 0)
		return;
	applog(LOG_INFO, "- watchdog -\n");
	set_timeout();
	watchdog_feed();
	arm();
	SVCD_DEBUG(4, "Opened watchdog with timeout %ds\n", wdt.timeout);
}

const char *watchdog_fd_text(void)
{
	static char text[12];
	if (wdt.fd < 0)
		return nullptr;
	snprintf(text, sizeof(text), "%d", wdt.fd);
	return text;
}

void watchdog_inherit(bool on)
{
	if (wdt.fd < 0)
		return;
	int flags = fcntl(wdt.fd, F_GETFD);
	if (flags < 0)
		return;
	fcntl(wdt.fd, F_SETFD, on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC));
}

void watchdog_apply(const watchdog_args *a)
{
	// A zero frequency is ignored, and others are capped at half the time-out, the new one if
	// given: 20 with a time-out of 30 becomes 15. A limit below 2 leaves the period as it was.
	if (a->frequency && *a->frequency) {
		unsigned limit = a->timeout ? *a->timeout : wdt.timeout;
		unsigned period = *a->frequency < limit / 2 ? *a->frequency : limit / 2;
		if (period) {
			wdt.frequency = period;
			SVCD_DEBUG(4, "Set watchdog frequency: %ds\n", period);
		}
	}
	if (a->timeout) {
		unsigned t = *a->timeout;
		// Compared with the period just updated above. With a period of 5, a time-out of 4 becomes
		// 10, so a feed comes due before it expires.
		if (t <= wdt.frequency)
			t = wdt.frequency * 2;
		if (t) {
			SVCD_DEBUG(4, "Set watchdog timeout: %ds\n", t);
			wdt.timeout = t;
			if (wdt.fd >= 0)
				set_timeout();
		}
	}
	if (a->magicclose)
		wdt.magicclose = *a->magicclose;
	if (a->stop && !*a->stop) {
		// Restarting may follow a magic close or come before any setup, so the callback, the
		// descriptor and the device's time-out are all set again.
		feed_timer.cb = feed_cb;
		watchdog_acquire();
		if (wdt.fd >= 0)
			set_timeout();
		watchdog_feed();
		arm();
	} else if (a->stop) {
		evloop_timeout_cancel(&feed_timer);
		wdt.feeding = false;
		// Without magicclose the descriptor stays open and the device keeps counting, now unfed.
		// With it, "V" must be written before the close, since it tells the driver that the close
		// is intended.
		if (wdt.magicclose && wdt.fd >= 0) {
			if (watchdog_device->write(wdt.fd, "V") != 1)
				applog(LOG_ERR, "WDT failed to write release: %m\n");
			if (watchdog_device->close(wdt.fd))
				applog(LOG_ERR, "WDT failed to close watchdog: %m\n");
			wdt.fd = -1;
		}
	}
}

const char *watchdog_status(void)
{
	if (wdt.fd < 0)
		return "offline";
	return wdt.feeding ? "running" : "stopped";
}

enum { WDT_FREQUENCY, WDT_TIMEOUT, WDT_MAGICCLOSE, WDT_STOP, __WDT_MAX };
static const tlvmsg_policy watchdog_policy[] = {
	{"frequency", TLVMSG_TYPE_INT32},
	{"timeout", TLVMSG_TYPE_INT32},
	{"magicclose", TLVMSG_TYPE_BOOL},
	{"stop", TLVMSG_TYPE_BOOL},
};

static int m_watchdog(hub_context *ctx, hub_object *, hub_request_data *req, const char *,
		      tlv_attr *msg)
{
	if (!msg)
		return HUB_STATUS_INVALID_ARGUMENT;
	tlv_attr *tb[__WDT_MAX];
	if (tlvmsg_parse_attr(watchdog_policy, __WDT_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	unsigned freq = 0, timeout = 0;
	bool magic = false, stop = false;
	// Null pointers mark absent arguments, which keeps them apart from an explicit 0 or false. The
	// pointers refer to locals, valid for the call below.
	watchdog_args a = {};
	if (tb[WDT_FREQUENCY]) {
		freq = tlvmsg_get_u32(tb[WDT_FREQUENCY]);
		a.frequency = &freq;
	}
	if (tb[WDT_TIMEOUT]) {
		timeout = tlvmsg_get_u32(tb[WDT_TIMEOUT]);
		a.timeout = &timeout;
	}
	if (tb[WDT_MAGICCLOSE]) {
		magic = tlvmsg_get_bool(tb[WDT_MAGICCLOSE]);
		a.magicclose = &magic;
	}
	if (tb[WDT_STOP]) {
		stop = tlvmsg_get_bool(tb[WDT_STOP]);
		a.stop = &stop;
	}
	// Applied before the reply is built, so the caller sees the adjusted values; a message without
	// arguments just queries.
	watchdog_apply(&a);

	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return HUB_STATUS_UNKNOWN_ERROR;
	tlvmsg_add_string(&b, "status", watchdog_status());
	tlvmsg_add_u32(&b, "timeout", wdt.timeout);
	tlvmsg_add_u32(&b, "frequency", wdt.frequency);
	tlvmsg_add_bool(&b, "magicclose", wdt.magicclose);
	hub_send_reply(ctx, req, b.head);
	tlv_buf_free(&b);
	return HUB_STATUS_OK;
}

const hub_method watchdog_method = HUB_METHOD("watchdog", m_watchdog, watchdog_policy);
