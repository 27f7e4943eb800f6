// guard_watch: the board's kernel as a sandbox's process 1 would find it, kept in place.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct guard_watch_config {
	int term_fd = -1;               // the console terminal, held open here; none: -1
	std::string cmdline;            // the kernel command line shown; empty: the host's
	std::vector<uint8_t> dtb;       // the board's device tree blob; empty: none
	std::vector<std::string> ttys;  // names under /dev that are the console too
	std::vector<dev_t> extra_devices; // more character devices the sandbox may make (guests only)
};

// Prepares what the sandbox shows, puts it over /proc, /sys and /dev as they
// are now and writes "ready" on UP_FD; then takes the filter's listener from
// process 1 (guard_restrict), whose number it reads on HANDOFF_FD, writes
// "listening" on UP_FD, closes both, and keeps the board in place for ever
// (fresh mounts are made by the watcher itself, see guard_notify.h): each fresh /proc gets the board's command line, an
// empty kernel log and a read-only kernel part of /proc/sys; each fresh
// /sys is read-only and lists none of the host's devices; each /dev (also a
// fresh one, and after a node was removed or replaced) has the memory and
// terminal nodes and the console links. Returns only on an error (-errno).
[[nodiscard]] int guard_watch(const guard_watch_config &config, int up_fd, int handoff_fd);

// Reads the device tree blob at PATH into OUT (at most 16 MiB); 0 or -errno.
[[nodiscard]] int guard_read_blob(const char *path, std::vector<uint8_t> &out);
