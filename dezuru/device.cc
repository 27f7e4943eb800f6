// Devices: the registry of typed device records, users and claims, presence and settings.
#include "dezuru/device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <net/if.h>
#include <unistd.h>

#include "dezuru/addr.h"
#include "dezuru/log.h"
#include "dezuru/tlvargs.h"
#include "dezuru/system.h"
#include "dezuru/vlan.h"
#include "vazavuz/evloop.h"

// Keeps the registry of network devices and tells their users about changes. A record is found by
// name in tree, or by interface name in alias_tree; device_user records attach to it and get its
// events through device_broadcast_event. The first device_claim brings a device up and the last
// device_release takes it down. Records without users, aliases or a current configuration are
// taken out when no lock is held, and a timer deletes them later. A reload calls
// device_reset_config, then applies the sections, then calls device_reset_old to replace what was
// left unmarked.
bool config_loading;
// Finds the device an interface currently runs on. May be unset; an alias then starts without a
// target.
device *(*alias_lookup_iface)(const char *iface);

namespace {

enum {
	DEV_ATTR_TYPE,
	DEV_ATTR_MTU,
	DEV_ATTR_MTU6,
	DEV_ATTR_MACADDR,
	DEV_ATTR_TXQUEUELEN,
	DEV_ATTR_ENABLED,
	DEV_ATTR_IPV6,
	DEV_ATTR_PROMISC,
	DEV_ATTR_RPFILTER,
	DEV_ATTR_ACCEPTLOCAL,
	DEV_ATTR_IGMPVERSION,
	DEV_ATTR_MLDVERSION,
	DEV_ATTR_NEIGHREACHABLETIME,
	DEV_ATTR_DADTRANSMITS,
	DEV_ATTR_MULTICAST_TO_UNICAST,
	DEV_ATTR_MULTICAST_ROUTER,
	DEV_ATTR_MULTICAST_FAST_LEAVE,
	DEV_ATTR_MULTICAST,
	DEV_ATTR_LEARNING,
	DEV_ATTR_UNICAST_FLOOD,
	DEV_ATTR_NEIGHGCSTALETIME,
	DEV_ATTR_SENDREDIRECTS,
	DEV_ATTR_NEIGHLOCKTIME,
	DEV_ATTR_ISOLATE,
	__DEV_ATTR_MAX,
};

const tlvmsg_policy dev_attrs[__DEV_ATTR_MAX] = {
	{"type", TLVMSG_TYPE_STRING},
	{"mtu", TLVMSG_TYPE_INT32},
	{"mtu6", TLVMSG_TYPE_INT32},
	{"macaddr", TLVMSG_TYPE_STRING},
	{"txqueuelen", TLVMSG_TYPE_INT32},
	{"enabled", TLVMSG_TYPE_BOOL},
	{"ipv6", TLVMSG_TYPE_BOOL},
	{"promisc", TLVMSG_TYPE_BOOL},
	{"rpfilter", TLVMSG_TYPE_STRING},
	{"acceptlocal", TLVMSG_TYPE_BOOL},
	{"igmpversion", TLVMSG_TYPE_INT32},
	{"mldversion", TLVMSG_TYPE_INT32},
	{"neighreachabletime", TLVMSG_TYPE_INT32},
	{"dadtransmits", TLVMSG_TYPE_INT32},
	{"multicast_to_unicast", TLVMSG_TYPE_BOOL},
	{"multicast_router", TLVMSG_TYPE_INT32},
	{"multicast_fast_leave", TLVMSG_TYPE_BOOL},
	{"multicast", TLVMSG_TYPE_BOOL},
	{"learning", TLVMSG_TYPE_BOOL},
	{"unicast_flood", TLVMSG_TYPE_BOOL},
	{"neighgcstaletime", TLVMSG_TYPE_INT32},
	{"sendredirects", TLVMSG_TYPE_BOOL},
	{"neighlocktime", TLVMSG_TYPE_INT32},
	{"isolate", TLVMSG_TYPE_BOOL},
};

std::map<std::string, device_type *> types;
// tree holds records under their own name. An alias takes over the name of its target, so it is
// kept apart in alias_tree under its interface name.
std::map<std::string, device *> tree;
std::map<std::string, device *> alias_tree;
int lock_count;

bool contains(const std::vector<device_user *> &v, device_user *u)
{
	return std::find(v.begin(), v.end(), u) != v.end();
}

// current_config keeps a device that the configuration names even with no user. While a lock is
// held nothing counts as idle, so a caller can move users between devices.
bool device_is_idle(device *dev)
{
	return !dev->dead && dev->users.empty() && dev->aliases.empty() && !dev->current_config && !lock_count;
}

void device_free(device *dev);

void free_if_idle(device *dev)
{
	if (device_is_idle(dev))
		device_free(dev);
}

void tree_insert(device *dev)
{
	tree[dev->name] = dev;
	dev->in_tree = true;
}

void tree_remove(device *dev)
{
	if (!dev->in_tree)
		return;
	// The name may already belong to a newer record, whose entry must stay.
	auto it = tree.find(dev->name);
	if (it != tree.end() && it->second == dev)
		tree.erase(it);
	dev->in_tree = false;
}

int default_check_state(device *dev)
{
	bool present, carrier;
	// A failed query reports the device absent and without carrier.
	if (system_if_check(dev->name.c_str(), &present, &carrier) < 0)
		present = carrier = false;
	device_set_present(dev, present);
	device_set_link(dev, carrier);
	return 0;
}

void check_state(device *dev)
{
	if (dev->type->check_state)
		dev->type->check_state(dev);
	else
		default_check_state(dev);
}

// Generic set_state: settings saved and applied around bringing it up.
int generic_set_state(device *dev, bool up)
{
	const char *n = dev->name.c_str();
	if (!up) {
		if (system_if_down(n) < 0)
			D(DEVICE, "Failed to set device '%s' down\n", n);
		(void)system_if_apply_settings(n, &dev->orig_settings, dev->orig_settings.flags, dev->external);
		return 0;
	}
	int idx = system_if_resolve(n);
	if (idx <= 0)
		return -1;
	device_set_ifindex(dev, idx);
	// Only what the configuration changes is saved, to be written back.
	system_if_get_settings(n, &dev->orig_settings, dev->settings.flags);
	// Settings to restore are those the kernel could report and the configuration overrides: with
	// mtu and macaddr readable but just mtu configured, mtu alone is written back.
	dev->orig_settings.flags = dev->orig_settings.valid_flags & dev->settings.flags;
	uint32_t failed = system_if_apply_settings(n, &dev->settings, dev->settings.flags, dev->external);
	if (failed) {
		// The kernel refused these: they are neither reported nor restored.
		dz_log(L_WARNING, "Device '%s': the kernel refused setting%s%s%s%s%s\n", n,
		       failed & DEV_OPT_MTU ? " mtu" : "", failed & DEV_OPT_MACADDR ? " macaddr" : "",
		       failed & DEV_OPT_TXQUEUELEN ? " txqueuelen" : "", failed & DEV_OPT_PROMISC ? " promisc" : "",
		       failed & DEV_OPT_MULTICAST ? " multicast" : "");
		dev->settings.flags &= ~failed;
		dev->orig_settings.flags &= ~failed;
	}
	int ret = system_if_up(n);
	// Bringing a device up resets its IPv6 MTU to the link MTU.
	if (!ret && (dev->settings.flags & DEV_OPT_MTU6))
		(void)system_if_apply_settings(n, &dev->settings, DEV_OPT_MTU6, dev->external);
	return ret;
}

// The lower device is found on the first bring-up, held as a user in parent and claimed before
// this one goes up. If the device itself then fails, that claim is given back; the parent link
// stays for the next try.
int simple_set_state(device *dev, bool up)
{
	if (!up) {
		if (dev->parent.dev)
			device_release(&dev->parent);
		return generic_set_state(dev, false);
	}
	if (!dev->parent.dev) {
		// iflink names the lower device by index. A device 7 with iflink 2 is stacked on device 2,
		// one with iflink 7 stands alone, and the pair 7 and 8 naming each other gets no parent.
		uint64_t iflink;
		int own = system_if_resolve(dev->name.c_str());
		char pname[IF_NAMESIZE];
		uint64_t back = 0;
		// A pair whose links point at each other (veth) is two peers, not
		// a device stacked on a lower one: neither holds the other.
		if (system_if_sysfs_u64(dev->name.c_str(), "iflink", &iflink) && iflink > 0 && (int)iflink != own &&
		    system_if_name((int)iflink, pname) &&
		    !(system_if_sysfs_u64(pname, "iflink", &back) && (int)back == own)) {
			device *p = device_get(pname, 1);
			if (p && p != dev)
				device_add_user(&dev->parent, p);
		}
	}
	if (dev->parent.dev && device_claim(&dev->parent) < 0)
		return -1;
	int ret = generic_set_state(dev, true);
	if (ret && dev->parent.dev)
		device_release(&dev->parent);
	return ret;
}

device *simple_create(const char *name, device_type *type, tlv_attr *config);
void simple_free(device *dev)
{
	device_cleanup(dev);
	delete dev;
}

}  // namespace

const qconf_tlv_param_list device_attr_list = {__DEV_ATTR_MAX, dev_attrs, nullptr, 0, nullptr};

device_type simple_device_type = {
	"Network device", false, nullptr, &device_attr_list, simple_create, nullptr, nullptr,
	nullptr, nullptr, nullptr, simple_free,
};

// Keeps the pointer, so the type must live as long as the registry. A second type of the same name
// is refused and the first stays.
int device_type_add(device_type *type)
{
	if (types.count(type->name)) {
		dz_log(L_WARNING, "Device handler '%s' already exists\n", type->name);
		return -1;
	}
	types[type->name] = type;
	dz_log(L_NOTICE, "Added device handler type: %s\n", type->name);
	return 0;
}

device_type *device_type_get(const char *name)
{
	auto it = types.find(name);
	return it == types.end() ? nullptr : it->second;
}

void device_broadcast_event(device *dev, device_event ev)
{
	// Callbacks may add or remove users: walk a copy, skip the departed.
	std::vector<device_user *> al = dev->aliases, us = dev->users;
	for (device_user *u : al)
		if (u->cb && contains(dev->aliases, u))
			u->cb(u, ev);
	for (device_user *u : us)
		if (u->cb && contains(dev->users, u))
			u->cb(u, ev);
}

// present is what users see; sys_present is what the kernel reports. They differ while the device
// is disabled or deferred: sys_present true with disabled set gives present false. Calling it
// again with the stored sys_present re-evaluates the flags, and users hear of a change in the
// result alone.
void device_set_present(device *dev, bool state)
{
	if (dev->sys_present != state) {
		D(DEVICE, "%s '%s' %s present\n", dev->type->name, dev->name.c_str(), state ? "is now" : "is no longer");
		dev->sys_present = state;
	}
	bool p = dev->sys_present && !dev->disabled && !dev->deferred;
	if (p == dev->present)
		return;
	dev->present = p;
	device_broadcast_event(dev, p ? DEV_EVENT_ADD : DEV_EVENT_REMOVE);
}

void device_set_link(device *dev, bool up)
{
	if (dev->link_active == up)
		return;
	dev->link_active = up;
	// The kernel resets the IPv6 MTU to the link MTU whenever the carrier
	// comes (or the device goes up): the configured one is written again.
	if (up && dev->active && (dev->settings.flags & DEV_OPT_MTU6) && !dev->name.empty())
		(void)system_if_apply_settings(dev->name.c_str(), &dev->settings, DEV_OPT_MTU6, dev->external);
	dz_log(L_NOTICE, "%s '%s' link is %s\n", dev->type->name, dev->name.c_str(), up ? "up" : "down");
	device_broadcast_event(dev, up ? DEV_EVENT_LINK_UP : DEV_EVENT_LINK_DOWN);
}

void device_set_deferred(device *dev, bool deferred)
{
	dev->deferred = deferred;
	device_set_present(dev, dev->sys_present);
}

void device_set_ifindex(device *dev, int ifindex)
{
	if (dev->ifindex == ifindex)
		return;
	dev->ifindex = ifindex;
	device_broadcast_event(dev, DEV_EVENT_UPDATE_IFINDEX);
}

int device_set_ifname(device *dev, const char *name)
{
	if (dev->name == name)
		return 0;
	if (strlen(name) > SYS_IFNAME_MAX)
		return -1;
	bool in = dev->in_tree;
	tree_remove(dev);
	dev->name = name;
	if (in)
		tree_insert(dev);
	device_broadcast_event(dev, DEV_EVENT_UPDATE_IFNAME);
	return 0;
}

// Registers the record and reads its first state. The caller sets external and a set_state of its
// own beforehand, because both are looked at here. On -1 nothing was registered, and the caller
// deletes the record.
int device_init(device *dev, device_type *type, const char *ifname)
{
	// The kernel keeps 15 characters of a name: a longer one would land on
	// whichever device carries the shortened name.
	if (strlen(ifname) > SYS_IFNAME_MAX) {
		dz_log(L_WARNING, "Device name '%s' is longer than %d characters, refused\n", ifname, SYS_IFNAME_MAX);
		return -1;
	}
	dev->type = type;
	dev->name = ifname;
	if (!dev->set_state)
		dev->set_state = generic_set_state;
	tree_insert(dev);
	// A device the kernel has an index for is present: its state is cleared
	// before check_state reads presence and carrier.
	dev->ifindex = system_if_resolve(ifname);
	if (!dev->external && dev->ifindex > 0)
		system_if_clear_state(ifname, dev->ifindex);
	check_state(dev);
	return 0;
}

// Runs before a record is deleted. Users get a REMOVE event, and a claim still set after it is
// simply cleared, without device_release.
void device_cleanup(device *dev)
{
	D(DEVICE, "Clean up device '%s'\n", dev->name.c_str());
	std::vector<device_user *> al = dev->aliases, us = dev->users;
	for (device_user *u : al) {
		if (u->cb)
			u->cb(u, DEV_EVENT_REMOVE);
		u->claimed = false;
	}
	for (device_user *u : us) {
		if (u->cb && contains(dev->users, u))
			u->cb(u, DEV_EVENT_REMOVE);
		u->claimed = false;
	}
	if (dev->parent.dev)
		device_remove_user(&dev->parent);
	tree_remove(dev);
}

namespace {

std::vector<device *> dead_devices;

void dead_devices_cb(evloop_timeout *)
{
	// Freeing one device can make its parent idle and put that on the list; the swap keeps this
	// walk stable and leaves the newcomers to the next timer run.
	std::vector<device *> d;
	d.swap(dead_devices);
	for (device *dev : d)
		dev->type->free(dev);
}

evloop_timeout dead_timer = {{}, false, dead_devices_cb, {}};

// Takes the device out of the registry at once; the record itself is freed
// after the running callbacks have returned, since callers up the stack
// (event delivery, alias switches) may still hold it.
void device_free(device *dev)
{
	dev->config.reset();
	D(DEVICE, "Delete device '%s' from list\n", dev->name.c_str());
	tree_remove(dev);
	if (!dev->alias_iface.empty()) {
		auto it = alias_tree.find(dev->alias_iface);
		if (it != alias_tree.end() && it->second == dev)
			alias_tree.erase(it);
	}
	// Makes device_is_idle false from here on, so the record cannot be queued twice.
	dev->dead = true;
	dead_devices.push_back(dev);
	(void)evloop_timeout_set(&dead_timer, 0);
}

device *simple_create(const char *name, device_type *type, tlv_attr *config)
{
	auto *dev = new device;
	dev->set_state = simple_set_state;
	if (device_init(dev, type, name) < 0) {
		delete dev;
		return nullptr;
	}
	if (config) {
		tlv_attr *tb[__DEV_ATTR_MAX];
		if (parse_table(dev_attrs, __DEV_ATTR_MAX, tb, config) >= 0)
			device_init_settings(dev, tb);
	}
	return dev;
}

// Makes a plain record without options from a section. default_config marks it, and
// device_reset_old leaves such records alone. An external device gets its settings written here,
// since a claim on it does not call set_state. A wireless interface is refused unless it is
// external.
device *device_create_default(const char *name, bool external)
{
	if (!external && system_if_is_wireless(name))
		return nullptr;
	D(DEVICE, "Create simple device '%s'\n", name);
	auto *dev = new device;
	dev->external = external;
	dev->set_state = simple_set_state;
	if (device_init(dev, &simple_device_type, name) < 0) {
		delete dev;
		return nullptr;
	}
	dev->default_config = true;
	if (external)
		(void)system_if_apply_settings(name, &dev->settings, ~0u, true);
	return dev;
}

// Alias devices follow an interface's layer-3 device.
device_type alias_device_type;

// Turns events of the target into state changes of the alias, which then tells its own users;
// events without a matching state are passed on as they are.
void alias_target_cb(device_user *u, device_event ev)
{
	device *alias = (device *)u->priv;
	switch (ev) {
	case DEV_EVENT_ADD:
		device_set_present(alias, true);
		break;
	case DEV_EVENT_REMOVE:
		device_set_present(alias, false);
		break;
	case DEV_EVENT_UPDATE_IFINDEX:
		device_set_ifindex(alias, u->dev->ifindex);
		break;
	case DEV_EVENT_LINK_UP:
		device_set_link(alias, true);
		break;
	case DEV_EVENT_LINK_DOWN:
		device_set_link(alias, false);
		break;
	default:
		device_broadcast_event(alias, ev);
	}
}

// Must run while the alias is unclaimed; alias_point sees to that. A null target leaves it hidden,
// nameless and without link.
void alias_switch(device *alias, device *target)
{
	if (alias->alias_target.dev)
		device_remove_user(&alias->alias_target);
	if (!target) {
		alias->hidden = true;
		alias->name.clear();
		device_set_link(alias, false);
		return;
	}
	alias->hidden = false;
	// Name and index are set first, because device_add_user may deliver ADD at once and the
	// alias's users may then read them.
	alias->ifindex = target->ifindex;
	alias->name = target->name;
	device_add_user(&alias->alias_target, target);
	if (target->present)
		device_set_present(alias, true);
	device_set_link(alias, target->link_active);
}

// Claiming an alias claims its target and fails without one. On the way down a switch put off by
// alias_point is carried out, now that the claim is gone.
int alias_set_state(device *alias, bool up)
{
	if (up)
		return alias->alias_target.dev ? device_claim(&alias->alias_target) : -1;
	device_release(&alias->alias_target);
	if (alias->alias_switch_pending) {
		alias->alias_switch_pending = false;
		alias_switch(alias, alias->alias_pending);
		alias->alias_pending = nullptr;
	}
	return 0;
}

void alias_free(device *dev)
{
	if (dev->alias_target.dev)
		device_remove_user(&dev->alias_target);
	device_cleanup(dev);
	delete dev;
}

// Creates the alias on first request. It has no kernel device of its own, so device_init is not
// used, and it stays hidden until a target is known.
device *alias_get(const char *iface)
{
	auto it = alias_tree.find(iface);
	if (it != alias_tree.end())
		return it->second;
	auto *dev = new device;
	dev->type = &alias_device_type;
	dev->alias_iface = iface;
	dev->hidden = true;
	dev->set_state = alias_set_state;
	dev->alias_target.alias = true;
	dev->alias_target.cb = alias_target_cb;
	dev->alias_target.priv = dev;
	alias_tree[iface] = dev;
	if (device *t = alias_lookup_iface ? alias_lookup_iface(iface) : nullptr)
		alias_switch(dev, t);
	return dev;
}

void alias_point(device *alias, device *target)
{
	if (alias->alias_target.dev == target && !alias->alias_switch_pending) {
		if (target)
			device_set_present(alias, target->present);
		return;
	}
	if (alias->alias_switch_pending && alias->alias_pending == target) {
		alias->alias_switch_pending = false;
		alias->alias_pending = nullptr;
		return;
	}
	// REMOVE goes out first, so users can drop their claims. If one remains, the new target is
	// stored and alias_set_state makes the switch at the last release.
	device_set_present(alias, false);
	if (alias->active) {
		alias->alias_pending = target;
		alias->alias_switch_pending = true;
		return;
	}
	alias_switch(alias, target);
}

}  // namespace

void alias_notify_device(const char *iface, device *dev)
{
	auto it = alias_tree.find(iface);
	if (it != alias_tree.end())
		alias_point(it->second, dev);
}

int device_set_alias(tlv_attr *aliases, device *dev)
{
	tlv_attr *cur;
	size_t rem;
	// A new alias has no users yet; the lock keeps it from being freed in the middle of the loop.
	// A member that is not a string ends the loop, but the aliases before it have already been
	// handled.
	device_lock();
	int ret = 0;
	tlvmsg_for_each_member(cur, aliases, rem) {
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING) {
			ret = 2;
			break;
		}
		alias_point(alias_get(tlvmsg_get_string(cur)), dev);
	}
	device_unlock();
	return ret;
}

device *device_find(const char *name)
{
	auto it = tree.find(name);
	return it == tree.end() ? nullptr : it->second;
}

// With create 0 it just looks up, 1 makes a managed device, and above 1 makes or marks an external
// one. @lan means the alias of interface lan, and a dotted name such as eth0.5 that is not
// registered goes to the VLAN code.
device *device_get(const char *name, int create)
{
	if (!name || !*name)
		return nullptr;
	if (name[0] == '@')
		return create ? alias_get(name + 1) : nullptr;
	device *dev = device_find(name);
	if (!dev && strchr(name, '.'))
		return get_vlan_device(name, create);
	if (dev) {
		// A dotted VLAN is ours to make: never taken for an external device.
		if (create > 1 && !dev->external && dev->type != &vlan_device_type) {
			(void)system_if_apply_settings(name, &dev->settings, ~0u, true);
			dev->external = true;
			device_set_present(dev, true);
		}
		return dev;
	}
	if (!create)
		return nullptr;
	return device_create_default(name, create > 1);
}

// Rebuilds the settings from nothing, so an option that is no longer given loses its flag. A flag
// says that its field counts: a value out of range leaves it clear, and the kernel's own value is
// not overridden.
void device_init_settings(device *dev, tlv_attr **tb)
{
	device_settings *s = &dev->settings;
	*s = {};
	tlv_attr *a;
	// 68 and 1280 are the smallest MTUs that IPv4 and IPv6 allow; smaller values are skipped
	// without a message.
	if ((a = tb[DEV_ATTR_MTU]) && tlvmsg_get_u32(a) >= 68) {
		s->mtu = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_MTU;
	}
	if ((a = tb[DEV_ATTR_MTU6]) && tlvmsg_get_u32(a) >= 1280) {
		s->mtu6 = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_MTU6;
	}
	if ((a = tb[DEV_ATTR_TXQUEUELEN])) {
		s->txqueuelen = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_TXQUEUELEN;
	}
	if ((a = tb[DEV_ATTR_MACADDR])) {
		if (mac_parse(tlvmsg_get_string(a), s->macaddr))
			s->flags |= DEV_OPT_MACADDR;
		else
			dz_log(L_WARNING, "Device '%s': invalid macaddr '%s' ignored\n", dev->name.c_str(), tlvmsg_get_string(a));
	}
	auto flag_bool = [&](int attr, bool *field, uint32_t flag) {
		if (tb[attr]) {
			*field = tlvmsg_get_bool(tb[attr]);
			s->flags |= flag;
		}
	};
	flag_bool(DEV_ATTR_IPV6, &s->ipv6, DEV_OPT_IPV6);
	flag_bool(DEV_ATTR_PROMISC, &s->promisc, DEV_OPT_PROMISC);
	flag_bool(DEV_ATTR_ACCEPTLOCAL, &s->acceptlocal, DEV_OPT_ACCEPTLOCAL);
	flag_bool(DEV_ATTR_MULTICAST_TO_UNICAST, &s->multicast_to_unicast, DEV_OPT_MULTICAST_TO_UNICAST);
	flag_bool(DEV_ATTR_MULTICAST_FAST_LEAVE, &s->multicast_fast_leave, DEV_OPT_MULTICAST_FAST_LEAVE);
	flag_bool(DEV_ATTR_MULTICAST, &s->multicast, DEV_OPT_MULTICAST);
	flag_bool(DEV_ATTR_LEARNING, &s->learning, DEV_OPT_LEARNING);
	flag_bool(DEV_ATTR_UNICAST_FLOOD, &s->unicast_flood, DEV_OPT_UNICAST_FLOOD);
	flag_bool(DEV_ATTR_SENDREDIRECTS, &s->sendredirects, DEV_OPT_SENDREDIRECTS);
	flag_bool(DEV_ATTR_ISOLATE, &s->isolate, DEV_OPT_ISOLATE);
	if ((a = tb[DEV_ATTR_RPFILTER])) {
		const char *v = tlvmsg_get_string(a);
		char *end;
		unsigned long n = 0;
		bool ok = true;
		if (!strcmp(v, "strict"))
			n = 1;
		else if (!strcmp(v, "loose"))
			n = 2;
		else {
			// strtoul reports overflow through errno, so it is cleared first. The test refuses an
			// empty string, trailing text such as 1x, and values above 2; base 0 also takes 0x2.
			errno = 0;
			n = strtoul(v, &end, 0);
			ok = *v && !*end && !errno && n <= 2;
		}
		if (ok) {
			s->rpfilter = (unsigned)n;
			s->flags |= DEV_OPT_RPFILTER;
		} else {
			DALWAYS("Failed to resolve rpfilter: %s\n", v);
		}
	}
	if ((a = tb[DEV_ATTR_IGMPVERSION])) {
		unsigned v = tlvmsg_get_u32(a);
		if (v >= 1 && v <= 3) {
			s->igmpversion = v;
			s->flags |= DEV_OPT_IGMPVERSION;
		} else {
			DALWAYS("Failed to resolve igmpversion: %d\n", (int)v);
		}
	}
	if ((a = tb[DEV_ATTR_MLDVERSION])) {
		unsigned v = tlvmsg_get_u32(a);
		if (v >= 1 && v <= 2) {
			s->mldversion = v;
			s->flags |= DEV_OPT_MLDVERSION;
		} else {
			DALWAYS("Failed to resolve mldversion: %d\n", (int)v);
		}
	}
	if ((a = tb[DEV_ATTR_NEIGHREACHABLETIME])) {
		s->neigh4reachabletime = s->neigh6reachabletime = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_NEIGHREACHABLETIME;
	}
	if ((a = tb[DEV_ATTR_NEIGHGCSTALETIME])) {
		s->neigh4gcstaletime = s->neigh6gcstaletime = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_NEIGHGCSTALETIME;
	}
	if ((a = tb[DEV_ATTR_NEIGHLOCKTIME])) {
		s->neigh4locktime = (int)tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_NEIGHLOCKTIME;
	}
	if ((a = tb[DEV_ATTR_DADTRANSMITS])) {
		s->dadtransmits = tlvmsg_get_u32(a);
		s->flags |= DEV_OPT_DADTRANSMITS;
	}
	if ((a = tb[DEV_ATTR_MULTICAST_ROUTER])) {
		unsigned v = tlvmsg_get_u32(a);
		if (v <= 2) {
			s->multicast_router = v;
			s->flags |= DEV_OPT_MULTICAST_ROUTER;
		} else {
			DALWAYS("Invalid value: %d - (Use 0: never, 1: learn, 2: always)\n", (int)v);
		}
	}
	// A missing option means enabled. The flag is set before device_set_present, which works
	// presence out again from it.
	dev->disabled = tb[DEV_ATTR_ENABLED] && !tlvmsg_get_bool(tb[DEV_ATTR_ENABLED]);
	device_set_present(dev, dev->sys_present);
}

// Decides how a record takes a new configuration. Another type means recreation; a type with a
// reload function decides for itself; equal options mean no change; options of the common device
// list are applied in place with a restart, and other types are recreated. On RECREATE and
// NO_CHANGE the stored table stays as it was.
device_config_result device_apply_config(device *dev, device_type *type, tlv_attr *config)
{
	device_config_result ret;
	if (dev->type != type) {
		ret = DEV_CONFIG_RECREATE;
	} else if (type->reload) {
		ret = type->reload(dev, config);
	} else if (qconf_tlv_check_equal(dev->config.get(), config, type->config_params)) {
		ret = DEV_CONFIG_NO_CHANGE;
	} else if (type->config_params == &device_attr_list) {
		tlv_attr *tb[__DEV_ATTR_MAX];
		if (parse_table(dev_attrs, __DEV_ATTR_MAX, tb, config) >= 0)
			device_init_settings(dev, tb);
		ret = DEV_CONFIG_RESTART;
	} else {
		ret = DEV_CONFIG_RECREATE;
	}
	// An external device is neither restarted nor recreated: whatever was decided above, the
	// settings are written directly.
	if (dev->external) {
		ret = DEV_CONFIG_APPLIED;
		(void)system_if_apply_settings(dev->name.c_str(), &dev->settings, ~0u, true);
	}
	switch (ret) {
	case DEV_CONFIG_NO_CHANGE:
		D(DEVICE, "Device '%s': no configuration change\n", dev->name.c_str());
		return ret;
	case DEV_CONFIG_RECREATE:
		return ret;
	default:
		break;
	}
	D(DEVICE, "Device '%s': config applied\n", dev->name.c_str());
	dev->config.reset(config ? tlv_memdup(config) : nullptr);
	// Users first see the device go. If no claim is left it returns at once; otherwise it is taken
	// down and up here to apply the settings, and if either step fails it stays absent.
	if (ret == DEV_CONFIG_RESTART && dev->present) {
		device_set_present(dev, false);
		if (!dev->active || dev->external) {
			device_set_present(dev, true);
		} else if (dev->set_state(dev, false) == 0 && dev->set_state(dev, true) == 0) {
			device_set_present(dev, true);
		}
	}
	return ret;
}

// Returns the registered record if it can take the configuration, otherwise builds a new one and
// moves the users over. If the new one cannot be made, the old record goes back into the tree and
// the result is null.
device *device_create(const char *name, device_type *type, tlv_attr *config)
{
	device *odev = device_find(name);
	if (odev) {
		odev->current_config = true;
		if (device_apply_config(odev, type, config) != DEV_CONFIG_RECREATE)
			return odev;
		D(DEVICE, "Device '%s': recreate device\n", name);
		tree_remove(odev);
	} else {
		D(DEVICE, "Create new device '%s' (%s)\n", name, type->name);
	}
	tlv_ptr copy(config ? tlv_memdup(config) : nullptr);
	device *dev = type->create(name, type, copy.get());
	if (!dev) {
		if (odev && !odev->in_tree)
			tree_insert(odev);
		return nullptr;
	}
	dev->current_config = true;
	dev->config = std::move(copy);
	if (odev) {
		device_lock();
		device_set_present(odev, false);
		// A copy, because the loop erases from the list. A claim is not carried over: the old
		// device is released, and device_add_user tells the user about the new one, which it may
		// then claim.
		std::vector<device_user *> us = odev->users;
		for (device_user *u : us) {
			device_release(u);
			odev->users.erase(std::find(odev->users.begin(), odev->users.end(), u));
			u->dev = nullptr;
			device_add_user(u, dev);
		}
		odev->current_config = false;
		device_unlock();
	}
	// During a load this is left to device_init_pending, when the other sections have been read.
	if (!config_loading && dev->config_pending && dev->type->config_init) {
		dev->type->config_init(dev);
		dev->config_pending = false;
	}
	return dev;
}

// Attaches the user, leaving any former device first. For a device already present it replays ADD,
// UP and LINK_UP as far as they apply, so a late user catches up with the current state. The
// checks on u->dev are there because a callback may detach the user or move it.
void device_add_user(device_user *u, device *dev)
{
	if (u->dev)
		device_remove_user(u);
	if (!dev)
		return;
	u->dev = dev;
	(u->alias ? dev->aliases : dev->users).push_back(u);
	D(DEVICE, "Add user for device '%s', refcount=%d\n", dev->name.c_str(), (int)(dev->users.size() + dev->aliases.size()));
	if (!dev->present || !u->cb)
		return;
	u->cb(u, DEV_EVENT_ADD);
	if (u->dev == dev && dev->active)
		u->cb(u, DEV_EVENT_UP);
	if (u->dev == dev && dev->link_active)
		u->cb(u, DEV_EVENT_LINK_UP);
}

// The claim has to be released while u->dev is still set, since device_release works through it.
// Losing its last user may put the device on the list for freeing, unless a lock is held.
void device_remove_user(device_user *u)
{
	device *dev = u->dev;
	if (!dev)
		return;
	u->hotplug = false;
	if (u->claimed)
		device_release(u);
	auto &v = u->alias ? dev->aliases : dev->users;
	auto it = std::find(v.begin(), v.end(), u);
	if (it != v.end())
		v.erase(it);
	u->dev = nullptr;
	D(DEVICE, "Remove user for device '%s', refcount=%d\n", dev->name.c_str(), (int)(dev->users.size() + dev->aliases.size()));
	free_if_idle(dev);
}

// Counts a user once however often it claims. The first claim brings the device up and later ones
// just count: two users give active 2, and the device stays up until both have released it.
int device_claim(device_user *u)
{
	device *dev = u->dev;
	if (u->claimed)
		return 0;
	if (!dev)
		return -1;
	u->claimed = true;
	D(DEVICE, "Claim %s %s, new active count: %d\n", dev->type->name, dev->name.c_str(), dev->active + 1);
	if (++dev->active != 1)
		return 0;
	device_broadcast_event(dev, DEV_EVENT_SETUP);
	int ret;
	// An external device is not brought up; it has to exist, and its current settings are read for
	// the status report.
	if (dev->external) {
		int idx = system_if_resolve(dev->name.c_str());
		ret = idx > 0 ? 0 : -1;
		if (!ret) {
			device_set_ifindex(dev, idx);
			system_if_get_settings(dev->name.c_str(), &dev->orig_settings, dev->settings.flags);
		}
	} else {
		ret = dev->set_state(dev, true);
	}
	if (ret == 0) {
		device_broadcast_event(dev, DEV_EVENT_UP);
		return 0;
	}
	D(DEVICE, "claim %s %s failed: %d\n", dev->type->name, dev->name.c_str(), ret);
	// A failed claim leaves no trace in the count, so a later one starts the bring-up again.
	dev->active = 0;
	u->claimed = false;
	return ret;
}

void device_release(device_user *u)
{
	device *dev = u->dev;
	if (!u->claimed || !dev)
		return;
	u->claimed = false;
	dev->active--;
	D(DEVICE, "Release %s %s, new active count: %d\n", dev->type->name, dev->name.c_str(), dev->active);
	if (dev->active)
		return;
	device_broadcast_event(dev, DEV_EVENT_TEARDOWN);
	if (!dev->external)
		dev->set_state(dev, false);
	// A callback may have claimed the device again during the teardown; then DOWN would be wrong.
	if (!dev->active)
		device_broadcast_event(dev, DEV_EVENT_DOWN);
}

void device_lock(void)
{
	lock_count++;
}

void device_unlock(void)
{
	// Calls nest. The outermost unlock catches up on devices that became idle while freeing was
	// blocked.
	if (--lock_count == 0)
		device_free_unused();
}

void device_free_unused(void)
{
	// device_free erases from the maps, so copies are walked; the pointers stay valid because
	// records are deleted later by the timer.
	std::vector<device *> all;
	for (auto &[n, d] : tree)
		all.push_back(d);
	for (device *d : all)
		free_if_idle(d);
	std::vector<device *> al;
	for (auto &[n, d] : alias_tree)
		al.push_back(d);
	for (device *d : al)
		if (!d->dead && d->users.empty() && d->aliases.empty() && !lock_count)
			device_free(d);
}

// First step of a reload. The sections set the mark again, and a plain device without it may count
// as stale in device_reset_old.
void device_reset_config(void)
{
	for (auto &[n, d] : tree)
		d->current_config = false;
}

// A plain device whose section has gone is replaced by a default record, and its users move over.
// Records marked default_config are left alone.
void device_reset_old(void)
{
	std::vector<device *> stale, vlans;
	for (auto &[n, d] : tree) {
		if (d->type == &simple_device_type && !d->current_config && !d->default_config)
			stale.push_back(d);
		else if (d->type == &vlan_device_type && d->config && !d->current_config)
			vlans.push_back(d);
	}
	// A dotted VLAN whose `device` section is gone goes back to the kernel's settings.
	for (device *d : vlans) {
		(void)device_apply_config(d, d->type, nullptr);
		d->default_config = true;
	}
	for (device *d : stale) {
		bool ext = d->external;
		// The replacement takes the same name. If it cannot be made, as for a managed wireless
		// interface, the old record goes back in.
		tree_remove(d);
		device *ndev = device_create_default(d->name.c_str(), ext);
		if (!ndev) {
			tree_insert(d);
			continue;
		}
		device_lock();
		std::vector<device_user *> us = d->users;
		for (device_user *u : us) {
			device_release(u);
			d->users.erase(std::find(d->users.begin(), d->users.end(), u));
			u->dev = nullptr;
			device_add_user(u, ndev);
		}
		device_unlock();
		// No longer in the tree, so the sweep in device_unlock does not find it.
		free_if_idle(d);
	}
}

void device_init_pending(void)
{
	for (auto &[n, d] : tree)
		if (d->config_pending && d->type->config_init) {
			d->type->config_init(d);
			d->config_pending = false;
		}
}

// A section without a type, or with one not registered, gets the common options on a plain or VLAN
// device; a registered type goes through device_create. Without a name the section is ignored.
void device_apply_section(qconf_section *s)
{
	const char *name = qconf_lookup_option_string(s->package->ctx, s, "name");
	if (!name)
		return;
	const char *tname = qconf_lookup_option_string(s->package->ctx, s, "type");
	device_type *type = tname ? device_type_get(tname) : nullptr;
	const qconf_tlv_param_list *params = type && type->config_params ? type->config_params : &device_attr_list;
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return;
	if (qconf_to_tlv(&b, s, params)) {
		tlv_buf_free(&b);
		return;
	}
	device *dev;
	if (!type) {
		dev = device_get(name, 1);
		if (dev) {
			dev->current_config = true;
			// A dotted VLAN takes the device options as a simple device does.
			device_apply_config(dev, dev->type == &vlan_device_type ? dev->type : &simple_device_type, b.head);
		}
	} else {
		dev = device_create(name, type, b.head);
	}
	if (dev)
		dev->default_config = false;
	tlv_buf_free(&b);
}

// Reports the configured value where there is one and the value read from the kernel otherwise. If
// c has mtu and o has mtu and macaddr, mtu comes from c and macaddr from o.
static void put_settings(tlv_buf *b, device *dev)
{
	const device_settings &c = dev->settings, &o = dev->orig_settings;
	uint32_t f = c.flags | o.flags;
	auto pick = [&](uint32_t flag) -> const device_settings & { return (c.flags & flag) ? c : o; };
	int err = 0;
	if (f & DEV_OPT_MTU)
		err |= tlvmsg_add_u32(b, "mtu", pick(DEV_OPT_MTU).mtu);
	if (f & DEV_OPT_MTU6)
		err |= tlvmsg_add_u32(b, "mtu6", pick(DEV_OPT_MTU6).mtu6);
	if (f & DEV_OPT_MACADDR)
		err |= tlvmsg_add_string(b, "macaddr", mac_format(pick(DEV_OPT_MACADDR).macaddr).c_str());
	if (f & DEV_OPT_TXQUEUELEN)
		err |= tlvmsg_add_u32(b, "txqueuelen", pick(DEV_OPT_TXQUEUELEN).txqueuelen);
	if (f & DEV_OPT_IPV6)
		err |= tlvmsg_add_bool(b, "ipv6", pick(DEV_OPT_IPV6).ipv6);
	if (f & DEV_OPT_PROMISC)
		err |= tlvmsg_add_bool(b, "promisc", pick(DEV_OPT_PROMISC).promisc);
	if (f & DEV_OPT_RPFILTER)
		err |= tlvmsg_add_u32(b, "rpfilter", pick(DEV_OPT_RPFILTER).rpfilter);
	if (f & DEV_OPT_ACCEPTLOCAL)
		err |= tlvmsg_add_bool(b, "acceptlocal", pick(DEV_OPT_ACCEPTLOCAL).acceptlocal);
	if (f & DEV_OPT_IGMPVERSION)
		err |= tlvmsg_add_u32(b, "igmpversion", pick(DEV_OPT_IGMPVERSION).igmpversion);
	if (f & DEV_OPT_MLDVERSION)
		err |= tlvmsg_add_u32(b, "mldversion", pick(DEV_OPT_MLDVERSION).mldversion);
	if (f & DEV_OPT_NEIGHREACHABLETIME) {
		err |= tlvmsg_add_u32(b, "neigh4reachabletime", pick(DEV_OPT_NEIGHREACHABLETIME).neigh4reachabletime);
		err |= tlvmsg_add_u32(b, "neigh6reachabletime", pick(DEV_OPT_NEIGHREACHABLETIME).neigh6reachabletime);
	}
	if (f & DEV_OPT_NEIGHGCSTALETIME) {
		err |= tlvmsg_add_u32(b, "neigh4gcstaletime", pick(DEV_OPT_NEIGHGCSTALETIME).neigh4gcstaletime);
		err |= tlvmsg_add_u32(b, "neigh6gcstaletime", pick(DEV_OPT_NEIGHGCSTALETIME).neigh6gcstaletime);
	}
	if (f & DEV_OPT_NEIGHLOCKTIME)
		err |= tlvmsg_add_u32(b, "neigh4locktime", (uint32_t)pick(DEV_OPT_NEIGHLOCKTIME).neigh4locktime);
	if (f & DEV_OPT_DADTRANSMITS)
		err |= tlvmsg_add_u32(b, "dadtransmits", pick(DEV_OPT_DADTRANSMITS).dadtransmits);
	if (f & DEV_OPT_MULTICAST_TO_UNICAST)
		err |= tlvmsg_add_bool(b, "multicast_to_unicast", pick(DEV_OPT_MULTICAST_TO_UNICAST).multicast_to_unicast);
	if (f & DEV_OPT_MULTICAST_ROUTER)
		err |= tlvmsg_add_u32(b, "multicast_router", pick(DEV_OPT_MULTICAST_ROUTER).multicast_router);
	if (f & DEV_OPT_MULTICAST_FAST_LEAVE)
		err |= tlvmsg_add_bool(b, "multicast_fast_leave", pick(DEV_OPT_MULTICAST_FAST_LEAVE).multicast_fast_leave);
	if (f & DEV_OPT_MULTICAST)
		err |= tlvmsg_add_bool(b, "multicast", pick(DEV_OPT_MULTICAST).multicast);
	if (f & DEV_OPT_LEARNING)
		err |= tlvmsg_add_bool(b, "learning", pick(DEV_OPT_LEARNING).learning);
	if (f & DEV_OPT_UNICAST_FLOOD)
		err |= tlvmsg_add_bool(b, "unicast_flood", pick(DEV_OPT_UNICAST_FLOOD).unicast_flood);
	if (f & DEV_OPT_SENDREDIRECTS)
		err |= tlvmsg_add_bool(b, "sendredirects", pick(DEV_OPT_SENDREDIRECTS).sendredirects);
	(void)err;
}

static void put_link_modes(tlv_buf *b, const char *name, const uint32_t *mask)
{
	static const struct { const char *n; int bit; } modes[] = {
		{"10baseT-H", 0}, {"10baseT-F", 1}, {"100baseT-H", 2}, {"100baseT-F", 3},
		{"1000baseT-H", 4}, {"1000baseT-F", 5}, {"1000baseKX-F", 17}, {"2500baseX-F", 15},
		{"10000baseT-F", 12}, {"10000baseKX4-F", 18}, {"10000baseKR-F", 19}, {"20000baseMLD2-F", 21},
		{"20000baseKR2-F", 22}, {"40000baseKR4-F", 23}, {"40000baseCR4-F", 24}, {"40000baseSR4-F", 25},
		{"40000baseLR4-F", 26}, {"56000baseKR4-F", 27}, {"56000baseCR4-F", 28}, {"56000baseSR4-F", 29},
		{"56000baseLR4-F", 30}};
	void *c = tlvmsg_open_array(b, name);
	for (auto &m : modes)
		if (mask[m.bit / 32] & (1u << (m.bit % 32)))
			(void)tlvmsg_add_string(b, nullptr, m.n);
	tlvmsg_close_array(b, c);
}

void device_dump_link(tlv_buf *b, device *dev)
{
	link_settings ls;
	if (!system_if_link_settings(dev->name.c_str(), &ls))
		return;
	put_link_modes(b, "link-advertising", ls.advertising);
	put_link_modes(b, "link-partner-advertising", ls.partner);
	put_link_modes(b, "link-supported", ls.supported);
	// Zero and all ones stand for an unknown speed and are left out. 1000 with duplex 1 gives
	// 1000F; another duplex value gives 1000H.
	if (ls.speed != 0 && ls.speed != 0xffffffffu) {
		char sp[24];
		snprintf(sp, sizeof(sp), "%d%c", (int)ls.speed, ls.duplex == 1 ? 'F' : 'H');
		(void)tlvmsg_add_string(b, "speed", sp);
	}
	(void)tlvmsg_add_bool(b, "autoneg", ls.autoneg);
}

// The report stops early for an absent device. The hooks dump_info and dump_stats replace the
// generic parts for their type, and a counter that cannot be read is left out.
static void device_dump_one(tlv_buf *b, device *dev)
{
	(void)tlvmsg_add_bool(b, "external", dev->external);
	(void)tlvmsg_add_bool(b, "present", dev->present);
	(void)tlvmsg_add_string(b, "type", dev->type->name);
	if (!dev->present)
		return;
	(void)tlvmsg_add_bool(b, "up", dev->active > 0);
	(void)tlvmsg_add_bool(b, "carrier", dev->link_active);
	if (dev->type->dump_info)
		dev->type->dump_info(dev, b);
	else
		device_dump_link(b, dev);
	if (dev->active)
		put_settings(b, dev);
	void *st = tlvmsg_open_table(b, "statistics");
	if (dev->type->dump_stats) {
		dev->type->dump_stats(dev, b);
	} else {
		static const char *const counters[] = {
			"collisions", "rx_frame_errors", "tx_compressed", "multicast", "rx_length_errors",
			"tx_dropped", "rx_bytes", "rx_missed_errors", "tx_errors", "rx_compressed",
			"rx_over_errors", "tx_fifo_errors", "rx_crc_errors", "rx_packets", "tx_heartbeat_errors",
			"rx_dropped", "tx_aborted_errors", "tx_packets", "rx_errors", "tx_bytes",
			"tx_window_errors", "rx_fifo_errors", "tx_carrier_errors"};
		for (const char *c : counters) {
			uint64_t v;
			std::string f = std::string("statistics/") + c;
			if (system_if_sysfs_u64(dev->name.c_str(), f.c_str(), &v))
				(void)tlvmsg_add_u64(b, c, v);
		}
	}
	tlvmsg_close_table(b, st);
}

// With a null dev it lists the present devices, each in a table under its name. Aliases are not in
// the tree and so do not appear.
void device_dump_status(tlv_buf *b, device *dev)
{
	if (dev) {
		device_dump_one(b, dev);
		return;
	}
	for (auto &[n, d] : tree) {
		if (!d->present)
			continue;
		void *c = tlvmsg_open_table(b, d->name.c_str());
		device_dump_one(b, d);
		tlvmsg_close_table(b, c);
	}
}

static void ev_link_changed(const char *ifname)
{
	device *dev = device_find(ifname);
	if (dev)
		device_set_link(dev, system_if_carrier(ifname) > 0);
}

// Events act on plain devices alone. A rename marks the old name absent and then handles the new
// one like an arrival.
static void ev_uevent(int action, const char *ifname, const char *oldname)
{
	if (action == UEVENT_MOVE && oldname) {
		device *old = device_find(oldname);
		if (old && old->type == &simple_device_type)
			device_set_present(old, false);
	}
	device *dev = device_find(ifname);
	if (!dev || dev->type != &simple_device_type)
		return;
	if (action == UEVENT_REMOVE) {
		device_set_present(dev, false);
		return;
	}
	if (system_if_is_wireless(ifname))
		return;
	// The index goes first, so a user that hears ADD already finds the new one.
	device_set_ifindex(dev, system_if_resolve(ifname));
	device_set_present(dev, true);
	device_set_link(dev, system_if_carrier(ifname) > 0);
}

// Events were lost: presence and carrier of every device read again.
static void ev_resync(void)
{
	std::vector<device *> all;
	for (auto &[n, d] : tree)
		if (d->type == &simple_device_type)
			all.push_back(d);
	for (device *d : all) {
		bool present, carrier;
		if (system_if_check(d->name.c_str(), &present, &carrier) < 0)
			present = carrier = false;
		if (present)
			device_set_ifindex(d, system_if_resolve(d->name.c_str()));
		device_set_present(d, present);
		device_set_link(d, carrier);
	}
}

// Connects the kernel events to the registry and completes the alias type. Run it before the first
// alias is made, since log lines print the type's name.
void device_init_events(void)
{
	system_events.link_changed = ev_link_changed;
	system_events.uevent = ev_uevent;
	system_events.resync = ev_resync;
	alias_device_type.name = "Network alias";
	alias_device_type.free = alias_free;
}
