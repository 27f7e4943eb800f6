// Bus client library: connection, requests, objects, notifications, events.
#include "hub/libhub.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "hub/hubmsg.h"

namespace {

// Indexed directly by hub_status, so the order and count must follow that enum: entry 0 is
// HUB_STATUS_OK, entry 10 is HUB_STATUS_CONNECTION_FAILED.
const char *const status_texts[] = {
	"Success",
	"Invalid command",
	"Invalid argument",
	"Method not found",
	"Not found",
	"No response",
	"Permission denied",
	"Request timed out",
	"Operation not supported",
	"Unknown error",
	"Connection failed",
};

// Markers: subscriber and event-handler objects carry one of these tables.
const hub_method subscriber_methods[] = { { "notify", nullptr, nullptr, 0 } };
// What counts is the address of the table, which is compared with obj->methods before
// container_of. The handler is null, so an ordinary call of "event" on such an object is answered
// with HUB_STATUS_NOT_SUPPORTED.
const hub_method event_methods[] = { { "event", nullptr, nullptr, 0 } };

// A received message, copied out of the receive buffer.
struct rx_msg {
	struct list_head list;
	// Parsed from data below, not from the receive buffer, so it remains usable after the buffer
	// has moved on. The two live and die together in one allocation.
	struct hub_msg m;
	uint8_t data[];
};

// The message being dispatched (for the library's own reply callbacks).
const hub_msg *cur_msg;
// Builds outgoing bodies; every build is sent before anything else runs.
tlv_buf txb;

// Compares instead of subtracting, because the difference of two unsigned ids can wrap: 1 -
// 0xffffffff gives 2, which would sort 1 after 0xffffffff.
int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;
	return a < b ? -1 : a > b;
}

// An attribute that is only a header, for handlers that are promised a non-null table. It lives in
// static storage and is shared by every call, so a receiver must not write to it or free it.
tlv_attr *empty_table()
{
	static uint32_t hdr;
	hdr = cpu_to_be32(((uint32_t)HUB_ATTR_DATA << TLV_ATTR_ID_SHIFT) | TLV_ATTR_HDR_LEN);
	return (tlv_attr *)&hdr;
}

// Starts a new body in txb and discards the previous one. A failure is remembered as a null head,
// which ctx_send tests, so builders need no check of their own.
void body_init()
{
	if (tlv_buf_init(&txb, 0) < 0)
		txb.head = nullptr;
}

// Adds a DATA attribute even when there is no message; it is then empty rather than missing.
void put_data(const tlv_attr *msg)
{
	if (msg)
		tlv_put(&txb, HUB_ATTR_DATA, tlvmsg_data(msg), tlvmsg_data_len(msg));
	else
		tlv_put(&txb, HUB_ATTR_DATA, nullptr, 0);
}

// eof can be set while fd is still open: hub_complete_request leaves that state for pending_cb.
// Both are therefore tested.
bool ctx_connected(const hub_context *ctx)
{
	return ctx->sock.fd >= 0 && !ctx->sock.eof;
}

// Writes the bytes completely (waiting for room when the socket is full);
// `fd` goes with the first byte. 0 or -1.
int ctx_write(hub_context *ctx, const uint8_t *data, size_t total, int fd)
{
	size_t sent = 0;
	while (sent < total) {
		struct iovec v = { (void *)(data + sent), total - sent };
		// Once a byte has gone out the descriptor has gone with it, so later rounds pass -1;
		// otherwise the peer would receive it twice.
		int n = hub_sendmsg(ctx->sock.fd, &v, 1, sent ? -1 : fd);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				// The 1000 ms only bounds one wait. The loop then tries again, so a peer that
				// never reads holds the caller here without limit.
				struct pollfd p = { ctx->sock.fd, POLLOUT, 0 };
				poll(&p, 1, 1000);
				continue;
			}
			return -1;
		}
		sent += n;
	}
	return 0;
}

// Replies of the handler that is running are gathered here and leave with
// its status in one write.
std::vector<uint8_t> batch;
// Identifies the running handler's request by address, and is null outside handlers. A copy made
// by hub_defer_request has another address, so its replies are written at once instead of being
// gathered.
const hub_request_data *batch_req;

int flush_batch(hub_context *ctx)
{
	int rc = 0;
	if (!batch.empty())
		rc = ctx_write(ctx, batch.data(), batch.size(), -1);
	// Cleared after a failed write too, so that old bytes cannot end up in front of a later
	// message.
	batch.clear();
	return rc;
}

// Sends the message with the body built in txb. 0 or -1.
int ctx_send(hub_context *ctx, int type, uint16_t seq, uint32_t peer, int fd,
	     const hub_request_data *rd = nullptr)
{
	if (!ctx_connected(ctx) || !txb.head)
		return -1;
	hub_msghdr h;
	hub_msghdr_fill(&h, type, seq, peer);
	uint32_t blen = tlv_raw_len(txb.head);
	// A message over the bus limit is refused before a byte is written, which keeps the stream in
	// step with message boundaries.
	if (blen + HUB_MSG_HDR_LEN > HUB_MAX_MSGLEN)
		return -1;
	bool batched = rd && rd == batch_req;
	// Here 0 means only that the reply was gathered; a write error shows up later, when the batch
	// is flushed.
	if (batched && type == HUB_MSG_DATA) {
		batch.insert(batch.end(), (uint8_t *)&h, (uint8_t *)&h + sizeof(h));
		batch.insert(batch.end(), (uint8_t *)txb.head, (uint8_t *)txb.head + blen);
		return 0;
	}
	// The final status joins the gathered replies, so a handler that sent two tables causes one
	// write of three messages. A status with a descriptor takes the path below, since the
	// descriptor must travel with its own message.
	if (batched && fd < 0) {
		batch.insert(batch.end(), (uint8_t *)&h, (uint8_t *)&h + sizeof(h));
		batch.insert(batch.end(), (uint8_t *)txb.head, (uint8_t *)txb.head + blen);
		return flush_batch(ctx);
	}
	// Anything gathered goes first, so that the peer sees our order.
	if (flush_batch(ctx) < 0)
		return -1;
	if (fd < 0) {
		// Header and body in one write.
		static std::vector<uint8_t> m;
		// The vector is static so that its capacity is reused from one message to the next;
		// clear() leaves the allocation in place.
		m.assign((uint8_t *)&h, (uint8_t *)&h + sizeof(h));
		m.insert(m.end(), (uint8_t *)txb.head, (uint8_t *)txb.head + blen);
		int rc = ctx_write(ctx, m.data(), m.size(), -1);
		m.clear();
		return rc;
	}
	struct iovec iov[2] = { { &h, sizeof(h) }, { txb.head, blen } };
	int n;
	do {
		// The descriptor is attached to this first write. When the socket is full nothing was
		// taken, so repeating the call with the same descriptor is correct.
		n = hub_sendmsg(ctx->sock.fd, iov, 2, fd);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = { ctx->sock.fd, POLLOUT, 0 };
			poll(&p, 1, 1000);
			continue;
		}
		break;
	} while (true);
	if (n < 0)
		return -1;
	if ((size_t)n == sizeof(h) + blen)
		return 0;
	// A short write already carried the descriptor, so only the remaining bytes follow, without
	// it. With 100 bytes in all and n = 60, the last 40 are sent by ctx_write.
	std::vector<uint8_t> rest((uint8_t *)&h, (uint8_t *)&h + sizeof(h));
	rest.insert(rest.end(), (uint8_t *)txb.head, (uint8_t *)txb.head + blen);
	return ctx_write(ctx, rest.data() + n, rest.size() - n, -1);
}

// The next complete message already received, or none.
rx_msg *ctx_take_msg(hub_context *ctx, bool *dead)
{
	uint32_t off = 0;
	hub_msg m;
	bool bad;
	// Without a complete message there are two cases: more bytes are needed, or the data is
	// malformed. Only the second makes the connection unusable.
	if (!hub_rx_next(&ctx->rx, &off, &m, &bad)) {
		if (bad)
			*dead = true;
		return nullptr;
	}
	rx_msg *r = (rx_msg *)malloc(sizeof(*r) + m.len);
	if (!r) {
		*dead = true;
		return nullptr;
	}
	// The order matters: copy the bytes, parse the copy so that the message does not refer to the
	// receive buffer, then consume. Consuming first would release bytes that are still to be
	// copied.
	memcpy(r->data, ctx->rx.buf, m.len);
	hub_msg_parse(r->data, m.len, &r->m);
	// The descriptor is not part of the bytes, so the second parse cannot find it; it is carried
	// over from the first.
	r->m.fd = m.fd;
	hub_rx_consume(&ctx->rx, off);
	return r;
}

// One read from the socket: true when something came; *dead when the
// connection is gone.
bool ctx_fill(hub_context *ctx, bool *dead)
{
	if (!ctx_connected(ctx)) {
		*dead = true;
		return false;
	}
	int n = hub_rx_read(ctx->sock.fd, &ctx->rx, 16384);
	// An empty socket is not an error. A result of 0, the end of the stream, and any other error
	// both end the connection.
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return false;
	if (n <= 0) {
		*dead = true;
		return false;
	}
	return true;
}

// The next complete message, reading the socket without blocking; none when
// nothing is complete. *dead is set when the connection is unusable.
rx_msg *ctx_next_msg(hub_context *ctx, bool *dead)
{
	*dead = false;
	// Buffered messages are used up before the socket is read, and a read that brings only part of
	// a message leads to another round.
	for (;;) {
		rx_msg *r = ctx_take_msg(ctx, dead);
		if (r || *dead)
			return r;
		if (!ctx_fill(ctx, dead))
			return nullptr;
	}
}

// Frees the message and closes a descriptor nobody took. Whoever takes it must set m.fd to -1
// first, as handle_reply and handle_invoke do.
void msg_free(rx_msg *r)
{
	if (r->m.fd >= 0)
		close(r->m.fd);
	free(r);
}

// Both values must match. The sequence number has only 16 bits and comes round again, so the peer
// narrows the match further.
hub_request *find_request(hub_context *ctx, uint16_t seq, uint32_t peer)
{
	hub_request *req;
	list_for_each_entry(req, &ctx->requests, list) {
		if (req->seq == seq && req->peer == peer)
			return req;
	}
	return nullptr;
}

// Membership in ctx->requests is the state: a request that was answered, aborted or never sent has
// a self-linked list node. This works only because removal uses list_del_init.
bool req_done(const hub_request *req)
{
	return list_empty(&req->list);
}

void req_complete(hub_request *req, int status)
{
	// Unlinked and disarmed before the callback, so the callback can start a new call on the same
	// record. Nothing here touches req after complete_cb returns.
	list_del_init(&req->list);
	if (req->timeout.pending)
		evloop_timeout_cancel(&req->timeout);
	req->status_code = status;
	if (req->complete_cb)
		req->complete_cb(req, status);
}

void fail_requests(hub_context *ctx, int status)
{
	// Takes the head afresh each time instead of iterating, because a completion callback may
	// abort or add other requests, which would invalidate a saved position.
	while (!list_empty(&ctx->requests)) {
		hub_request *req = list_first_entry(&ctx->requests, hub_request, list);
		req_complete(req, status);
	}
}

void handle_reply(hub_context *ctx, rx_msg *r)
{
	hub_msg *m = &r->m;
	hub_request *req = find_request(ctx, m->seq, m->peer);
	// Late answers to calls that timed out or were aborted end here; the caller still frees the
	// message and any descriptor in it.
	if (!req || req->cancelled)
		return;
	if (m->type == HUB_MSG_DATA) {
		if (req->data_cb) {
			// The callback's argument is just the DATA table. Library callbacks such as
			// add_object_cb need attributes beside it and read them through cur_msg, which is
			// valid only during this call.
			cur_msg = m;
			req->data_cb(req, HUB_MSG_DATA, m->tb[HUB_ATTR_DATA] ? m->tb[HUB_ATTR_DATA] : m->body);
			cur_msg = nullptr;
		}
		return;
	}
	int status = m->tb[HUB_ATTR_STATUS] ? (int)hub_msg_u32(m, HUB_ATTR_STATUS) : HUB_STATUS_UNKNOWN_ERROR;
	// A status outside the enum is reported as 9. For example 11 is above the last value, and
	// 0xffffffff turns negative in the conversion to int.
	if (status < 0 || status > HUB_STATUS_LAST)
		status = HUB_STATUS_UNKNOWN_ERROR;
	req->status_msg = true;
	if (m->fd >= 0 && req->fd_cb) {
		int fd = m->fd;
		// Ownership passes to fd_cb, so the message must forget the descriptor or msg_free would
		// close it under the new owner. This happens before completion, so complete_cb can rely on
		// fd_cb having run.
		m->fd = -1;
		req->fd_cb(req, fd);
	}
	req_complete(req, status);
}

hub_object *find_object(hub_context *ctx, uint32_t id)
{
	hub_object *obj;
	return avl_find_element(&ctx->objects, &id, obj, avl);
}

void send_status(hub_context *ctx, hub_request_data *rd, int status)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, rd->object);
	tlv_put_u32(&txb, HUB_ATTR_STATUS, (uint32_t)status);
	// Passing rd lets ctx_send recognise the running handler and append the status to its gathered
	// replies.
	ctx_send(ctx, HUB_MSG_STATUS, rd->seq, rd->peer, rd->fd, rd);
	// Closed whether or not the send worked. A descriptor that was passed on has its own reference
	// in the receiver, so closing ours does not affect it.
	if (rd->fd >= 0) {
		close(rd->fd);
		rd->fd = -1;
	}
}

// Runs one incoming call: finds the object and method, lets the handler gather replies, then sends
// the status unless the handler deferred the call or the caller wants none.
void handle_invoke(hub_context *ctx, rx_msg *r)
{
	hub_msg *m = &r->m;
	hub_request_data rd = {};
	rd.object = m->tb[HUB_ATTR_OBJID] ? hub_msg_u32(m, HUB_ATTR_OBJID) : 0;
	rd.peer = m->peer;
	rd.seq = m->seq;
	rd.no_reply = hub_msg_flag(m, HUB_ATTR_NO_REPLY);
	// A missing uid becomes (uid_t)-1 and not 0, since 0 would make the caller look like root.
	rd.uid = m->tb[HUB_ATTR_UID] ? (uid_t)hub_msg_u32(m, HUB_ATTR_UID) : (uid_t)-1;
	rd.gid = m->tb[HUB_ATTR_GID] ? (gid_t)hub_msg_u32(m, HUB_ATTR_GID) : (gid_t)-1;
	rd.req_fd = m->fd;
	rd.fd = -1;
	// The descriptor now belongs to rd; clearing it here stops msg_free from closing it a second
	// time.
	m->fd = -1;

	const char *method = hub_msg_str(m, HUB_ATTR_METHOD);
	tlv_attr *data = m->tb[HUB_ATTR_DATA] ? m->tb[HUB_ATTR_DATA] : empty_table();
	hub_object *obj = find_object(ctx, rd.object);
	// A handler that runs the event loop can cause another call to be handled inside its own. The
	// outer marker is kept here and put back at the end.
	const hub_request_data *outer = batch_req;
	if (outer)
		flush_batch(ctx);
	batch_req = &rd;
	int ret;
	if (!obj) {
		ret = HUB_STATUS_NOT_FOUND;
	} else if (!method) {
		ret = HUB_STATUS_INVALID_COMMAND;
	} else if (obj->methods == subscriber_methods) {
		// The table address has just shown that obj is embedded in a hub_subscriber, which
		// container_of requires.
		hub_subscriber *s = container_of(obj, hub_subscriber, obj);
		ret = s->cb ? s->cb(ctx, obj, &rd, method, data) : 0;
	} else {
		// Stands if no name matches. The first match ends the search, even when its handler is
		// null and the result is HUB_STATUS_NOT_SUPPORTED.
		ret = HUB_STATUS_METHOD_NOT_FOUND;
		for (int i = 0; i < obj->n_methods; i++) {
			if (strcmp(obj->methods[i].name, method))
				continue;
			ret = obj->methods[i].handler
				? obj->methods[i].handler(ctx, obj, &rd, method, data)
				: HUB_STATUS_NOT_SUPPORTED;
			break;
		}
	}
	// A handler that kept the descriptor has set the field to -1, and so has hub_defer_request;
	// what remains is closed here.
	if (rd.req_fd >= 0)
		close(rd.req_fd);
	if (!rd.deferred && !rd.no_reply)
		send_status(ctx, &rd, ret);
	else if (!rd.deferred && rd.fd >= 0)
		close(rd.fd);
	// Needed when no status was sent. A handler that replies and then defers would otherwise leave
	// its replies in batch; after an ordinary status the batch is already empty.
	if (batch_req == &rd)
		flush_batch(ctx);
	// rd is about to go out of scope, so the marker must not keep its address.
	batch_req = outer;
}

void dispatch(hub_context *ctx, rx_msg *r)
{
	hub_msg *m = &r->m;
	hub_object *obj;
	switch (m->type) {
	case HUB_MSG_STATUS:
	case HUB_MSG_DATA:
		handle_reply(ctx, r);
		break;
	case HUB_MSG_INVOKE:
		handle_invoke(ctx, r);
		break;
	case HUB_MSG_EVENT: {
		if (!m->tb[HUB_ATTR_OBJID] || !m->tb[HUB_ATTR_METHOD])
			break;
		obj = find_object(ctx, hub_msg_u32(m, HUB_ATTR_OBJID));
		// Any published object can be named in an event, but only one carrying this table sits
		// inside a hub_event_handler; the check has to come before container_of.
		if (!obj || obj->methods != event_methods)
			break;
		hub_event_handler *ev = container_of(obj, hub_event_handler, obj);
		tlv_attr *data = m->tb[HUB_ATTR_DATA] ? m->tb[HUB_ATTR_DATA] : empty_table();
		if (ev->cb)
			ev->cb(ctx, ev, hub_msg_str(m, HUB_ATTR_METHOD), data);
		break;
	}
	case HUB_MSG_SUBSCRIBERS:
		if (!m->tb[HUB_ATTR_OBJID])
			break;
		obj = find_object(ctx, hub_msg_u32(m, HUB_ATTR_OBJID));
		if (!obj)
			break;
		// Stored before the callback, which receives no flag and reads the new state from the
		// object.
		obj->has_subscribers = hub_msg_flag(m, HUB_ATTR_ACTIVE);
		if (obj->subscribe_cb)
			obj->subscribe_cb(ctx, obj);
		break;
	case HUB_MSG_UNSUBSCRIBE:
		if (!m->tb[HUB_ATTR_OBJID] || !m->tb[HUB_ATTR_TARGET])
			break;
		obj = find_object(ctx, hub_msg_u32(m, HUB_ATTR_OBJID));
		if (obj && obj->methods == subscriber_methods) {
			hub_subscriber *s = container_of(obj, hub_subscriber, obj);
			if (s->remove_cb)
				s->remove_cb(ctx, s, hub_msg_u32(m, HUB_ATTR_TARGET));
		}
		break;
	default:
		break;
	}
}

// Closes the socket, fails the outstanding calls and tells the owner. The object tree is left
// alone so that hub_reconnect can publish the objects again.
void connection_lost(hub_context *ctx)
{
	if (ctx->sock.registered)
		evloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	// Set before any callback runs, so that a send attempted from one fails at once instead of
	// using the closed descriptor.
	ctx->sock.fd = -1;
	ctx->sock.eof = true;
	hub_rx_free(&ctx->rx);
	fail_requests(ctx, HUB_STATUS_CONNECTION_FAILED);
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
	else
		evloop_end();
}

// Handles the messages queued during synchronous waits, then the socket.
void process(hub_context *ctx)
{
	// These arrived before anything still in the receive buffer, so they go first to keep the
	// order. Each is unlinked before dispatch because a handler may make a synchronous call that
	// appends to this list.
	while (!list_empty(&ctx->pending)) {
		rx_msg *r = list_first_entry(&ctx->pending, rx_msg, list);
		list_del(&r->list);
		dispatch(ctx, r);
		msg_free(r);
	}
	// A handler may have shut the connection down; the same test follows each dispatch below.
	if (ctx->sock.fd < 0)
		return;
	bool dead = false;
	bool filled = false;
	for (;;) {
		rx_msg *r = ctx_take_msg(ctx, &dead);
		if (!r) {
			// One read per wake-up; the loop calls again while more waits.
			if (dead || filled || !ctx_fill(ctx, &dead))
				break;
			filled = true;
			continue;
		}
		dispatch(ctx, r);
		msg_free(r);
		if (ctx->sock.fd < 0)
			return;
	}
	// Acted on only after every complete message in the buffer has been dispatched, so what the
	// peer sent before closing still arrives.
	if (dead) {
		connection_lost(ctx);
		return;
	}
	// Calls made by the handlers may have queued messages meanwhile.
	if (!list_empty(&ctx->pending))
		evloop_timeout_set(&ctx->pending_timer, 0);
}

void sock_cb(evloop_fd *fd, unsigned int)
{
	hub_context *ctx = container_of(fd, hub_context, sock);
	// A synchronous call is in progress further up the stack and reads the socket itself.
	// Dispatching here would run handlers in the middle of it; what it leaves over is picked up
	// through pending_timer.
	if (ctx->stack_depth > 0)
		return;
	process(ctx);
}

void pending_cb(evloop_timeout *t)
{
	hub_context *ctx = container_of(t, hub_context, pending_timer);
	if (ctx->stack_depth > 0)
		return;
	// End of stream with the descriptor still open is the state hub_complete_request leaves when
	// it finds the connection dead. The owner is told from here.
	if (ctx->sock.eof && ctx->sock.fd >= 0) {
		connection_lost(ctx);
		return;
	}
	process(ctx);
}

void req_timeout_cb(evloop_timeout *t)
{
	hub_request *req = container_of(t, hub_request, timeout);
	req_complete(req, HUB_STATUS_TIMEOUT);
}

// Clears the whole record, so callbacks, priv and timeout_ms must be set afterwards. The counter
// has 16 bits: 65535 is followed by 0.
void req_init(hub_context *ctx, hub_request *req, uint32_t peer)
{
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	req->ctx = ctx;
	req->peer = peer;
	req->seq = ++ctx->request_seq;
	req->timeout.cb = req_timeout_cb;
	// What the caller sees if the request ends without any status, for instance after
	// hub_abort_request.
	req->status_code = HUB_STATUS_NO_DATA;
}

// Sends the body built in txb as a request to the daemon (or to object
// `peer`) and waits for its status.
int ctx_request(hub_context *ctx, int type, uint32_t peer, hub_data_handler_t cb, void *priv,
		int timeout, int fd)
{
	// On the stack but linked into ctx->requests, so it must be unlinked before this function
	// returns. hub_complete_request ensures that on each way out, including timeout and lost
	// connection.
	hub_request req;
	req_init(ctx, &req, peer);
	req.data_cb = cb;
	req.priv = priv;
	// The header carries peer 0, as the called object is named in the body; req.peer serves to
	// match the replies. Linking after the send loses nothing, because the socket is not read in
	// between.
	int rc = ctx_send(ctx, type, req.seq, 0, fd);
	if (fd >= 0)
		close(fd);
	if (rc < 0)
		return HUB_STATUS_CONNECTION_FAILED;
	list_add_tail(&req.list, &ctx->requests);
	return hub_complete_request(ctx, &req, timeout);
}

void ctx_init(hub_context *ctx)
{
	memset(ctx, 0, sizeof(*ctx));
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->pending);
	avl_init(&ctx->objects, cmp_id, false, nullptr);
	// Zero is a valid descriptor number, so the cleared record needs an explicit -1 to count as
	// closed.
	ctx->sock.fd = -1;
	ctx->sock.cb = sock_cb;
	ctx->pending_timer.cb = pending_cb;
}

void add_object_cb(hub_request *req, int, tlv_attr *)
{
	hub_object *obj = (hub_object *)req->priv;
	// Without an id in the reply obj->id stays 0, which object_added turns into
	// HUB_STATUS_NO_DATA.
	if (!cur_msg->tb[HUB_ATTR_OBJID])
		return;
	obj->id = hub_msg_u32(cur_msg, HUB_ATTR_OBJID);
	if (obj->type && cur_msg->tb[HUB_ATTR_OBJTYPE])
		obj->type->id = hub_msg_u32(cur_msg, HUB_ATTR_OBJTYPE);
}

// Lives on the stack of hub_lookup, which is long enough because that call waits for all replies.
struct lookup_ctx {
	hub_lookup_handler_t cb;
	void *priv;
	hub_context *ctx;
};

void lookup_cb(hub_request *req, int, tlv_attr *)
{
	lookup_ctx *lc = (lookup_ctx *)req->priv;
	const hub_msg *m = cur_msg;
	if (!m->tb[HUB_ATTR_OBJID] || !m->tb[HUB_ATTR_OBJPATH])
		return;
	hub_object_data d = {};
	d.id = hub_msg_u32(m, HUB_ATTR_OBJID);
	d.type_id = m->tb[HUB_ATTR_OBJTYPE] ? hub_msg_u32(m, HUB_ATTR_OBJTYPE) : 0;
	d.path = hub_msg_str(m, HUB_ATTR_OBJPATH);
	// Points into the received message, which is freed after the callback returns; a handler that
	// needs the signature later must copy it.
	d.signature = m->tb[HUB_ATTR_SIGNATURE];
	lc->cb(lc->ctx, &d, lc->priv);
}

void lookup_id_cb(hub_request *req, int, tlv_attr *)
{
	if (cur_msg->tb[HUB_ATTR_OBJID])
		*(uint32_t *)req->priv = hub_msg_u32(cur_msg, HUB_ATTR_OBJID);
}

int open_socket(const char *path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	// Uses >= to leave room for the terminating zero that strcpy writes: where sun_path has 108
	// bytes, the longest path accepted is 107.
	if (strlen(path) >= sizeof(sun.sun_path))
		return -1;
	strcpy(sun.sun_path, path);
	// Close-on-exec keeps programs started by this process from inheriting the bus connection.
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

void auto_timer_cb(evloop_timeout *t)
{
	hub_auto_conn *conn = container_of(t, hub_auto_conn, timer);
	// Any status but 0 leads to a retry, even when the socket opened and only publishing an object
	// failed; the next attempt closes that socket and starts over.
	if (hub_reconnect(&conn->ctx, conn->path) != HUB_STATUS_OK) {
		if (!conn->connected)
			fprintf(stderr, "failed to connect to hub\n");
		evloop_timeout_set(&conn->timer, 1000);
		return;
	}
	hub_add_evloop(&conn->ctx);
	// Separates the first success from later reconnects: cb runs once, and the error text is
	// printed only until then.
	if (!conn->connected) {
		conn->connected = true;
		if (conn->cb)
			conn->cb(&conn->ctx);
	}
}

void auto_lost_cb(hub_context *ctx)
{
	hub_auto_conn *conn = container_of(ctx, hub_auto_conn, ctx);
	evloop_timeout_set(&conn->timer, 1000);
}

}  // namespace

const char *hub_strerror(int status)
{
	if (status < 0 || status > HUB_STATUS_LAST)
		return "Unknown error";
	return status_texts[status];
}

int hub_reconnect(struct hub_context *ctx, const char *path)
{
	if (!path)
		path = HUB_DEFAULT_SOCKET;
	if (ctx->sock.registered)
		evloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	// Bytes of a half-received message from the old connection must not be joined to the new
	// stream.
	hub_rx_free(&ctx->rx);
	ctx->sock.eof = ctx->sock.error = false;
	ctx->sock.fd = open_socket(path);
	if (ctx->sock.fd < 0)
		return HUB_STATUS_CONNECTION_FAILED;

	// The greeting: a HELLO carrying our client id, within 2 s.
	int64_t deadline = vz_monotonic_ms() + 2000;
	rx_msg *hello = nullptr;
	for (;;) {
		bool dead;
		hello = ctx_next_msg(ctx, &dead);
		if (hello || dead)
			break;
		// Worked out anew each round, so partial data cannot stretch the limit: after 1500 ms, 500
		// remain for the next poll.
		int left = (int)(deadline - vz_monotonic_ms());
		if (left <= 0)
			break;
		struct pollfd p = { ctx->sock.fd, POLLIN, 0 };
		poll(&p, 1, left);
	}
	if (!hello || hello->m.type != HUB_MSG_HELLO) {
		if (hello)
			msg_free(hello);
		close(ctx->sock.fd);
		ctx->sock.fd = -1;
		hub_rx_free(&ctx->rx);
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	ctx->local_id = hello->m.peer;
	msg_free(hello);
	// Done before the objects are published, since from here on a full socket should give EAGAIN
	// and be waited for in the send functions.
	fcntl(ctx->sock.fd, F_SETFL, fcntl(ctx->sock.fd, F_GETFL) | O_NONBLOCK);

	// Publish our objects again; they get new ids.
	std::vector<hub_object *> objs;
	hub_object *obj;
	// Collected first because hub_add_object links the same avl nodes into the tree again, which
	// would upset a walk in progress. The tree is then reset, as its keys point at the ids that
	// are about to change.
	avl_for_each_element(&ctx->objects, obj, avl)
		objs.push_back(obj);
	avl_init(&ctx->objects, cmp_id, false, nullptr);
	int ret = HUB_STATUS_OK;
	for (hub_object *o : objs) {
		o->id = 0;
		// A failure is remembered but does not stop the loop, so the remaining objects are still
		// published.
		if (hub_add_object(ctx, o) != HUB_STATUS_OK)
			ret = HUB_STATUS_UNKNOWN_ERROR;
	}
	return ret;
}

int hub_connect_ctx(struct hub_context *ctx, const char *path)
{
	ctx_init(ctx);
	return hub_reconnect(ctx, path);
}

struct hub_context *hub_connect(const char *path)
{
	hub_context *ctx = (hub_context *)calloc(1, sizeof(*ctx));
	if (!ctx)
		return nullptr;
	// With no objects registered yet, a failed connect has already closed the socket and freed the
	// receive buffer, so only the record is left to free.
	if (hub_connect_ctx(ctx, path) != HUB_STATUS_OK) {
		free(ctx);
		return nullptr;
	}
	// Must come after hub_connect_ctx, whose ctx_init clears the whole record.
	ctx->allocated = true;
	return ctx;
}

void hub_shutdown(struct hub_context *ctx)
{
	if (ctx->sock.registered)
		evloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	// Cleared before the requests are failed, so completion callbacks cannot send on it.
	ctx->sock.fd = -1;
	// Otherwise the timer could fire later on a record the owner has already freed.
	if (ctx->pending_timer.pending)
		evloop_timeout_cancel(&ctx->pending_timer);
	fail_requests(ctx, HUB_STATUS_CONNECTION_FAILED);
	while (!list_empty(&ctx->pending)) {
		// Messages still queued are dropped without being dispatched.
		rx_msg *r = list_first_entry(&ctx->pending, rx_msg, list);
		list_del(&r->list);
		msg_free(r);
	}
	hub_rx_free(&ctx->rx);
}

void hub_free(struct hub_context *ctx)
{
	if (!ctx)
		return;
	hub_shutdown(ctx);
	if (ctx->allocated)
		free(ctx);
}

void hub_add_evloop(struct hub_context *ctx)
{
	if (ctx->sock.fd < 0)
		return;
	ctx->sock.cb = sock_cb;
	if (evloop_fd_add(&ctx->sock, EVLOOP_READ | EVLOOP_ERROR_CB) < 0)
		return;
	// Messages may already sit in the buffer (read with the greeting).
	if (ctx->rx.len || !list_empty(&ctx->pending))
		evloop_timeout_set(&ctx->pending_timer, 0);
}

void hub_auto_connect(struct hub_auto_conn *conn)
{
	// Clears conn->ctx, so connection_lost is set afterwards. The caller fills in path and cb
	// beforehand, because the first attempt is made directly below and may call cb before this
	// function returns.
	ctx_init(&conn->ctx);
	conn->connected = false;
	conn->timer.cb = auto_timer_cb;
	conn->ctx.connection_lost = auto_lost_cb;
	auto_timer_cb(&conn->timer);
}

// Reads the socket itself until req is finished. Replies to any outstanding request are handled on
// the way, while other messages are queued so that no method or event handler runs inside the
// wait.
int hub_complete_request(struct hub_context *ctx, struct hub_request *req, int timeout)
{
	// A deadline of 0 stands for no limit, which is also what a negative timeout gives.
	int64_t deadline = timeout > 0 ? vz_monotonic_ms() + timeout : 0;
	bool lost = false;
	// Makes sock_cb and pending_cb stand back while this wait, or one nested in a callback, is
	// running.
	ctx->stack_depth++;
	// A request that was never linked, or is already answered, skips the loop and its stored
	// status is returned at once.
	while (!req_done(req)) {
		bool dead = false;
		rx_msg *r = ctx_take_msg(ctx, &dead);
		if (r) {
			if (r->m.type == HUB_MSG_STATUS || r->m.type == HUB_MSG_DATA) {
				handle_reply(ctx, r);
				msg_free(r);
			} else {
				list_add_tail(&r->list, &ctx->pending);
			}
			continue;
		}
		if (dead || !ctx_connected(ctx)) {
			lost = true;
			break;
		}
		int left = -1;
		if (deadline) {
			left = (int)(deadline - vz_monotonic_ms());
			if (left <= 0) {
				req_complete(req, HUB_STATUS_TIMEOUT);
				break;
			}
		}
		// The answer cannot be there yet: wait first, then read.
		struct pollfd p = { ctx->sock.fd, POLLIN, 0 };
		int pr = poll(&p, 1, left);
		// A signal only interrupts the wait; the loop goes round and works out the remaining time
		// again.
		if (pr < 0 && errno != EINTR) {
			lost = true;
			break;
		}
		if (pr > 0) {
			ctx_fill(ctx, &dead);
			if (dead) {
				lost = true;
				break;
			}
		}
	}
	ctx->stack_depth--;
	if (lost) {
		if (!req_done(req))
			req_complete(req, HUB_STATUS_CONNECTION_FAILED);
		// Tell the owner from the event loop, outside this call.
		if (ctx->sock.fd >= 0) {
			if (ctx->sock.registered)
				evloop_fd_delete(&ctx->sock);
			// The descriptor stays open with eof set, which pending_cb recognises as a loss still
			// to be reported. The other outstanding calls can get no answer either and end with 10
			// right away.
			ctx->sock.eof = true;
			fail_requests(ctx, HUB_STATUS_CONNECTION_FAILED);
			evloop_timeout_set(&ctx->pending_timer, 0);
		}
	} else if (!ctx->stack_depth && (ctx->rx.len || !list_empty(&ctx->pending)) &&
		   ctx->sock.registered) {
		// Bytes already moved into our buffer no longer make the socket readable, so without this
		// timer the leftover messages would wait for unrelated traffic.
		evloop_timeout_set(&ctx->pending_timer, 0);
	}
	return req->status_code;
}

static void build_invoke(uint32_t obj, const char *method, const tlv_attr *msg)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, obj);
	tlv_put_string(&txb, HUB_ATTR_METHOD, method);
	put_data(msg);
}

int hub_invoke_fd(struct hub_context *ctx, uint32_t obj, const char *method,
		  struct tlv_attr *msg, hub_data_handler_t cb, void *priv,
		  int timeout, int fd)
{
	build_invoke(obj, method, msg);
	return ctx_request(ctx, HUB_MSG_INVOKE, obj, cb, priv, timeout, fd);
}

int hub_invoke_async_fd(struct hub_context *ctx, uint32_t obj, const char *method,
			struct tlv_attr *msg, struct hub_request *req, int fd)
{
	build_invoke(obj, method, msg);
	// Wipes the record, so callbacks set before this call are lost; the caller sets them once it
	// returns.
	req_init(ctx, req, obj);
	int rc = ctx_send(ctx, HUB_MSG_INVOKE, req->seq, 0, fd);
	if (fd >= 0)
		close(fd);
	if (rc < 0)
		return HUB_STATUS_CONNECTION_FAILED;
	list_add_tail(&req->list, &ctx->requests);
	return HUB_STATUS_OK;
}

void hub_complete_request_async(struct hub_context *ctx, struct hub_request *req)
{
	(void)ctx;
	if (req_done(req)) {
		// Answered already (or never sent): finish from here.
		if (req->complete_cb)
			req->complete_cb(req, req->status_code);
		return;
	}
	if (req->timeout_ms > 0)
		evloop_timeout_set(&req->timeout, req->timeout_ms);
}

void hub_abort_request(struct hub_context *ctx, struct hub_request *req)
{
	(void)ctx;
	// Unlinking is what makes later replies find no request. It also makes req_done true, so a
	// wait in progress for this request ends.
	list_del_init(&req->list);
	if (req->timeout.pending)
		evloop_timeout_cancel(&req->timeout);
	req->cancelled = true;
}

int hub_send_reply(struct hub_context *ctx, struct hub_request_data *req, struct tlv_attr *msg)
{
	if (req->no_reply)
		return HUB_STATUS_OK;
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, req->object);
	put_data(msg);
	// While the handler is running this only gathers the reply; with a deferred copy it is written
	// immediately.
	if (ctx_send(ctx, HUB_MSG_DATA, req->seq, req->peer, -1, req) < 0)
		return HUB_STATUS_CONNECTION_FAILED;
	return HUB_STATUS_OK;
}

void hub_defer_request(struct hub_context *ctx, struct hub_request_data *req,
		       struct hub_request_data *new_req)
{
	(void)ctx;
	*new_req = *req;
	// The copy is taken before the original is marked, and both descriptors are cleared in the
	// original, because handle_invoke closes whatever it still finds there.
	new_req->deferred = false;
	req->deferred = true;
	req->req_fd = -1;
	req->fd = -1;
}

void hub_complete_deferred_request(struct hub_context *ctx, struct hub_request_data *req, int ret)
{
	// The caller expects no status, but a descriptor meant for it still has to be closed here;
	// otherwise send_status does that.
	if (req->no_reply) {
		if (req->fd >= 0)
			close(req->fd);
		req->fd = -1;
		return;
	}
	send_status(ctx, req, ret);
}

// Builds the object's ADD_OBJECT body in txb.
static void build_add_object(struct hub_object *obj)
{
	const hub_method *methods = obj->methods;
	int n_methods = obj->n_methods;
	// An object without its own table borrows the one of its type. It is stored in the object
	// because handle_invoke looks only there.
	if (!methods && obj->type) {
		methods = obj->type->methods;
		n_methods = obj->type->n_methods;
		obj->methods = methods;
		obj->n_methods = n_methods;
	}
	if (obj->name)
		obj->path = obj->name;
	body_init();
	if (obj->name)
		tlv_put_string(&txb, HUB_ATTR_OBJPATH, obj->name);
	tlv_put_u32(&txb, HUB_ATTR_OBJTYPE, obj->type ? obj->type->id : 0);
	// One table per method, holding argument names and their types: a method "set" with an
	// argument "name" becomes {"set": {"name": type}}. Policy entries without a name are left out.
	void *sig = tlv_nest_start(&txb, HUB_ATTR_SIGNATURE);
	for (int i = 0; i < n_methods; i++) {
		void *m = tlvmsg_open_table(&txb, methods[i].name);
		for (int j = 0; j < methods[i].n_policy; j++) {
			const tlvmsg_policy *p = &methods[i].policy[j];
			if (p->name)
				tlvmsg_add_u32(&txb, p->name, p->type);
		}
		tlvmsg_close_table(&txb, m);
	}
	tlv_nest_end(&txb, sig);
	// Reset so that object_added can tell whether the reply brought an id.
	obj->id = 0;
}

// Records the object the daemon has just added (its status in `ret`).
static int object_added(struct hub_context *ctx, struct hub_object *obj, int ret)
{
	if (ret != HUB_STATUS_OK)
		return ret;
	if (!obj->id)
		return HUB_STATUS_NO_DATA;
	obj->has_subscribers = false;
	// The tree keeps a pointer to the id, not a copy, so obj->id must not change while the object
	// is linked. An id already in the tree makes the insert fail.
	obj->avl.key = &obj->id;
	if (avl_insert(&ctx->objects, &obj->avl) < 0)
		return HUB_STATUS_UNKNOWN_ERROR;
	return HUB_STATUS_OK;
}

int hub_add_object(struct hub_context *ctx, struct hub_object *obj)
{
	build_add_object(obj);
	int ret = ctx_request(ctx, HUB_MSG_ADD_OBJECT, 0, add_object_cb, obj, 0, -1);
	return object_added(ctx, obj, ret);
}

int hub_add_objects(struct hub_context *ctx, struct hub_object *const *objs, size_t n)
{
	// Sized once and never grown, because ctx->requests links to the elements. All are completed
	// before the function returns and the vector goes away.
	std::vector<hub_request> reqs(n);
	int first = HUB_STATUS_OK;
	size_t sent = 0, done = 0;
	// Finishes requests in sending order from done up to upto, and keeps the first failure while
	// still finishing the others.
	auto complete = [&](size_t upto) {
		for (; done < upto; done++) {
			int ret = object_added(ctx, objs[done], hub_complete_request(ctx, &reqs[done], 0));
			if (ret != HUB_STATUS_OK && first == HUB_STATUS_OK)
				first = ret;
		}
	};
	for (; sent < n; sent++) {
		hub_object *obj = objs[sent];
		// A type the daemon does not know yet gets its id with the first
		// object of it: that one is waited for before the next is sent.
		bool new_type = obj->type && !obj->type->id;
		build_add_object(obj);
		hub_request *req = &reqs[sent];
		req_init(ctx, req, 0);
		req->data_cb = add_object_cb;
		req->priv = obj;
		if (ctx_send(ctx, HUB_MSG_ADD_OBJECT, req->seq, 0, -1) < 0) {
			// Not linked into the list, so hub_complete_request returns this status without
			// waiting.
			req->status_code = HUB_STATUS_CONNECTION_FAILED;
		} else {
			list_add_tail(&req->list, &ctx->requests);
		}
		// With objects A, B and C of one new type, A is sent and awaited, then B and C go out with
		// the type's id and are awaited together at the end.
		if (new_type)
			complete(sent + 1);
	}
	complete(n);
	return first;
}

int hub_remove_object(struct hub_context *ctx, struct hub_object *obj)
{
	hub_object *found = find_object(ctx, obj->id);
	// Compares records, not just ids, so an object that was never published, or a copy of a
	// published one, is refused.
	if (found != obj)
		return HUB_STATUS_NOT_FOUND;
	// Taken out before the request, so calls that arrive while waiting no longer reach it. The
	// object stays out whatever status comes back.
	avl_delete(&ctx->objects, &obj->avl);
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, obj->id);
	int ret = ctx_request(ctx, HUB_MSG_REMOVE_OBJECT, 0, nullptr, nullptr, 0, -1);
	obj->id = 0;
	obj->has_subscribers = false;
	return ret;
}

int hub_lookup_id(struct hub_context *ctx, const char *path, uint32_t *id)
{
	if (!path)
		return HUB_STATUS_INVALID_ARGUMENT;
	body_init();
	tlv_put_string(&txb, HUB_ATTR_OBJPATH, path);
	*id = 0;
	int ret = ctx_request(ctx, HUB_MSG_LOOKUP, 0, lookup_id_cb, id, 0, -1);
	// Success without an id in the replies is also reported as not found.
	if (ret == HUB_STATUS_OK && !*id)
		ret = HUB_STATUS_NOT_FOUND;
	return ret;
}

int hub_lookup(struct hub_context *ctx, const char *pattern, hub_lookup_handler_t cb, void *priv)
{
	lookup_ctx lc = { cb, priv, ctx };
	body_init();
	if (pattern)
		tlv_put_string(&txb, HUB_ATTR_PATTERN, pattern);
	return ctx_request(ctx, HUB_MSG_LOOKUP, 0, lookup_cb, &lc, 0, -1);
}

int hub_notify(struct hub_context *ctx, struct hub_object *obj, const char *type,
	       struct tlv_attr *msg, int timeout)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, obj->id);
	tlv_put_string(&txb, HUB_ATTR_METHOD, type);
	put_data(msg);
	if (timeout < 0) {
		// Tells the receivers that no answer is wanted. The number is drawn from the same counter
		// but no request is recorded, so a reply would be dropped.
		tlv_put_u8(&txb, HUB_ATTR_NO_REPLY, 1);
		ctx_send(ctx, HUB_MSG_NOTIFY, ++ctx->request_seq, 0, -1);
		return HUB_STATUS_OK;
	}
	// The object's own id is the peer that replies are matched against, as for an invoked object.
	return ctx_request(ctx, HUB_MSG_NOTIFY, obj->id, nullptr, nullptr, timeout, -1);
}

int hub_register_subscriber(struct hub_context *ctx, struct hub_subscriber *s)
{
	// This table is what makes handle_invoke send every method name to s->cb, and what lets
	// dispatch accept removal messages for the object.
	s->obj.methods = subscriber_methods;
	s->obj.n_methods = 1;
	return hub_add_object(ctx, &s->obj);
}

int hub_unregister_subscriber(struct hub_context *ctx, struct hub_subscriber *s)
{
	return hub_remove_object(ctx, &s->obj);
}

static int subscription(struct hub_context *ctx, int type, struct hub_subscriber *s, uint32_t id)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, s->obj.id);
	// OBJID names our subscriber object and TARGET the object it follows; swapping them would
	// reverse the subscription.
	tlv_put_u32(&txb, HUB_ATTR_TARGET, id);
	return ctx_request(ctx, type, 0, nullptr, nullptr, 0, -1);
}

int hub_subscribe(struct hub_context *ctx, struct hub_subscriber *s, uint32_t id)
{
	return subscription(ctx, HUB_MSG_SUBSCRIBE, s, id);
}

int hub_unsubscribe(struct hub_context *ctx, struct hub_subscriber *s, uint32_t id)
{
	return subscription(ctx, HUB_MSG_UNSUBSCRIBE, s, id);
}

int hub_register_event_handler(struct hub_context *ctx, struct hub_event_handler *ev,
			       const char *pattern)
{
	// A handler that is already published only gets one more pattern. After a reconnect the object
	// is in the tree under its new id, so calling this again just registers the pattern.
	if (!ev->obj.id || find_object(ctx, ev->obj.id) != &ev->obj) {
		ev->obj.methods = event_methods;
		ev->obj.n_methods = 1;
		int ret = hub_add_object(ctx, &ev->obj);
		if (ret != HUB_STATUS_OK)
			return ret;
	}
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, ev->obj.id);
	tlv_put_string(&txb, HUB_ATTR_PATTERN, pattern ? pattern : "*");
	return ctx_request(ctx, HUB_MSG_REGISTER_EVENT, 0, nullptr, nullptr, 0, -1);
}

int hub_unregister_event_handler(struct hub_context *ctx, struct hub_event_handler *ev)
{
	return hub_remove_object(ctx, &ev->obj);
}

// Builds the SEND_EVENT body in txb.
static void build_event(const char *type, struct tlv_attr *msg)
{
	body_init();
	tlv_put_string(&txb, HUB_ATTR_METHOD, type);
	put_data(msg);
}

int hub_send_event(struct hub_context *ctx, const char *type, struct tlv_attr *msg)
{
	build_event(type, msg);
	return ctx_request(ctx, HUB_MSG_SEND_EVENT, 0, nullptr, nullptr, 0, -1);
}

int hub_post_event(struct hub_context *ctx, const char *type, struct tlv_attr *msg)
{
	build_event(type, msg);
	// The daemon's status matches no request and is dropped.
	return ctx_send(ctx, HUB_MSG_SEND_EVENT, ++ctx->request_seq, 0, -1) < 0 ? HUB_STATUS_CONNECTION_FAILED
										  : HUB_STATUS_OK;
}
