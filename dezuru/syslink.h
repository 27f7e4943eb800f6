// Kernel side of the stacked and virtual devices: link creation by kind, bridge ports, sysfs knobs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct rtnl_link;

// Sends a link creation request (create, exclusive) for a link that the
// caller filled (name, kind, kind data); 0 or a negative libnl error.
[[nodiscard]] int system_link_create(rtnl_link *link);
// One bridge option of the creation request: IFLA_BR_* with its width.
struct bridge_opt {
	uint16_t attr;
	uint8_t bytes;  // 1, 2, 4 or 8
	uint64_t value;
};
// A bridge of that name with its options, in one request.
[[nodiscard]] int system_bridge_create(const char *name, const std::vector<bridge_opt> &opts);
// Makes the device a port of the bridge (a no-op when it already is).
[[nodiscard]] int system_bridge_addif(const char *bridge, const char *ifname);
[[nodiscard]] int system_bridge_delif(const char *ifname);
// The bridge that holds the device as a port, or empty.
std::string system_bridge_master(const char *ifname);
// Writes the value into /sys/class/net/<ifname>/<file>; 0 or -errno.
int system_sysfs_write(const char *ifname, const char *file, const char *value);
int system_sysfs_write_u(const char *ifname, const char *file, unsigned long value);
