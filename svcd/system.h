// The `system` bus object: board and release identity, load and memory, reboot, signals, image checks and the upgrade hand-over.
#pragma once

#include "hub/libhub.h"

// What the object needs of the rest of process 1. Every member may be left
// unset: `reboot` then answers "Operation not supported", a missing
// `watchdog_fd` hands no descriptor to upgraded, and without `watchdog` the
// object has no `watchdog` method.
struct system_hooks {
	// Requests the restart (svcd_shutdown with LINUX_REBOOT_CMD_RESTART while
	// the state is below shutdown).
	void (*reboot)(void);
	// The held watchdog descriptor, -1 when none.
	int (*watchdog_fd)(void);
	// The `watchdog` method with its policy, from the watchdog module.
	const struct hub_method *watchdog;
};

// Publishes `system` on `ctx` (once per connection; hub_reconnect renews it).
// The hooks are copied. A bus status.
int system_object_add(struct hub_context *ctx, const struct system_hooks *hooks);
