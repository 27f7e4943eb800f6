// Bus objects: network, network.device, network.wireless, network.interface and one per interface.
#pragma once

#include "hub/libhub.h"

struct interface;

extern hub_context *hub_ctx;
extern hub_object iface_object;  // network.interface

// Publishes the four fixed objects (each failure reported on stderr).
void hubobj_init(hub_context *ctx);
void hubobj_add_interface(interface *iface);
// While held, new interfaces' objects wait; releasing publishes them all
// with one exchange (a configuration load makes a hundred at once).
void hubobj_hold_interfaces(bool hold);
void hubobj_remove_interface(interface *iface);
// The interface status record; false when the message could not be built.
bool interface_dump_status(tlv_buf *b, interface *iface);
const char *interface_event_name(int ev);
