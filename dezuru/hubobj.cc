// Bus objects: network, network.device, network.wireless, network.interface and one per interface.
#include "dezuru/hubobj.h"

#include <cstdio>

#include "dezuru/config.h"
#include "dezuru/device.h"
#include "dezuru/frame.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/prefix.h"
#include "dezuru/tlvargs.h"
#include "dezuru/proto.h"
#include "dezuru/system.h"
#include "dezuru/wireless.h"

// Publishes the daemon's control interface on the bus and maps its calls to the network, device
// and interface code. hubobj_init stores the context and registers the fixed objects;
// hubobj_add_interface adds one object per interface, which shares its method table with
// network.interface. Handlers that take arguments parse them against a policy and find their
// target, then act, or fill a msg_buf and pass it to send_reply. interface_dump_status builds the
// record used by status, dump and the notifications in event.cc. Until hub_ctx is set,
// hubobj_add_interface does nothing.
hub_context *hub_ctx;

namespace {

// One reply message, freed when it goes out of scope.
struct msg_buf {
	tlv_buf b = {};
	// Starts as the result of tlv_buf_init; handlers AND their build steps into it, so one failed
	// step makes send_reply refuse the message.
	bool ok;
	msg_buf() { ok = tlv_buf_init(&b, 0) == 0; }
	~msg_buf() { tlv_buf_free(&b); }
	// A copy would free the same buffer twice.
	msg_buf(const msg_buf &) = delete;
	msg_buf &operator=(const msg_buf &) = delete;
};

// Sends a built reply, refusing one the bus could not carry.
int send_reply(hub_context *ctx, hub_request_data *req, msg_buf &m, const char *what)
{
	if (!m.ok)
		return HUB_STATUS_UNKNOWN_ERROR;
	// The length plus 64 has to fit in HUB_MAX_MSGLEN; otherwise the caller gets an error status
	// and the log names the reply and its size.
	if (tlv_raw_len(m.b.head) + 64 > HUB_MAX_MSGLEN) {
		dz_log(L_WARNING, "Reply to %s is %u bytes, above the bus limit of %u\n", what,
		       tlv_raw_len(m.b.head), HUB_MAX_MSGLEN);
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	int st = hub_send_reply(ctx, req, m.b.head);
	if (st != HUB_STATUS_OK)
		dz_log(L_WARNING, "Failed to send the reply to %s: %s\n", what, hub_strerror(st));
	return st;
}

int m_restart(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *)
{
	// Returns at once: interfaces start going down here, and a timer re-executes the program 1000
	// ms later, which leaves time for this call to be answered.
	dezuru_restart();
	return 0;
}

int m_reload(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *)
{
	return network_config_load() < 0 ? HUB_STATUS_NOT_FOUND : 0;
}

// The enumerators index tb and must keep the order of the policy entries.
enum { HR_TARGET, HR_V6, HR_INTERFACE, __HR_MAX };
const tlvmsg_policy host_route_pol[] = {
	{"target", TLVMSG_TYPE_STRING}, {"v6", TLVMSG_TYPE_BOOL}, {"interface", TLVMSG_TYPE_STRING}};

int m_add_host_route(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__HR_MAX];
	if (parse_table(host_route_pol, __HR_MAX, tb, msg) < 0 || !tb[HR_TARGET])
		return HUB_STATUS_INVALID_ARGUMENT;
	// Without v6 the target is parsed as an IPv4 address.
	bool v6 = tb[HR_V6] && tlvmsg_get_bool(tb[HR_V6]);
	int af = v6 ? AF_INET6 : AF_INET;
	inet_address a;
	if (!addr_parse(af, tlvmsg_get_string(tb[HR_TARGET]), &a))
		return HUB_STATUS_INVALID_ARGUMENT;
	interface *limit = tb[HR_INTERFACE] ? interface_find(tlvmsg_get_string(tb[HR_INTERFACE])) : nullptr;
	interface *found = ip_find_host_route(af, a, limit);
	if (!found)
		return HUB_STATUS_NOT_FOUND;
	msg_buf m;
	m.ok = m.ok && tlvmsg_add_string(&m.b, "interface", found->name.c_str()) == 0;
	return send_reply(ctx, req, m, "add_host_route");
}

int m_get_proto_handlers(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	// Entry i names flag bit 1 << i, so the order has to follow the handler flag bits; flags = 5
	// reports immediate and init_available as true.
	static const char *const flag_names[] = {"immediate", "no_device", "init_available", "renew_available",
						 "force_link_default", "last_error", "teardown_on_l3_link_down", "no_task"};
	msg_buf m;
	for (auto &[name, h] : proto_handlers()) {
		void *t = tlvmsg_open_table(&m.b, name.c_str());
		if (h->config_params && h->datatypes) {
			void *v = tlvmsg_open_table(&m.b, "validate");
			for (int i = 0; i < h->config_params->n_params; i++)
				m.ok = m.ok && tlvmsg_add_string(&m.b, h->config_params->params[i].name, proto_datatype(h, i)) == 0;
			tlvmsg_close_table(&m.b, v);
		}
		for (int i = 0; i < 8; i++)
			m.ok = m.ok && tlvmsg_add_bool(&m.b, flag_names[i], h->flags & (1u << i)) == 0;
		tlvmsg_close_table(&m.b, t);
	}
	return send_reply(ctx, req, m, "get_proto_handlers");
}

int m_add_dynamic(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	// No parsing here: interface_add_dynamic gets the whole message, and its result is the bus
	// status.
	return interface_add_dynamic(msg);
}

const tlvmsg_policy dynamic_pol[] = {{"name", TLVMSG_TYPE_STRING}};

const hub_method network_methods[] = {
	HUB_METHOD_NOARG("restart", m_restart),
	HUB_METHOD_NOARG("reload", m_reload),
	HUB_METHOD("add_host_route", m_add_host_route, host_route_pol),
	HUB_METHOD_NOARG("get_proto_handlers", m_get_proto_handlers),
	HUB_METHOD("add_dynamic", m_add_dynamic, dynamic_pol),
};
hub_object_type network_type = HUB_OBJECT_TYPE("dezuru", network_methods);
hub_object network_object = {{}, "network", 0, "network", &network_type, nullptr, false, network_methods,
			     (int)ARRAY_SIZE(network_methods)};

// network.device
const tlvmsg_policy dev_status_pol[] = {{"name", TLVMSG_TYPE_STRING}};

int m_dev_status(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[1];
	if (parse_table(dev_status_pol, 1, tb, msg) < 0)
		return HUB_STATUS_INVALID_ARGUMENT;
	// Without a name, dev stays null and is passed on like that; a name that matches no device is
	// an error and does not fall back to that case.
	device *dev = nullptr;
	if (tb[0] && !(dev = device_find(tlvmsg_get_string(tb[0]))))
		return HUB_STATUS_INVALID_ARGUMENT;
	msg_buf m;
	device_dump_status(&m.b, dev);
	return send_reply(ctx, req, m, "device status");
}

enum { ALIAS_ALIAS, ALIAS_DEVICE, __ALIAS_MAX };
const tlvmsg_policy alias_pol[] = {{"alias", TLVMSG_TYPE_ARRAY}, {"device", TLVMSG_TYPE_STRING}};

int m_set_alias(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__ALIAS_MAX];
	if (parse_table(alias_pol, __ALIAS_MAX, tb, msg) < 0 || !tb[ALIAS_ALIAS])
		return HUB_STATUS_INVALID_ARGUMENT;
	// The device is optional: without it device_set_alias receives null. A given name that
	// device_get cannot resolve ends the call.
	device *dev = nullptr;
	if (tb[ALIAS_DEVICE] && !(dev = device_get(tlvmsg_get_string(tb[ALIAS_DEVICE]), 1)))
		return HUB_STATUS_NOT_FOUND;
	return device_set_alias(tb[ALIAS_ALIAS], dev);
}

enum { STATE_NAME, STATE_DEFER, __STATE_MAX };
const tlvmsg_policy state_pol[] = {{"name", TLVMSG_TYPE_STRING}, {"defer", TLVMSG_TYPE_BOOL}};

int m_set_state(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__STATE_MAX];
	if (parse_table(state_pol, __STATE_MAX, tb, msg) < 0 || !tb[STATE_NAME])
		return HUB_STATUS_INVALID_ARGUMENT;
	device *dev = device_find(tlvmsg_get_string(tb[STATE_NAME]));
	if (!dev)
		return HUB_STATUS_NOT_FOUND;
	// Without defer the call changes nothing and only tells whether the device exists.
	if (tb[STATE_DEFER])
		device_set_deferred(dev, tlvmsg_get_bool(tb[STATE_DEFER]));
	return 0;
}

const hub_method dev_methods[] = {
	HUB_METHOD("status", m_dev_status, dev_status_pol),
	HUB_METHOD("set_alias", m_set_alias, alias_pol),
	HUB_METHOD("set_state", m_set_state, state_pol),
};
hub_object_type dev_type = HUB_OBJECT_TYPE("device", dev_methods);
hub_object dev_object = {{}, "network.device", 0, "network.device", &dev_type, nullptr, false, dev_methods,
			 (int)ARRAY_SIZE(dev_methods)};

// Interface methods, on the shared object (with "interface") or an interface's own.
const tlvmsg_policy iface_pol[] = {{"interface", TLVMSG_TYPE_STRING}};

// The interface a call is for; a bus status when there is none.
int target_of(hub_object *obj, tlv_attr *msg, interface **out)
{
	// The shared object needs the interface argument, while an interface's own object already
	// carries its target and ignores the argument. The cast holds only while obj is the first
	// member of iface_hub_object.
	if (obj != &iface_object) {
		*out = ((iface_hub_object *)obj)->iface;
		return 0;
	}
	tlv_attr *tb[1];
	if (parse_table(iface_pol, 1, tb, msg) < 0 || !tb[0])
		return HUB_STATUS_INVALID_ARGUMENT;
	*out = interface_find(tlvmsg_get_string(tb[0]));
	return *out ? 0 : HUB_STATUS_NOT_FOUND;
}

// Declares iface in the calling method and returns from that method when no target is found, so it
// needs parameters named obj and msg and must come before the first use of iface.
#define IFACE_TARGET()                                                          \
	interface *iface;                                                       \
	do {                                                                    \
		int _st = target_of(obj, msg, &iface);                          \
		if (_st)                                                        \
			return _st;                                             \
	} while (0)

int m_up(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	// The outcome is not returned: a failure to start is recorded in the interface's errors and
	// shows in status.
	interface_set_up(iface);
	return 0;
}

int m_down(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	// Also clears autostart, so a returning device does not bring the interface up again.
	interface_set_down(iface);
	return 0;
}

int m_renew(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	interface_renew(iface);
	return 0;
}

int m_status(hub_context *ctx, hub_object *obj, hub_request_data *req, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	msg_buf m;
	m.ok = m.ok && interface_dump_status(&m.b, iface);
	return send_reply(ctx, req, m, "status");
}

int m_prepare(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	device *d = iface->main_dev.dev;
	// A device without a prepare hook has nothing to do, which counts as success.
	if (!d || !d->hotplug_ops || !d->hotplug_ops->prepare)
		return 0;
	return d->hotplug_ops->prepare(d);
}

int m_dump(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	msg_buf m;
	void *a = tlvmsg_open_array(&m.b, "interface");
	m.ok = m.ok && a;
	// Each interface becomes an unnamed table with its name and status record. The loop ends at
	// the first failure, and send_reply then returns an error rather than a partial list.
	for (auto &[n, i] : interfaces) {
		if (!m.ok)
			break;
		void *t = tlvmsg_open_table(&m.b, nullptr);
		m.ok = t && tlvmsg_add_string(&m.b, "interface", n.c_str()) == 0 && interface_dump_status(&m.b, i);
		tlvmsg_close_table(&m.b, t);
	}
	tlvmsg_close_array(&m.b, a);
	if (!m.ok)
		dz_log(L_WARNING, "Failed to build the interface dump\n");
	return send_reply(ctx, req, m, "dump");
}

enum { DEVARG_NAME, DEVARG_EXT, DEVARG_IFACE, __DEVARG_MAX };
const tlvmsg_policy devarg_pol[] = {
	{"name", TLVMSG_TYPE_STRING}, {"link-ext", TLVMSG_TYPE_BOOL}, {"interface", TLVMSG_TYPE_STRING}};

int m_device(hub_context *, hub_object *obj, hub_request_data *, const char *method, tlv_attr *msg)
{
	IFACE_TARGET();
	tlv_attr *tb[__DEVARG_MAX];
	if (parse_table(devarg_pol, __DEVARG_MAX, tb, msg) < 0 || !tb[DEVARG_NAME])
		return HUB_STATUS_INVALID_ARGUMENT;
	const char *name = tlvmsg_get_string(tb[DEVARG_NAME]);
	// add_device and remove_device share this handler and are told apart by the first letter of
	// the method name, so renaming either affects this test. An absent link-ext counts as true.
	if (method[0] == 'a')
		return interface_attach_device(iface, name, tb[DEVARG_EXT] ? tlvmsg_get_bool(tb[DEVARG_EXT]) : true);
	return interface_detach_device(iface, name);
}

int m_notify_proto(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	if (!iface->proto || !iface->proto->notify)
		return HUB_STATUS_NOT_SUPPORTED;
	return iface->proto->notify(iface->proto, msg);
}

int m_remove(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	// Only arms a 100 ms timer, so an interface's own bus object is not removed from inside its
	// own call. A second request while the timer is pending gets an invalid-argument status.
	return interface_remove_request(iface);
}

int m_set_data(hub_context *, hub_object *obj, hub_request_data *, const char *, tlv_attr *msg)
{
	IFACE_TARGET();
	// An interface's own object needs no addressing argument, so its message is stored as it is, a
	// member called "interface" included.
	if (obj != &iface_object) {
		return interface_set_data(iface, msg);
	}
	// On the shared object the "interface" argument is not data.
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return HUB_STATUS_UNKNOWN_ERROR;
	tlv_attr *cur;
	size_t rem;
	int ret = 0;
	tlvmsg_for_each_member(cur, msg, rem) {
		// The name is read only from a member that passed the check. Malformed members are copied
		// too, and interface_set_data then rejects them.
		if (tlvmsg_check_attr(cur, true) && !strcmp(tlvmsg_name(cur), "interface"))
			continue;
		if (!tlv_put_raw(&b, cur, tlv_raw_len(cur))) {
			ret = HUB_STATUS_UNKNOWN_ERROR;
			break;
		}
	}
	// interface_set_data copies what it keeps, so the temporary buffer can be freed right after.
	if (!ret)
		ret = interface_set_data(iface, b.head);
	tlv_buf_free(&b);
	return ret;
}

// Used by the shared object and by each interface's own; dump does not look at the object, so it
// lists all interfaces from either.
const hub_method iface_methods[] = {
	HUB_METHOD("up", m_up, iface_pol),
	HUB_METHOD("down", m_down, iface_pol),
	HUB_METHOD("renew", m_renew, iface_pol),
	HUB_METHOD("status", m_status, iface_pol),
	HUB_METHOD("prepare", m_prepare, iface_pol),
	HUB_METHOD_NOARG("dump", m_dump),
	HUB_METHOD("add_device", m_device, devarg_pol),
	HUB_METHOD("remove_device", m_device, devarg_pol),
	HUB_METHOD("notify_proto", m_notify_proto, iface_pol),
	HUB_METHOD("remove", m_remove, iface_pol),
	HUB_METHOD("set_data", m_set_data, iface_pol),
};
hub_object_type iface_type = HUB_OBJECT_TYPE("dezuru_iface", iface_methods);

// Failure is reported but not returned, so one object that cannot be registered does not keep the
// others off the bus.
void publish(hub_context *ctx, hub_object *obj)
{
	int st = hub_add_object(ctx, obj);
	if (st)
		fprintf(stderr, "Failed to publish object '%s': %s\n", obj->name, hub_strerror(st));
}

}  // namespace

hub_object iface_object = {{}, "network.interface", 0, "network.interface", &iface_type, nullptr, false,
			   iface_methods, (int)ARRAY_SIZE(iface_methods)};

void hubobj_init(hub_context *ctx)
{
	hub_ctx = ctx;
	publish(ctx, &network_object);
	publish(ctx, &dev_object);
	publish(ctx, &wireless_object);
	publish(ctx, &iface_object);
}

void hubobj_add_interface(interface *iface)
{
	if (!hub_ctx)
		return;
	auto o = std::make_unique<iface_hub_object>();
	o->iface = iface;
	o->path = "network.interface." + iface->name;
	// name and path point into o->path, so that string must not change while the object is
	// registered. Moving the unique_ptr into iface->hub leaves the heap object, and with it these
	// pointers, in place.
	o->obj.name = o->obj.path = o->path.c_str();
	o->obj.type = &iface_type;
	o->obj.methods = iface_methods;
	o->obj.n_methods = (int)ARRAY_SIZE(iface_methods);
	// On failure o is destroyed and iface->hub stays null: the interface has no object of its own
	// but can still be reached through network.interface.
	if (hub_add_object(hub_ctx, &o->obj)) {
		DALWAYS("failed to publish hub object for interface '%s'\n", iface->name.c_str());
		return;
	}
	iface->hub = std::move(o);
}

void hubobj_remove_interface(interface *iface)
{
	// The bus was given a pointer to the object inside iface->hub, so the object is withdrawn
	// before its memory goes.
	if (iface->hub && hub_ctx)
		(void)hub_remove_object(hub_ctx, &iface->hub->obj);
	iface->hub.reset();
}

// Results are ORed into err, so one failed add makes the function return false, though it still
// builds on to the end. The caller must then not send the buffer.
bool interface_dump_status(tlv_buf *b, interface *iface)
{
	bool up = iface->state == IFS_UP;
	int err = 0;
	err |= tlvmsg_add_bool(b, "up", up);
	err |= tlvmsg_add_bool(b, "pending", iface->state == IFS_SETUP);
	err |= tlvmsg_add_bool(b, "available", iface->available);
	err |= tlvmsg_add_bool(b, "autostart", iface->autostart);
	err |= tlvmsg_add_bool(b, "dynamic", iface->dynamic);
	if (up) {
		// start_time is set when the interface comes up, so uptime has a meaning only in that
		// state: started at 100 and asked at 160, it gives 60.
		err |= tlvmsg_add_u32(b, "uptime", (uint32_t)(system_rtime() - iface->start_time));
		if (const char *l3 = interface_l3_name(iface))
			err |= tlvmsg_add_string(b, "l3_device", l3);
	}
	err |= tlvmsg_add_string(b, "proto", iface->handler ? iface->handler->name : "none");
	device *md = iface->main_dev.dev;
	if (md && !md->hidden && !(iface->handler && (iface->handler->flags & PROTO_FLAG_NODEV)))
		err |= tlvmsg_add_string(b, "device", md->name.c_str());
	if (up) {
		if (iface->updated) {
			void *a = tlvmsg_open_array(b, "updated");
			// Same bit order as the IFUPDATE_ variables in event.cc: updated = 9 lists addresses
			// and data.
			static const char *const names[] = {"addresses", "routes", "prefixes", "data"};
			for (int i = 0; i < 4; i++)
				if (iface->updated & (1u << i))
					err |= tlvmsg_add_string(b, nullptr, names[i]);
			tlvmsg_close_array(b, a);
		}
		if (iface->ip4table)
			err |= tlvmsg_add_u32(b, "ip4table", iface->ip4table);
		if (iface->ip6table)
			err |= tlvmsg_add_u32(b, "ip6table", iface->ip6table);
		err |= tlvmsg_add_u32(b, "metric", (uint32_t)iface->metric);
		err |= tlvmsg_add_u32(b, "dns_metric", (uint32_t)iface->dns_metric);
		// Inverted, because the field stores the opposite of what the record reports.
		err |= tlvmsg_add_bool(b, "delegation", !iface->proto_ip.no_delegation);
		if (iface->assignment_weight)
			err |= tlvmsg_add_u32(b, "ip6weight", (uint32_t)iface->assignment_weight);
		// The last argument is true for this group and false for the one inside "inactive";
		// prefixes and assignments have no inactive counterpart.
		ip_dump_addresses(b, iface, false, true);
		ip_dump_addresses(b, iface, true, true);
		prefix_dump(b, iface);
		prefix_dump_assignments(b, iface);
		ip_dump_routes(b, iface, true);
		ip_dump_dns(b, iface, true, true);
		ip_dump_dns(b, iface, false, true);
		ip_dump_neighbors(b, iface, true);
		void *in = tlvmsg_open_table(b, "inactive");
		ip_dump_addresses(b, iface, false, false);
		ip_dump_addresses(b, iface, true, false);
		ip_dump_routes(b, iface, false);
		ip_dump_dns(b, iface, true, false);
		ip_dump_dns(b, iface, false, false);
		ip_dump_neighbors(b, iface, false);
		tlvmsg_close_table(b, in);
	}
	void *d = tlvmsg_open_table(b, "data");
	// Written in every state, not just when up. A stored attribute still carries its own name, so
	// it is copied in whole.
	for (auto &[n, a] : iface->data)
		if (!tlv_put_raw(b, a.get(), tlv_raw_len(a.get())))
			err = -1;
	tlvmsg_close_table(b, d);
	if (!iface->errors.empty()) {
		void *e = tlvmsg_open_array(b, "errors");
		for (auto &er : iface->errors) {
			void *t = tlvmsg_open_table(b, nullptr);
			err |= tlvmsg_add_string(b, "subsystem", er.subsystem.c_str());
			err |= tlvmsg_add_string(b, "code", er.code.c_str());
			if (!er.data.empty()) {
				void *da = tlvmsg_open_array(b, "data");
				for (auto &s : er.data)
					err |= tlvmsg_add_string(b, nullptr, s.c_str());
				tlvmsg_close_array(b, da);
			}
			tlvmsg_close_table(b, t);
		}
		tlvmsg_close_array(b, e);
	}
	return err == 0;
}
