// Devices: the registry of typed device records, users and claims, presence and settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dezuru/settings.h"
#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg.h"

struct device;
struct device_type;

enum device_event {
	DEV_EVENT_ADD,
	DEV_EVENT_REMOVE,
	DEV_EVENT_UPDATE_IFNAME,
	DEV_EVENT_UPDATE_IFINDEX,
	DEV_EVENT_SETUP,
	DEV_EVENT_TEARDOWN,
	DEV_EVENT_UP,
	DEV_EVENT_DOWN,
	DEV_EVENT_LINK_UP,
	DEV_EVENT_LINK_DOWN,
	DEV_EVENT_TOPO_CHANGE,
};

// Embedded by whatever holds a device.
struct device_user {
	device *dev = nullptr;
	bool claimed = false;
	bool hotplug = false;
	bool alias = false;
	void (*cb)(device_user *u, device_event ev) = nullptr;
	void *priv = nullptr;
};

enum device_config_result { DEV_CONFIG_NO_CHANGE, DEV_CONFIG_APPLIED, DEV_CONFIG_RESTART, DEV_CONFIG_RECREATE };

// Devices that accept members at run time (bridges).
struct device_hotplug_ops {
	int (*prepare)(device *dev);
	int (*add)(device *main, device *member);
	int (*del)(device *main, device *member);
};

struct device_type {
	const char *name;
	bool bridge_capable;
	const char *name_prefix;
	const qconf_tlv_param_list *config_params;
	device *(*create)(const char *name, device_type *type, tlv_attr *config);
	void (*config_init)(device *dev);
	device_config_result (*reload)(device *dev, tlv_attr *config);
	void (*dump_info)(device *dev, tlv_buf *b);
	void (*dump_stats)(device *dev, tlv_buf *b);
	int (*check_state)(device *dev);
	void (*free)(device *dev);
};

struct tlv_free {
	void operator()(tlv_attr *a) const { free(a); }
};
using tlv_ptr = std::unique_ptr<tlv_attr, tlv_free>;

struct device {
	device_type *type = nullptr;
	std::vector<device_user *> users;
	std::vector<device_user *> aliases;
	std::string name;
	int ifindex = 0;
	tlv_ptr config;
	bool config_pending = false;
	bool sys_present = false;
	bool present = false;
	int active = 0;
	bool link_active = false;
	bool external = false;
	bool disabled = false;
	bool deferred = false;
	bool hidden = false;
	bool current_config = false;
	bool iface_config = false;
	bool default_config = false;
	bool wireless = false;
	bool wireless_ap = false;       // in access-point mode
	bool wireless_isolate = false;  // isolates its clients
	bool in_tree = false;
	bool dead = false;  // out of the registry, freed once the running callbacks return
	std::string config_iface;
	int (*set_state)(device *dev, bool up) = nullptr;
	const device_hotplug_ops *hotplug_ops = nullptr;
	device_user parent;
	device_settings orig_settings = {};
	device_settings settings = {};
	// Alias devices: the interface they follow and the device they stand for.
	std::string alias_iface;
	device_user alias_target;
	device *alias_pending = nullptr;
	bool alias_switch_pending = false;
};

extern device_type simple_device_type;
extern const qconf_tlv_param_list device_attr_list;
extern bool config_loading;  // set while the configuration loads

// Registers a type by name; -1 (with a warning) when the name is taken.
[[nodiscard]] int device_type_add(device_type *type);
device_type *device_type_get(const char *name);

// Looks the name up; create 0 only looks, 1 creates a simple device, 2
// creates or turns the device external.  None when the name is unusable.
device *device_get(const char *name, int create);
device *device_find(const char *name);
device *device_create(const char *name, device_type *type, tlv_attr *config);
device_config_result device_apply_config(device *dev, device_type *type, tlv_attr *config);
void device_init_settings(device *dev, tlv_attr **tb);
// Fills a new record (name checked against the kernel's limit); 0 or -1.
[[nodiscard]] int device_init(device *dev, device_type *type, const char *ifname);
void device_cleanup(device *dev);

void device_add_user(device_user *u, device *dev);
void device_remove_user(device_user *u);
[[nodiscard]] int device_claim(device_user *u);
void device_release(device_user *u);
void device_broadcast_event(device *dev, device_event ev);
void device_set_present(device *dev, bool present);
void device_set_link(device *dev, bool up);
void device_set_deferred(device *dev, bool deferred);
void device_set_ifindex(device *dev, int ifindex);
[[nodiscard]] int device_set_ifname(device *dev, const char *name);

void device_lock(void);
void device_unlock(void);
void device_free_unused(void);
// Start of a configuration load: every device forgets it was configured.
void device_reset_config(void);
// End of a load: stale simple devices replaced, pending initialisations run.
void device_reset_old(void);
void device_init_pending(void);
// Applies one `device` section.
void device_apply_section(qconf_section *s);

// The layer-3 device of an interface that is up, or none (set by the
// interface layer): where a new alias device starts.
extern device *(*alias_lookup_iface)(const char *iface);
// Alias devices ("@name"): point the alias of `iface` at `dev` (or none).
void alias_notify_device(const char *iface, device *dev);
// network.device set_alias: 0 or a bus status.
[[nodiscard]] int device_set_alias(tlv_attr *aliases, device *dev);

// Status record of one device, or of every present device.
void device_dump_status(tlv_buf *b, device *dev);
// The link fields of the status record (modes, speed, autonegotiation), when
// the kernel reports link settings for the device.
void device_dump_link(tlv_buf *b, device *dev);

// Connects the kernel layer's events to the registry.
void device_init_events(void);
