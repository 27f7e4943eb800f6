// Addresses, routes, neighbours and DNS lists of an interface, applied to the kernel as differences.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "dezuru/ipentry.h"
#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg.h"

struct interface;

template <class T> struct ip_entry {
	T v;
	int version;
};

using addr_bytes = std::array<uint8_t, 16>;
using addr_key = std::tuple<unsigned, unsigned, addr_bytes>;
using route_key = std::tuple<unsigned, unsigned, unsigned, unsigned, unsigned, addr_bytes, addr_bytes>;
using neigh_key = std::tuple<unsigned, addr_bytes>;

struct dns_server {
	int af;
	inet_address addr;
	int version;
};
struct dns_search {
	std::string name;
	int version;
};

// One of the two layer-3 setting sets of an interface (configured, protocol).
struct ip_set {
	interface *iface = nullptr;
	bool enabled = false;
	bool no_defaultroute = false;
	bool no_dns = false;
	bool no_delegation = false;
	int version = 1;
	std::map<addr_key, ip_entry<ip_address>> addresses;
	std::map<route_key, ip_entry<ip_route>> routes;
	std::map<neigh_key, ip_entry<ip_neighbor>> neighbors;
	std::vector<dns_server> dns_servers;
	std::vector<dns_search> dns_searches;
};

// Hooks for the parts that build on addresses: source policy rules of an
// address with a policy table, prefix assignments of an interface.
struct ip_hooks {
	void (*address_rules)(interface *iface, const ip_address *a, bool add);
	void (*iface_rules)(interface *iface, bool add);
	void (*prefix_assignments)(interface *iface, bool enable);
};
extern ip_hooks ip_hook;

void ip_set_update_start(ip_set *s);
void ip_set_update_complete(ip_set *s);
void ip_set_flush(ip_set *s);
void ip_set_enable(ip_set *s, bool enabled);
// Installs again the enabled routes the kernel refused (a gateway that only
// became reachable with another route).
void ip_set_retry_failed(ip_set *s);

// Adds an entry to the set's current version (replacing an equal one).
void ip_set_add_address(ip_set *s, const ip_address &a);
void ip_set_add_route(ip_set *s, ip_route r);
void ip_set_add_neighbor(ip_set *s, const ip_neighbor &n);

// The options of `route`/`route6` and `neighbor`/`neighbor6` sections.
extern const qconf_tlv_param_list ip_route_params;
extern const qconf_tlv_param_list ip_neighbor_params;

// Route or neighbour from a table: a section's (iface none: named in
// "interface") or a protocol's. False when it was dropped.
bool ip_add_route_table(interface *iface, tlv_attr *attr, bool v6);
bool ip_add_neighbor_table(interface *iface, tlv_attr *attr, bool v6);
void ip_add_dns_servers(ip_set *s, tlv_attr *list);
void ip_add_dns_searches(ip_set *s, tlv_attr *list);
// A search domain that can be written to the resolver file: no blanks or
// control characters, at most 253 characters.
bool dns_search_valid(std::string_view d);

// Route defaults of the interface (metric, table) applied to a route without its own.
void ip_route_apply_defaults(interface *iface, ip_route *r);

// Removes expired protocol entries of every interface that is up.
void ip_expire_tick(void);

// Finds the interface that reaches `addr`, adding a host route when needed.
interface *ip_find_host_route(int af, const inet_address &addr, interface *iface);

// The resolver file, written atomically when its content changed.
extern std::string resolv_conf_path;
void ip_write_resolv_conf(void);
// The file content for the interfaces that are up (testable without files).
std::string ip_resolv_conf_text(void);

// Status lists of the interface record.
void ip_dump_addresses(tlv_buf *b, interface *iface, bool v6, bool enabled);
void ip_dump_routes(tlv_buf *b, interface *iface, bool enabled);
void ip_dump_dns(tlv_buf *b, interface *iface, bool servers, bool enabled);
void ip_dump_neighbors(tlv_buf *b, interface *iface, bool enabled);
