// Test service for the bus tests: an object with echo, deferred, descriptor
// and failure methods, kept published across daemon restarts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "hub/libhub.h"
#include "vazavuz/evloop.h"

namespace {

// Publishes one bus object whose handlers cover the ways a call can end: an immediate reply,
// several replies, a reply sent later from a timer, a descriptor, a bare status, no completion, or
// the death of the process. main fills in the object and connection and starts the loop; connected
// then adds the object and prints "ready" for whoever started the program. Handlers that build a
// reply share the one buffer, so each initialises it again first and nothing in it outlives the
// next user.
hub_auto_conn conn;
tlv_buf b;

enum { A_MS, A_TYPE, A_WAIT, A_CODE, A_MAX };
const tlvmsg_policy args[A_MAX] = {
	{ "ms", TLVMSG_TYPE_INT32 },
	{ "type", TLVMSG_TYPE_STRING },
	{ "wait", TLVMSG_TYPE_BOOL },
	{ "code", TLVMSG_TYPE_INT32 },
};

int h_echo(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	hub_send_reply(ctx, req, msg);
	return 0;
}

// Replies, then makes a call of its own (to no object) before returning.
int h_nested(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	hub_send_reply(ctx, req, msg);
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_string(&b, "inner", "call");
	// This synchronous call is made while the outer request is still open. Its return code, not
	// any data, becomes the "inner" value of the second reply.
	int ret = hub_invoke(ctx, 0x7fff0001, "missing", b.head, nullptr, nullptr, 1000);
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_u32(&b, "inner", ret);
	hub_send_reply(ctx, req, b.head);
	return 0;
}

// Holds the timer and the saved request in one allocation, so the callback can get from the timer
// to the request. deferred_cb frees it.
struct deferred {
	evloop_timeout t;
	hub_request_data req;
};

void deferred_cb(evloop_timeout *t)
{
	deferred *d = container_of(t, deferred, t);
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_bool(&b, "deferred", true);
	hub_send_reply(&conn.ctx, &d->req, b.head);
	// Ends the call with status 0. It follows the data reply and precedes free, since both calls
	// use d->req.
	hub_complete_deferred_request(&conn.ctx, &d->req, 0);
	free(d);
}

int h_defer(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[A_MAX];
	if (tlvmsg_parse_attr(args, A_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	deferred *d = (deferred *)calloc(1, sizeof(*d));
	hub_defer_request(ctx, req, &d->req);
	d->t.cb = deferred_cb;
	// Without "ms" the answer comes after 50 ms.
	evloop_timeout_set(&d->t, tb[A_MS] ? (int)tlvmsg_get_u32(tb[A_MS]) : 50);
	return 0;
}

// Reads what the caller passed and answers with a pipe holding "pong".
int h_fd(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	char buf[64] = "";
	if (req->req_fd >= 0) {
		ssize_t n = read(req->req_fd, buf, sizeof(buf) - 1);
		// A failed read (-1) or end of file (0) gives an empty string; at most 63 bytes are read,
		// leaving room for the terminator.
		buf[n > 0 ? n : 0] = 0;
	}
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_string(&b, "read", buf);
	hub_send_reply(ctx, req, b.head);
	int p[2];
	if (pipe(p) == 0) {
		if (write(p[1], "pong", 4) != 4)
			return HUB_STATUS_UNKNOWN_ERROR;
		// With the write end closed, the caller reads "pong" and then end of file. Four bytes fit
		// in an empty pipe, so the write above needs no reader.
		close(p[1]);
		req->fd = p[0];
	}
	return 0;
}

int h_hang(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	// Static because the request must outlive this handler; it is never completed, so the caller
	// waits until it gives up.
	static hub_request_data kept;
	hub_defer_request(ctx, req, &kept);
	return 0;
}

int h_die(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *)
{
	// Leaves at once without a reply or exit handlers, so the caller sees the connection vanish
	// mid-call.
	_exit(3);
}

int h_status(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[A_MAX];
	if (tlvmsg_parse_attr(args, A_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	return tb[A_CODE] ? (int)tlvmsg_get_u32(tb[A_CODE]) : 0;
}

int h_notify(hub_context *ctx, hub_object *obj, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[A_MAX];
	if (tlvmsg_parse_attr(args, A_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	const char *type = tb[A_TYPE] ? tlvmsg_get_string(tb[A_TYPE]) : "test.notify";
	// The whole request, "type" and "wait" included, is passed on as the notification's data.
	int ret = hub_notify(ctx, obj, type, msg, tb[A_WAIT] && tlvmsg_get_bool(tb[A_WAIT]) ? 1000 : -1);
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_u32(&b, "ret", ret);
	hub_send_reply(ctx, req, b.head);
	return 0;
}

int h_subscribers(hub_context *ctx, hub_object *obj, hub_request_data *req, const char *, tlv_attr *)
{
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_bool(&b, "subscribers", obj->has_subscribers);
	hub_send_reply(ctx, req, b.head);
	return 0;
}

// Answers with the caller's credentials as the library reported them.
int h_whoami(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_u32(&b, "uid", (uint32_t)req->uid);
	tlvmsg_add_u32(&b, "gid", (uint32_t)req->gid);
	hub_send_reply(ctx, req, b.head);
	return 0;
}

const hub_method methods[] = {
	HUB_METHOD_NOARG("echo", h_echo),
	HUB_METHOD_NOARG("nested", h_nested),
	HUB_METHOD("defer", h_defer, args),
	HUB_METHOD_NOARG("fd", h_fd),
	HUB_METHOD_NOARG("hang", h_hang),
	HUB_METHOD_NOARG("die", h_die),
	HUB_METHOD("status", h_status, args),
	HUB_METHOD("notify", h_notify, args),
	HUB_METHOD_NOARG("subscribers", h_subscribers),
	HUB_METHOD_NOARG("whoami", h_whoami),
};

hub_object_type type = HUB_OBJECT_TYPE("test", methods);
hub_object obj;

void connected(hub_context *ctx)
{
	int ret = hub_add_object(ctx, &obj);
	if (ret) {
		fprintf(stderr, "hub_testd: cannot add %s: %s\n", obj.name, hub_strerror(ret));
		exit(1);
	}
	printf("ready\n");
	// On a pipe stdout is fully buffered, so without the flush a waiting parent would not see the
	// line.
	fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
	obj.name = "test";
	int ch;
	while ((ch = getopt(argc, argv, "s:o:")) != -1) {
		if (ch == 's')
			conn.path = optarg;
		else if (ch == 'o')
			obj.name = optarg;
	}
	obj.type = &type;
	obj.methods = methods;
	obj.n_methods = ARRAY_SIZE(methods);
	if (evloop_init() < 0)
		abort();
	conn.cb = connected;
	hub_auto_connect(&conn);
	evloop_run();
	return 0;
}
