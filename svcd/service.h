// Service registry: service records built from service descriptions, and the validation store.
#pragma once

#include "vazavuz/avl.h"
#include "vazavuz/list.h"
#include "vazavuz/vlist.h"
#include "vazavuz/tlvmsg.h"
#include "svcd/attrlist.h"

struct service {
	struct avl_node avl;        // in the registry, key: name
	const char *name;           // owned, in the same allocation
	bool deleted;               // waiting for its last instance to exit
	bool autostart;
	struct tlv_attr *trigger;   // owned copy of `triggers`, or none
	struct vlist_tree instances;
	struct list_head validators;
	struct tlv_attr *data;      // owned copy of `data`, or none
	struct attrlist data_index;
};

// One validation declaration: package, section type, option -> datatype.
struct validate {
	struct avl_node avl;        // in the global store, key: package (duplicates allowed)
	struct list_head list;      // in its service's list
	const char *package;
	const char *type;
	struct avl_tree rules;      // struct validate_rule by option
};

struct validate_rule {
	struct avl_node avl;
	const char *option;
	const char *rule;
};

extern struct avl_tree services;
extern struct avl_tree validators;

// Members of a service description, in the order of service_desc_policy.
enum {
	SERVICE_SET_NAME,
	SERVICE_SET_SCRIPT,
	SERVICE_SET_INSTANCES,
	SERVICE_SET_TRIGGER,
	SERVICE_SET_VALIDATE,
	SERVICE_SET_AUTOSTART,
	SERVICE_SET_DATA,
	__SERVICE_SET_MAX
};
extern const struct tlvmsg_policy service_set_policy[__SERVICE_SET_MAX];

// A service name names an init script: a plain file name (not empty, not
// "." or "..", no "/", no control or pattern characters).
bool service_name_valid(const char *name);
// Creates or updates the service that `msg` (a description table) names;
// add: offer the instances without closing a pass. A bus status (2 when
// the name is missing or not a valid service name).
int service_handle_set(struct tlv_attr *msg, bool add);
// The update pass over parsed members; 0 or -1 (out of memory).
int service_update(struct service *s, struct tlv_attr **tb, bool add);
// Deletes the whole service (its instances are stopped for good).
void service_delete(struct service *s);
// Removes a deleted service once it has no instance records left.
void service_stopped(struct service *s);
struct service *service_find(const char *name);
// Everything that must run before the first description arrives.
void service_init(void);
