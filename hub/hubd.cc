// The bus daemon: object registry, call routing, notifications and events.
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "hub/hubd_acl.h"
#include "hub/hubmsg.h"
#include "vazavuz/avl.h"
#include "vazavuz/evloop.h"
#include "vazavuz/list.h"

namespace {

// Output a peer may have queued before it is dropped.
constexpr size_t max_queued = 4u << 20;
// Calls a peer may have pending; past that its oldest is forgotten.
constexpr unsigned max_calls = 1024;
constexpr uint32_t read_chunk = 16384;

struct notify_group;

struct peer {
	struct avl_node avl;
	uint32_t id;
	struct evloop_fd sock;
	struct hub_rxbuf rx;
	struct hubd_cred cred;
	struct list_head objects;
	struct list_head out;        // out_chunk
	size_t out_bytes;
	struct list_head calls;      // calls this peer made (call.caller_list)
	struct list_head serving;    // calls waiting for this peer's answer
	struct list_head notifies;   // notify groups this peer waits for
	unsigned n_calls;
	bool dead;
	struct list_head dead_list;
	// Output gathered while one input chunk is handled, written in one go.
	uint8_t *bat;
	size_t bat_len;
	size_t bat_size;
	struct list_head dirty_list;
};

struct out_chunk {
	struct list_head list;
	uint32_t len;
	uint32_t off;
	int fd;
	uint8_t data[];
};

struct object {
	struct avl_node id_node;
	struct avl_node path_node;
	uint32_t id;
	uint32_t type_id;
	char *path;
	struct tlv_attr *signature;
	struct peer *owner;
	struct list_head owner_list;
	struct list_head subscribers;    // subscription.target_list
	struct list_head subscriptions;  // subscription.subscriber_list
	struct list_head events;         // event_reg.obj_list
};

struct subscription {
	struct list_head target_list;
	struct list_head subscriber_list;
	struct object *target;
	struct object *subscriber;
};

struct event_reg {
	struct list_head list;
	struct list_head obj_list;
	struct object *obj;
	char *pattern;
};

struct notify_group {
	struct list_head list;     // in the notifier's notifies
	struct peer *notifier;     // none once it is gone
	uint32_t obj_id;
	uint16_t seq;
	unsigned remaining;
};

struct call {
	struct list_head caller_list;
	struct list_head owner_list;
	struct peer *caller;
	struct peer *owner;
	uint32_t caller_id;
	uint32_t obj_id;
	uint16_t seq;
	struct notify_group *notify;
};

int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;
	return a < b ? -1 : a > b;
}

AVL_TREE(peers, cmp_id, false, nullptr);
AVL_TREE(objects_by_id, cmp_id, false, nullptr);
AVL_TREE(objects_by_path, avl_strcmp, false, nullptr);
LIST_HEAD(event_regs);
LIST_HEAD(dead_peers);
uint32_t last_id;
const char *acl_dir = HUBD_ACL_DIR;
struct evloop_fd listen_fd;
struct evloop_fd hup_fd;
struct evloop_timeout reaper;
tlv_buf txb;
bool batching;
LIST_HEAD(dirty_peers);

uint32_t new_id()
{
	for (;;) {
		uint32_t id = ++last_id;
		if (!id)
			continue;
		if (avl_find(&peers, &id) || avl_find(&objects_by_id, &id))
			continue;
		return id;
	}
}

void peer_kill(peer *p, const char *why)
{
	if (p->dead)
		return;
	if (why)
		syslog(LOG_NOTICE, "dropping client %08x: %s", p->id, why);
	p->dead = true;
	if (p->sock.registered)
		evloop_fd_delete(&p->sock);
	list_add_tail(&p->dead_list, &dead_peers);
	evloop_timeout_set(&reaper, 0);
}

void peer_update_poll(peer *p)
{
	if (evloop_fd_add(&p->sock, EVLOOP_READ | EVLOOP_ERROR_CB | (list_empty(&p->out) ? 0 : EVLOOP_WRITE)) < 0)
		syslog(LOG_ERR, "failed to watch a client: %m");
}

bool queue_out(peer *p, const struct iovec *iov, int n_iov, size_t skip, int fd)
{
	size_t total = 0;
	for (int i = 0; i < n_iov; i++)
		total += iov[i].iov_len;
	total -= skip;
	if (p->out_bytes + total > max_queued) {
		peer_kill(p, "output queue full");
		return false;
	}
	out_chunk *c = (out_chunk *)malloc(sizeof(*c) + total);
	if (!c) {
		peer_kill(p, "out of memory");
		return false;
	}
	c->len = total;
	c->off = 0;
	c->fd = fd;
	size_t pos = 0;
	for (int i = 0; i < n_iov; i++) {
		size_t l = iov[i].iov_len;
		const char *b = (const char *)iov[i].iov_base;
		if (skip >= l) {
			skip -= l;
			continue;
		}
		memcpy(c->data + pos, b + skip, l - skip);
		pos += l - skip;
		skip = 0;
	}
	bool was_empty = list_empty(&p->out);
	list_add_tail(&c->list, &p->out);
	p->out_bytes += total;
	if (was_empty)
		peer_update_poll(p);
	return true;
}

void peer_flush_batch(peer *p)
{
	if (!list_empty(&p->dirty_list))
		list_del_init(&p->dirty_list);
	if (!p->bat_len || p->dead) {
		p->bat_len = 0;
		return;
	}
	struct iovec iov = { p->bat, p->bat_len };
	size_t len = p->bat_len;
	p->bat_len = 0;
	int n = 0;
	if (list_empty(&p->out)) {
		n = hub_sendmsg(p->sock.fd, &iov, 1, -1);
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
			peer_kill(p, nullptr);
			return;
		}
		if (n == (int)len)
			return;
	}
	queue_out(p, &iov, 1, n > 0 ? n : 0, -1);
	if (p->bat_size > 65536) {
		free(p->bat);
		p->bat = nullptr;
		p->bat_size = 0;
	}
}

void batch_add(peer *p, const hub_msghdr *h, const tlv_attr *body)
{
	size_t blen = tlv_raw_len(body), need = p->bat_len + sizeof(*h) + blen;
	if (need + p->out_bytes > max_queued) {
		peer_kill(p, "output queue full");
		return;
	}
	if (need > p->bat_size) {
		size_t nsize = need < 4096 ? 4096 : need * 2;
		uint8_t *nb = (uint8_t *)realloc(p->bat, nsize);
		if (!nb) {
			peer_kill(p, "out of memory");
			return;
		}
		p->bat = nb;
		p->bat_size = nsize;
	}
	memcpy(p->bat + p->bat_len, h, sizeof(*h));
	memcpy(p->bat + p->bat_len + sizeof(*h), body, blen);
	p->bat_len = need;
	if (list_empty(&p->dirty_list))
		list_add_tail(&p->dirty_list, &dirty_peers);
}

// Sends header and body to the peer; `fd` (ours, -1: none) goes with it and
// is closed here once sent.
void peer_send(peer *p, int type, uint16_t seq, uint32_t peer_id, const tlv_attr *body, int fd)
{
	if (p->dead) {
		if (fd >= 0)
			close(fd);
		return;
	}
	hub_msghdr h;
	hub_msghdr_fill(&h, type, seq, peer_id);
	if (batching && fd < 0) {
		batch_add(p, &h, body);
		return;
	}
	peer_flush_batch(p);
	if (p->dead) {
		if (fd >= 0)
			close(fd);
		return;
	}
	struct iovec iov[2] = { { &h, sizeof(h) }, { (void *)body, tlv_raw_len(body) } };
	if (list_empty(&p->out)) {
		size_t total = sizeof(h) + tlv_raw_len(body);
		int n = hub_sendmsg(p->sock.fd, iov, 2, fd);
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
			if (fd >= 0)
				close(fd);
			peer_kill(p, nullptr);
			return;
		}
		if (n >= 0 && fd >= 0) {
			close(fd);
			fd = -1;
		}
		if (n == (int)total)
			return;
		if (!queue_out(p, iov, 2, n > 0 ? n : 0, fd) && fd >= 0)
			close(fd);
		return;
	}
	if (!queue_out(p, iov, 2, 0, fd) && fd >= 0)
		close(fd);
}

void peer_flush(peer *p)
{
	while (!list_empty(&p->out)) {
		out_chunk *c = list_first_entry(&p->out, out_chunk, list);
		struct iovec iov = { c->data + c->off, c->len - c->off };
		int n = hub_sendmsg(p->sock.fd, &iov, 1, c->fd);
		if (n < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				peer_kill(p, nullptr);
			return;
		}
		if (c->fd >= 0) {
			close(c->fd);
			c->fd = -1;
		}
		c->off += n;
		p->out_bytes -= n;
		if (c->off < c->len)
			return;
		list_del(&c->list);
		free(c);
	}
	peer_update_poll(p);
}

void body_init()
{
	if (tlv_buf_init(&txb, 0) < 0)
		txb.head = nullptr;
}

void send_status(peer *p, uint16_t seq, uint32_t peer_id, int status)
{
	body_init();
	if (peer_id)
		tlv_put_u32(&txb, HUB_ATTR_OBJID, peer_id);
	tlv_put_u32(&txb, HUB_ATTR_STATUS, (uint32_t)status);
	peer_send(p, HUB_MSG_STATUS, seq, peer_id, txb.head, -1);
}

void notify_done(notify_group *g)
{
	if (g->notifier) {
		send_status(g->notifier, g->seq, g->obj_id, HUB_STATUS_OK);
		list_del(&g->list);
	}
	free(g);
}

// Ends a pending call; `answer` tells the caller with that status (for a
// notification, counts the subscriber as answered).
void call_free(call *c, int answer)
{
	list_del(&c->caller_list);
	list_del(&c->owner_list);
	if (c->caller)
		c->caller->n_calls--;
	if (c->notify) {
		if (!--c->notify->remaining)
			notify_done(c->notify);
	} else if (answer >= 0 && c->caller) {
		send_status(c->caller, c->seq, c->obj_id, answer);
	}
	free(c);
}

call *call_add(peer *caller, peer *owner, uint16_t seq, uint32_t obj_id, notify_group *g)
{
	if (caller->n_calls >= max_calls)
		call_free(list_first_entry(&caller->calls, call, caller_list), -1);
	call *c = (call *)calloc(1, sizeof(*c));
	if (!c)
		return nullptr;
	c->caller = caller;
	c->owner = owner;
	c->caller_id = caller->id;
	c->obj_id = obj_id;
	c->seq = seq;
	c->notify = g;
	list_add_tail(&c->caller_list, &caller->calls);
	list_add_tail(&c->owner_list, &owner->serving);
	caller->n_calls++;
	return c;
}

object *find_object(uint32_t id)
{
	object *o;
	return avl_find_element(&objects_by_id, &id, o, id_node);
}

void send_subscribers(object *o, bool active)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, o->id);
	tlv_put_u8(&txb, HUB_ATTR_ACTIVE, active);
	peer_send(o->owner, HUB_MSG_SUBSCRIBERS, 0, 0, txb.head, -1);
}

void subscription_free(subscription *s)
{
	object *t = s->target;
	list_del(&s->target_list);
	list_del(&s->subscriber_list);
	free(s);
	if (list_empty(&t->subscribers))
		send_subscribers(t, false);
}

void object_free(object *o)
{
	avl_delete(&objects_by_id, &o->id_node);
	if (o->path)
		avl_delete(&objects_by_path, &o->path_node);
	list_del(&o->owner_list);
	while (!list_empty(&o->subscribers)) {
		subscription *s = list_first_entry(&o->subscribers, subscription, target_list);
		body_init();
		tlv_put_u32(&txb, HUB_ATTR_OBJID, s->subscriber->id);
		tlv_put_u32(&txb, HUB_ATTR_TARGET, o->id);
		peer_send(s->subscriber->owner, HUB_MSG_UNSUBSCRIBE, 0, 0, txb.head, -1);
		list_del(&s->target_list);
		list_del(&s->subscriber_list);
		free(s);
	}
	while (!list_empty(&o->subscriptions))
		subscription_free(list_first_entry(&o->subscriptions, subscription, subscriber_list));
	while (!list_empty(&o->events)) {
		event_reg *r = list_first_entry(&o->events, event_reg, obj_list);
		list_del(&r->list);
		list_del(&r->obj_list);
		free(r->pattern);
		free(r);
	}
	free(o->path);
	free(o->signature);
	free(o);
}

void peer_free(peer *p)
{
	list_del(&p->dead_list);
	avl_delete(&peers, &p->avl);
	if (p->sock.registered)
		evloop_fd_delete(&p->sock);
	close(p->sock.fd);
	hub_rx_free(&p->rx);
	if (!list_empty(&p->dirty_list))
		list_del(&p->dirty_list);
	free(p->bat);
	while (!list_empty(&p->out)) {
		out_chunk *c = list_first_entry(&p->out, out_chunk, list);
		list_del(&c->list);
		if (c->fd >= 0)
			close(c->fd);
		free(c);
	}
	while (!list_empty(&p->objects))
		object_free(list_first_entry(&p->objects, object, owner_list));
	while (!list_empty(&p->notifies)) {
		notify_group *g = list_first_entry(&p->notifies, notify_group, list);
		list_del(&g->list);
		g->notifier = nullptr;
	}
	while (!list_empty(&p->calls)) {
		call *c = list_first_entry(&p->calls, call, caller_list);
		c->caller = nullptr;
		p->n_calls--;
		list_del_init(&c->caller_list);
		call_free(c, -1);
	}
	// Calls this peer never answered: their callers hear "No response".
	while (!list_empty(&p->serving))
		call_free(list_first_entry(&p->serving, call, owner_list), HUB_STATUS_NO_DATA);
	free(p);
}

void reaper_cb(evloop_timeout *)
{
	while (!list_empty(&dead_peers))
		peer_free(list_first_entry(&dead_peers, peer, dead_list));
}

bool pattern_match(const char *pattern, const char *s)
{
	size_t l = strlen(pattern);
	if (l && pattern[l - 1] == '*')
		return !strncmp(pattern, s, l - 1);
	return !strcmp(pattern, s);
}

void send_event(const char *type, const tlv_attr *data)
{
	event_reg *r;
	list_for_each_entry(r, &event_regs, list) {
		if (!pattern_match(r->pattern, type))
			continue;
		body_init();
		tlv_put_u32(&txb, HUB_ATTR_OBJID, r->obj->id);
		tlv_put_string(&txb, HUB_ATTR_METHOD, type);
		if (data)
			tlv_put_raw(&txb, data, tlv_raw_len(data));
		peer_send(r->obj->owner, HUB_MSG_EVENT, 0, 0, txb.head, -1);
	}
}

void object_added_event(object *o)
{
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return;
	void *d = tlv_nest_start(&b, HUB_ATTR_DATA);
	tlvmsg_add_u32(&b, "id", o->id);
	tlvmsg_add_string(&b, "path", o->path);
	tlv_nest_end(&b, d);
	send_event("hub.object.add", (const tlv_attr *)tlv_data(b.head));
	tlv_buf_free(&b);
}

void send_object_data(peer *p, uint16_t seq, object *o)
{
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, o->id);
	tlv_put_string(&txb, HUB_ATTR_OBJPATH, o->path);
	tlv_put_u32(&txb, HUB_ATTR_OBJTYPE, o->type_id);
	if (o->signature)
		tlv_put_raw(&txb, o->signature, tlv_raw_len(o->signature));
	peer_send(p, HUB_MSG_DATA, seq, 0, txb.head, -1);
}

void handle_lookup(peer *p, hub_msg *m)
{
	bool found = false;
	const char *path = hub_msg_str(m, HUB_ATTR_OBJPATH);
	const char *pattern = hub_msg_str(m, HUB_ATTR_PATTERN);
	object *o;
	if (path) {
		o = avl_find_element(&objects_by_path, path, o, path_node);
		if (o && hubd_acl_may_see(&p->cred, o->path)) {
			send_object_data(p, m->seq, o);
			found = true;
		}
	} else {
		avl_for_each_element(&objects_by_path, o, path_node) {
			if (pattern && !pattern_match(pattern, o->path))
				continue;
			if (!hubd_acl_may_see(&p->cred, o->path))
				continue;
			send_object_data(p, m->seq, o);
			found = true;
		}
	}
	send_status(p, m->seq, 0, found ? HUB_STATUS_OK : HUB_STATUS_NOT_FOUND);
}

// Builds in txb the call as the owner gets it: the caller's attributes
// without any credentials it put in itself, then its uid and gid as the
// socket reported them. A bus status.
int invoke_body(peer *p, const tlv_attr *body)
{
	body_init();
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_member(pos, body, rem) {
		unsigned id = tlv_id(pos);
		if (id == HUB_ATTR_UID || id == HUB_ATTR_GID)
			continue;
		if (!tlv_put_raw(&txb, pos, tlv_raw_len(pos)))
			return HUB_STATUS_UNKNOWN_ERROR;
	}
	if (!tlv_put_u32(&txb, HUB_ATTR_UID, p->cred.uid) ||
	    !tlv_put_u32(&txb, HUB_ATTR_GID, p->cred.gid))
		return HUB_STATUS_UNKNOWN_ERROR;
	// A call that fills a whole message has no room left for them.
	if (tlv_raw_len(txb.head) + HUB_MSG_HDR_LEN > HUB_MAX_MSGLEN)
		return HUB_STATUS_INVALID_ARGUMENT;
	return HUB_STATUS_OK;
}

void handle_invoke(peer *p, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID] || !m->tb[HUB_ATTR_METHOD]) {
		send_status(p, m->seq, 0, HUB_STATUS_INVALID_ARGUMENT);
		return;
	}
	uint32_t id = hub_msg_u32(m, HUB_ATTR_OBJID);
	bool no_reply = hub_msg_flag(m, HUB_ATTR_NO_REPLY);
	object *o = find_object(id);
	int status = HUB_STATUS_OK;
	if (!o)
		status = HUB_STATUS_NOT_FOUND;
	else if (!hubd_acl_may_call(&p->cred, o->path, hub_msg_str(m, HUB_ATTR_METHOD)))
		status = HUB_STATUS_PERMISSION_DENIED;
	if (status != HUB_STATUS_OK) {
		if (!no_reply)
			send_status(p, m->seq, id, status);
		return;
	}
	status = invoke_body(p, m->body);
	if (status == HUB_STATUS_OK && !no_reply && !call_add(p, o->owner, m->seq, id, nullptr))
		status = HUB_STATUS_UNKNOWN_ERROR;
	if (status != HUB_STATUS_OK) {
		if (!no_reply)
			send_status(p, m->seq, id, status);
		return;
	}
	int fd = m->fd;
	m->fd = -1;
	peer_send(o->owner, HUB_MSG_INVOKE, m->seq, p->id, txb.head, fd);
}

// DATA or STATUS from the owner of a called object.
void handle_reply(peer *p, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID])
		return;
	uint32_t obj_id = hub_msg_u32(m, HUB_ATTR_OBJID);
	call *c;
	list_for_each_entry(c, &p->serving, owner_list) {
		if (c->caller_id != m->peer || c->seq != m->seq || c->obj_id != obj_id)
			continue;
		if (c->notify) {
			if (m->type == HUB_MSG_STATUS)
				call_free(c, -1);
			return;
		}
		int fd = -1;
		if (m->type == HUB_MSG_STATUS) {
			fd = m->fd;
			m->fd = -1;
		}
		peer *caller = c->caller;
		if (m->type == HUB_MSG_STATUS)
			call_free(c, -1);
		if (caller)
			peer_send(caller, m->type, m->seq, obj_id, m->body, fd);
		else if (fd >= 0)
			close(fd);
		return;
	}
}

void handle_add_object(peer *p, hub_msg *m)
{
	const char *path = hub_msg_str(m, HUB_ATTR_OBJPATH);
	int status = HUB_STATUS_OK;
	if (path && (!*path || strlen(path) > 1024))
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (path && avl_find(&objects_by_path, path))
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (path && !hubd_acl_may(&p->cred, HUBD_ACL_PUBLISH, path))
		status = HUB_STATUS_PERMISSION_DENIED;
	object *o = nullptr;
	if (status == HUB_STATUS_OK) {
		o = (object *)calloc(1, sizeof(*o));
		if (o && path)
			o->path = strdup(path);
		if (o && m->tb[HUB_ATTR_SIGNATURE])
			o->signature = tlv_memdup(m->tb[HUB_ATTR_SIGNATURE]);
		if (!o || (path && !o->path) || (m->tb[HUB_ATTR_SIGNATURE] && !o->signature)) {
			if (o) {
				free(o->path);
				free(o->signature);
				free(o);
			}
			o = nullptr;
			status = HUB_STATUS_UNKNOWN_ERROR;
		}
	}
	if (!o) {
		send_status(p, m->seq, 0, status);
		return;
	}
	o->id = new_id();
	o->type_id = m->tb[HUB_ATTR_OBJTYPE] ? hub_msg_u32(m, HUB_ATTR_OBJTYPE) : 0;
	if (!o->type_id)
		o->type_id = o->id;
	o->owner = p;
	INIT_LIST_HEAD(&o->subscribers);
	INIT_LIST_HEAD(&o->subscriptions);
	INIT_LIST_HEAD(&o->events);
	o->id_node.key = &o->id;
	avl_insert(&objects_by_id, &o->id_node);
	if (o->path) {
		o->path_node.key = o->path;
		avl_insert(&objects_by_path, &o->path_node);
	}
	list_add_tail(&o->owner_list, &p->objects);

	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, o->id);
	tlv_put_u32(&txb, HUB_ATTR_OBJTYPE, o->type_id);
	peer_send(p, HUB_MSG_DATA, m->seq, 0, txb.head, -1);
	send_status(p, m->seq, 0, HUB_STATUS_OK);
	if (o->path)
		object_added_event(o);
}

// An object of this peer named by OBJID, or none.
object *own_object(peer *p, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID])
		return nullptr;
	object *o = find_object(hub_msg_u32(m, HUB_ATTR_OBJID));
	return o && o->owner == p ? o : nullptr;
}

void handle_remove_object(peer *p, hub_msg *m)
{
	object *o = own_object(p, m);
	if (!o) {
		send_status(p, m->seq, 0, HUB_STATUS_NOT_FOUND);
		return;
	}
	body_init();
	tlv_put_u32(&txb, HUB_ATTR_OBJID, o->id);
	peer_send(p, HUB_MSG_DATA, m->seq, 0, txb.head, -1);
	object_free(o);
	send_status(p, m->seq, 0, HUB_STATUS_OK);
}

void handle_subscribe(peer *p, hub_msg *m, bool subscribe)
{
	object *s = own_object(p, m);
	object *t = m->tb[HUB_ATTR_TARGET] ? find_object(hub_msg_u32(m, HUB_ATTR_TARGET)) : nullptr;
	if (!s || !t) {
		send_status(p, m->seq, 0, HUB_STATUS_NOT_FOUND);
		return;
	}
	subscription *sub, *found = nullptr;
	list_for_each_entry(sub, &s->subscriptions, subscriber_list) {
		if (sub->target == t) {
			found = sub;
			break;
		}
	}
	if (!subscribe) {
		if (found)
			subscription_free(found);
		send_status(p, m->seq, 0, found ? HUB_STATUS_OK : HUB_STATUS_NOT_FOUND);
		return;
	}
	if (!t->path || !hubd_acl_may(&p->cred, HUBD_ACL_SUBSCRIBE, t->path)) {
		if (p->cred.uid != 0) {
			send_status(p, m->seq, 0, HUB_STATUS_PERMISSION_DENIED);
			return;
		}
	}
	if (!found) {
		sub = (subscription *)calloc(1, sizeof(*sub));
		if (!sub) {
			send_status(p, m->seq, 0, HUB_STATUS_UNKNOWN_ERROR);
			return;
		}
		sub->target = t;
		sub->subscriber = s;
		bool first = list_empty(&t->subscribers);
		list_add_tail(&sub->target_list, &t->subscribers);
		list_add_tail(&sub->subscriber_list, &s->subscriptions);
		if (first)
			send_subscribers(t, true);
	}
	send_status(p, m->seq, 0, HUB_STATUS_OK);
}

void handle_notify(peer *p, hub_msg *m)
{
	bool no_reply = hub_msg_flag(m, HUB_ATTR_NO_REPLY);
	object *o = own_object(p, m);
	const char *type = hub_msg_str(m, HUB_ATTR_METHOD);
	uint32_t id = m->tb[HUB_ATTR_OBJID] ? hub_msg_u32(m, HUB_ATTR_OBJID) : 0;
	if (!o || !type) {
		if (!no_reply)
			send_status(p, m->seq, id, o ? HUB_STATUS_INVALID_ARGUMENT : HUB_STATUS_NOT_FOUND);
		return;
	}
	notify_group *g = nullptr;
	if (!no_reply && !list_empty(&o->subscribers)) {
		g = (notify_group *)calloc(1, sizeof(*g));
		if (!g) {
			send_status(p, m->seq, id, HUB_STATUS_UNKNOWN_ERROR);
			return;
		}
		g->notifier = p;
		g->obj_id = id;
		g->seq = m->seq;
		g->remaining = 1;  // held until every subscriber is asked
		list_add_tail(&g->list, &p->notifies);
	}
	subscription *s;
	list_for_each_entry(s, &o->subscribers, target_list) {
		object *so = s->subscriber;
		if (g) {
			if (!call_add(p, so->owner, m->seq, so->id, g))
				continue;
			g->remaining++;
		}
		body_init();
		tlv_put_u32(&txb, HUB_ATTR_OBJID, so->id);
		tlv_put_string(&txb, HUB_ATTR_METHOD, type);
		if (m->tb[HUB_ATTR_DATA])
			tlv_put_raw(&txb, m->tb[HUB_ATTR_DATA], tlv_raw_len(m->tb[HUB_ATTR_DATA]));
		if (no_reply)
			tlv_put_u8(&txb, HUB_ATTR_NO_REPLY, 1);
		peer_send(so->owner, HUB_MSG_INVOKE, m->seq, p->id, txb.head, -1);
	}
	if (g) {
		if (!--g->remaining)
			notify_done(g);
	} else if (!no_reply) {
		send_status(p, m->seq, id, HUB_STATUS_OK);
	}
}

void handle_register_event(peer *p, hub_msg *m)
{
	object *o = own_object(p, m);
	const char *pattern = hub_msg_str(m, HUB_ATTR_PATTERN);
	int status = HUB_STATUS_OK;
	if (!o)
		status = HUB_STATUS_NOT_FOUND;
	else if (!pattern)
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (!hubd_acl_may(&p->cred, HUBD_ACL_LISTEN, pattern))
		status = HUB_STATUS_PERMISSION_DENIED;
	if (status == HUB_STATUS_OK) {
		event_reg *r = (event_reg *)calloc(1, sizeof(*r));
		if (r)
			r->pattern = strdup(pattern);
		if (!r || !r->pattern) {
			free(r);
			status = HUB_STATUS_UNKNOWN_ERROR;
		} else {
			r->obj = o;
			list_add_tail(&r->list, &event_regs);
			list_add_tail(&r->obj_list, &o->events);
		}
	}
	send_status(p, m->seq, 0, status);
}

void handle_send_event(peer *p, hub_msg *m)
{
	const char *type = hub_msg_str(m, HUB_ATTR_METHOD);
	int status = HUB_STATUS_OK;
	if (!type)
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (!hubd_acl_may(&p->cred, HUBD_ACL_SEND, type))
		status = HUB_STATUS_PERMISSION_DENIED;
	else
		send_event(type, m->tb[HUB_ATTR_DATA]);
	send_status(p, m->seq, 0, status);
}

// false: the peer broke the protocol.
bool handle_msg(peer *p, hub_msg *m)
{
	switch (m->type) {
	case HUB_MSG_PING:
		send_status(p, m->seq, 0, HUB_STATUS_OK);
		break;
	case HUB_MSG_LOOKUP:
		handle_lookup(p, m);
		break;
	case HUB_MSG_INVOKE:
		handle_invoke(p, m);
		break;
	case HUB_MSG_STATUS:
	case HUB_MSG_DATA:
		handle_reply(p, m);
		break;
	case HUB_MSG_ADD_OBJECT:
		handle_add_object(p, m);
		break;
	case HUB_MSG_REMOVE_OBJECT:
		handle_remove_object(p, m);
		break;
	case HUB_MSG_SUBSCRIBE:
	case HUB_MSG_UNSUBSCRIBE:
		handle_subscribe(p, m, m->type == HUB_MSG_SUBSCRIBE);
		break;
	case HUB_MSG_NOTIFY:
		handle_notify(p, m);
		break;
	case HUB_MSG_REGISTER_EVENT:
		handle_register_event(p, m);
		break;
	case HUB_MSG_SEND_EVENT:
		handle_send_event(p, m);
		break;
	default:
		return false;
	}
	return true;
}

void peer_cb(evloop_fd *fd, unsigned int events)
{
	peer *p = container_of(fd, peer, sock);
	if (p->dead)
		return;
	if (events & EVLOOP_WRITE)
		peer_flush(p);
	if (p->dead)
		return;
	int n = hub_rx_read(fd->fd, &p->rx, read_chunk);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
		peer_kill(p, nullptr);
		return;
	}
	uint32_t off = 0;
	hub_msg m;
	bool bad = false;
	batching = true;
	while (!p->dead && hub_rx_next(&p->rx, &off, &m, &bad)) {
		bool ok = handle_msg(p, &m);
		if (m.fd >= 0)
			close(m.fd);
		if (!ok) {
			peer_kill(p, "unexpected message");
			break;
		}
	}
	batching = false;
	if (bad)
		peer_kill(p, "malformed message");
	else if (!p->dead)
		hub_rx_consume(&p->rx, off);
	while (!list_empty(&dirty_peers))
		peer_flush_batch(list_first_entry(&dirty_peers, peer, dirty_list));
}

void accept_cb(evloop_fd *fd, unsigned int)
{
	for (;;) {
		int cfd = accept4(fd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (cfd < 0)
			return;
		struct ucred uc;
		socklen_t len = sizeof(uc);
		if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &uc, &len) < 0) {
			close(cfd);
			continue;
		}
		peer *p = (peer *)calloc(1, sizeof(*p));
		if (!p) {
			close(cfd);
			continue;
		}
		p->cred.uid = uc.uid;
		p->cred.gid = uc.gid;
		p->id = new_id();
		p->avl.key = &p->id;
		avl_insert(&peers, &p->avl);
		INIT_LIST_HEAD(&p->objects);
		INIT_LIST_HEAD(&p->out);
		INIT_LIST_HEAD(&p->calls);
		INIT_LIST_HEAD(&p->serving);
		INIT_LIST_HEAD(&p->notifies);
		INIT_LIST_HEAD(&p->dead_list);
		INIT_LIST_HEAD(&p->dirty_list);
		p->sock.fd = cfd;
		p->sock.cb = peer_cb;
		peer_update_poll(p);
		body_init();
		peer_send(p, HUB_MSG_HELLO, 0, p->id, txb.head, -1);
	}
}

void hup_cb(evloop_fd *fd, unsigned int)
{
	struct signalfd_siginfo si;
	while (read(fd->fd, &si, sizeof(si)) == sizeof(si))
		;
	int n = hubd_acl_load(acl_dir);
	syslog(LOG_INFO, "reloaded %d access lists", n);
}

int usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-s <socket>] [-A <acl directory>]\n", prog);
	return 1;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *path = HUB_DEFAULT_SOCKET;
	int ch;
	while ((ch = getopt(argc, argv, "s:A:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			acl_dir = optarg;
			break;
		default:
			return usage(argv[0]);
		}
	}
	openlog("hubd", LOG_PID, LOG_DAEMON);
	last_id = (uint32_t)time(nullptr) * 2654435761u;

	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(sun.sun_path)) {
		fprintf(stderr, "hubd: socket path too long\n");
		return 1;
	}
	strcpy(sun.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("hubd: socket");
		return 1;
	}
	unlink(path);
	mode_t old = umask(0111);
	if (bind(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0 || listen(fd, SOMAXCONN) < 0) {
		fprintf(stderr, "hubd: cannot listen on %s: %s\n", path, strerror(errno));
		return 1;
	}
	umask(old);

	if (evloop_init() < 0) {
		fprintf(stderr, "hubd: cannot set up the event loop\n");
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	hubd_acl_load(acl_dir);

	sigset_t ss;
	sigemptyset(&ss);
	sigaddset(&ss, SIGHUP);
	sigprocmask(SIG_BLOCK, &ss, nullptr);
	hup_fd.fd = signalfd(-1, &ss, SFD_NONBLOCK | SFD_CLOEXEC);
	hup_fd.cb = hup_cb;
	if (hup_fd.fd >= 0)
		if (evloop_fd_add(&hup_fd, EVLOOP_READ) < 0)
			syslog(LOG_ERR, "failed to watch the reload pipe: %m");

	reaper.cb = reaper_cb;
	listen_fd.fd = fd;
	listen_fd.cb = accept_cb;
	if (evloop_fd_add(&listen_fd, EVLOOP_READ) < 0) {
		fprintf(stderr, "hubd: failed to watch the socket: %m\n");
		return 1;
	}
	evloop_run();

	evloop_done();
	unlink(path);
	close(fd);
	return 0;
}
