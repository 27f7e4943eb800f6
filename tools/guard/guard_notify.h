// guard_notify: the calls of the sandbox that wait for the watcher's answer.
#pragma once

#include <string>
#include <sys/types.h>

// What the watcher does for the calls it answers.
class guard_notify_ops {
public:
	virtual ~guard_notify_ops() = default;
	// A character device node outside the allowed ones, at PATH (as the
	// watcher reaches it): 0 when it was made (a console), or -errno.
	virtual int device_node(const std::string &path, dev_t dev) = 0;
	// A fresh file system was mounted (by the watcher, for the caller).
	virtual void mounted() = 0;
};

// Answers one waiting call from LISTENER: a mount of a fresh proc, sysfs,
// tmpfs or devpts is done here, followed by OPS.mounted(), before the caller
// goes on; a file system of the host's kernel itself (devtmpfs, which would
// hold every host device, cgroups, securityfs, ...) is refused, and debugfs
// or tracefs gets an empty read-only tmpfs instead; any other mount runs as
// asked; a node goes to OPS.device_node(). Returns 0,
// or -errno when nothing could be received.
[[nodiscard]] int guard_notify_serve(int listener, guard_notify_ops &ops);
