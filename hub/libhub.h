// Bus client library: connections, objects, calls, notifications and events.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include "vazavuz/avl.h"
#include "vazavuz/evloop.h"
#include "vazavuz/list.h"
#include "vazavuz/tlvmsg.h"
#include "vazavuz/utils.h"

#define HUB_DEFAULT_SOCKET "/var/run/hub.sock"
// Largest message on the bus, header included.
#define HUB_MAX_MSGLEN (1u << 20)

// Status of a bus operation; also the status a method handler returns.
enum hub_status {
	HUB_STATUS_OK = 0,
	HUB_STATUS_INVALID_COMMAND = 1,
	HUB_STATUS_INVALID_ARGUMENT = 2,
	HUB_STATUS_METHOD_NOT_FOUND = 3,
	HUB_STATUS_NOT_FOUND = 4,
	HUB_STATUS_NO_DATA = 5,
	HUB_STATUS_PERMISSION_DENIED = 6,
	HUB_STATUS_TIMEOUT = 7,
	HUB_STATUS_NOT_SUPPORTED = 8,
	HUB_STATUS_UNKNOWN_ERROR = 9,
	HUB_STATUS_CONNECTION_FAILED = 10,
	HUB_STATUS_LAST = HUB_STATUS_CONNECTION_FAILED,
};

struct hub_context;
struct hub_object;
struct hub_request;
struct hub_request_data;
struct hub_subscriber;
struct hub_event_handler;

// A method handler: `msg` is the argument table (never null; its members are
// walked with tlvmsg_for_each_member or parsed with tlvmsg_parse_attr). The
// return value is the call's status, unless the handler deferred the request.
typedef int (*hub_handler_t)(struct hub_context *ctx, struct hub_object *obj,
			     struct hub_request_data *req, const char *method,
			     struct tlv_attr *msg);
// The object gained its first subscriber or lost its last (obj->has_subscribers).
typedef void (*hub_state_handler_t)(struct hub_context *ctx, struct hub_object *obj);
typedef void (*hub_connect_handler_t)(struct hub_context *ctx);
// A reply table of an outgoing call (`type` is the message type).
typedef void (*hub_data_handler_t)(struct hub_request *req, int type, struct tlv_attr *msg);
// A descriptor passed with the reply; the handler owns it.
typedef void (*hub_fd_handler_t)(struct hub_request *req, int fd);
// The call is over with status `ret`.
typedef void (*hub_complete_handler_t)(struct hub_request *req, int ret);
typedef void (*hub_event_handler_t)(struct hub_context *ctx, struct hub_event_handler *ev,
				    const char *type, struct tlv_attr *msg);
// The object a subscriber followed has gone away.
typedef void (*hub_remove_handler_t)(struct hub_context *ctx, struct hub_subscriber *s,
				     uint32_t id);

struct hub_method {
	const char *name;
	hub_handler_t handler;
	const struct tlvmsg_policy *policy;  // argument names and types (shown by `hub list -v`)
	int n_policy;
};

struct hub_object_type {
	const char *name;
	uint32_t id;  // assigned by the daemon
	const struct hub_method *methods;
	int n_methods;
};

// A published object. The caller owns the record; set name (the path, or
// none for an object that is only called by id), type, methods, n_methods.
struct hub_object {
	struct avl_node avl;  // in the connection's object tree, by id
	const char *name;
	uint32_t id;
	const char *path;     // same as name
	struct hub_object_type *type;
	hub_state_handler_t subscribe_cb;
	bool has_subscribers;
	const struct hub_method *methods;
	int n_methods;
};

// An incoming call as its handler sees it.
struct hub_request_data {
	uint32_t object;    // called object
	uint32_t peer;      // caller's client id
	uint16_t seq;
	bool deferred;
	bool no_reply;
	// The caller's uid and gid as the daemon took them from its socket (a
	// caller cannot choose them); (uid_t)-1 and (gid_t)-1 when the daemon
	// sent none, and in notifications.
	uid_t uid;
	gid_t gid;
	// Descriptor that came with the call, or -1. A handler that keeps it sets
	// the field to -1; otherwise it is closed when the handler returns.
	int req_fd;
	// Descriptor to pass back to the caller with the final status (-1: none);
	// closed in this process once it is sent.
	int fd;
};

// An outgoing call. Synchronous calls keep it on the stack; for an
// asynchronous one the caller owns the record until complete_cb has run.
struct hub_request {
	struct list_head list;
	int status_code;
	bool status_msg;
	bool cancelled;
	bool notify;
	uint32_t peer;        // called object id
	uint16_t seq;
	hub_data_handler_t data_cb;
	hub_fd_handler_t fd_cb;
	hub_complete_handler_t complete_cb;
	void *priv;
	struct hub_context *ctx;
	struct evloop_timeout timeout;
	int timeout_ms;       // asynchronous calls: 0 waits without limit
};

// Receives the notifications of every object it is subscribed to; cb gets the
// notification type as its method name and answers a status.
struct hub_subscriber {
	struct hub_object obj;
	hub_handler_t cb;
	hub_remove_handler_t remove_cb;
};

struct hub_event_handler {
	struct hub_object obj;
	hub_event_handler_t cb;
};

// Received message being assembled (library-internal).
struct hub_rxbuf {
	uint8_t *buf;
	uint32_t len;
	uint32_t size;
	int fds[4];
	uint32_t fd_pos[4];
	int n_fds;
};

// One bus connection. Embed it or get one from hub_connect.
struct hub_context {
	struct list_head requests;    // outgoing calls waiting for replies
	struct avl_tree objects;      // published objects, by id
	struct list_head pending;     // incoming messages kept while a sync call waits
	struct evloop_fd sock;
	struct evloop_timeout pending_timer;
	uint32_t local_id;            // our client id, from the daemon's greeting
	uint16_t request_seq;
	bool cancel_poll;
	int stack_depth;
	hub_connect_handler_t connection_lost;  // default: end the event loop
	struct hub_rxbuf rx;
	bool allocated;               // from hub_connect: hub_free frees it
};

// A connection that keeps itself connected (hub_auto_connect).
struct hub_auto_conn {
	struct hub_context ctx;
	struct evloop_timeout timer;
	const char *path;             // none: HUB_DEFAULT_SOCKET
	hub_connect_handler_t cb;
	bool connected;               // cb has run
};

// Descriptions of published objects, as hub_lookup reports them.
struct hub_object_data {
	uint32_t id;
	uint32_t type_id;
	const char *path;
	struct tlv_attr *signature;   // table: method name -> table of argument name -> int32 type
};
typedef void (*hub_lookup_handler_t)(struct hub_context *ctx, struct hub_object_data *obj, void *priv);

// Declaring method tables:
//   static const struct hub_method m[] = { HUB_METHOD("status", h_status, status_policy),
//                                          HUB_METHOD_NOARG("dump", h_dump) };
//   static struct hub_object_type t = HUB_OBJECT_TYPE("network", m);
#define HUB_METHOD(_name, _handler, _policy) \
	{ _name, _handler, _policy, (int)ARRAY_SIZE(_policy) }
#define HUB_METHOD_NOARG(_name, _handler) \
	{ _name, _handler, nullptr, 0 }
#define HUB_OBJECT_TYPE(_name, _methods) \
	{ _name, 0, _methods, (int)ARRAY_SIZE(_methods) }

// Connections.
// A new connection to the daemon at `path` (none: HUB_DEFAULT_SOCKET), or
// none when it cannot be reached.
struct hub_context *hub_connect(const char *path);
// Same on a caller-owned record; a bus status.
int hub_connect_ctx(struct hub_context *ctx, const char *path);
// Closes and frees a connection from hub_connect.
void hub_free(struct hub_context *ctx);
// Closes an embedded connection without freeing it; pending calls end with 10.
void hub_shutdown(struct hub_context *ctx);
// Lets the event loop read the bus socket.
void hub_add_evloop(struct hub_context *ctx);
// Connects now, retrying every 1000 ms (printing "failed to connect to hub"),
// then calls conn->cb once; a lost connection is re-established every 1000 ms
// and its objects published again, without calling cb.
void hub_auto_connect(struct hub_auto_conn *conn);
// Reopens the socket, checks the greeting, sets non-blocking mode and
// publishes the connection's objects again (subscriptions and event handlers
// are not renewed). 0; 10 when the connection fails; 9 otherwise.
int hub_reconnect(struct hub_context *ctx, const char *path);

// Objects.
int hub_add_object(struct hub_context *ctx, struct hub_object *obj);
// Adds the objects, sending each request before the replies are awaited (the
// daemon adds them in this order); each is then published or has id 0. 0, or
// the first failure's status.
int hub_add_objects(struct hub_context *ctx, struct hub_object *const *objs, size_t n);
int hub_remove_object(struct hub_context *ctx, struct hub_object *obj);
// 0 and the id; 4 when no object has that path.
int hub_lookup_id(struct hub_context *ctx, const char *path, uint32_t *id);
// Reports every object whose path matches `pattern` (a trailing "*" matches
// any rest; none: every object); 4 when none matches.
int hub_lookup(struct hub_context *ctx, const char *pattern, hub_lookup_handler_t cb, void *priv);

// Outgoing calls. `msg` is an argument table (a buffer's head), or none.
// Synchronous: cb gets each reply table; the result is the call's status (7
// when `timeout` ms passed, 0 waits without limit; 10 when the connection is
// lost; 5 when no status came). `fd` (-1: none) is passed to the callee and
// closed here.
int hub_invoke_fd(struct hub_context *ctx, uint32_t obj, const char *method,
		  struct tlv_attr *msg, hub_data_handler_t cb, void *priv,
		  int timeout, int fd);
static inline int hub_invoke(struct hub_context *ctx, uint32_t obj, const char *method,
			     struct tlv_attr *msg, hub_data_handler_t cb, void *priv,
			     int timeout)
{
	return hub_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}
// Sends a call without waiting and prepares `req`; set its callbacks, priv and
// timeout_ms, then hand it to hub_complete_request_async (or wait for it with
// hub_complete_request). A bus status.
int hub_invoke_async_fd(struct hub_context *ctx, uint32_t obj, const char *method,
			struct tlv_attr *msg, struct hub_request *req, int fd);
static inline int hub_invoke_async(struct hub_context *ctx, uint32_t obj, const char *method,
				   struct tlv_attr *msg, struct hub_request *req)
{
	return hub_invoke_async_fd(ctx, obj, method, msg, req, -1);
}
// Lets the event loop finish the request: replies go to data_cb and fd_cb,
// the end (status, 7 after timeout_ms, 10 on a lost connection) to complete_cb.
void hub_complete_request_async(struct hub_context *ctx, struct hub_request *req);
// Waits for the request (timeout in ms, 0: no limit); its status.
int hub_complete_request(struct hub_context *ctx, struct hub_request *req, int timeout);
// Forgets the request: no callback runs for it any more.
void hub_abort_request(struct hub_context *ctx, struct hub_request *req);

// Answering calls.
// Sends a reply table to the caller; may be called several times.
int hub_send_reply(struct hub_context *ctx, struct hub_request_data *req, struct tlv_attr *msg);
// Takes over the request into `new_req`: the handler's return value is then
// ignored, and the call ends with hub_complete_deferred_request. The caller's
// descriptor (req_fd) moves to the copy, whose owner closes it.
void hub_defer_request(struct hub_context *ctx, struct hub_request_data *req,
		       struct hub_request_data *new_req);
void hub_complete_deferred_request(struct hub_context *ctx, struct hub_request_data *req, int ret);

// Notifications. Sends `type` with table `msg` to the object's subscribers;
// with timeout < 0 returns 0 at once, else waits up to `timeout` ms (0: no
// limit) until every subscriber has answered.
int hub_notify(struct hub_context *ctx, struct hub_object *obj, const char *type,
	       struct tlv_attr *msg, int timeout);
// Publishes the subscriber's object (no path; one method taking every
// notification). A bus status.
int hub_register_subscriber(struct hub_context *ctx, struct hub_subscriber *s);
int hub_unregister_subscriber(struct hub_context *ctx, struct hub_subscriber *s);
int hub_subscribe(struct hub_context *ctx, struct hub_subscriber *s, uint32_t id);
int hub_unsubscribe(struct hub_context *ctx, struct hub_subscriber *s, uint32_t id);

// Events. Registers the handler for event types matching `pattern` (a
// trailing "*" matches any rest; none: every event). A bus status.
int hub_register_event_handler(struct hub_context *ctx, struct hub_event_handler *ev,
			       const char *pattern);
int hub_unregister_event_handler(struct hub_context *ctx, struct hub_event_handler *ev);
int hub_send_event(struct hub_context *ctx, const char *type, struct tlv_attr *msg);
// Sends the event without waiting for the daemon's status, which is dropped:
// 0 once it is written or queued, 10 without a connection. Messages sent
// later on the connection still follow it.
int hub_post_event(struct hub_context *ctx, const char *type, struct tlv_attr *msg);

// The text of a status: "Success", "Invalid command", ... "Connection failed".
const char *hub_strerror(int status);
