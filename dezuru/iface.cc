// Interfaces: the record, the state machine with set-up and set-down, availability, aliases, errors and data.
#include "dezuru/iface.h"

#include <algorithm>

#include "dezuru/hubobj.h"
#include "dezuru/log.h"
#include "dezuru/proto.h"
#include "dezuru/system.h"

// Runs interfaces through the states down, set-up, up and teardown, driven by device events,
// protocol handler reports and user requests. Device callbacks update available, enabled and
// link_state; interface_set_up and interface_check_state decide from these and autostart whether
// to start the handler, which answers through interface_proto_event. interface_event tells the
// users of one interface first and then the global listeners, and aliases follow their parent that
// way. Reload or removal of a running interface waits in config_state until the handler reports
// down. A removed record is freed from a timer, since callers further up the stack may still use
// it.
std::map<std::string, interface *> interfaces;
std::vector<interface_user *> interface_listeners;

// Indexed by the IFEV_ values, so order and count must match them and the bound in
// interface_event_name.
static const char *const event_names[] = {"ifdown", "ifup", "ifup-failed", "ifupdate", "free", "reload", "iflink", "create"};

namespace {

void main_dev_cb(device_user *u, device_event ev);
void l3_dev_cb(device_user *u, device_event ev);
void alias_parent_cb(interface_user *u, interface *parent, int ev);
void mark_down(interface *iface);

// False when the handler's set-up command failed.
bool proto_setup(interface *iface)
{
	dz_log(L_NOTICE, "Interface '%s' is setting up now\n", iface->name.c_str());
	// Set before the command, because interface_proto_event accepts an up report only in this
	// state, should the handler send one from within the call.
	iface->state = IFS_SETUP;
	if (interface_proto_event_cmd(iface->proto, PROTO_CMD_SETUP, false) == 0)
		return true;
	mark_down(iface);
	return false;
}

void release_l3(interface *iface)
{
	device_remove_user(&iface->l3_dev);
}

void mark_down(interface *iface)
{
	interface_state old = iface->state;
	if (old == IFS_DOWN)
		return;
	iface->link_up_event = false;
	iface->state = IFS_DOWN;
	// Sent while data and l3_dev are still attached, so listeners can read them; the state is
	// already down, so a status record built now says so.
	interface_event(iface, old == IFS_SETUP ? IFEV_IFUP_FAILED : IFEV_IFDOWN);
	ip_set_enable(&iface->config_ip, false);
	ip_set_enable(&iface->proto_ip, false);
	ip_set_flush(&iface->proto_ip);
	release_l3(iface);
	iface->data.clear();
	system_flush_routes();
}

bool last_error_kept(interface *iface)
{
	return iface->proto && (iface->proto->handler->flags & PROTO_FLAG_LASTERROR) &&
	       iface->proto->handler == iface->handler;
}

}  // namespace

// Null for an unknown interface as well as for one that is not up, so an alias does not resolve to
// a device still being set up.
static device *alias_target_of(const char *name)
{
	interface *iface = interface_find(name);
	return iface && iface->state == IFS_UP ? iface->l3_dev.dev : nullptr;
}

// The constructor installs the lookup during static initialisation, before main runs.
static struct alias_hook_init {
	alias_hook_init() { alias_lookup_iface = alias_target_of; }
} alias_hook_init_;

interface *interface_find(const std::string &name)
{
	auto it = interfaces.find(name);
	return it == interfaces.end() ? nullptr : it->second;
}

// The record is neither entered in interfaces nor announced here. The back-pointers set below
// require that it is not moved or copied later.
interface *interface_new(const char *name)
{
	auto *iface = new interface;
	iface->name = name;
	iface->config_ip.iface = iface;
	iface->proto_ip.iface = iface;
	iface->main_dev.cb = main_dev_cb;
	iface->main_dev.priv = iface;
	iface->ext_dev.priv = iface;
	iface->l3_dev.cb = l3_dev_cb;
	iface->l3_dev.priv = iface;
	iface->parent_iface.cb = alias_parent_cb;
	iface->parent_iface.priv = iface;
	return iface;
}

// Expects a record already detached by interface_do_free: nothing here takes it out of interfaces
// or off a device.
void interface_free(interface *iface)
{
	if (iface->proto)
		iface->proto->free(iface->proto);
	delete iface;
}

void interface_event(interface *iface, int ev)
{
	// Callbacks may add or remove users, so the pass walks a copy and skips those no longer
	// registered. The pointer is looked up before it is used, as a removed user may be gone.
	std::vector<interface_user *> us = iface->users;
	for (interface_user *u : us)
		if (std::find(iface->users.begin(), iface->users.end(), u) != iface->users.end())
			u->cb(u, iface, ev);
	// Copied only now: an alias that moved to this list while handling free is called a second
	// time, and ignores it because the event is not create.
	std::vector<interface_user *> ls = interface_listeners;
	for (interface_user *u : ls)
		if (std::find(interface_listeners.begin(), interface_listeners.end(), u) != interface_listeners.end())
			u->cb(u, iface, ev);
	if (ev == IFEV_IFUP) {
		iface->errors = iface->config_errors;
		alias_notify_device(iface->name.c_str(), iface->l3_dev.dev);
	} else if (ev == IFEV_IFDOWN || ev == IFEV_IFUP_FAILED) {
		alias_notify_device(iface->name.c_str(), nullptr);
	}
}

void interface_add_user(interface_user *u, interface *iface)
{
	// A user is on one list at most. u->iface tells which, and null stands for the global one.
	interface_remove_user(u);
	u->iface = iface;
	if (iface) {
		iface->users.insert(iface->users.begin(), u);
		// A late user gets the up event it missed from inside this call, so whatever its callback
		// needs must be ready before it registers.
		if (iface->state == IFS_UP)
			u->cb(u, iface, IFEV_IFUP);
	} else {
		interface_listeners.insert(interface_listeners.begin(), u);
	}
}

void interface_remove_user(interface_user *u)
{
	auto &v = u->iface ? u->iface->users : interface_listeners;
	auto it = std::find(v.begin(), v.end(), u);
	if (it != v.end())
		v.erase(it);
	u->iface = nullptr;
}

void interface_add_error(interface *iface, const char *subsystem, const char *code, const std::vector<std::string> &data)
{
	// With PROTO_FLAG_LASTERROR the list holds just the newest error, and a handler that is not
	// the configured one cannot add any. Without the flag errors pile up until cleared.
	if (iface->proto && (iface->proto->handler->flags & PROTO_FLAG_LASTERROR)) {
		if (iface->proto->handler != iface->handler)
			return;
		iface->errors.clear();
	}
	iface->errors.push_back({subsystem, code, data});
}

void interface_clear_errors(interface *iface)
{
	if (last_error_kept(iface))
		return;
	iface->errors = iface->config_errors;
}

const char *interface_l3_name(interface *iface)
{
	return iface->l3_dev.dev && !iface->l3_dev.dev->name.empty() ? iface->l3_dev.dev->name.c_str() : nullptr;
}

void interface_check_state(interface *iface)
{
	if (iface->removed)
		return;
	// With force_link set, losing the link alone does not tear the interface down.
	bool link = iface->link_state || iface->force_link;
	switch (iface->state) {
	case IFS_SETUP:
	case IFS_UP:
		if (!iface->enabled || !link) {
			iface->state = IFS_TEARDOWN;
			// A dynamic interface is not kept: with this mark, interface_handle_config_change
			// frees it once the handler reports down.
			if (iface->dynamic)
				iface->config_state = IFC_REMOVE;
			interface_proto_event_cmd(iface->proto, PROTO_CMD_TEARDOWN, false);
		}
		break;
	case IFS_DOWN:
		if (!iface->available || !iface->autostart || !iface->enabled || !link || config_loading)
			return;
		// Each retry reports its own errors: the list does not grow with every link change.
		interface_clear_errors(iface);
		proto_setup(iface);
		break;
	default:
		break;
	}
}

static void set_link_state(interface *iface, bool up)
{
	if (iface->link_state == up)
		return;
	iface->link_state = up;
	dz_log(L_NOTICE, "Interface '%s' has link connectivity %s\n", iface->name.c_str(), up ? "" : "loss");
	interface_check_state(iface);
	// With force_link the interface may be up before its link is; iflink reports the link's
	// arrival once, until mark_down resets the flag.
	if (up && iface->force_link && iface->state == IFS_UP && !iface->link_up_event) {
		interface_event(iface, IFEV_IFLINK);
		iface->link_up_event = true;
	}
}

static void set_enabled(interface *iface, bool on)
{
	if (iface->enabled == on)
		return;
	iface->enabled = on;
	dz_log(L_NOTICE, "Interface '%s' is %s\n", iface->name.c_str(), on ? "enabled" : "disabled");
	interface_check_state(iface);
}

namespace {

void main_dev_cb(device_user *u, device_event ev)
{
	auto *iface = (interface *)u->priv;
	switch (ev) {
	case DEV_EVENT_ADD:
		interface_set_available(iface, true);
		break;
	case DEV_EVENT_REMOVE:
		interface_set_available(iface, false);
		if (u->dev && u->dev->external)
			interface_set_main_dev(iface, nullptr);
		break;
	case DEV_EVENT_UP:
		set_enabled(iface, true);
		break;
	case DEV_EVENT_DOWN:
		set_enabled(iface, false);
		break;
	case DEV_EVENT_LINK_UP:
		set_link_state(iface, true);
		break;
	case DEV_EVENT_LINK_DOWN:
		set_link_state(iface, false);
		break;
	case DEV_EVENT_TOPO_CHANGE:
		interface_proto_event_cmd(iface->proto, PROTO_CMD_RENEW, false);
		break;
	default:
		break;
	}
}

void l3_dev_cb(device_user *u, device_event ev)
{
	auto *iface = (interface *)u->priv;
	// Link loss on the main device already arrives through main_dev_cb, so only a separate l3
	// device counts here.
	if (ev == DEV_EVENT_LINK_DOWN && u->dev != iface->main_dev.dev &&
	    (iface->proto->handler->flags & PROTO_FLAG_TEARDOWN_ON_L3_LINK_DOWN))
		interface_proto_event_cmd(iface->proto, PROTO_CMD_TEARDOWN, false);
}

void alias_parent_cb(interface_user *u, interface *parent, int ev)
{
	auto *iface = (interface *)u->priv;
	// Only the named parent counts: an alias whose parent is not there yet
	// waits for that parent's creation, never for whatever comes up.
	if (!u->iface) {
		if (parent->name != iface->parent_ifname || ev != IFEV_CREATE)
			return;
		interface_add_user(u, parent);
		return;
	}
	switch (ev) {
	case IFEV_IFUP:
		if (!parent->l3_dev.dev)
			break;
		// Device first: interface_set_main_dev makes the interface unavailable, which would undo
		// the next line if the two were swapped.
		interface_set_main_dev(iface, parent->l3_dev.dev);
		interface_set_available(iface, true);
		break;
	case IFEV_IFDOWN:
	case IFEV_IFUP_FAILED:
		interface_set_available(iface, false);
		interface_set_main_dev(iface, nullptr);
		break;
	case IFEV_FREE:
		interface_remove_user(u);
		// Wait for a parent of that name to come back.
		interface_add_user(u, nullptr);
		break;
	default:
		break;
	}
}

}  // namespace

void interface_set_l3_dev(interface *iface, device *dev)
{
	if (iface->l3_dev.dev == dev)
		return;
	bool claimed = iface->l3_dev.claimed;
	bool cfg = iface->config_ip.enabled;
	// Addresses and routes leave the old device before the switch. The handler's own are flushed
	// as well, so only the configured ones return below.
	ip_set_enable(&iface->config_ip, false);
	ip_set_enable(&iface->proto_ip, false);
	ip_set_flush(&iface->proto_ip);
	device_add_user(&iface->l3_dev, dev);
	// The claim moves along with the device; if it fails, both sets stay disabled.
	if (dev && claimed && device_claim(&iface->l3_dev) < 0)
		return;
	ip_set_enable(&iface->config_ip, cfg);
	ip_set_enable(&iface->proto_ip, cfg);
}

void interface_set_main_dev(interface *iface, device *dev)
{
	if (iface->main_dev.dev == dev)
		return;
	// Brings a running interface down on its old device. Availability returns through
	// DEV_EVENT_ADD, or from alias_parent_cb for an alias.
	interface_set_available(iface, false);
	bool claimed = iface->l3_dev.claimed;
	device_add_user(&iface->main_dev, dev);
	if (!dev) {
		set_link_state(iface, false);
		return;
	}
	if (!iface->l3_dev.dev) {
		device_add_user(&iface->l3_dev, dev);
		if (claimed)
			(void)device_claim(&iface->l3_dev);
	}
}

void interface_apply_device_config(interface *iface, device *dev)
{
	// The second condition lets an interface take its settings back: if it supplied them before
	// and device_config is now false, the device is configured once more and iface_config is
	// cleared.
	if (!iface->device_config && !(dev->iface_config && dev->config_iface == iface->name))
		return;
	dev->iface_config = iface->device_config;
	dev->config_iface = iface->name;
	device_apply_config(dev, dev->type, iface->config.get());
}

void interface_claim_device(interface *iface)
{
	interface_remove_user(&iface->parent_iface);
	device_lock();
	unsigned flags = iface->handler ? iface->handler->flags : 0;
	// A parent wins over ifname, and ifname, if the handler uses a device, over one attached from
	// outside. A missing parent gives null, which puts the alias on the global list to wait.
	if (!iface->parent_ifname.empty()) {
		interface *parent = interface_find(iface->parent_ifname);
		interface_add_user(&iface->parent_iface, parent);
	} else if (!iface->ifname.empty() && !(flags & PROTO_FLAG_NODEV)) {
		device *dev = device_get(iface->ifname.c_str(), 1);
		if (dev) {
			if (dev->default_config)
				interface_apply_device_config(iface, dev);
			interface_set_main_dev(iface, dev);
		}
	} else if (iface->ext_dev.dev) {
		interface_set_main_dev(iface, iface->ext_dev.dev);
	}
	device_unlock();
	// Without a device to wait for (no ifname, no parent), or with a handler
	// that needs none, the interface is available from the start.
	bool nothing_to_wait_for = iface->handler == &no_proto && iface->ifname.empty() &&
				   iface->parent_ifname.empty() && !iface->ext_dev.dev;
	if ((flags & PROTO_FLAG_INIT_AVAILABLE) || nothing_to_wait_for)
		interface_set_available(iface, true);
}

void interface_set_up(interface *iface)
{
	if (iface->removed)
		return;
	// Recorded even if the start fails below, so that interface_set_available can start the
	// interface later.
	iface->autostart = true;
	if (iface->state != IFS_DOWN)
		return;
	interface_clear_errors(iface);
	if (!iface->available) {
		interface_add_error(iface, "interface", "NO_DEVICE");
		return;
	}
	// enabled and link_state follow the main device, so without one interface_check_state is
	// bypassed.
	if (!iface->main_dev.dev) {
		if (!proto_setup(iface))
			interface_add_error(iface, "interface", "SETUP_FAILED");
		return;
	}
	if (device_claim(&iface->main_dev) < 0) {
		interface_add_error(iface, "interface", "DEVICE_CLAIM_FAILED");
		return;
	}
	// Starts now if the link is there; otherwise the claim stays and main_dev_cb tries again when
	// the link comes up.
	interface_check_state(iface);
}

// Leaves autostart alone, unlike interface_set_down. A call during teardown does nothing, as the
// handler's report is already awaited.
void interface_set_down_keep(interface *iface, bool force)
{
	switch (iface->state) {
	case IFS_SETUP:
	case IFS_UP: {
		bool was_up = iface->state == IFS_UP;
		iface->state = IFS_TEARDOWN;
		if (iface->dynamic)
			iface->config_state = IFC_REMOVE;
		// Users such as aliases are told before the handler is asked to tear down. An interface in
		// set-up was not yet announced as up, so it gets no event here.
		if (was_up)
			interface_event(iface, IFEV_IFDOWN);
		interface_proto_event_cmd(iface->proto, PROTO_CMD_TEARDOWN, force);
		// A forced call does not wait for the handler's report. iface is still valid even if the
		// command led to its removal, as freeing waits for dead_timer.
		if (force) {
			release_l3(iface);
			iface->data.clear();
		}
		break;
	}
	case IFS_DOWN:
		// A down interface can hold a claim while it waits for its link.
		if (iface->main_dev.dev)
			device_release(&iface->main_dev);
		break;
	default:
		break;
	}
}

void interface_set_down(interface *iface)
{
	// Cleared first: if the handler reports down within the next call,
	// interface_handle_config_change would otherwise start the interface again.
	iface->autostart = false;
	interface_set_down_keep(iface, false);
}

void interface_down_all(void)
{
	// A teardown can erase entries from interfaces, so the loop runs over a copy.
	std::vector<interface *> all;
	for (auto &[n, i] : interfaces)
		all.push_back(i);
	for (interface *i : all)
		interface_set_down_keep(i, false);
}

void interface_set_available(interface *iface, bool available)
{
	if (iface->removed || iface->available == available)
		return;
	D(INTERFACE, "Interface '%s', available=%d\n", iface->name.c_str(), available);
	iface->available = available;
	if (!available)
		interface_set_down_keep(iface, true);
	else if (iface->autostart && !config_loading)
		interface_set_up(iface);
}

void interface_renew(interface *iface)
{
	if (iface->state == IFS_SETUP || iface->state == IFS_UP)
		interface_proto_event_cmd(iface->proto, PROTO_CMD_RENEW, false);
}

static void interface_cleanup_state(interface *iface)
{
	interface_set_available(iface, false);
	release_l3(iface);
	iface->data.clear();
	interface_clear_errors(iface);
	// Set directly, without mark_down: a late down report from the handler then finds the
	// interface down and is ignored.
	iface->state = IFS_DOWN;
	device_remove_user(&iface->main_dev);
	device_remove_user(&iface->l3_dev);
	iface->main_dev_hotplug = false;
}

static std::vector<interface *> dead_interfaces;

static void dead_cb(evloop_timeout *)
{
	std::vector<interface *> d;
	d.swap(dead_interfaces);
	for (interface *i : d)
		interface_free(i);
}

static evloop_timeout dead_timer = {{}, false, dead_cb, {}};

static void interface_do_free(interface *iface)
{
	// Goes out while the record is whole, so that listeners can drop their pointers to it.
	interface_event(iface, IFEV_FREE);
	(void)evloop_timeout_cancel(&iface->remove_timer);
	device_remove_user(&iface->ext_dev);
	interface_remove_user(&iface->parent_iface);
	std::vector<interface_user *> us = iface->users;
	for (interface_user *u : us)
		interface_remove_user(u);
	ip_set_enable(&iface->config_ip, false);
	ip_set_flush(&iface->config_ip);
	// Must precede removed = true, which makes interface_set_available return early.
	interface_cleanup_state(iface);
	hubobj_remove_interface(iface);
	interfaces.erase(iface->name);
	iface->removed = true;
	dead_interfaces.push_back(iface);
	(void)evloop_timeout_set(&dead_timer, 0);
}

void interface_handle_config_change(interface *iface)
{
	interface_config_state st = iface->config_state;
	// Reset before acting, so that a nested call does not reload or remove a second time.
	iface->config_state = IFC_NORMAL;
	switch (st) {
	case IFC_NORMAL:
		break;
	case IFC_RELOAD:
		interface_event(iface, IFEV_RELOAD);
		interface_cleanup_state(iface);
		// Attached before the device is claimed, because interface_claim_device can make the
		// interface available and so start the handler at once.
		proto_attach_interface(iface, iface->config.get());
		interface_claim_device(iface);
		break;
	case IFC_REMOVE:
		interface_do_free(iface);
		return;
	}
	if (iface->autostart)
		interface_set_up(iface);
}

void interface_proto_event(interface *iface, int ev)
{
	switch (ev) {
	case PROTO_EVENT_UP:
		// A repeated up report counts as an update, and only if some updated bit is set.
		if (iface->state == IFS_UP) {
			if (iface->updated)
				interface_event(iface, IFEV_IFUPDATE);
			return;
		}
		if (iface->state != IFS_SETUP)
			return;
		if (!iface->l3_dev.dev)
			interface_set_l3_dev(iface, iface->main_dev.dev);
		// The handler's addresses go first, so that configured routes via
		// their subnets are accepted at once; a route whose gateway only
		// another route reaches is installed again once all are in.
		ip_set_enable(&iface->proto_ip, true);
		ip_set_enable(&iface->config_ip, true);
		ip_set_retry_failed(&iface->config_ip);
		ip_set_retry_failed(&iface->proto_ip);
		system_flush_routes();
		// Set before the event, because listeners look at the state and alias_target_of resolves
		// only an interface that is up.
		iface->state = IFS_UP;
		iface->start_time = system_rtime();
		interface_event(iface, IFEV_IFUP);
		dz_log(L_NOTICE, "Interface '%s' is now up\n", iface->name.c_str());
		break;
	case PROTO_EVENT_LINK_LOST:
		if (iface->state != IFS_UP)
			return;
		dz_log(L_NOTICE, "Interface '%s' has lost the connection\n", iface->name.c_str());
		// mark_down sends ifdown and drops the addresses; going back to set-up lets the handler's
		// next up report count without a new set-up command.
		mark_down(iface);
		iface->state = IFS_SETUP;
		break;
	case PROTO_EVENT_DOWN:
		if (iface->state == IFS_DOWN)
			return;
		dz_log(L_NOTICE, "Interface '%s' is now down\n", iface->name.c_str());
		mark_down(iface);
		device_release(&iface->main_dev);
		release_l3(iface);
		// May free or restart the interface, so nothing after it should rely on the interface's
		// state.
		interface_handle_config_change(iface);
		break;
	default:
		return;
	}
	ip_write_resolv_conf();
}

int interface_attach_device(interface *iface, const char *name, bool ext)
{
	device_lock();
	device *dev = device_get(name, ext ? 2 : 1);
	int ret = 0;
	if (!dev) {
		ret = HUB_STATUS_NOT_FOUND;
	} else {
		if (dev->default_config)
			interface_apply_device_config(iface, dev);
		device_set_present(dev, true);
		if (iface->main_dev.dev == dev) {
			ret = 0;
		} else {
			// A main device attached earlier by this call is replaced, whereas a configured one
			// stays and takes the new device through its hotplug_ops.
			if (iface->main_dev_hotplug)
				interface_set_main_dev(iface, nullptr);
			if (iface->main_dev.dev) {
				device *m = iface->main_dev.dev;
				ret = m->hotplug_ops ? m->hotplug_ops->add(m, dev) : HUB_STATUS_NOT_SUPPORTED;
			} else {
				// ext_dev keeps the device across a reload: interface_cleanup_state drops
				// main_dev, and interface_claim_device can then pick the device up again from
				// here.
				if (ext)
					device_add_user(&iface->ext_dev, dev);
				interface_set_main_dev(iface, dev);
				iface->main_dev_hotplug = true;
			}
		}
	}
	device_unlock();
	return ret;
}

int interface_detach_device(interface *iface, const char *name)
{
	device_lock();
	device *dev = device_get(name, 0);
	int ret = 0;
	if (!dev) {
		ret = HUB_STATUS_NOT_FOUND;
	} else if (iface->main_dev.dev && iface->main_dev.dev->hotplug_ops) {
		device *m = iface->main_dev.dev;
		ret = m->hotplug_ops->del(m, dev);
	} else {
		if (iface->ext_dev.dev == dev)
			device_remove_user(&iface->ext_dev);
		// Only a device that interface_attach_device made the main device can be taken off; a
		// configured one is refused.
		if (dev != iface->main_dev.dev || !iface->main_dev_hotplug)
			ret = HUB_STATUS_INVALID_ARGUMENT;
		else {
			interface_set_main_dev(iface, nullptr);
			iface->main_dev_hotplug = false;
		}
	}
	device_unlock();
	return ret;
}

int interface_add_data(interface *iface, const tlv_attr *attr)
{
	const char *name = tlvmsg_name(attr);
	auto it = iface->data.find(name);
	// Equal data leaves updated alone, so sending the same values again causes no ifupdate.
	if (it != iface->data.end() && tlv_attr_equal(it->second.get(), attr))
		return 0;
	tlv_ptr copy(tlv_memdup(attr));
	if (!copy)
		return HUB_STATUS_UNKNOWN_ERROR;
	iface->data[name] = std::move(copy);
	iface->updated |= IUF_DATA;
	return 0;
}

int interface_set_data(interface *iface, tlv_attr *msg)
{
	// Counts only this call's changes. A bad member ends the loop with the earlier ones stored and
	// no event sent.
	iface->updated = 0;
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, msg, rem) {
		if (!tlvmsg_check_attr(cur, true))
			return HUB_STATUS_INVALID_ARGUMENT;
		int ret = interface_add_data(iface, cur);
		if (ret)
			return ret;
	}
	if (iface->updated && iface->state == IFS_UP)
		interface_event(iface, IFEV_IFUPDATE);
	return 0;
}

static void remove_timer_cb(evloop_timeout *t)
{
	for (auto &[n, i] : interfaces) {
		// The timer's address identifies its interface. Handling it may erase the map entry, so
		// the loop must not go on afterwards.
		if (&i->remove_timer != t)
			continue;
		i->dynamic = false;
		i->config_state = IFC_REMOVE;
		// A down interface has no handler report to wait for and is freed now; otherwise removal
		// follows the down report.
		if (i->state == IFS_DOWN)
			interface_handle_config_change(i);
		else
			interface_set_down_keep(i, false);
		return;
	}
}

int interface_remove_request(interface *iface)
{
	if (iface->remove_timer.pending)
		return HUB_STATUS_INVALID_ARGUMENT;
	iface->remove_timer.cb = remove_timer_cb;
	(void)evloop_timeout_set(&iface->remove_timer, 100);
	return 0;
}

const char *interface_event_name(int ev)
{
	return ev >= 0 && ev < 8 ? event_names[ev] : "unknown";
}
