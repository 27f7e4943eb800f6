// Protocol handlers: the registry, the handler contract and the built-in "static" and "none" handlers.
#pragma once

#include <map>
#include <string>

#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg.h"

struct interface;

enum {
	PROTO_FLAG_IMMEDIATE = 1,
	PROTO_FLAG_NODEV = 2,
	PROTO_FLAG_INIT_AVAILABLE = 4,
	PROTO_FLAG_RENEW_AVAILABLE = 8,
	PROTO_FLAG_FORCE_LINK_DEFAULT = 16,
	PROTO_FLAG_LASTERROR = 32,
	PROTO_FLAG_TEARDOWN_ON_L3_LINK_DOWN = 64,
	PROTO_FLAG_NO_TASK = 128,
};

enum proto_cmd { PROTO_CMD_SETUP, PROTO_CMD_TEARDOWN, PROTO_CMD_RENEW };
enum proto_event { PROTO_EVENT_UP, PROTO_EVENT_DOWN, PROTO_EVENT_LINK_LOST, PROTO_EVENT_RENEW };

struct proto_state;

struct proto_handler {
	const char *name;
	unsigned flags;
	const qconf_tlv_param_list *config_params;
	// Datatype strings per option of config_params (may be none).
	const char *const *datatypes;
	proto_state *(*attach)(const proto_handler *h, interface *iface, tlv_attr *config);
};

struct proto_state {
	const proto_handler *handler = nullptr;
	interface *iface = nullptr;
	void (*cb)(proto_state *s, proto_event ev) = nullptr;
	// Target of notify_proto: a bus status; none answers "not supported".
	int (*notify)(proto_state *s, tlv_attr *msg) = nullptr;
	int (*cmd)(proto_state *s, proto_cmd cmd, bool force) = nullptr;
	void (*free)(proto_state *s) = nullptr;
};

// Registration under a taken name is ignored.
void add_proto_handler(proto_handler *h);
const proto_handler *get_proto_handler(const char *name);
const std::map<std::string, proto_handler *> &proto_handlers(void);
// Attaches the interface's handler (or "none"), freeing the previous state.
void proto_attach_interface(interface *iface, tlv_attr *config);
int interface_proto_event_cmd(proto_state *s, proto_cmd cmd, bool force);
// The datatype string of option i of a handler.
const char *proto_datatype(const proto_handler *h, int i);

// Adds the default route through `gw` to the protocol set, with the
// interface's metric and table; false when `gw` does not parse.
bool proto_add_default_route(interface *iface, const char *gw, bool v6);

// Registers the script handlers found in the protocol directory (set by the
// script-protocol module; none: no script handlers).
extern void (*proto_script_scan)(int dirfd);

extern proto_handler no_proto;
extern proto_handler static_proto;
