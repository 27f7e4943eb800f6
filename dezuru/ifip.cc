// Addresses, routes, neighbours and DNS lists of an interface, applied to the kernel as differences.
#include "dezuru/ifip.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/rtnetlink.h>

#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/tlvargs.h"
#include "dezuru/system.h"

// Keeps two sets per interface, one from the configuration and one from the protocol handler, and
// turns changes to them into the smallest matching set of kernel calls. An update starts by
// raising the set's version, re-adds what should stay, and ends by removing whatever still carries
// an older version. Entries that come back unchanged are not touched in the kernel, so a reload or
// lease renewal need not disturb traffic. Enabling or disabling a set walks the stored entries and
// installs or withdraws them without forgetting them. The same sets feed the lookup of the way to
// a host, the resolver file and the status dumps.
ip_hooks ip_hook;
std::string resolv_conf_path = "/tmp/resolv.conf.auto";

namespace {

addr_bytes bytes(const inet_address &a)
{
	addr_bytes b;
	memcpy(b.data(), a.b, 16);
	return b;
}

// The flags are part of the identity, so the same address and mask with different flags makes a
// second entry. Broadcast, peer and lifetimes are left out; ip_set_add_address compares those
// itself.
addr_key key_of(const ip_address &a)
{
	return {a.flags, a.mask, bytes(a.addr)};
}

// Next hop, MTU, type and protocol are not in the key. A route that differs only in one of them
// replaces the stored entry, and ip_set_add_route decides whether the kernel must be told.
route_key key_of(const ip_route &r)
{
	return {r.mask, r.metric, r.flags, r.sourcemask, r.table, bytes(r.source), bytes(r.addr)};
}

// Only the address family is taken from the flags, so a neighbour that gains or changes its MAC
// address still finds its old entry.
neigh_key key_of(const ip_neighbor &n)
{
	return {n.flags & DEVADDR_INET6, bytes(n.addr)};
}

// 0 means there is no layer-3 device. Code that adds entries tests for it first, and removal needs
// the index too, so entries must be withdrawn while the device is still attached.
int l3_index(interface *iface)
{
	return iface->l3_dev.dev ? iface->l3_dev.dev->ifindex : 0;
}

bool is_default(const ip_route &r)
{
	return r.mask == 0;
}

// With no_defaultroute set, a route of mask 0 stays in the set but is held disabled, so it can
// still be listed as inactive.
bool route_enabled_in(ip_set *s, const ip_route &r)
{
	return s->enabled && !(is_default(r) && s->no_defaultroute);
}

// The route as sent to the kernel: the stored one with the interface defaults
// it was installed with.
ip_route kernel_view(const ip_route &r)
{
	ip_route k = r;
	k.metric = r.inst_metric;
	k.table = r.inst_table;
	k.flags = r.inst_flags;
	return k;
}

// The defaults go into a copy and only the inst_ fields are written back. The stored metric, table
// and flags therefore keep matching the entry's key, while the inst_ fields remember what the
// kernel was given. External routes are never sent.
void route_install(interface *iface, ip_route *r)
{
	if (r->flags & DEVADDR_EXTERNAL)
		return;
	ip_route k = *r;
	ip_route_apply_defaults(iface, &k);
	r->inst_metric = k.metric;
	r->inst_table = k.table;
	r->inst_flags = k.flags;
	r->failed = system_add_route(l3_index(iface), &k) != 0;
}

// Works from the remembered inst_ values, so the right route is deleted even if the interface's
// metric or table has changed since it was installed.
void route_uninstall(interface *iface, const ip_route &r)
{
	ip_route k = kernel_view(r);
	(void)system_del_route(l3_index(iface), &k);
}

// The subnet route of an address stands in for the kernel's own prefix route.
bool subnet_wanted(interface *iface, const ip_address &a)
{
	// The kernel's own prefix route has neither the interface's metric nor its policy table, so a
	// replacement is needed only when one of these is set. Off-link addresses get no subnet route
	// at all.
	return !(a.flags & DEVADDR_OFFLINK) && (iface->metric || a.policy_table);
}

void subnet_route_add(interface *iface, ip_address *a)
{
	ip_route &r = a->subnet;
	r = {};
	r.flags = a->flags & DEVADDR_INET6;
	r.mask = a->mask;
	r.addr = a->addr;
	addr_apply_mask(entry_af(a->flags), &r.addr, a->mask);
	ip_route kernel = r;
	kernel.flags |= DEVROUTE_PROTO;
	kernel.proto = RTPROT_KERNEL;
	(void)system_del_route(l3_index(iface), &kernel);
	if (a->policy_table) {
		r.table = a->policy_table;
		r.flags |= DEVROUTE_TABLE;
	}
	ip_route_apply_defaults(iface, &r);
	r.inst_metric = r.metric;
	r.inst_table = r.table;
	r.inst_flags = r.flags;
	// Set only when the kernel took the route, so subnet_route_del never asks for the removal of
	// one that was not added.
	r.enabled = system_add_route(l3_index(iface), &r) == 0;
}

void subnet_route_del(interface *iface, ip_address *a)
{
	if (!a->subnet.enabled)
		return;
	(void)system_del_route(l3_index(iface), &a->subnet);
	a->subnet.enabled = false;
}

unsigned policy_table_of(interface *iface, const ip_address &a)
{
	return (a.flags & DEVADDR_INET6) ? iface->ip6table : iface->ip4table;
}

// The rules hook runs for external addresses as well, since their rules are installed here even
// though the address itself is not. The subnet route is withdrawn before the address it belongs
// to.
void address_remove_kernel(interface *iface, ip_address *a)
{
	if (a->policy_table && ip_hook.address_rules)
		ip_hook.address_rules(iface, a, false);
	if (a->flags & DEVADDR_EXTERNAL)
		return;
	subnet_route_del(iface, a);
	(void)system_del_address(l3_index(iface), a);
}

// The policy table is recorded on the address so that removal can tell whether rules were added
// for it. Passing false for rules refreshes an address without calling the rules hook a second
// time.
void address_add_kernel(interface *iface, ip_address *a, bool rules)
{
	a->policy_table = policy_table_of(iface, *a);
	if (!(a->flags & DEVADDR_EXTERNAL)) {
		a->failed = system_add_address(l3_index(iface), a) != 0;
		if (!a->failed && subnet_wanted(iface, *a))
			subnet_route_add(iface, a);
	}
	if (rules && a->policy_table && ip_hook.address_rules)
		ip_hook.address_rules(iface, a, true);
}

void fill_broadcast(ip_address *a)
{
	if ((a->flags & DEVADDR_INET6) || !addr_is_zero(a->broadcast))
		return;
	if (a->mask < 31) {
		uint32_t host = a->mask ? (0xffffffffu >> a->mask) : 0xffffffffu;
		a->broadcast.in.s_addr = a->addr.in.s_addr | htonl(host);
	} else {
		a->broadcast.in.s_addr = 0xffffffffu;
	}
}

// The callback sees the entry before it is erased, because it needs the stored values to undo the
// kernel side. Taking the iterator returned by erase keeps the walk valid.
template <class M> void remove_old(M &m, int version, void (*gone)(interface *, typename M::mapped_type &), interface *iface)
{
	for (auto it = m.begin(); it != m.end();) {
		if (it->second.version != version) {
			gone(iface, it->second);
			it = m.erase(it);
		} else {
			++it;
		}
	}
}

void address_gone(interface *iface, ip_entry<ip_address> &e)
{
	iface->updated |= IUF_ADDRESS;
	if (e.v.enabled)
		address_remove_kernel(iface, &e.v);
}

void route_gone(interface *iface, ip_entry<ip_route> &e)
{
	iface->updated |= IUF_ROUTE;
	if (e.v.enabled && !(e.v.flags & DEVADDR_EXTERNAL))
		route_uninstall(iface, e.v);
}

void neigh_gone(interface *iface, ip_entry<ip_neighbor> &e)
{
	if (e.v.enabled)
		(void)system_del_neighbor(l3_index(iface), &e.v);
}

}  // namespace

// The flags decide, not the values, so an explicit metric of 0 is kept and not replaced by the
// interface's. A table taken from the interface is marked DEVROUTE_SRCTABLE, which keeps it apart
// from one the route asked for itself.
void ip_route_apply_defaults(interface *iface, ip_route *r)
{
	if (!(r->flags & DEVROUTE_METRIC))
		r->metric = (unsigned)iface->metric;
	if (!(r->flags & DEVROUTE_TABLE)) {
		unsigned t = (r->flags & DEVADDR_INET6) ? iface->ip6table : iface->ip4table;
		if (t) {
			r->table = t;
			r->flags |= DEVROUTE_SRCTABLE;
		}
	}
}

// Pairs with ip_set_update_complete. If the version goes from 4 to 5, entries added again are
// stamped 5 and stay, and those still at 4 are removed at the end. Anything added without this
// call joins the current version.
void ip_set_update_start(ip_set *s)
{
	s->version++;
}

void ip_set_add_address(ip_set *s, const ip_address &na)
{
	interface *iface = s->iface;
	ip_address a = na;
	// Must come before the comparison below: the stored entry has its broadcast filled in, so an
	// unfilled new one would look different each time.
	fill_broadcast(&a);
	auto k = key_of(a);
	auto it = s->addresses.find(k);
	if (it == s->addresses.end()) {
		iface->updated |= IUF_ADDRESS;
		a.enabled = s->enabled;
		if (a.enabled && l3_index(iface))
			address_add_kernel(iface, &a, true);
		s->addresses.emplace(k, ip_entry<ip_address>{std::move(a), s->version});
		return;
	}
	ip_address &old = it->second.v;
	// An address that failed last time is never kept, so offering it again also retries it.
	bool keep = !old.failed && old.flags == a.flags;
	if (keep && !(a.flags & DEVADDR_INET6))
		keep = !memcmp(&old.broadcast, &a.broadcast, sizeof(a.broadcast)) &&
		       !memcmp(&old.point_to_point, &a.point_to_point, sizeof(a.point_to_point));
	// Lifetimes are compared apart from the rest, because a renewed lease only needs the address
	// sent again with new times, without removing it first.
	bool lifetimes = old.valid_until != a.valid_until || old.preferred_until != a.preferred_until;
	if (old.enabled && !keep)
		address_remove_kernel(iface, &old);
	a.enabled = s->enabled;
	if (a.enabled && l3_index(iface)) {
		if (!keep || lifetimes) {
			a.subnet = old.subnet;
			address_add_kernel(iface, &a, !keep);
		} else {
			// Nothing goes to the kernel here, so the state of the earlier installation is carried
			// over. Without the policy table and subnet route a later removal would leave rules or
			// a route behind.
			a.policy_table = old.policy_table;
			a.subnet = old.subnet;
			a.failed = old.failed;
		}
	}
	it->second = {std::move(a), s->version};
}

// A route that was installed and is unchanged is only stamped with the new version. Otherwise the
// old one is withdrawn before the new one is installed, as both share a key and only one can be
// stored.
void ip_set_add_route(ip_set *s, ip_route r)
{
	interface *iface = s->iface;
	auto k = key_of(r);
	auto it = s->routes.find(k);
	bool keep = false;
	if (it != s->routes.end()) {
		ip_route &old = it->second.v;
		keep = !old.failed && !memcmp(&old.nexthop, &r.nexthop, sizeof(r.nexthop)) &&
		       old.mtu == r.mtu && old.type == r.type && old.proto == r.proto;
		if (old.enabled && !keep && !(old.flags & DEVADDR_EXTERNAL))
			route_uninstall(iface, old);
		if (keep) {
			// The new record replaces the old one, so what was installed has to move across;
			// route_uninstall depends on these values.
			r.failed = old.failed;
			r.inst_metric = old.inst_metric;
			r.inst_table = old.inst_table;
			r.inst_flags = old.inst_flags;
		}
	} else {
		iface->updated |= IUF_ROUTE;
	}
	r.enabled = route_enabled_in(s, r);
	if (r.enabled && !keep && l3_index(iface))
		route_install(iface, &r);
	if (it == s->routes.end())
		s->routes.emplace(k, ip_entry<ip_route>{r, s->version});
	else
		it->second = {r, s->version};
}

void ip_set_add_neighbor(ip_set *s, const ip_neighbor &nn)
{
	ip_neighbor n = nn;
	interface *iface = s->iface;
	auto k = key_of(n);
	auto it = s->neighbors.find(k);
	bool keep = false;
	if (it != s->neighbors.end()) {
		ip_neighbor &old = it->second.v;
		// A failed neighbour counts as changed, so the next update tries it again.
		keep = !old.failed && !memcmp(old.macaddr, n.macaddr, 6) && old.proxy == n.proxy && old.router == n.router;
		if (old.enabled && !keep)
			(void)system_del_neighbor(l3_index(iface), &old);
	}
	n.enabled = s->enabled;
	if (n.enabled && !keep && l3_index(iface))
		n.failed = system_add_neighbor(l3_index(iface), &n) != 0;
	if (it == s->neighbors.end())
		s->neighbors.emplace(k, ip_entry<ip_neighbor>{n, s->version});
	else
		it->second = {n, s->version};
}

void ip_set_update_complete(ip_set *s)
{
	interface *iface = s->iface;
	remove_old(s->addresses, s->version, address_gone, iface);
	remove_old(s->routes, s->version, route_gone, iface);
	remove_old(s->neighbors, s->version, neigh_gone, iface);
	// The DNS lists of the configuration set are not pruned by version here; only those of the
	// protocol set follow its updates.
	if (s == &iface->proto_ip) {
		std::erase_if(s->dns_servers, [&](const dns_server &d) { return d.version != s->version; });
		std::erase_if(s->dns_searches, [&](const dns_search &d) { return d.version != s->version; });
	}
	ip_write_resolv_conf();
}

// Raising the version without adding anything makes every entry stale, so the normal removal path
// clears the set. Flushing the protocol set also drops its DNS lists and the host routes pinned by
// ip_find_host_route.
void ip_set_flush(ip_set *s)
{
	s->version++;
	remove_old(s->addresses, s->version, address_gone, s->iface);
	remove_old(s->routes, s->version, route_gone, s->iface);
	remove_old(s->neighbors, s->version, neigh_gone, s->iface);
	if (s == &s->iface->proto_ip) {
		s->dns_servers.clear();
		s->dns_searches.clear();
		for (auto &[k, e] : s->iface->host_routes)
			if (e.v.enabled)
				(void)system_del_route(l3_index(s->iface), &e.v);
		s->iface->host_routes.clear();
	}
}

// Only entries whose state really changes cause a kernel call, so repeating a call with the same
// value is harmless to them. Without a layer-3 device just the set's own flag is changed.
void ip_set_enable(ip_set *s, bool enabled)
{
	interface *iface = s->iface;
	s->enabled = enabled;
	if (!l3_index(iface))
		return;
	for (auto &[k, e] : s->addresses) {
		ip_address &a = e.v;
		if (a.enabled == enabled)
			continue;
		a.enabled = enabled;
		if (enabled)
			address_add_kernel(iface, &a, true);
		else
			address_remove_kernel(iface, &a);
	}
	for (auto &[k, e] : s->routes) {
		ip_route &r = e.v;
		if (r.flags & DEVADDR_EXTERNAL)
			continue;
		bool want = enabled && !(is_default(r) && s->no_defaultroute);
		if (r.enabled == want)
			continue;
		r.enabled = want;
		if (want)
			route_install(iface, &r);
		else
			route_uninstall(iface, r);
	}
	for (auto &[k, e] : s->neighbors) {
		ip_neighbor &n = e.v;
		if (n.enabled == enabled)
			continue;
		n.enabled = enabled;
		if (enabled)
			n.failed = system_add_neighbor(l3_index(iface), &n) != 0;
		else
			(void)system_del_neighbor(l3_index(iface), &n);
	}
	if (ip_hook.prefix_assignments)
		ip_hook.prefix_assignments(iface, enabled);
	// The interface's rules are shared by both sets. If the configuration set stays enabled while
	// the protocol set goes down, the value remains true and the hook is not called; it runs only
	// when the first set comes up or the last goes down.
	bool any = iface->config_ip.enabled || iface->proto_ip.enabled;
	if (any != iface->policy_rules_set) {
		iface->policy_rules_set = any;
		if (ip_hook.iface_rules)
			ip_hook.iface_rules(iface, any);
	}
}

// Covers routes only. It suits a route that was refused earlier because something it relies on,
// such as the way to its gateway, was not there yet.
void ip_set_retry_failed(ip_set *s)
{
	if (!s->enabled || !l3_index(s->iface))
		return;
	for (auto &[k, e] : s->routes)
		if (e.v.enabled && e.v.failed)
			route_install(s->iface, &e.v);
}

namespace {

enum {
	ROUTE_INTERFACE,
	ROUTE_TARGET,
	ROUTE_MASK,
	ROUTE_GATEWAY,
	ROUTE_METRIC,
	ROUTE_MTU,
	ROUTE_VALID,
	ROUTE_TABLE,
	ROUTE_SOURCE,
	ROUTE_ONLINK,
	ROUTE_TYPE,
	ROUTE_PROTO,
	__ROUTE_MAX
};

// The entries must stay in the order of the enum above, because the parsed attributes are looked
// up by those constants. The neighbour table below follows the same rule.
const tlvmsg_policy route_attr[__ROUTE_MAX] = {
	{"interface", TLVMSG_TYPE_STRING}, {"target", TLVMSG_TYPE_STRING},
	{"netmask", TLVMSG_TYPE_STRING}, {"gateway", TLVMSG_TYPE_STRING},
	{"metric", TLVMSG_TYPE_INT32}, {"mtu", TLVMSG_TYPE_INT32},
	{"valid", TLVMSG_TYPE_INT32}, {"table", TLVMSG_TYPE_STRING},
	{"source", TLVMSG_TYPE_STRING}, {"onlink", TLVMSG_TYPE_BOOL},
	{"type", TLVMSG_TYPE_STRING}, {"proto", TLVMSG_TYPE_STRING},
};

enum { NEIGH_INTERFACE, NEIGH_ADDRESS, NEIGH_MAC, NEIGH_PROXY, NEIGH_ROUTER, __NEIGH_MAX };
const tlvmsg_policy neigh_attr[__NEIGH_MAX] = {
	{"interface", TLVMSG_TYPE_STRING}, {"ipaddr", TLVMSG_TYPE_STRING},
	{"mac", TLVMSG_TYPE_STRING}, {"proxy", TLVMSG_TYPE_BOOL}, {"router", TLVMSG_TYPE_BOOL},
};

}  // namespace

const qconf_tlv_param_list ip_route_params = {__ROUTE_MAX, route_attr, nullptr, 0, nullptr};
const qconf_tlv_param_list ip_neighbor_params = {__NEIGH_MAX, neigh_attr, nullptr, 0, nullptr};

// Without an interface argument the entry comes from the configuration: it must name an existing
// interface and goes to that interface's config_ip. With one, it comes from a protocol and goes to
// proto_ip. Any value that fails to parse rejects the whole route before the set is touched.
bool ip_add_route_table(interface *iface, tlv_attr *attr, bool v6)
{
	tlv_attr *tb[__ROUTE_MAX];
	if (parse_table(route_attr, __ROUTE_MAX, tb, attr) < 0)
		return false;
	int af = v6 ? AF_INET6 : AF_INET;
	ip_set *set;
	if (!iface) {
		if (!tb[ROUTE_INTERFACE])
			return false;
		iface = interface_find(tlvmsg_get_string(tb[ROUTE_INTERFACE]));
		if (!iface)
			return false;
		set = &iface->config_ip;
	} else {
		set = &iface->proto_ip;
	}
	ip_route r;
	r.flags = v6 ? DEVADDR_INET6 : 0;
	// Starts as a host route, 32 or 128 bits. The separate netmask option is read for IPv4 only.
	r.mask = v6 ? 128 : 32;
	if (!v6 && tb[ROUTE_MASK]) {
		int m = addr_parse_mask(AF_INET, tlvmsg_get_string(tb[ROUTE_MASK]));
		if (m < 0)
			return false;
		r.mask = (unsigned)m;
	}
	if (tb[ROUTE_TARGET]) {
		const char *t = tlvmsg_get_string(tb[ROUTE_TARGET]);
		if (!addr_parse_with_mask(af, t, &r.addr, &r.mask)) {
			DALWAYS("Failed to parse route target: %s\n", t);
			return false;
		}
		addr_apply_mask(af, &r.addr, r.mask);
	}
	if (tb[ROUTE_GATEWAY]) {
		const char *g = tlvmsg_get_string(tb[ROUTE_GATEWAY]);
		if (!addr_parse(af, g, &r.nexthop)) {
			DALWAYS("Failed to parse route gateway: %s\n", g);
			return false;
		}
	}
	if (tb[ROUTE_METRIC]) {
		r.metric = tlvmsg_get_u32(tb[ROUTE_METRIC]);
		r.flags |= DEVROUTE_METRIC;
	}
	if (tb[ROUTE_MTU]) {
		r.mtu = tlvmsg_get_u32(tb[ROUTE_MTU]);
		r.flags |= DEVROUTE_MTU;
	}
	if (tb[ROUTE_SOURCE]) {
		const char *src = tlvmsg_get_string(tb[ROUTE_SOURCE]);
		r.sourcemask = v6 ? 128 : 32;
		if (!addr_parse_with_mask(af, src, &r.source, &r.sourcemask)) {
			DALWAYS("Failed to parse route source: %s\n", *src ? src : "NULL");
			return false;
		}
	}
	if (tb[ROUTE_ONLINK] && tlvmsg_get_bool(tb[ROUTE_ONLINK]))
		r.flags |= DEVROUTE_ONLINK;
	if (tb[ROUTE_TABLE]) {
		const char *t = tlvmsg_get_string(tb[ROUTE_TABLE]);
		if (!system_resolve_rt_table(t, &r.table)) {
			DALWAYS("Failed to resolve routing table: %s\n", t);
			return false;
		}
		// The main table is stored as 0 without the table flag, the same as naming no table. Such
		// a route still takes the interface's own table on installation, if one is set, and stays
		// visible to best_route.
		if (r.table == RT_TABLE_MAIN)
			r.table = 0;
		if (r.table)
			r.flags |= DEVROUTE_TABLE;
	}
	if (tb[ROUTE_VALID]) {
		int32_t valid = (int32_t)tlvmsg_get_u32(tb[ROUTE_VALID]);
		int64_t now = system_rtime();
		// Turns a duration into a point in time: 600 at time 1000 gives 1600. With -1, or a sum
		// beyond INT32_MAX, valid_until is not set, and expire skips entries where it is 0.
		if (valid != -1 && now + valid <= INT32_MAX)
			r.valid_until = now + valid;
	}
	if (tb[ROUTE_TYPE]) {
		const char *t = tlvmsg_get_string(tb[ROUTE_TYPE]);
		if (!system_resolve_rt_type(t, &r.type)) {
			DALWAYS("Failed to resolve routing type: %s\n", t);
			return false;
		}
		r.flags |= DEVROUTE_TYPE;
	}
	if (tb[ROUTE_PROTO]) {
		const char *t = tlvmsg_get_string(tb[ROUTE_PROTO]);
		if (!system_resolve_rt_proto(t, &r.proto)) {
			DALWAYS("Failed to resolve proto type: %s\n", t);
			return false;
		}
		r.flags |= DEVROUTE_PROTO;
	}
	// The interface's metric and table are applied when the route is
	// installed, so the entry's key stays the same across a metric change.
	ip_set_add_route(set, r);
	return true;
}

// Chooses the set in the same way as ip_add_route_table. The address is required; the MAC address
// is optional, but a malformed one rejects the entry.
bool ip_add_neighbor_table(interface *iface, tlv_attr *attr, bool v6)
{
	tlv_attr *tb[__NEIGH_MAX];
	if (parse_table(neigh_attr, __NEIGH_MAX, tb, attr) < 0)
		return false;
	ip_set *set;
	if (!iface) {
		if (!tb[NEIGH_INTERFACE] || !(iface = interface_find(tlvmsg_get_string(tb[NEIGH_INTERFACE]))))
			return false;
		set = &iface->config_ip;
	} else {
		set = &iface->proto_ip;
	}
	ip_neighbor n;
	n.flags = v6 ? DEVADDR_INET6 : 0;
	if (!tb[NEIGH_ADDRESS] || !addr_parse(v6 ? AF_INET6 : AF_INET, tlvmsg_get_string(tb[NEIGH_ADDRESS]), &n.addr))
		return false;
	if (tb[NEIGH_MAC]) {
		if (!mac_parse(tlvmsg_get_string(tb[NEIGH_MAC]), n.macaddr))
			return false;
		n.flags |= DEVNEIGH_MAC;
	}
	n.proxy = tb[NEIGH_PROXY] && tlvmsg_get_bool(tb[NEIGH_PROXY]);
	n.router = tb[NEIGH_ROUTER] && tlvmsg_get_bool(tb[NEIGH_ROUTER]);
	ip_set_add_neighbor(set, n);
	return true;
}

// Refuses empty names, names over 253 bytes, and any space, control character or DEL. The loop
// variable is unsigned so that bytes from 0x80 up are not taken as negative and refused by the
// first test.
bool dns_search_valid(std::string_view d)
{
	if (d.empty() || d.size() > 253)
		return false;
	for (unsigned char c : d)
		if (c <= ' ' || c == 0x7f)
			return false;
	return true;
}

void ip_add_dns_servers(ip_set *s, tlv_attr *list)
{
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, list, rem) {
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING)
			continue;
		const char *str = tlvmsg_get_string(cur);
		// Tried as IPv4 first, then as IPv6; a string that is neither is skipped and the rest of
		// the list still counts. The version stamp lets ip_set_update_complete drop servers from
		// earlier updates.
		dns_server d = {AF_INET, {}, s->version};
		if (!addr_parse(AF_INET, str, &d.addr)) {
			d.af = AF_INET6;
			if (!addr_parse(AF_INET6, str, &d.addr))
				continue;
		}
		D(INTERFACE, "Add IPv%c DNS server: %s\n", d.af == AF_INET ? '4' : '6', str);
		s->dns_servers.push_back(d);
	}
}

void ip_add_dns_searches(ip_set *s, tlv_attr *list)
{
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, list, rem) {
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING)
			continue;
		const char *str = tlvmsg_get_string(cur);
		// A newline here would add lines of its own to the resolver file.
		if (!dns_search_valid(str)) {
			dz_log(L_WARNING, "Interface '%s': invalid DNS search domain ignored\n", s->iface->name.c_str());
			continue;
		}
		D(INTERFACE, "Add DNS search domain: %s\n", str);
		s->dns_searches.push_back({str, s->version});
	}
}

// Removes the entries of the map whose lifetime has run out; true when any did.
template <class M, class G> static bool expire(M &m, int64_t now, interface *iface, G gone)
{
	bool any = false;
	for (auto it = m.begin(); it != m.end();) {
		// A lifetime of 0 means no expiry. The comparison is strict, so an entry valid until 1600
		// is still there at 1600 and goes at 1601.
		if (it->second.v.valid_until && it->second.v.valid_until < now) {
			gone(iface, it->second);
			it = m.erase(it);
			any = true;
		} else {
			++it;
		}
	}
	return any;
}

// Looks only at the protocol set of interfaces that are up. An interface that loses both addresses
// and routes in one tick still sends a single update event.
void ip_expire_tick(void)
{
	int64_t now = system_rtime();
	for (auto &[n, iface] : interfaces) {
		if (iface->state != IFS_UP)
			continue;
		ip_set *s = &iface->proto_ip;
		bool a = expire(s->addresses, now, iface, address_gone);
		bool r = expire(s->routes, now, iface, route_gone);
		if (a || r)
			interface_event(iface, IFEV_IFUPDATE);
	}
}

// Tells whether an enabled address of the set reaches the target directly. An IPv4 peer address
// counts on an exact match, and an off-link IPv6 address covers only itself, whatever its mask.
static bool set_covers(ip_set *s, int af, const inet_address &a)
{
	for (auto &[k, e] : s->addresses) {
		const ip_address &x = e.v;
		if (!x.enabled || entry_af(x.flags) != af)
			continue;
		if (af == AF_INET && !addr_is_zero(x.point_to_point) && !memcmp(&x.point_to_point, &a, 4))
			return true;
		unsigned mask = (af == AF_INET6 && (x.flags & DEVADDR_OFFLINK)) ? 128 : x.mask;
		if (addr_covers(af, x.addr, mask, a))
			return true;
	}
	return false;
}

static void best_route(ip_set *s, int af, const inet_address &a, const ip_route **best, interface **owner)
{
	for (auto &[k, e] : s->routes) {
		const ip_route &r = e.v;
		if (!r.enabled || entry_af(r.flags) != af || (r.flags & DEVROUTE_TABLE))
			continue;
		if (!addr_covers(af, r.addr, r.mask, a))
			continue;
		if (*best && (*best)->mask >= r.mask)
			continue;
		*best = &r;
		*owner = s->iface;
	}
}

// Returns the interface that leads to the address, or null. Directly connected interfaces are
// tried first and need no route. Otherwise the best route's gateway is pinned in a host route on
// its owner, so that traffic to this host keeps its path if the wider route changes.
interface *ip_find_host_route(int af, const inet_address &addr, interface *iface)
{
	for (auto &[n, i] : interfaces) {
		if (iface && i != iface)
			continue;
		if (set_covers(&i->proto_ip, af, addr) || set_covers(&i->config_ip, af, addr))
			return i;
	}
	const ip_route *best = nullptr;
	interface *owner = nullptr;
	for (auto &[n, i] : interfaces) {
		if (iface && i != iface)
			continue;
		best_route(&i->proto_ip, af, addr, &best, &owner);
		best_route(&i->config_ip, af, addr, &best, &owner);
	}
	if (!best)
		return nullptr;
	// The all-zero address only asks which interface holds a matching route, so no host route is
	// made for it.
	if (!addr_is_zero(addr)) {
		ip_route r;
		r.flags = (af == AF_INET6 ? DEVADDR_INET6 : 0) | (best->flags & (DEVROUTE_METRIC | DEVROUTE_MTU | DEVROUTE_TABLE));
		r.mask = af == AF_INET6 ? 128 : 32;
		r.addr = addr;
		r.nexthop = best->nexthop;
		r.mtu = best->mtu;
		r.metric = best->metric;
		r.table = best->table;
		auto k = key_of(r);
		if (!owner->host_routes.count(k)) {
			r.enabled = true;
			r.failed = system_add_route(l3_index(owner), &r) != 0;
			owner->host_routes.emplace(k, ip_entry<ip_route>{r, 0});
		}
	}
	return owner;
}

std::string ip_resolv_conf_text(void)
{
	std::vector<interface *> list;
	for (auto &[n, i] : interfaces) {
		if (i->state != IFS_UP)
			continue;
		if (i->config_ip.dns_servers.empty() && i->config_ip.dns_searches.empty() &&
		    i->proto_ip.dns_servers.empty() && i->proto_ip.dns_searches.empty())
			continue;
		list.push_back(i);
	}
	// A lower DNS metric comes first, then a lower interface metric, then the name, which gives
	// the same input the same text each time. ip_write_resolv_conf relies on that to notice that
	// nothing changed.
	std::stable_sort(list.begin(), list.end(), [](interface *a, interface *b) {
		if (a->dns_metric != b->dns_metric)
			return a->dns_metric < b->dns_metric;
		if (a->metric != b->metric)
			return a->metric < b->metric;
		return a->name < b->name;
	});
	std::string out;
	auto write_set = [&](interface *i, ip_set *s) {
		for (auto &d : s->dns_servers) {
			std::string a = addr_format(d.af, d.addr);
			// Matches fe80::/10: the mask 0xc0 keeps the top two bits of the second byte, so fe80
			// to febf match and fec0 does not. A link-local server is only reachable with its
			// device named, hence the % suffix.
			bool ll = d.af == AF_INET6 && d.addr.b[0] == 0xfe && (d.addr.b[1] & 0xc0) == 0x80;
			const char *l3 = interface_l3_name(i);
			if (ll && l3)
				out += "nameserver " + a + "%" + l3 + "\n";
			else
				out += "nameserver " + a + "\n";
		}
		for (auto &d : s->dns_searches)
			if (dns_search_valid(d.name))
				out += "search " + d.name + "\n";
	};
	for (interface *i : list) {
		out += "# Interface " + i->name + "\n";
		write_set(i, &i->config_ip);
		if (!i->proto_ip.no_dns)
			write_set(i, &i->proto_ip);
	}
	return out;
}

// With O_NOFOLLOW a link at this path fails to open and counts as different, so the caller
// replaces it. The final n == 0 tells a complete read from one that ended in an error.
static bool same_content(const char *path, const std::string &text)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0)
		return false;
	std::string cur;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		cur.append(buf, (size_t)n);
	close(fd);
	return n == 0 && cur == text;
}

void ip_write_resolv_conf(void)
{
	std::string text = ip_resolv_conf_text();
	const char *path = resolv_conf_path.c_str();
	if (same_content(path, text))
		return;
	// A fresh temporary file of our own (never an existing one or a link),
	// synced, then renamed over the file.
	std::string tmp = resolv_conf_path + ".tmp";
	unlink(tmp.c_str());
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) {
		D(INTERFACE, "Failed to open %s for writing\n", tmp.c_str());
		return;
	}
	size_t off = 0;
	bool ok = true;
	// write may take only part of the text, so the loop goes on from the offset reached and
	// repeats a call interrupted by a signal.
	while (off < text.size()) {
		ssize_t w = write(fd, text.data() + off, text.size() - off);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			ok = false;
			break;
		}
		off += (size_t)w;
	}
	ok = ok && fsync(fd) == 0;
	// close stands first so that the descriptor is released even after an earlier failure, and its
	// own error still prevents the rename.
	ok = close(fd) == 0 && ok;
	if (!ok || rename(tmp.c_str(), path) < 0) {
		D(INTERFACE, "Failed to replace %s\n", path);
		unlink(tmp.c_str());
	}
}

void ip_dump_addresses(tlv_buf *b, interface *iface, bool v6, bool enabled)
{
	int64_t now = system_rtime();
	void *c = tlvmsg_open_array(b, v6 ? "ipv6-address" : "ipv4-address");
	for (ip_set *s : {&iface->config_ip, &iface->proto_ip}) {
		for (auto &[k, e] : s->addresses) {
			const ip_address &a = e.v;
			if (((a.flags & DEVADDR_INET6) != 0) != v6 || a.enabled != enabled)
				continue;
			int af = v6 ? AF_INET6 : AF_INET;
			void *t = tlvmsg_open_table(b, nullptr);
			(void)tlvmsg_add_string(b, "address", addr_format(af, a.addr).c_str());
			(void)tlvmsg_add_u32(b, "mask", a.mask);
			if (!addr_is_zero(a.point_to_point))
				(void)tlvmsg_add_string(b, "ptpaddress", addr_format(af, a.point_to_point).c_str());
			if (a.preferred_until) {
				// The preferred time may have passed while the address is still valid, as expiry
				// looks only at valid_until. It is shown as 0 then, since a negative number would
				// turn into a huge unsigned one.
				int64_t p = a.preferred_until - now;
				(void)tlvmsg_add_u32(b, "preferred", p < 0 ? 0 : (uint32_t)p);
			}
			if (a.valid_until)
				(void)tlvmsg_add_u32(b, "valid", (uint32_t)(a.valid_until - now));
			if (!a.pclass.empty())
				(void)tlvmsg_add_string(b, "class", a.pclass.c_str());
			tlvmsg_close_table(b, t);
		}
	}
	tlvmsg_close_array(b, c);
}

void ip_dump_routes(tlv_buf *b, interface *iface, bool enabled)
{
	int64_t now = system_rtime();
	void *c = tlvmsg_open_array(b, "route");
	for (ip_set *s : {&iface->config_ip, &iface->proto_ip}) {
		for (auto &[k, e] : s->routes) {
			const ip_route &r = e.v;
			bool shown = r.enabled;
			// A suppressed default route always counts as inactive, whatever its own state says.
			if (is_default(r) && s->no_defaultroute)
				shown = false;
			if (shown != enabled)
				continue;
			int af = entry_af(r.flags);
			void *t = tlvmsg_open_table(b, nullptr);
			(void)tlvmsg_add_string(b, "target", addr_format(af, r.addr).c_str());
			(void)tlvmsg_add_u32(b, "mask", r.mask);
			(void)tlvmsg_add_string(b, "nexthop", addr_format(af, r.nexthop).c_str());
			// Optional values are shown only if the route set them itself. A metric or table
			// inherited from the interface lives in the inst_ fields and does not appear here.
			if (r.flags & DEVROUTE_TYPE)
				(void)tlvmsg_add_u32(b, "type", r.type);
			if (r.flags & DEVROUTE_PROTO)
				(void)tlvmsg_add_u32(b, "proto", r.proto);
			if (r.flags & DEVROUTE_MTU)
				(void)tlvmsg_add_u32(b, "mtu", r.mtu);
			if (r.flags & DEVROUTE_METRIC)
				(void)tlvmsg_add_u32(b, "metric", r.metric);
			if (r.flags & DEVROUTE_TABLE)
				(void)tlvmsg_add_u32(b, "table", r.table);
			if (r.valid_until)
				(void)tlvmsg_add_u32(b, "valid", (uint32_t)(r.valid_until - now));
			std::string src = addr_format(af, r.source) + "/" + std::to_string(r.sourcemask);
			(void)tlvmsg_add_string(b, "source", src.c_str());
			tlvmsg_close_table(b, t);
		}
	}
	tlvmsg_close_array(b, c);
}

void ip_dump_dns(tlv_buf *b, interface *iface, bool servers, bool enabled)
{
	void *c = tlvmsg_open_array(b, servers ? "dns-server" : "dns-search");
	for (ip_set *s : {&iface->config_ip, &iface->proto_ip}) {
		// Skips the set whose state is not the one asked for: with enabled true, sets marked
		// no_dns are left out; with false, only those are listed.
		if (s->no_dns == enabled)
			continue;
		if (servers)
			for (auto &d : s->dns_servers)
				(void)tlvmsg_add_string(b, nullptr, addr_format(d.af, d.addr).c_str());
		else
			for (auto &d : s->dns_searches)
				(void)tlvmsg_add_string(b, nullptr, d.name.c_str());
	}
	tlvmsg_close_array(b, c);
}

void ip_dump_neighbors(tlv_buf *b, interface *iface, bool enabled)
{
	void *c = tlvmsg_open_array(b, "neighbors");
	for (ip_set *s : {&iface->config_ip, &iface->proto_ip}) {
		for (auto &[k, e] : s->neighbors) {
			const ip_neighbor &n = e.v;
			if (n.enabled != enabled)
				continue;
			void *t = tlvmsg_open_table(b, nullptr);
			if (n.flags & DEVNEIGH_MAC)
				(void)tlvmsg_add_string(b, "mac", mac_format(n.macaddr).c_str());
			(void)tlvmsg_add_string(b, "address", addr_format(entry_af(n.flags), n.addr).c_str());
			if (n.proxy)
				(void)tlvmsg_add_u32(b, "proxy", 1);
			if (n.router)
				(void)tlvmsg_add_u32(b, "router", 1);
			tlvmsg_close_table(b, t);
		}
	}
	tlvmsg_close_array(b, c);
}
