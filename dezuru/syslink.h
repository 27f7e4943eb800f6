// Kernel side of the stacked and virtual devices: link creation by kind, bridge ports, sysfs knobs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <netlink/msg.h>
#include <netlink/route/link.h>

// Owners of the library's objects.
template <class T, void (*F)(T *)> struct nl_obj_del {
	void operator()(T *p) const { F(p); }
};
using nl_link_ptr = std::unique_ptr<rtnl_link, nl_obj_del<rtnl_link, rtnl_link_put>>;
using nl_addr_ptr = std::unique_ptr<nl_addr, nl_obj_del<nl_addr, nl_addr_put>>;
using nl_msg_ptr = std::unique_ptr<nl_msg, nl_obj_del<nl_msg, nlmsg_free>>;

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
