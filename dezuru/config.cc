// Configuration load and reload: devices, interfaces, routes and neighbours from the `network` package.
#include "dezuru/config.h"

#include <cstring>

#include "dezuru/device.h"
#include "dezuru/hubobj.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/tlvargs.h"
#include "dezuru/proto.h"
#include "dezuru/system.h"
#include "qconf/libqconf.h"

// Loads the network and wireless packages into running devices and interfaces, at start and at
// each reload. network_config_load takes the sections in a fixed order: devices, interfaces,
// aliases, then routes and neighbours. An interface section is parsed into a fresh record, which
// interface_offer either registers or merges into the running record of that name. Both get the
// current load_version, so a non-dynamic interface left with an older number is removed at the
// end. interface_add_dynamic sends a bus message down the same path without a reload.
std::string config_dir;
config_hooks config_hook;

namespace {

qconf_context *qctx;
qconf_package *network_pkg, *wireless_pkg;
int load_version;
// Cleared after the first pass, so rules_first_load runs at most once in the life of the process.
bool first_load = true;

enum {
	IFACE_ATTR_IFNAME,
	IFACE_ATTR_PROTO,
	IFACE_ATTR_AUTO,
	IFACE_ATTR_DEFAULTROUTE,
	IFACE_ATTR_PEERDNS,
	IFACE_ATTR_DNS,
	IFACE_ATTR_DNS_SEARCH,
	IFACE_ATTR_DNS_METRIC,
	IFACE_ATTR_METRIC,
	IFACE_ATTR_INTERFACE,
	IFACE_ATTR_IP6ASSIGN,
	IFACE_ATTR_IP6HINT,
	IFACE_ATTR_IP4TABLE,
	IFACE_ATTR_IP6TABLE,
	IFACE_ATTR_IP6CLASS,
	IFACE_ATTR_DELEGATE,
	IFACE_ATTR_IP6IFACEID,
	IFACE_ATTR_FORCE_LINK,
	IFACE_ATTR_IP6WEIGHT,
	__IFACE_ATTR_MAX,
};

// The entries must keep the order of the enum, since the parsed table is indexed by it.
const tlvmsg_policy iface_attrs[__IFACE_ATTR_MAX] = {
	{"ifname", TLVMSG_TYPE_STRING}, {"proto", TLVMSG_TYPE_STRING},
	{"auto", TLVMSG_TYPE_BOOL}, {"defaultroute", TLVMSG_TYPE_BOOL},
	{"peerdns", TLVMSG_TYPE_BOOL}, {"dns", TLVMSG_TYPE_ARRAY},
	{"dns_search", TLVMSG_TYPE_ARRAY}, {"dns_metric", TLVMSG_TYPE_INT32},
	{"metric", TLVMSG_TYPE_INT32}, {"interface", TLVMSG_TYPE_STRING},
	{"ip6assign", TLVMSG_TYPE_INT32}, {"ip6hint", TLVMSG_TYPE_STRING},
	{"ip4table", TLVMSG_TYPE_STRING}, {"ip6table", TLVMSG_TYPE_STRING},
	{"ip6class", TLVMSG_TYPE_ARRAY}, {"delegate", TLVMSG_TYPE_BOOL},
	{"ip6ifaceid", TLVMSG_TYPE_STRING}, {"force_link", TLVMSG_TYPE_BOOL},
	{"ip6weight", TLVMSG_TYPE_INT32},
};
const qconf_tlv_param_list iface_attr_list = {__IFACE_ATTR_MAX, iface_attrs, nullptr, 0, nullptr};

bool get_bool(tlv_attr *a, bool def)
{
	return a ? tlvmsg_get_bool(a) : def;
}

// Reads the interface options of the table into a new record.
interface *interface_alloc(const char *name, tlv_attr *config, bool dynamic)
{
	tlv_attr *tb[__IFACE_ATTR_MAX];
	if (parse_table(iface_attrs, __IFACE_ATTR_MAX, tb, config) < 0)
		return nullptr;
	interface *iface = interface_new(name);
	const char *proto = tb[IFACE_ATTR_PROTO] ? tlvmsg_get_string(tb[IFACE_ATTR_PROTO]) : "none";
	const proto_handler *h = get_proto_handler(proto);
	// An unknown protocol does not drop the interface: it loads with no_proto and carries an
	// INVALID_PROTO error.
	if (!h) {
		h = &no_proto;
		iface->config_errors.push_back({"proto", "INVALID_PROTO", {}});
		iface->errors = iface->config_errors;
	}
	iface->handler = (proto_handler *)h;
	iface->config_autostart = iface->autostart = get_bool(tb[IFACE_ATTR_AUTO], true);
	iface->force_link = get_bool(tb[IFACE_ATTR_FORCE_LINK], h->flags & PROTO_FLAG_FORCE_LINK_DEFAULT);
	iface->dynamic = dynamic;
	// The options are worded positively and the fields negatively: defaultroute 0 sets
	// no_defaultroute, and a missing option leaves it false.
	iface->proto_ip.no_defaultroute = !get_bool(tb[IFACE_ATTR_DEFAULTROUTE], true);
	iface->proto_ip.no_dns = !get_bool(tb[IFACE_ATTR_PEERDNS], true);
	iface->proto_ip.no_delegation = !get_bool(tb[IFACE_ATTR_DELEGATE], true);
	if (tb[IFACE_ATTR_DNS])
		ip_add_dns_servers(&iface->config_ip, tb[IFACE_ATTR_DNS]);
	if (tb[IFACE_ATTR_DNS_SEARCH])
		ip_add_dns_searches(&iface->config_ip, tb[IFACE_ATTR_DNS_SEARCH]);
	if (tb[IFACE_ATTR_DNS_METRIC])
		iface->dns_metric = (int)tlvmsg_get_u32(tb[IFACE_ATTR_DNS_METRIC]);
	if (tb[IFACE_ATTR_METRIC])
		iface->metric = (int)tlvmsg_get_u32(tb[IFACE_ATTR_METRIC]);
	if (tb[IFACE_ATTR_IP6ASSIGN])
		iface->assignment_length = (uint8_t)tlvmsg_get_u32(tb[IFACE_ATTR_IP6ASSIGN]);
	// Without a usable ip6ifaceid the fixed interface id is ::1.
	iface->assignment_fixed_iface_id = {};
	iface->assignment_fixed_iface_id.b[15] = 1;
	if (tb[IFACE_ATTR_IP6IFACEID]) {
		const char *id = tlvmsg_get_string(tb[IFACE_ATTR_IP6IFACEID]);
		if (!strcmp(id, "random"))
			iface->assignment_iface_id_selection = 1;
		else if (!strcmp(id, "eui64"))
			iface->assignment_iface_id_selection = 2;
		else {
			inet_address a;
			// Just the host part may be set, so the first two words must be zero: ::5 is taken,
			// but an address with a prefix in front falls back to ::1.
			if (addr_parse(AF_INET6, id, &a) && !a.w[0] && !a.w[1])
				iface->assignment_fixed_iface_id = a;
			else
				dz_log(L_WARNING, "Failed to parse ip6ifaceid for interface '%s', "
				       "\t\t\t\t\t\t\tfalling back to iface id 1.\n", name);
		}
	}
	if (tb[IFACE_ATTR_IP6HINT]) {
		uint32_t hint = (uint32_t)strtoul(tlvmsg_get_string(tb[IFACE_ATTR_IP6HINT]), nullptr, 16);
		// The hint is hexadecimal, and the bits inside the assigned subnet are cleared. With
		// length 60 the shift is 64 - 60 = 4, the mask drops the low four bits and hint 1f becomes
		// 10. Length 64 gives shift 0 and keeps the hint whole.
		unsigned shift = (unsigned)(64 - iface->assignment_length) % 32;
		if (iface->assignment_length)
			hint &= ~((1u << shift) - 1);
		iface->assignment_hint = (int32_t)hint;
	}
	if (tb[IFACE_ATTR_IP6CLASS]) {
		tlv_attr *cur;
		size_t rem;
		tlvmsg_for_each_member(cur, tb[IFACE_ATTR_IP6CLASS], rem)
			if (tlvmsg_type(cur) == TLVMSG_TYPE_STRING)
				iface->assignment_classes.push_back(tlvmsg_get_string(cur));
	}
	if (tb[IFACE_ATTR_IP6WEIGHT])
		iface->assignment_weight = (int)tlvmsg_get_u32(tb[IFACE_ATTR_IP6WEIGHT]);
	for (int i : {IFACE_ATTR_IP4TABLE, IFACE_ATTR_IP6TABLE}) {
		if (!tb[i])
			continue;
		const char *t = tlvmsg_get_string(tb[i]);
		unsigned id;
		if (!system_resolve_rt_table(t, &id)) {
			DALWAYS("Failed to resolve routing table: %s\n", t);
			continue;
		}
		(i == IFACE_ATTR_IP4TABLE ? iface->ip4table : iface->ip6table) = id;
	}
	return iface;
}

// The fixed id is compared just for selection 0, because with random (1) or eui64 (2) a different
// stored id is no change in the assignment.
bool assignment_changed(interface *o, interface *n)
{
	return o->assignment_hint != n->assignment_hint || o->assignment_length != n->assignment_length ||
	       o->assignment_iface_id_selection != n->assignment_iface_id_selection ||
	       o->assignment_weight != n->assignment_weight ||
	       (o->assignment_iface_id_selection == 0 &&
		memcmp(&o->assignment_fixed_iface_id, &n->assignment_fixed_iface_id, 16)) ||
	       o->assignment_classes != n->assignment_classes;
}

// Set while interfaces are created or changed and consumed once at the end of network_config_load,
// so many changes lead to one refresh.
bool prefix_refresh_pending;

// Moves the settings of n into the running record o and picks how hard to apply them. A change of
// parent, device, handler or handler option restarts the interface; a change of metric, table or
// default route switches its IP sets off and on. The caller still frees n, whose config table is
// empty afterwards.
void interface_change_config(interface *o, interface *n)
{
	D(INTERFACE, "Update interface '%s'\n", o->name.c_str());
	bool reload = false;
	if (o->parent_ifname != n->parent_ifname) {
		interface_remove_user(&o->parent_iface);
		reload = true;
	}
	if (o->main_dev.dev && o->device_config != n->device_config)
		reload = true;
	if (o->device_config && n->device_config &&
	    !qconf_tlv_check_equal(o->config.get(), n->config.get(), &device_attr_list))
		reload = true;
	if (o->ifname != n->ifname || o->handler != n->handler)
		reload = true;
	const qconf_tlv_param_list *params = n->handler->config_params;
	if (params) {
		if (!qconf_tlv_check_equal(o->config.get(), n->config.get(), params))
			reload = true;
	} else {
		// The handler's own options are not known ("none" has none), so
		// any of them may have changed: restart it.
		D(INTERFACE, "No config parameters for interface '%s'\n", o->name.c_str());
		if (n->handler != &no_proto)
			reload = true;
	}
	// The comparisons above need both tables, so the move comes after them.
	o->config = std::move(n->config);
	// Turning auto off restarts a running interface; turning it on just sets autostart, which the
	// end of the load acts on. With the option unchanged, autostart keeps its run-time value.
	if (o->config_autostart != n->config_autostart) {
		if (o->config_autostart)
			reload = true;
		o->autostart = n->config_autostart;
	}
	o->config_autostart = n->config_autostart;
	o->device_config = n->device_config;
	o->ifname = n->ifname;
	o->parent_ifname = n->parent_ifname;
	o->dynamic = n->dynamic;
	o->handler = n->handler;
	o->force_link = n->force_link;
	o->dns_metric = n->dns_metric;
	o->proto_ip.no_dns = n->proto_ip.no_dns;
	o->config_ip.dns_servers = n->config_ip.dns_servers;
	o->config_ip.dns_searches = n->config_ip.dns_searches;
	bool deleg = o->proto_ip.no_delegation != n->proto_ip.no_delegation;
	o->proto_ip.no_delegation = n->proto_ip.no_delegation;
	bool ip_reload = o->metric != n->metric || o->proto_ip.no_defaultroute != n->proto_ip.no_defaultroute ||
			 o->ip4table != n->ip4table || o->ip6table != n->ip6table;
	o->metric = n->metric;
	o->proto_ip.no_defaultroute = n->proto_ip.no_defaultroute;
	o->ip4table = n->ip4table;
	o->ip6table = n->ip6table;
	if (assignment_changed(o, n)) {
		o->assignment_hint = n->assignment_hint;
		o->assignment_length = n->assignment_length;
		o->assignment_iface_id_selection = n->assignment_iface_id_selection;
		o->assignment_weight = n->assignment_weight;
		o->assignment_fixed_iface_id = n->assignment_fixed_iface_id;
		prefix_refresh_pending = true;
	}
	o->assignment_classes = n->assignment_classes;
	o->config_errors = n->config_errors;
	if (reload) {
		D(INTERFACE, "Reload interface '%s' because of config changes\n", o->name.c_str());
		interface_clear_errors(o);
		o->config_state = IFC_RELOAD;
		// A down interface has nothing to tear down and takes the change at once; otherwise it is
		// set down first, with config_state recording what is pending.
		if (o->state == IFS_DOWN)
			interface_handle_config_change(o);
		else
			interface_set_down_keep(o, false);
		return;
	}
	if (ip_reload) {
		// Entries installed with the old metric or table have to go, so both sets are disabled, in
		// reverse order of enabling. A set that was off before stays off.
		bool cfg = o->config_ip.enabled, pr = o->proto_ip.enabled;
		ip_set_enable(&o->config_ip, false);
		ip_set_enable(&o->proto_ip, false);
		ip_set_enable(&o->proto_ip, pr);
		ip_set_enable(&o->config_ip, cfg);
	}
	if (deleg && config_hook.delegation_changed)
		config_hook.delegation_changed(o);
	ip_write_resolv_conf();
	if (o->main_dev.dev)
		interface_check_state(o);
}

void interface_create(interface *iface)
{
	D(INTERFACE, "Create interface '%s'\n", iface->name.c_str());
	// Entered in the registry before the create event, so its receivers can find the interface by
	// name.
	interfaces[iface->name] = iface;
	// A new interface asking for a subnet takes part in the prefixes held.
	if (iface->assignment_length >= 48 && iface->assignment_length <= 64)
		prefix_refresh_pending = true;
	interface_event(iface, IFEV_CREATE);
	proto_attach_interface(iface, iface->config.get());
	interface_claim_device(iface);
	hubobj_add_interface(iface);
}

// Offers a parsed record to the registry: created, or compared with the running one.
bool interface_offer(interface *iface, tlv_ptr config, bool alias)
{
	tlv_attr *tb[__IFACE_ATTR_MAX];
	if (parse_table(iface_attrs, __IFACE_ATTR_MAX, tb, config.get()) < 0) {
		// The record belongs to this function from the call on: each path either registers it or
		// frees it, so the caller must not use it afterwards.
		interface_free(iface);
		return false;
	}
	if (alias) {
		if (!tb[IFACE_ATTR_INTERFACE]) {
			interface_free(iface);
			return false;
		}
		iface->parent_ifname = tlvmsg_get_string(tb[IFACE_ATTR_INTERFACE]);
	} else if (tb[IFACE_ATTR_IFNAME]) {
		iface->ifname = tlvmsg_get_string(tb[IFACE_ATTR_IFNAME]);
	}
	iface->config = std::move(config);
	iface->version = load_version;
	interface *old = interface_find(iface->name);
	if (!old) {
		interface_create(iface);
		return true;
	}
	// Without the new number the running record would look stale and be removed at the end of the
	// load.
	old->version = load_version;
	interface_change_config(old, iface);
	interface_free(iface);
	return true;
}

// Collects the section's options into one table in stages, since interface_alloc must read proto
// before the handler's own option list is known. Device options come last, and a copy of the table
// goes to interface_offer.
void parse_interface_section(qconf_section *s, bool alias)
{
	// A disabled section is not offered, so a running interface of that name is removed at the end
	// of the load.
	const char *dis = qconf_lookup_option_string(qctx, s, "disabled");
	if (dis && !strcmp(dis, "1"))
		return;
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return;
	// A bridge-capable `type` creates its bridge first; the interface's
	// device is then always the bridge (the first `ifname` counts).
	const char *tname = qconf_lookup_option_string(qctx, s, "type");
	device_type *dt = tname ? device_type_get(tname) : nullptr;
	bool bridge = dt && dt->bridge_capable;
	if (bridge) {
		// A section lan whose type has no prefix of its own gets the bridge br-lan.
		std::string bname = std::string(dt->name_prefix ? dt->name_prefix : "br") + "-" + s->e.name;
		tlv_buf cb = {};
		device *br = nullptr;
		if (tlv_buf_init(&cb, 0) == 0 && qconf_to_tlv(&cb, s, dt->config_params) == 0)
			br = device_create(bname.c_str(), dt, cb.head);
		tlv_buf_free(&cb);
		if (!br || tlvmsg_add_string(&b, "ifname", bname.c_str())) {
			tlv_buf_free(&b);
			return;
		}
	}
	if (qconf_to_tlv(&b, s, &iface_attr_list)) {
		tlv_buf_free(&b);
		return;
	}
	interface *iface = interface_alloc(s->e.name, b.head, false);
	if (!iface) {
		tlv_buf_free(&b);
		return;
	}
	if (iface->handler->config_params && qconf_to_tlv(&b, s, iface->handler->config_params)) {
		interface_free(iface);
		tlv_buf_free(&b);
		return;
	}
	// A longer table shows that the section sets at least one device option. A bridge is left out,
	// as its own parameters were already read from the section.
	unsigned before = tlv_len(b.head);
	if (!bridge && qconf_to_tlv(&b, s, &device_attr_list) == 0 && tlv_len(b.head) != before)
		iface->device_config = true;
	// An alias sits on its parent's device, so a protocol without a device cannot serve it.
	if (alias && (iface->handler->flags & PROTO_FLAG_NODEV)) {
		interface_free(iface);
		tlv_buf_free(&b);
		return;
	}
	// tlv_buf_free releases the storage behind b.head, so the interface gets its own copy.
	tlv_ptr copy(tlv_memdup(b.head));
	tlv_buf_free(&b);
	if (!copy) {
		interface_free(iface);
		return;
	}
	(void)interface_offer(iface, std::move(copy), alias);
}

int load_package(const char *name, qconf_package **pkg)
{
	if (!qctx) {
		qctx = qconf_alloc_context();
		if (!qctx)
			return QCONF_ERR_MEM;
		qctx->flags &= ~QCONF_FLAG_STRICT;
		if (!config_dir.empty())
			(void)qconf_set_confdir(qctx, config_dir.c_str());
	}
	if (*pkg) {
		(void)qconf_unload(qctx, *pkg);
		*pkg = nullptr;
	}
	return qconf_load(qctx, name, pkg);
}

std::string error_text(int err)
{
	return qconf_errstr(err);
}

}  // namespace

int interface_add_dynamic(tlv_attr *msg)
{
	static const tlvmsg_policy name_pol[] = {{"name", TLVMSG_TYPE_STRING}};
	tlv_attr *tb[1];
	if (parse_table(name_pol, 1, tb, msg) < 0 || !tb[0])
		return HUB_STATUS_INVALID_ARGUMENT;
	const char *name = tlvmsg_get_string(tb[0]);
	if (!*name)
		return HUB_STATUS_INVALID_ARGUMENT;
	interface *iface = interface_alloc(name, msg, true);
	if (!iface)
		return HUB_STATUS_UNKNOWN_ERROR;
	tlv_ptr copy(tlv_memdup(msg));
	if (!copy) {
		interface_free(iface);
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	interface *old = interface_find(name);
	if (!interface_offer(iface, std::move(copy), false))
		return HUB_STATUS_UNKNOWN_ERROR;
	// A merge has freed iface, so the live record is looked up by name.
	interface *now = interface_find(name);
	if (now && now->autostart && (!old || old == now))
		interface_set_up(now);
	return 0;
}

int network_config_load(void)
{
	int ret = 0;
	int err = load_package("network", &network_pkg);
	// Returning here leaves the running devices and interfaces untouched.
	if (err) {
		dz_log(L_CRIT, "Failed to load network config (%s)\n", error_text(err).c_str());
		return -1;
	}
	err = load_package("wireless", &wireless_pkg);
	// A missing wireless package is normal. Another error makes the result -1, yet the network
	// part is still applied.
	if (err && err != QCONF_ERR_NOTFOUND) {
		dz_log(L_CRIT, "Failed to load wireless config (%s)\n", error_text(err).c_str());
		ret = -1;
	}
	load_version++;
	config_loading = true;
	// While locked, a device that loses its last user is kept, because a later section may claim
	// it again.
	device_lock();
	device_reset_config();
	qconf_section *s;
	qconf_foreach_section(s, network_pkg)
		if (s->type && !strcmp(s->type, "device"))
			device_apply_section(s);
	qconf_foreach_section(s, network_pkg)
		if (s->type && !strcmp(s->type, "interface"))
			parse_interface_section(s, false);
	qconf_foreach_section(s, network_pkg)
		if (s->type && !strcmp(s->type, "alias"))
			parse_interface_section(s, true);

	// Opens the configured set of each interface; the route and neighbour sections must be added
	// before ip_set_update_complete closes it below.
	for (auto &[n, i] : interfaces)
		ip_set_update_start(&i->config_ip);
	qconf_foreach_section(s, network_pkg) {
		if (!s->type)
			continue;
		bool route = !strcmp(s->type, "route"), route6 = !strcmp(s->type, "route6");
		bool neigh = !strcmp(s->type, "neighbor"), neigh6 = !strcmp(s->type, "neighbor6");
		if (!route && !route6 && !neigh && !neigh6)
			continue;
		tlv_buf b = {};
		if (tlv_buf_init(&b, 0) < 0)
			continue;
		if (qconf_to_tlv(&b, s, (route || route6) ? &ip_route_params : &ip_neighbor_params) == 0) {
			if (route || route6)
				(void)ip_add_route_table(nullptr, b.head, route6);
			else
				(void)ip_add_neighbor_table(nullptr, b.head, neigh6);
		}
		tlv_buf_free(&b);
	}
	for (auto &[n, i] : interfaces)
		ip_set_update_complete(&i->config_ip);

	if (first_load && config_hook.rules_first_load)
		config_hook.rules_first_load();
	first_load = false;
	if (config_hook.rules_section) {
		qconf_foreach_section(s, network_pkg)
			if (s->type && (!strcmp(s->type, "rule") || !strcmp(s->type, "rule6")))
				config_hook.rules_section(s, !strcmp(s->type, "rule6"));
	}
	if (config_hook.rules_flush)
		config_hook.rules_flush();
	if (config_hook.globals) {
		qconf_section *g = qconf_lookup_section(qctx, network_pkg, "globals");
		if (g)
			config_hook.globals(g);
	}
	if (!wireless_pkg)
		D(WIRELESS, "No wireless configuration found\n");
	if (config_hook.wireless_load)
		config_hook.wireless_load(qctx, wireless_pkg);

	// Cleared before device_init_pending, which finishes the devices that device_create left
	// pending during the load. The unlock frees idle devices first.
	config_loading = false;
	device_unlock();
	device_reset_old();
	device_init_pending();

	// Interfaces this load did not offer again go (dynamic ones stay).
	std::vector<interface *> gone;
	for (auto &[n, i] : interfaces)
		if (i->version != load_version && !i->dynamic)
			gone.push_back(i);
	// Gathered first, because removing an interface changes the map.
	for (interface *i : gone) {
		D(INTERFACE, "Remove interface '%s'\n", i->name.c_str());
		i->config_state = IFC_REMOVE;
		if (i->state == IFS_DOWN)
			interface_handle_config_change(i);
		else
			interface_set_down_keep(i, false);
	}
	device_free_unused();
	// Waits until removed interfaces have been dealt with, then runs once for all changes.
	if (prefix_refresh_pending && config_hook.prefixes_refresh)
		config_hook.prefixes_refresh();
	prefix_refresh_pending = false;
	std::vector<interface *> all;
	for (auto &[n, i] : interfaces)
		all.push_back(i);
	for (interface *i : all)
		if (interfaces.count(i->name) && i->autostart)
			interface_set_up(i);
	if (config_hook.wireless_start)
		config_hook.wireless_start();
	return ret;
}
