// guard_restrict: what a sandboxed process 1 and its children may no longer do to the host.
#pragma once

#include <cstdint>
#include <span>

// A device number a sandbox may create a node for.
struct guard_devnum {
	unsigned major, minor;
	const char *name;
};

// The nodes of a sandbox's /dev: the memory devices, the terminal ones and tun.
std::span<const guard_devnum> guard_allowed_devices();

// Drops, for this process and all it runs, the capabilities whose effect
// reaches past the namespaces (the clock, kernel modules, the kernel log, raw
// I/O, accounting, ...), and installs a system-call filter: the calls no
// capability guards (swap, kexec, handles) fail with EPERM, so does a block
// device node; a character device node outside guard_allowed_devices(),
// mount(2) and fsopen(2) wait for the watcher, which gets them on LISTENER
// (see guard_notify.h). A pid-namespace reboot and the network stay.
// Returns 0 or -errno.
[[nodiscard]] int guard_restrict(int &listener);
