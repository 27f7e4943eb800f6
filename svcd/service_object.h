// The `service` bus object: methods into the service manager and its notifications.
#pragma once

#include "vazavuz/tlvmsg.h"

struct hub_context;
struct instance;

struct hub_method;

// The methods of `service`, in the object's order (n: their number).
const struct hub_method *service_object_methods(int *n);
// Publishes `service` on the connection; a bus status.
int service_object_add(struct hub_context *ctx);
// Sends a notification on `service` (nothing while disconnected).
void service_notify(const char *type, struct tlv_attr *msg);
// {service: name} notifications of a service.
void service_notify_service(const char *type, const char *name);
// {service, instance} notifications of an instance.
void service_notify_instance(const char *type, const struct instance *in);
