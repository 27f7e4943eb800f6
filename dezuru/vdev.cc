// Virtual devices of `device` sections: MAC-VLAN and 802.1Q/802.1ad VLANs on a parent, veth pairs; each exists in the kernel while claimed.
#include "dezuru/vdev.h"

#include <cstring>
#include <memory>
#include <vector>
#include <netlink/route/link.h>
#include <netlink/route/link/macvlan.h>
#include <netlink/route/link/veth.h>
#include <netlink/route/link/vlan.h>

#include "dezuru/addr.h"
#include "dezuru/device.h"
#include "dezuru/log.h"
#include "dezuru/syslink.h"
#include "dezuru/system.h"

namespace {

// Creates kernel MAC-VLAN, VLAN and veth links on demand. vdev_create swaps the device's set_state
// for vdev_set_state, which makes the link through netlink when the device goes up and deletes it
// when it goes down. The kinds share one struct and one set of callbacks and are told apart by
// kind. Options flow from the config table through vdev_reload and parse_own into that struct,
// where create_link reads them. For kinds stacked on a parent, the parent is claimed before the
// link is made and released after it is deleted, and parent_cb passes the parent's presence on.
enum vdev_kind { VDEV_MACVLAN, VDEV_VETH, VDEV_VLAN };

// Positions in the parsed option table. parse_own reads the same slots whatever the kind, so each
// policy array must keep this order and hold a nameless entry where its kind lacks the option.
enum {
	VD_ATTR_IFNAME,
	VD_ATTR_MACADDR,
	VD_ATTR_MODE,
	VD_ATTR_PEER_NAME,
	VD_ATTR_PEER_MACADDR,
	VD_ATTR_VID,
	__VD_ATTR_MAX
};

// One policy per kind, each naming only its own options.
const tlvmsg_policy macvlan_attrs[__VD_ATTR_MAX] = {
	{"ifname", TLVMSG_TYPE_STRING}, {"macaddr", TLVMSG_TYPE_STRING}, {"mode", TLVMSG_TYPE_STRING},
	{nullptr, TLVMSG_TYPE_UNSPEC},	{nullptr, TLVMSG_TYPE_UNSPEC},	{nullptr, TLVMSG_TYPE_UNSPEC},
};
const tlvmsg_policy veth_attrs[__VD_ATTR_MAX] = {
	{nullptr, TLVMSG_TYPE_UNSPEC},	   {"macaddr", TLVMSG_TYPE_STRING},	 {nullptr, TLVMSG_TYPE_UNSPEC},
	{"peer_name", TLVMSG_TYPE_STRING}, {"peer_macaddr", TLVMSG_TYPE_STRING}, {nullptr, TLVMSG_TYPE_UNSPEC},
};
const tlvmsg_policy vlan_attrs[__VD_ATTR_MAX] = {
	{"ifname", TLVMSG_TYPE_STRING}, {nullptr, TLVMSG_TYPE_UNSPEC}, {nullptr, TLVMSG_TYPE_UNSPEC},
	{nullptr, TLVMSG_TYPE_UNSPEC},	{nullptr, TLVMSG_TYPE_UNSPEC}, {"vid", TLVMSG_TYPE_INT32},
};
const qconf_tlv_param_list *const dev_next[] = {&device_attr_list};
// The lists ending in _list chain to the general device options and go into the device types. The
// ones ending in _own stop at the kind's options, so vdev_reload can compare the two groups
// separately.
const qconf_tlv_param_list macvlan_list = {__VD_ATTR_MAX, macvlan_attrs, nullptr, 1, dev_next};
const qconf_tlv_param_list veth_list = {__VD_ATTR_MAX, veth_attrs, nullptr, 1, dev_next};
const qconf_tlv_param_list vlan_list = {__VD_ATTR_MAX, vlan_attrs, nullptr, 1, dev_next};
const qconf_tlv_param_list macvlan_own = {__VD_ATTR_MAX, macvlan_attrs, nullptr, 0, nullptr};
const qconf_tlv_param_list veth_own = {__VD_ATTR_MAX, veth_attrs, nullptr, 0, nullptr};
const qconf_tlv_param_list vlan_own = {__VD_ATTR_MAX, vlan_attrs, nullptr, 0, nullptr};


struct vdev : device {
	vdev_kind kind = VDEV_MACVLAN;
	// The set_state that device_init left in place, saved by vdev_create before it is replaced;
	// vdev_set_state calls it around the kernel work.
	int (*generic_set_state)(device *dev, bool up) = nullptr;
	// Table of the last accepted configuration. It is null until the first vdev_reload ends, which
	// is how that function tells creation from a later change.
	tlv_ptr config_copy;
	std::string ifname;  // parent
	std::string mode;
	bool has_mac = false;
	uint8_t mac[6] = {};
	std::string peer;
	bool has_peer_mac = false;
	uint8_t peer_mac[6] = {};
	// EtherType of the tag in host byte order: 0x8100 for 802.1Q, changed to 0x88a8 by vdev_create
	// for the 802.1ad type.
	uint16_t proto = 0x8100;
	uint32_t vid = 1;  // as configured: one past 4094 is refused, never cut to 16 bits
};

vdev *of(device *d)
{
	return static_cast<vdev *>(d);
}

const tlvmsg_policy *policy_of(vdev_kind k)
{
	return k == VDEV_MACVLAN ? macvlan_attrs : k == VDEV_VETH ? veth_attrs : vlan_attrs;
}
const qconf_tlv_param_list *own_list(vdev_kind k)
{
	return k == VDEV_MACVLAN ? &macvlan_own : k == VDEV_VETH ? &veth_own : &vlan_own;
}

bool set_mac(rtnl_link *l, const uint8_t *mac)
{
	nl_addr_ptr a(nl_addr_build(AF_LLC, mac, 6));
	if (!a)
		return false;
	rtnl_link_set_addr(l, a.get());
	return true;
}

// Gives 0 for an empty or unknown mode; create_link then leaves the attribute out and the kernel's
// default applies. "bridge" gives 4, for example.
int macvlan_mode(const std::string &m)
{
	static const struct {
		const char *name;
		int mode;
	} modes[] = {{"private", 1}, {"vepa", 2}, {"bridge", 4}, {"passthru", 8}};
	for (auto &x : modes)
		if (m == x.name)
			return x.mode;
	return 0;
}

// The link request of the kind; 0 or a negative error.
int create_link(vdev *v)
{
	const char *n = v->name.c_str();
	if (v->kind == VDEV_VETH) {
		nl_link_ptr l(rtnl_link_veth_alloc());
		if (!l)
			return -NLE_NOMEM;
		rtnl_link *peer = rtnl_link_veth_get_peer(l.get());
		rtnl_link_set_name(l.get(), n);
		if (v->has_mac && !set_mac(l.get(), v->mac))
			return -NLE_NOMEM;
		if (!v->peer.empty())
			rtnl_link_set_name(peer, v->peer.c_str());
		if (v->has_peer_mac && !set_mac(peer, v->peer_mac))
			return -NLE_NOMEM;
		// Getting the peer took a reference of its own. Giving it back here leaves the peer alive
		// through the link that contains it, which is still to be sent.
		rtnl_link_put(peer);
		int ret = system_link_create(l.get());
		if (ret) {
			if (!v->peer.empty())
				D(SYSTEM, "Error adding veth '%s' with peer '%s': %d\n", n, v->peer.c_str(), ret);
			else
				D(SYSTEM, "Error adding veth '%s': %d\n", n, ret);
		}
		return ret;
	}
	// The index is looked up by name at each creation, because a parent that was deleted and made
	// again has a new one.
	int parent = v->parent.dev ? system_if_resolve(v->parent.dev->name.c_str()) : 0;
	if (parent <= 0)
		return -NLE_NODEV;
	nl_link_ptr l(v->kind == VDEV_MACVLAN ? rtnl_link_macvlan_alloc() : rtnl_link_vlan_alloc());
	if (!l)
		return -NLE_NOMEM;
	rtnl_link_set_name(l.get(), n);
	rtnl_link_set_link(l.get(), parent);
	if (v->kind == VDEV_MACVLAN) {
		if (v->has_mac && !set_mac(l.get(), v->mac))
			return -NLE_NOMEM;
		if (int m = macvlan_mode(v->mode))
			(void)rtnl_link_macvlan_set_mode(l.get(), (uint32_t)m);
	} else {
		// Must come before the cast below: 65537 cut to 16 bits would become VLAN 1.
		if (v->vid > SYS_VLAN_ID_MAX) {
			D(SYSTEM, "Error adding vlandev '%s' over '%s': vid %u out of range\n", n, v->parent.dev->name.c_str(), v->vid);
			return -NLE_RANGE;
		}
		if (rtnl_link_vlan_set_id(l.get(), (uint16_t)v->vid) < 0 ||
		    rtnl_link_vlan_set_protocol(l.get(), htons(v->proto)) < 0)
			return -NLE_NOMEM;
	}
	int ret = system_link_create(l.get());
	if (ret < 0)
		D(SYSTEM, "Error adding %s '%s' over '%s': %d\n", v->kind == VDEV_MACVLAN ? "macvlan" : "vlandev", n,
		  v->parent.dev->name.c_str(), ret);
	return ret;
}

// Going up claims the parent, makes the link, then runs the general handler; a failure undoes the
// steps already taken in reverse order. Going down ignores errors from the handler and the
// deletion, so the parent is released whatever they return.
int vdev_set_state(device *dev, bool up)
{
	vdev *v = of(dev);
	D(SYSTEM, "%s_set_state(%s, %u)\n", v->kind == VDEV_MACVLAN ? "macvlan" : v->kind == VDEV_VETH ? "veth" : "vlandev",
	  dev->name.c_str(), up);
	bool stacked = v->kind != VDEV_VETH;
	if (!up) {
		(void)v->generic_set_state(dev, false);
		(void)system_link_delete(dev->name.c_str());
		if (stacked)
			device_release(&v->parent);
		return 0;
	}
	// The parent may itself be a device that exists in the kernel only while claimed, so
	// create_link could not resolve its index before this.
	if (stacked) {
		int ret = device_claim(&v->parent);
		if (ret < 0)
			return ret;
	}
	int ret = create_link(v);
	if (ret < 0) {
		if (stacked)
			device_release(&v->parent);
		return ret;
	}
	ret = v->generic_set_state(dev, true);
	if (ret) {
		(void)system_link_delete(dev->name.c_str());
		if (stacked)
			device_release(&v->parent);
	}
	return ret;
}

void parent_cb(device_user *u, device_event ev)
{
	auto *v = (vdev *)u->priv;
	if (ev == DEV_EVENT_ADD)
		device_set_present(v, true);
	else if (ev == DEV_EVENT_REMOVE)
		device_set_present(v, false);
	else if (ev == DEV_EVENT_TOPO_CHANGE)
		device_broadcast_event(v, DEV_EVENT_TOPO_CHANGE);
}

// Attaches the device to the parent its options name. An unchanged parent keeps its user entry, so
// a reload does not disturb a claim held through it. A veth has no parent and is present at once;
// a stacked device without one is marked absent, and otherwise presence is left to parent_cb.
void vdev_config_init(device *dev)
{
	vdev *v = of(dev);
	if (v->kind == VDEV_VETH) {
		device_set_present(dev, true);
		return;
	}
	device *p = v->ifname.empty() ? nullptr : device_get(v->ifname.c_str(), 1);
	if (p != v->parent.dev) {
		device_remove_user(&v->parent);
		if (p)
			device_add_user(&v->parent, p);
	}
	if (!p)
		device_set_present(dev, false);
}

// Every field is written even when its option is missing, so an option dropped from the
// configuration falls back to its default on reload.
void parse_own(vdev *v, tlv_attr **tb)
{
	tlv_attr *a;
	v->ifname = (a = tb[VD_ATTR_IFNAME]) ? tlvmsg_get_string(a) : "";
	v->mode = (a = tb[VD_ATTR_MODE]) ? tlvmsg_get_string(a) : "";
	v->has_mac = (a = tb[VD_ATTR_MACADDR]) && mac_parse(tlvmsg_get_string(a), v->mac);
	v->peer = (a = tb[VD_ATTR_PEER_NAME]) ? tlvmsg_get_string(a) : "";
	// An overlong peer name is dropped, and create_link then sends none, as if it had not been
	// configured.
	if (v->peer.size() > SYS_IFNAME_MAX)
		v->peer.clear();
	v->has_peer_mac = (a = tb[VD_ATTR_PEER_MACADDR]) && mac_parse(tlvmsg_get_string(a), v->peer_mac);
	// A negative number wraps to a large one and fails the range test: -1 becomes 4294967295. The
	// warning below casts it back, so the log shows -1.
	v->vid = (a = tb[VD_ATTR_VID]) ? tlvmsg_get_u32(a) : 1;
	if (v->kind == VDEV_VLAN && v->vid > SYS_VLAN_ID_MAX)
		dz_log(L_WARNING, "Device '%s': vid %d is not a VLAN id (0 to %u)\n", v->name.c_str(), (int)v->vid, SYS_VLAN_ID_MAX);
}

// Parses a private copy, and on a parse error leaves the device as it was. A difference in either
// the general or the kind's own options asks for a restart; otherwise the new settings count as
// applied.
device_config_result vdev_reload(device *dev, tlv_attr *config)
{
	vdev *v = of(dev);
	tlv_ptr copy(config ? tlv_memdup(config) : nullptr);
	std::vector<tlv_attr *> dtb(device_attr_list.n_params);
	tlv_attr *tb[__VD_ATTR_MAX];
	if (tlvmsg_parse_attr(device_attr_list.params, device_attr_list.n_params, dtb.data(), copy.get()) < 0 ||
	    tlvmsg_parse_attr(policy_of(v->kind), __VD_ATTR_MAX, tb, copy.get()) < 0)
		return DEV_CONFIG_NO_CHANGE;
	device_init_settings(dev, dtb.data());
	parse_own(v, tb);
	device_config_result ret = DEV_CONFIG_APPLIED;
	if (v->config_copy) {
		if (!qconf_tlv_check_equal(v->config_copy.get(), copy.get(), &device_attr_list) ||
		    !qconf_tlv_check_equal(v->config_copy.get(), copy.get(), own_list(v->kind)))
			ret = DEV_CONFIG_RESTART;
		vdev_config_init(dev);
	}
	// Replaced last, since the comparison above needs the old table.
	v->config_copy = std::move(copy);
	return ret;
}

device *vdev_create(const char *name, device_type *type, tlv_attr *config, vdev_kind kind)
{
	auto v = std::make_unique<vdev>();
	v->kind = kind;
	if (device_init(v.get(), type, name) < 0)
		return nullptr;
	// device_init must have run by now, as this saves the handler it installed; the next line then
	// puts the kernel work in front of it.
	v->generic_set_state = v->set_state;
	v->set_state = vdev_set_state;
	v->parent.cb = parent_cb;
	v->parent.priv = v.get();
	v->config_pending = true;
	// Both VLAN types share vlan_create, so the address of the type is what selects the tag
	// protocol.
	if (type == &vlan_8021ad_type)
		v->proto = 0x88a8;
	(void)vdev_reload(v.get(), config);
	return v.release();
}

device *macvlan_create(const char *name, device_type *type, tlv_attr *config)
{
	return vdev_create(name, type, config, VDEV_MACVLAN);
}
device *veth_create(const char *name, device_type *type, tlv_attr *config)
{
	return vdev_create(name, type, config, VDEV_VETH);
}
device *vlan_create(const char *name, device_type *type, tlv_attr *config)
{
	return vdev_create(name, type, config, VDEV_VLAN);
}

void vdev_dump_info(device *dev, tlv_buf *b)
{
	vdev *v = of(dev);
	if (v->kind != VDEV_VETH && v->parent.dev)
		(void)tlvmsg_add_string(b, "parent", v->parent.dev->name.c_str());
	if (v->kind == VDEV_VLAN)
		device_dump_link(b, dev);
	if (v->kind == VDEV_VETH && !v->peer.empty())
		(void)tlvmsg_add_string(b, "peer", v->peer.c_str());
}

void vdev_free(device *dev)
{
	vdev *v = of(dev);
	// Leaves the parent's users first, so that parent_cb can no longer be called with an object
	// about to be deleted.
	device_remove_user(&v->parent);
	device_cleanup(dev);
	delete v;
}

}  // namespace

device_type macvlan_device_type = {
	"macvlan", false, nullptr, &macvlan_list, macvlan_create, vdev_config_init, vdev_reload, vdev_dump_info,
	nullptr, nullptr, vdev_free,
};
device_type veth_device_type = {
	"veth", false, nullptr, &veth_list, veth_create, vdev_config_init, vdev_reload, vdev_dump_info,
	nullptr, nullptr, vdev_free,
};
device_type vlan_8021q_type = {
	"8021q", false, nullptr, &vlan_list, vlan_create, vdev_config_init, vdev_reload, vdev_dump_info,
	nullptr, nullptr, vdev_free,
};
device_type vlan_8021ad_type = {
	"8021ad", false, nullptr, &vlan_list, vlan_create, vdev_config_init, vdev_reload, vdev_dump_info,
	nullptr, nullptr, vdev_free,
};

// Stops at the first type that cannot be added; those added before it stay registered.
int vdev_init(void)
{
	for (device_type *t : {&macvlan_device_type, &veth_device_type, &vlan_8021q_type, &vlan_8021ad_type})
		if (device_type_add(t) < 0)
			return -1;
	return 0;
}
