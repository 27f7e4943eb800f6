// Watchdog of process 1: the device, its hand-over in WDTFD, the feed timer and the `watchdog` method.
#pragma once

#include <sys/types.h>

struct hub_method;

// Access to the watchdog device, swappable so the feeding can be driven
// without hardware. Each returns what the system call returns.
struct watchdog_dev {
	int (*open)(void);                       // /dev/watchdog, write-only
	int (*set_timeout)(int fd, int *secs);   // WDIOC_SETTIMEOUT; *secs gets the driver's value
	ssize_t (*write)(int fd, const char *byte);  // one byte: "X" feed, "V" magic close
	int (*close)(int fd);
};
extern const struct watchdog_dev watchdog_dev_linux;
// The device in use (default: watchdog_dev_linux).
extern const struct watchdog_dev *watchdog_device;

// Current values.
struct watchdog_state {
	int fd;              // -1: none held
	unsigned timeout;    // seconds, set into the device
	unsigned frequency;  // feed period, seconds
	bool magicclose;
	bool feeding;        // the feed timer is armed
};
const struct watchdog_state *watchdog_get(void);

// Takes the descriptor from WDTFD (removing the variable) or opens the device;
// the descriptor is made close-on-exec. The descriptor, or -1.
int watchdog_acquire(void);
// watchdog_acquire; with a descriptor: set the time-out, feed once, arm the
// feed timer. Again later: the time-out is set again and feeding restarts.
void watchdog_setup(void);
// One feed now (the timer's action re-arms for the feed period).
void watchdog_feed(void);
// The descriptor in decimal for WDTFD, or none (a static buffer).
const char *watchdog_fd_text(void);
// on: close-on-exec set; off: the descriptor survives exec.
void watchdog_inherit(bool on);
// The held descriptor, -1 when none.
int watchdog_fd(void);

// Applies the `watchdog` method's arguments (each may be absent) in order:
// frequency, timeout, magicclose, stop.
struct watchdog_args {
	const unsigned *frequency;
	const unsigned *timeout;
	const bool *magicclose;
	const bool *stop;
};
void watchdog_apply(const struct watchdog_args *a);
// "offline", "stopped" or "running".
const char *watchdog_status(void);

// The `system` object's `watchdog` method.
extern const struct hub_method watchdog_method;
