// Kernel network interface: rtnetlink requests and events, uevents, ioctls, /proc/sys/net and /sys/class/net.
#pragma once

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>

#include "dezuru/ipentry.h"
#include "dezuru/settings.h"

#define SYS_IFNAME_MAX 15  // characters the kernel keeps of a device name
#define SYS_VLAN_ID_MAX 4094u  // the highest VLAN id the kernel takes (4095 is reserved)

// Where kernel events go (set by the device layer before system_init).
struct system_event_hooks {
	// A link message named this device: re-read its carrier.
	void (*link_changed)(const char *ifname);
	// A net uevent: action, interface, old name (rename) or none.
	void (*uevent)(int action, const char *ifname, const char *oldname);
	// An event socket was reopened after an error: every device's state is
	// to be read again.
	void (*resync)(void);
};
extern system_event_hooks system_events;

enum { UEVENT_ADD = 1, UEVENT_REMOVE = 2, UEVENT_MOVE = 3 };

struct uevent_info {
	int action = 0;
	std::string_view interface;
	std::string_view subsystem;
	std::string_view oldname;  // last component of DEVPATH_OLD
};
// Parses one kernel uevent (action@path, then NUL-separated KEY=VALUE);
// false for an action that is not add, remove or move, a message without
// INTERFACE or SUBSYSTEM, or a subsystem other than "net".
bool uevent_parse(const char *buf, size_t len, uevent_info *out);

// Opens the four sockets and watches the event sockets. 0 or -1.
[[nodiscard]] int system_init(void);

// Relative time: monotonic seconds.
int64_t system_rtime(void);

[[nodiscard]] int system_if_up(const char *ifname);
[[nodiscard]] int system_if_down(const char *ifname);
[[nodiscard]] int system_if_flags(const char *ifname, unsigned set, unsigned clr);
int system_if_resolve(const char *ifname);
// The name of the device with that index (buffer of IF_NAMESIZE); false when there is none.
bool system_if_name(int ifindex, char *name);
// Link query: 0 and presence/carrier; a negative error sets both false.
[[nodiscard]] int system_if_check(const char *ifname, bool *present, bool *carrier);
[[nodiscard]] int system_link_delete(const char *ifname);
// Dotted VLAN devices through the kernel's VLAN ioctl, named "<parent>.<vid>"
// (no zero fill): 0 or -errno.
[[nodiscard]] int system_vlan_add(const char *parent, int vid);
[[nodiscard]] int system_vlan_del(const char *name);
// Sets the device down and removes its routes and addresses (both families).
void system_if_clear_state(const char *ifname, int ifindex);
bool system_if_is_wireless(const char *ifname);
int system_if_carrier(const char *ifname);
// First line of /sys/class/net/<dev>/<file> as a number; false when unreadable.
bool system_if_sysfs_u64(const char *ifname, const char *file, uint64_t *out);

// Reads the settings named in `mask` that the kernel has (valid_flags says which).
void system_if_get_settings(const char *ifname, device_settings *s, uint32_t mask);
// Writes the settings whose flag is in both `mask` and s->flags; returns the
// flags that the kernel refused (MTU, IPv6 MTU, txqueuelen, MAC, promisc, multicast).
uint32_t system_if_apply_settings(const char *ifname, const device_settings *s, uint32_t mask, bool external);

struct link_settings {
	uint32_t supported[4], advertising[4], partner[4];
	uint32_t speed;
	uint8_t duplex;
	uint8_t autoneg;
};
bool system_if_link_settings(const char *ifname, link_settings *ls);

[[nodiscard]] int system_add_address(int ifindex, const ip_address *a);
[[nodiscard]] int system_del_address(int ifindex, const ip_address *a);
// ifindex 0: a route without device.
[[nodiscard]] int system_add_route(int ifindex, const ip_route *r);
[[nodiscard]] int system_del_route(int ifindex, const ip_route *r);
[[nodiscard]] int system_add_neighbor(int ifindex, const ip_neighbor *n);
[[nodiscard]] int system_del_neighbor(int ifindex, const ip_neighbor *n);
// Flushes the route caches of both families once the current turn of the
// event loop is done.
void system_flush_routes(void);

// Name tables (numbers or names; false when unknown).
bool system_resolve_rt_table(const char *name, unsigned *id);
bool system_resolve_rt_proto(const char *name, unsigned *id);
bool system_resolve_rt_type(const char *name, unsigned *id);

// The request socket, for the modules that send their own link and rule requests.
struct nl_sock;
nl_sock *system_rtnl_sock(void);

// Counter of requests sent to the kernel that change state (for logs and benches).
extern unsigned long system_changes;
