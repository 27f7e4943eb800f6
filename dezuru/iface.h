// Interfaces: the record, the state machine with set-up and set-down, availability, aliases, errors and data.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dezuru/device.h"
#include "dezuru/ifip.h"
#include "hub/libhub.h"
#include "vazavuz/evloop.h"

struct proto_handler;
struct proto_state;

enum {
	IFEV_IFDOWN = 0,
	IFEV_IFUP = 1,
	IFEV_IFUP_FAILED = 2,
	IFEV_IFUPDATE = 3,
	IFEV_FREE = 4,
	IFEV_RELOAD = 5,
	IFEV_IFLINK = 6,
	IFEV_CREATE = 7,
};

enum interface_state { IFS_SETUP, IFS_UP, IFS_TEARDOWN, IFS_DOWN };
enum interface_config_state { IFC_NORMAL, IFC_RELOAD, IFC_REMOVE };

enum {
	IUF_ADDRESS = 1,
	IUF_ROUTE = 2,
	IUF_PREFIX = 4,
	IUF_DATA = 8,
};

struct interface_error {
	std::string subsystem;
	std::string code;
	std::vector<std::string> data;
};

struct interface_user {
	interface *iface = nullptr;
	void (*cb)(interface_user *u, interface *iface, int ev) = nullptr;
	void *priv = nullptr;
};

struct iface_hub_object {
	hub_object obj;
	interface *iface;
	std::string path;
};

struct interface {
	std::string name;
	std::string ifname;
	bool available = false;
	bool autostart = true;
	bool config_autostart = true;
	bool device_config = false;
	bool enabled = false;
	bool link_state = false;
	bool force_link = false;
	bool dynamic = false;
	bool link_up_event = false;
	bool policy_rules_set = false;
	int64_t start_time = 0;
	interface_state state = IFS_DOWN;
	interface_config_state config_state = IFC_NORMAL;
	unsigned updated = 0;
	int version = 0;  // configuration load that last offered it

	std::vector<interface_user *> users;
	std::string parent_ifname;
	interface_user parent_iface;

	device_user main_dev;
	device_user ext_dev;
	device_user l3_dev;
	bool main_dev_hotplug = false;  // the main device was added at run time

	tlv_ptr config;
	proto_handler *handler = nullptr;
	proto_state *proto = nullptr;

	ip_set proto_ip;
	ip_set config_ip;
	std::map<route_key, ip_entry<ip_route>> host_routes;

	int metric = 0;
	int dns_metric = 0;
	unsigned ip4table = 0;
	unsigned ip6table = 0;
	int assignment_length = 0;
	int32_t assignment_hint = -1;
	int assignment_iface_id_selection = 0;
	inet_address assignment_fixed_iface_id = {};
	std::vector<std::string> assignment_classes;
	int assignment_weight = 0;

	std::vector<interface_error> errors;
	// Errors of the configuration itself (an unknown protocol): they stay
	// until the configuration changes, whatever set-ups clear.
	std::vector<interface_error> config_errors;
	std::map<std::string, tlv_ptr> data;
	evloop_timeout remove_timer = {};
	std::unique_ptr<iface_hub_object> hub;

	// Out of the registry; the record itself goes once the current callback
	// chain has returned (callers up the stack may still hold it).
	bool removed = false;

	// Hotplug queue slot.
	bool queued = false;
	int queued_event = 0;
};

// Registry, in name order.
extern std::map<std::string, interface *> interfaces;
// Interface listeners for every interface (event fan-out, rule binder, ...).
extern std::vector<interface_user *> interface_listeners;

interface *interface_find(const std::string &name);
interface *interface_new(const char *name);
void interface_free(interface *iface);

void interface_event(interface *iface, int ev);
void interface_add_user(interface_user *u, interface *iface);
void interface_remove_user(interface_user *u);

void interface_set_up(interface *iface);
void interface_set_down(interface *iface);
void interface_set_down_keep(interface *iface, bool force);
void interface_set_available(interface *iface, bool available);
void interface_renew(interface *iface);
void interface_check_state(interface *iface);
void interface_claim_device(interface *iface);
void interface_handle_config_change(interface *iface);
void interface_set_main_dev(interface *iface, device *dev);
void interface_set_l3_dev(interface *iface, device *dev);
void interface_apply_device_config(interface *iface, device *dev);
int interface_attach_device(interface *iface, const char *name, bool ext);
int interface_detach_device(interface *iface, const char *name);
int interface_add_data(interface *iface, const tlv_attr *attr);
int interface_set_data(interface *iface, tlv_attr *msg);
void interface_add_error(interface *iface, const char *subsystem, const char *code,
			 const std::vector<std::string> &data = {});
void interface_clear_errors(interface *iface);
// Protocol event from the handler (PROTO_EVENT_*).
void interface_proto_event(interface *iface, int ev);
// network restart: every interface taken down, autostart kept.
void interface_down_all(void);
// The remove method: 0, or 2 when a removal is already pending.
int interface_remove_request(interface *iface);
// The layer-3 device name, or none.
const char *interface_l3_name(interface *iface);
