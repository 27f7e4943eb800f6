// Dotted VLAN devices: a name such as "eth0.1" tags VLAN 1 on eth0, made on first reference and held in the kernel while claimed.
#include "dezuru/vlan.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dezuru/device.h"
#include "dezuru/log.h"
#include "dezuru/system.h"

namespace {

struct dotted_vlan : device {
	int (*generic_set_state)(device *dev, bool up) = nullptr;
	uint16_t id = 0;
};

dotted_vlan *of(device *d)
{
	return static_cast<dotted_vlan *>(d);
}

std::string vlan_name(const device *parent, unsigned id)
{
	return parent->name + "." + std::to_string(id);
}

int vlan_set_state(device *dev, bool up)
{
	dotted_vlan *v = of(dev);
	const char *n = dev->name.c_str();
	if (!up) {
		(void)v->generic_set_state(dev, false);
		// Gone already when its parent went away.
		int ret = system_vlan_del(n);
		if (ret < 0 && ret != -ENODEV)
			D(SYSTEM, "Error deleting vlan '%s': %d\n", n, ret);
		device_release(&v->parent);
		return 0;
	}
	int ret = device_claim(&v->parent);
	if (ret < 0)
		return ret;
	ret = system_vlan_add(v->parent.dev->name.c_str(), v->id);
	// One that exists already (made before the daemon started) is taken
	// over as it is.
	if (ret < 0 && ret != -EEXIST) {
		D(SYSTEM, "Error adding vlan '%s' over '%s': %d\n", n, v->parent.dev->name.c_str(), ret);
		device_release(&v->parent);
		return ret;
	}
	bool made = ret == 0;
	ret = v->generic_set_state(dev, true);
	if (ret) {
		if (made)
			(void)system_vlan_del(n);
		device_release(&v->parent);
	}
	return ret;
}

void parent_cb(device_user *u, device_event ev)
{
	auto *v = static_cast<dotted_vlan *>(u->priv);
	switch (ev) {
	case DEV_EVENT_ADD:
		device_set_present(v, true);
		break;
	case DEV_EVENT_REMOVE:
		device_set_present(v, false);
		break;
	case DEV_EVENT_UPDATE_IFNAME: {
		std::string n = vlan_name(u->dev, v->id);
		// A name past the kernel's limit cannot be given: the VLAN stays
		// away (it cannot be freed while its users hold it).
		if (n.size() > SYS_IFNAME_MAX || device_set_ifname(v, n.c_str()) < 0) {
			dz_log(L_WARNING, "VLAN '%s' cannot follow its parent to '%s'\n", v->name.c_str(), n.c_str());
			device_set_present(v, false);
		}
		break;
	}
	case DEV_EVENT_TOPO_CHANGE:
		device_broadcast_event(v, DEV_EVENT_TOPO_CHANGE);
		break;
	default:
		break;
	}
}

void vlan_free(device *dev)
{
	device_cleanup(dev);
	delete of(dev);
}

// The dotted VLAN with this id among the parent's users.
device *find_vlan(device *parent, unsigned id)
{
	for (device_user *u : parent->users)
		if (u->cb == parent_cb && static_cast<dotted_vlan *>(u->priv)->id == id)
			return static_cast<dotted_vlan *>(u->priv);
	return nullptr;
}

device *make_vlan(device *parent, unsigned id)
{
	std::string n = vlan_name(parent, id);
	D(DEVICE, "Create vlan device '%s'\n", n.c_str());
	auto v = std::make_unique<dotted_vlan>();
	v->id = (uint16_t)id;
	v->hidden = parent->hidden;
	if (device_init(v.get(), &vlan_device_type, n.c_str()) < 0)
		return nullptr;
	v->default_config = true;
	v->generic_set_state = v->set_state;
	v->set_state = vlan_set_state;
	v->parent.cb = parent_cb;
	v->parent.priv = v.get();
	device_add_user(&v->parent, parent);
	// A kernel device of that name is not the VLAN's presence: the parent's is.
	if (!parent->present)
		device_set_present(v.get(), false);
	return v.release();
}

bool parse_id(std::string_view s, unsigned *id)
{
	if (s.empty() || s.front() < '0' || s.front() > '9')
		return false;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *id);
	return ec == std::errc() && end == s.data() + s.size() && *id <= SYS_VLAN_ID_MAX;
}

}  // namespace

device_type vlan_device_type = {
	"VLAN", false, nullptr, &device_attr_list, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, vlan_free,
};

device *get_vlan_device(const char *name, int create)
{
	std::string_view rest(name);
	size_t dot = rest.find('.');
	if (dot == std::string_view::npos)
		return nullptr;
	device *dev = device_get(std::string(rest.substr(0, dot)).c_str(), create ? 1 : 0);
	while (dev && dot != std::string_view::npos) {
		rest.remove_prefix(dot + 1);
		dot = rest.find('.');
		unsigned id;
		if (!parse_id(rest.substr(0, dot), &id))
			return nullptr;
		device *next = find_vlan(dev, id);
		// A device of that name made otherwise (a `device` section) is
		// the one meant.
		if (!next)
			next = device_find(vlan_name(dev, id).c_str());
		if (!next && create)
			next = make_vlan(dev, id);
		dev = next;
	}
	return dev;
}
