// The bus daemon's registry: objects, subscriptions, calls and events, without sockets.
#pragma once

#include <cstdint>

#include "hub/hubd_acl.h"
#include "hub/hubmsg.h"
#include "vazavuz/avl.h"
#include "vazavuz/list.h"

// Limits of one connection and of all connections of one uid (uid 0 has
// the `root` figures).  Counted here: objects, signature bytes and pending
// calls; the connection layer counts input, output and descriptors.
struct hubd_limits {
	unsigned objects;          // per uid
	unsigned sig_bytes;        // per uid, signatures of its objects
	unsigned calls;            // per connection, calls awaiting an answer
	unsigned connections;      // per uid
	unsigned in_bytes;         // per uid, partial messages held in input
	unsigned out_bytes;        // per connection, queued output
	unsigned fds;              // per connection, descriptors queued to it
};

extern const hubd_limits hubd_user_limits;
extern const hubd_limits hubd_root_limits;

// What one uid holds across its connections.
struct hubd_usage {
	uid_t uid;
	unsigned connections;
	unsigned objects;
	size_t sig_bytes;
	size_t in_bytes;
};

const hubd_limits &hubd_limits_for(uid_t uid);

// The bus side of one connection.
struct hubd_client {
	struct avl_node avl;
	uint32_t id;
	struct hubd_cred cred;
	hubd_usage *usage;           // shared by the uid's connections
	struct list_head objects;
	struct list_head calls;      // calls this client made
	struct list_head serving;    // calls waiting for this client's answer
	struct list_head notifies;   // notification groups awaiting answers
	unsigned n_calls;
	void *io;                    // the connection layer's record
};

// How the registry hands a message to a client; `fd` (-1: none) belongs to
// the callee from then on.  Set by the connection layer (or a test).
using hubd_send_fn = void (*)(hubd_client *c, int type, uint16_t seq, uint32_t peer_id,
			      const tlv_attr *body, int fd);
extern hubd_send_fn hubd_send;
// True when one more descriptor may be queued to the client (none: always).
using hubd_fd_room_fn = bool (*)(const hubd_client *c);
extern hubd_fd_room_fn hubd_fd_room;

// A client for a new connection with these credentials (its HELLO not yet
// sent), or none when out of memory or over the uid's connection quota.
[[nodiscard]] hubd_client *hubd_client_new(const hubd_cred &cred, int *status);
// Drops its objects, subscriptions and calls, telling those concerned.
void hubd_client_free(hubd_client *c);
hubd_client *hubd_client_find(uint32_t id);

// Handles one message from the client; false when the message is not one a
// client may send (a protocol error).
[[nodiscard]] bool hubd_bus_handle(hubd_client *c, hub_msg *m);

// Sends a STATUS message; the body is built in its own buffer.
void hubd_send_status(hubd_client *c, uint16_t seq, uint32_t obj_id, int status);

// True when an event type is matched by a registered pattern (a trailing
// `*` matches any rest).
bool hubd_pattern_match(const char *pattern, const char *s);

// Seeds the id counter (ids are unique among clients and objects).
void hubd_bus_seed(uint32_t seed);
