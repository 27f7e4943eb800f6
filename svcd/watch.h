// Watched bus objects: their notifications become trigger events.
#pragma once

struct hub_context;

void watch_add(const char *path, void *owner);
void watch_del(void *owner);
// Registers the subscriber and the "hub.object.add" handler on a (new or
// renewed) connection and subscribes every watched object already on the bus
// (`existing`; a first connection leaves that to the object's registration).
void watch_connect(struct hub_context *ctx, bool existing);
// The connection is gone: every subscription is void.
void watch_disconnect(void);
