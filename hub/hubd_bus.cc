// The bus daemon's registry: objects, subscriptions, calls and events, without sockets.
#include "hub/hubd_bus.h"

#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// Routes messages between clients and keeps what that needs: objects by id and by path,
// subscriptions, event patterns and calls waiting for an answer. `hubd_bus_handle` picks a handler
// by message type; the handler checks the request, changes the registry and sends through the
// `hubd_send` hook. Subscriptions and calls are linked into the lists of both sides, so either
// side can end them when it goes away. A call stays pending until its owner sends a STATUS or one
// of the two clients is freed. Usage counters are shared by the clients of a uid, and releasing an
// object or pattern returns what it was charged.
struct object;

// Ties one subscribing object to one target. Both links are in use for its whole life, so both
// must be removed before it is freed.
struct subscription {
	struct list_head target_list;
	struct list_head subscriber_list;
	object *target;
	object *subscriber;
};

struct event_reg {
	struct list_head list;
	struct list_head obj_list;
	object *obj;
	char *pattern;
	// Amount added to the owner's `sig_bytes` at registration, kept so that release takes back
	// exactly the same.
	size_t charged;
};

struct object {
	struct avl_node id_node;
	struct avl_node path_node;
	uint32_t id;
	// Equal to `id` when the client gave no type or gave zero.
	uint32_t type_id;
	char *path;
	struct tlv_attr *signature;
	size_t charged;              // bytes counted against the owner's uid
	hubd_client *owner;
	struct list_head owner_list;
	struct list_head subscribers;    // subscription.target_list
	struct list_head subscriptions;  // subscription.subscriber_list
	struct list_head events;         // event_reg.obj_list
};

// Gathers the answers to one notification so that the notifier gets a single OK, however many
// subscribers there are.
struct notify_group {
	struct list_head list;     // in the notifier's notifies
	hubd_client *notifier;     // none once it is gone
	uint32_t obj_id;
	uint16_t seq;
	unsigned remaining;
};

struct call {
	struct list_head caller_list;
	struct list_head owner_list;
	// Null only while the calling client is being freed; `call_free` then neither counts nor
	// answers.
	hubd_client *caller;
	hubd_client *owner;
	// The owner sends this number back as the peer of its reply, which is how `handle_reply` finds
	// the call.
	uint32_t caller_id;
	uint32_t obj_id;
	uint16_t seq;
	notify_group *notify;
};

int cmp_id(const void *k1, const void *k2, void *)
{
	uint32_t a = *(const uint32_t *)k1, b = *(const uint32_t *)k2;
	// Compares instead of subtracting because the difference wraps: 1 - 0xffffffff is 2, which
	// would put 1 after the largest id.
	return a < b ? -1 : a > b;
}

AVL_TREE(clients, cmp_id, false, nullptr);
AVL_TREE(objects_by_id, cmp_id, false, nullptr);
AVL_TREE(objects_by_path, avl_strcmp, false, nullptr);
LIST_HEAD(event_regs);
uint32_t last_id;
// Clients hold a pointer to their entry. This works because growing an unordered_map does not move
// its elements; an entry may be erased only when its last client goes.
std::unordered_map<uid_t, hubd_usage> usage_by_uid;

uint32_t new_id()
{
	// Clients and objects draw from one counter and never share a number. Zero is skipped because
	// it stands for "no object" in `hubd_send_status`. After 0xffffffff the counter wraps, and ids
	// still in use are passed over.
	for (;;) {
		uint32_t id = ++last_id;
		if (!id)
			continue;
		if (avl_find(&clients, &id) || avl_find(&objects_by_id, &id))
			continue;
		return id;
	}
}

void quota_hit(const hubd_client *c, const char *what)
{
	syslog(LOG_NOTICE, "client %08x (uid %u): %s quota reached", c->id, (unsigned)c->cred.uid, what);
}

// True when a message whose body takes `body` bytes stays within the limit.
bool fits_len(size_t body)
{
	return body + HUB_MSG_HDR_LEN <= HUB_MAX_MSGLEN;
}

// True when the message built in `b` can go out as it is.
bool fits(const tlv_builder &b)
{
	return !b.error() && fits_len(tlv_raw_len(b.head()));
}

// Bytes of attributes as the builders below put them.
constexpr size_t u32_len = TLV_ATTR_HDR_LEN + 4;
constexpr size_t u8_len = tlv_pad(TLV_ATTR_HDR_LEN + 1);

size_t str_len(const char *s)
{
	// One byte more than strlen for the terminating zero, counted before the padding.
	return tlv_pad(TLV_ATTR_HDR_LEN + strlen(s) + 1);
}

size_t raw_len(const tlv_attr *a)
{
	return a ? tlv_pad_len(a) : 0;
}

// Body of the EVENT (or notification INVOKE) a receiver gets.
size_t event_len(const char *type, const tlv_attr *data, bool no_reply)
{
	// Has to add up the same attributes that `build_event` and `build_notify` put, plus the header
	// around them. It lets a handler refuse an oversized message before the first receiver gets
	// its copy.
	return TLV_ATTR_HDR_LEN + u32_len + str_len(type) + raw_len(data) + (no_reply ? u8_len : 0);
}

// Body of the LOOKUP answer for an object.
size_t object_data_len(const char *path, const tlv_attr *signature)
{
	// Mirrors `build_object_data`: a missing path goes out as an empty string and still takes a
	// header and its zero byte.
	return TLV_ATTR_HDR_LEN + u32_len + str_len(path ? path : "") + u32_len + raw_len(signature);
}

// Takes over `fd`: it is closed here when the message could not be built and otherwise handed on
// to `hubd_send`.
void send_built(hubd_client *c, int type, uint16_t seq, uint32_t peer_id, const tlv_builder &b, int fd)
{
	if (b.error()) {
		if (fd >= 0)
			close(fd);
		syslog(LOG_ERR, "client %08x: a message could not be built", c->id);
		return;
	}
	hubd_send(c, type, seq, peer_id, b.head(), fd);
}

void notify_done(notify_group *g)
{
	// When the notifier has gone, `hubd_client_free` has already taken the group off its list, so
	// only the memory is left to release.
	if (g->notifier) {
		hubd_send_status(g->notifier, g->seq, g->obj_id, HUB_STATUS_OK);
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
	// For a notification the `answer` is not passed on; only the count matters, and the call that
	// brings it to zero triggers the single OK.
	if (c->notify) {
		if (!--c->notify->remaining)
			notify_done(c->notify);
	} else if (answer >= 0 && c->caller) {
		hubd_send_status(c->caller, c->seq, c->obj_id, answer);
	}
	free(c);
}

// A pending call, or none with the status to answer.
call *call_add(hubd_client *caller, hubd_client *owner, uint16_t seq, uint32_t obj_id,
	       notify_group *g, int *status)
{
	// Counted per client, while objects and signature bytes are counted per uid. A client of an
	// ordinary user with 256 pending calls has its next one refused.
	if (caller->n_calls >= hubd_limits_for(caller->cred.uid).calls) {
		quota_hit(caller, "pending call");
		*status = HUB_STATUS_PERMISSION_DENIED;
		return nullptr;
	}
	call *c = (call *)calloc(1, sizeof(*c));
	if (!c) {
		*status = HUB_STATUS_UNKNOWN_ERROR;
		return nullptr;
	}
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

// Tells the owner of `o` whether anyone is subscribed. Callers use it only when the first
// subscriber arrives or the last one leaves, not for those in between.
void send_subscribers(object *o, bool active)
{
	tlv_builder b;
	tlv_put_u32(b.buf(), HUB_ATTR_OBJID, o->id);
	tlv_put_u8(b.buf(), HUB_ATTR_ACTIVE, active);
	send_built(o->owner, HUB_MSG_SUBSCRIBERS, 0, 0, b, -1);
}

void subscription_free(subscription *s)
{
	// Read before `s` is freed, since the target's list is checked afterwards.
	object *t = s->target;
	list_del(&s->target_list);
	list_del(&s->subscriber_list);
	free(s);
	if (list_empty(&t->subscribers))
		send_subscribers(t, false);
}

void event_reg_free(event_reg *r)
{
	// Goes through the object to reach the counter, so registrations must be released while the
	// object and its owner still exist.
	r->obj->owner->usage->sig_bytes -= r->charged;
	list_del(&r->list);
	list_del(&r->obj_list);
	free(r->pattern);
	free(r);
}

// Releases the object and all subscriptions and event patterns attached to it. Pending calls are
// left alone: they hold only the object's id and belong to the two clients.
void object_free(object *o)
{
	avl_delete(&objects_by_id, &o->id_node);
	if (o->path)
		avl_delete(&objects_by_path, &o->path_node);
	list_del(&o->owner_list);
	// Each subscriber's owner hears that the target is gone. The links are removed by hand because
	// `subscription_free` would also send the owner a SUBSCRIBERS message about the object being
	// released.
	while (!list_empty(&o->subscribers)) {
		subscription *s = list_first_entry(&o->subscribers, subscription, target_list);
		tlv_builder b;
		tlv_put_u32(b.buf(), HUB_ATTR_OBJID, s->subscriber->id);
		tlv_put_u32(b.buf(), HUB_ATTR_TARGET, o->id);
		send_built(s->subscriber->owner, HUB_MSG_UNSUBSCRIBE, 0, 0, b, -1);
		list_del(&s->target_list);
		list_del(&s->subscriber_list);
		free(s);
	}
	// In these the object was the subscriber. The targets live on, so their owners are told when
	// they lose their last subscriber.
	while (!list_empty(&o->subscriptions))
		subscription_free(list_first_entry(&o->subscriptions, subscription, subscriber_list));
	while (!list_empty(&o->events))
		event_reg_free(list_first_entry(&o->events, event_reg, obj_list));
	o->owner->usage->objects--;
	o->owner->usage->sig_bytes -= o->charged;
	free(o->path);
	free(o->signature);
	free(o);
}

// The EVENT message as the owner of `obj_id` gets it.
void build_event(tlv_builder &b, uint32_t obj_id, const char *type, const tlv_attr *data)
{
	tlv_put_u32(b.buf(), HUB_ATTR_OBJID, obj_id);
	tlv_put_string(b.buf(), HUB_ATTR_METHOD, type);
	if (data)
		tlv_put_raw(b.buf(), data, tlv_raw_len(data));
}

void send_event(const char *type, const tlv_attr *data)
{
	event_reg *r;
	list_for_each_entry(r, &event_regs, list) {
		if (!hubd_pattern_match(r->pattern, type))
			continue;
		// Built anew for each registration because OBJID names the receiving object. An object
		// registered for both "hub.*" and "hub.object.*" gets "hub.object.add" twice.
		tlv_builder b;
		build_event(b, r->obj->id, type, data);
		send_built(r->obj->owner, HUB_MSG_EVENT, 0, 0, b, -1);
	}
}

void object_added_event(object *o)
{
	tlv_builder b;
	// This nest is the only attribute in the builder, so the payload of the head starts with it
	// and can be passed on as the event's DATA.
	void *d = tlv_nest_start(b.buf(), HUB_ATTR_DATA);
	tlvmsg_add_u32(b.buf(), "id", o->id);
	tlvmsg_add_string(b.buf(), "path", o->path);
	tlv_nest_end(b.buf(), d);
	if (!b.error())
		send_event("hub.object.add", (const tlv_attr *)tlv_data(b.head()));
}

// The LOOKUP answer for an object.
void build_object_data(tlv_builder &b, uint32_t id, const char *path, uint32_t type_id,
		       const tlv_attr *signature)
{
	tlv_put_u32(b.buf(), HUB_ATTR_OBJID, id);
	tlv_put_string(b.buf(), HUB_ATTR_OBJPATH, path ? path : "");
	tlv_put_u32(b.buf(), HUB_ATTR_OBJTYPE, type_id);
	if (signature)
		tlv_put_raw(b.buf(), signature, tlv_raw_len(signature));
}

void send_object_data(hubd_client *c, uint16_t seq, object *o)
{
	tlv_builder b;
	build_object_data(b, o->id, o->path, o->type_id, o->signature);
	send_built(c, HUB_MSG_DATA, seq, 0, b, -1);
}

// Answers with one DATA per match and then a STATUS that closes the lookup. An exact path takes
// precedence over a pattern, and with neither, every visible object is listed. Objects without a
// path are not in this tree and so are never found. One the caller may not see gives the same
// NOT_FOUND as one that does not exist.
void handle_lookup(hubd_client *c, hub_msg *m)
{
	bool found = false;
	const char *path = hub_msg_str(m, HUB_ATTR_OBJPATH);
	const char *pattern = hub_msg_str(m, HUB_ATTR_PATTERN);
	object *o;
	if (path) {
		o = avl_find_element(&objects_by_path, path, o, path_node);
		if (o && hubd_acl_may_see(&c->cred, o->path)) {
			send_object_data(c, m->seq, o);
			found = true;
		}
	} else {
		avl_for_each_element(&objects_by_path, o, path_node) {
			if (pattern && !hubd_pattern_match(pattern, o->path))
				continue;
			if (!hubd_acl_may_see(&c->cred, o->path))
				continue;
			send_object_data(c, m->seq, o);
			found = true;
		}
	}
	hubd_send_status(c, m->seq, 0, found ? HUB_STATUS_OK : HUB_STATUS_NOT_FOUND);
}

// Builds the call as the owner gets it: the caller's attributes without any
// credentials it put in itself, then its uid and gid as the socket reported
// them. A bus status.
int build_invoke(tlv_builder &b, const hubd_client *c, const tlv_attr *body)
{
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_member(pos, body, rem) {
		unsigned id = tlv_id(pos);
		if (id != HUB_ATTR_UID && id != HUB_ATTR_GID)
			tlv_put_raw(b.buf(), pos, tlv_raw_len(pos));
	}
	tlv_put_u32(b.buf(), HUB_ATTR_UID, c->cred.uid);
	tlv_put_u32(b.buf(), HUB_ATTR_GID, c->cred.gid);
	// Only lack of memory is told apart here; other builder errors make `fits` fail and come back
	// as an invalid argument.
	if (b.error() == -ENOMEM)
		return HUB_STATUS_UNKNOWN_ERROR;
	// A call that fills a whole message has no room left for them.
	return fits(b) ? HUB_STATUS_OK : HUB_STATUS_INVALID_ARGUMENT;
}

void handle_invoke(hubd_client *c, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID] || !m->tb[HUB_ATTR_METHOD]) {
		hubd_send_status(c, m->seq, 0, HUB_STATUS_INVALID_ARGUMENT);
		return;
	}
	uint32_t id = hub_msg_u32(m, HUB_ATTR_OBJID);
	// With this flag refusals are silent too, and no pending call is recorded.
	bool no_reply = hub_msg_flag(m, HUB_ATTR_NO_REPLY);
	object *o = find_object(id);
	// Each check below runs only while the status is still OK. The pending call is added last, so
	// a refusal leaves no record to undo.
	int status = HUB_STATUS_OK;
	if (!o)
		status = HUB_STATUS_NOT_FOUND;
	else if (!hubd_acl_may_call(&c->cred, o->path, hub_msg_str(m, HUB_ATTR_METHOD)))
		status = HUB_STATUS_PERMISSION_DENIED;
	tlv_builder b;
	if (status == HUB_STATUS_OK)
		status = build_invoke(b, c, m->body);
	// The descriptor goes to the object's owner, so the owner's room counts, not the caller's.
	// Without the hook nothing is checked.
	if (status == HUB_STATUS_OK && m->fd >= 0 && hubd_fd_room && !hubd_fd_room(o->owner)) {
		quota_hit(o->owner, "descriptor");
		status = HUB_STATUS_PERMISSION_DENIED;
	}
	if (status == HUB_STATUS_OK && !no_reply)
		call_add(c, o->owner, m->seq, id, nullptr, &status);
	if (status != HUB_STATUS_OK) {
		if (!no_reply)
			hubd_send_status(c, m->seq, id, status);
		return;
	}
	int fd = m->fd;
	// `send_built` now owns the descriptor, so the message must no longer refer to it.
	m->fd = -1;
	send_built(o->owner, HUB_MSG_INVOKE, m->seq, c->id, b, fd);
}

// DATA or STATUS from the owner of a called object.
void handle_reply(hubd_client *c, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID])
		return;
	uint32_t obj_id = hub_msg_u32(m, HUB_ATTR_OBJID);
	call *k;
	// Searches only the calls this client serves, so it cannot answer for another. Caller id,
	// sequence number and object id must all match; a reply that fits no pending call is dropped
	// without an answer.
	list_for_each_entry(k, &c->serving, owner_list) {
		if (k->caller_id != m->peer || k->seq != m->seq || k->obj_id != obj_id)
			continue;
		// Subscribers' DATA is ignored, and their STATUS only lowers the count; neither reaches
		// the notifier.
		if (k->notify) {
			if (m->type == HUB_MSG_STATUS)
				call_free(k, -1);
			return;
		}
		int fd = -1;
		// Only STATUS ends a call, so several DATA messages may pass before it. A descriptor is
		// forwarded with the STATUS alone; one that comes with DATA stays in the message.
		if (m->type == HUB_MSG_STATUS) {
			fd = m->fd;
			m->fd = -1;
		}
		// Saved first because `call_free` releases `k`. The -1 keeps it from answering, as the
		// owner's own STATUS is forwarded instead.
		hubd_client *caller = k->caller;
		if (m->type == HUB_MSG_STATUS)
			call_free(k, -1);
		// The body arrived within the limit and goes on unchanged.
		if (caller)
			hubd_send(caller, m->type, m->seq, obj_id, m->body, fd);
		else if (fd >= 0)
			close(fd);
		return;
	}
}

int check_add_object(hubd_client *c, hub_msg *m, const char *path, size_t *charge)
{
	// An empty path is refused rather than taken as none. The limit of 1024 does not include the
	// terminating zero.
	if (path && (!*path || strlen(path) > 1024))
		return HUB_STATUS_INVALID_ARGUMENT;
	if (path && avl_find(&objects_by_path, path))
		return HUB_STATUS_INVALID_ARGUMENT;
	if (path && !hubd_acl_may(&c->cred, HUBD_ACL_PUBLISH, path))
		return HUB_STATUS_PERMISSION_DENIED;
	const tlv_attr *sig = m->tb[HUB_ATTR_SIGNATURE];
	// Every lookup answer must fit into one message.
	if (!fits_len(object_data_len(path, sig)))
		return HUB_STATUS_INVALID_ARGUMENT;
	const hubd_limits &lim = hubd_limits_for(c->cred.uid);
	*charge = (path ? strlen(path) + 1 : 0) + (sig ? tlv_raw_len(sig) : 0);
	// Both totals cover all clients of the uid. Reaching the byte limit exactly is allowed: with
	// 1048000 of 1048576 bytes used, a charge of 576 passes and one of 577 does not.
	if (c->usage->objects >= lim.objects) {
		quota_hit(c, "object");
		return HUB_STATUS_PERMISSION_DENIED;
	}
	if (c->usage->sig_bytes + *charge > lim.sig_bytes) {
		quota_hit(c, "signature");
		return HUB_STATUS_PERMISSION_DENIED;
	}
	return HUB_STATUS_OK;
}

void handle_add_object(hubd_client *c, hub_msg *m)
{
	const char *path = hub_msg_str(m, HUB_ATTR_OBJPATH);
	size_t charge = 0;
	int status = check_add_object(c, m, path, &charge);
	object *o = nullptr;
	if (status == HUB_STATUS_OK) {
		o = (object *)calloc(1, sizeof(*o));
		if (o && path)
			o->path = strdup(path);
		if (o && m->tb[HUB_ATTR_SIGNATURE])
			o->signature = tlv_memdup(m->tb[HUB_ATTR_SIGNATURE]);
		// A copy that failed is null, which free accepts, so one clean-up serves every partial
		// result. Nothing has been charged or linked yet.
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
		hubd_send_status(c, m->seq, 0, status);
		return;
	}
	o->id = new_id();
	o->type_id = m->tb[HUB_ATTR_OBJTYPE] ? hub_msg_u32(m, HUB_ATTR_OBJTYPE) : 0;
	if (!o->type_id)
		o->type_id = o->id;
	o->owner = c;
	o->charged = charge;
	c->usage->objects++;
	c->usage->sig_bytes += charge;
	INIT_LIST_HEAD(&o->subscribers);
	INIT_LIST_HEAD(&o->subscriptions);
	INIT_LIST_HEAD(&o->events);
	o->id_node.key = &o->id;
	// Fresh id and a path checked above: neither insert can fail.
	(void)avl_insert(&objects_by_id, &o->id_node);
	if (o->path) {
		o->path_node.key = o->path;
		(void)avl_insert(&objects_by_path, &o->path_node);
	}
	list_add_tail(&o->owner_list, &c->objects);

	tlv_builder b;
	tlv_put_u32(b.buf(), HUB_ATTR_OBJID, o->id);
	tlv_put_u32(b.buf(), HUB_ATTR_OBJTYPE, o->type_id);
	// The new ids go out before the STATUS that closes the request. The add event comes last, and
	// this client receives it as well if it has a matching pattern.
	send_built(c, HUB_MSG_DATA, m->seq, 0, b, -1);
	hubd_send_status(c, m->seq, 0, HUB_STATUS_OK);
	if (o->path)
		object_added_event(o);
}

// An object of this client named by OBJID, or none.
object *own_object(hubd_client *c, hub_msg *m)
{
	if (!m->tb[HUB_ATTR_OBJID])
		return nullptr;
	object *o = find_object(hub_msg_u32(m, HUB_ATTR_OBJID));
	// Someone else's object looks the same as an unknown id, so the handlers do not reveal that it
	// exists.
	return o && o->owner == c ? o : nullptr;
}

void handle_remove_object(hubd_client *c, hub_msg *m)
{
	object *o = own_object(c, m);
	if (!o) {
		hubd_send_status(c, m->seq, 0, HUB_STATUS_NOT_FOUND);
		return;
	}
	// Built and sent first because the id is gone once `object_free` has run.
	tlv_builder b;
	tlv_put_u32(b.buf(), HUB_ATTR_OBJID, o->id);
	send_built(c, HUB_MSG_DATA, m->seq, 0, b, -1);
	object_free(o);
	hubd_send_status(c, m->seq, 0, HUB_STATUS_OK);
}

void handle_subscribe(hubd_client *c, hub_msg *m, bool subscribe)
{
	object *s = own_object(c, m);
	object *t = m->tb[HUB_ATTR_TARGET] ? find_object(hub_msg_u32(m, HUB_ATTR_TARGET)) : nullptr;
	if (!s || !t) {
		hubd_send_status(c, m->seq, 0, HUB_STATUS_NOT_FOUND);
		return;
	}
	subscription *sub, *found = nullptr;
	list_for_each_entry(sub, &s->subscriptions, subscriber_list) {
		if (sub->target == t) {
			found = sub;
			break;
		}
	}
	// Leaving needs no access check, so a client can still unsubscribe after the lists have
	// changed.
	if (!subscribe) {
		if (found)
			subscription_free(found);
		hubd_send_status(c, m->seq, 0, found ? HUB_STATUS_OK : HUB_STATUS_NOT_FOUND);
		return;
	}
	// The lists match by path, so only uid 0 can subscribe to an object that has none.
	if (c->cred.uid != 0 && (!t->path || !hubd_acl_may(&c->cred, HUBD_ACL_SUBSCRIBE, t->path))) {
		hubd_send_status(c, m->seq, 0, HUB_STATUS_PERMISSION_DENIED);
		return;
	}
	// Subscribing again is answered with OK but adds no second record, so each notification still
	// arrives once.
	if (!found) {
		sub = (subscription *)calloc(1, sizeof(*sub));
		if (!sub) {
			hubd_send_status(c, m->seq, 0, HUB_STATUS_UNKNOWN_ERROR);
			return;
		}
		sub->target = t;
		sub->subscriber = s;
		// Must be read before the insertion below, after which the list is never empty.
		bool first = list_empty(&t->subscribers);
		list_add_tail(&sub->target_list, &t->subscribers);
		list_add_tail(&sub->subscriber_list, &s->subscriptions);
		if (first)
			send_subscribers(t, true);
	}
	hubd_send_status(c, m->seq, 0, HUB_STATUS_OK);
}

// The INVOKE a subscriber gets for a notification.
void build_notify(tlv_builder &b, uint32_t obj_id, const char *type, const tlv_attr *data, bool no_reply)
{
	build_event(b, obj_id, type, data);
	if (no_reply)
		tlv_put_u8(b.buf(), HUB_ATTR_NO_REPLY, 1);
}

void handle_notify(hubd_client *c, hub_msg *m)
{
	bool no_reply = hub_msg_flag(m, HUB_ATTR_NO_REPLY);
	object *o = own_object(c, m);
	const char *type = hub_msg_str(m, HUB_ATTR_METHOD);
	uint32_t id = m->tb[HUB_ATTR_OBJID] ? hub_msg_u32(m, HUB_ATTR_OBJID) : 0;
	int status = HUB_STATUS_OK;
	if (!o || !type) {
		status = o ? HUB_STATUS_INVALID_ARGUMENT : HUB_STATUS_NOT_FOUND;
	} else if (!fits_len(event_len(type, m->tb[HUB_ATTR_DATA], no_reply))) {
		status = HUB_STATUS_INVALID_ARGUMENT;
	}
	if (status != HUB_STATUS_OK) {
		if (!no_reply)
			hubd_send_status(c, m->seq, id, status);
		return;
	}
	// Stays null when no reply is wanted or nobody is subscribed; in the second case the OK is
	// sent directly at the end.
	notify_group *g = nullptr;
	if (!no_reply && !list_empty(&o->subscribers)) {
		g = (notify_group *)calloc(1, sizeof(*g));
		if (!g) {
			hubd_send_status(c, m->seq, id, HUB_STATUS_UNKNOWN_ERROR);
			return;
		}
		g->notifier = c;
		g->obj_id = id;
		g->seq = m->seq;
		g->remaining = 1;  // held until every subscriber is asked
		list_add_tail(&g->list, &c->notifies);
	}
	subscription *s;
	list_for_each_entry(s, &o->subscribers, target_list) {
		object *so = s->subscriber;
		if (g) {
			int st;
			// A subscriber whose call cannot be recorded is passed over and gets no INVOKE. The
			// reason in `st` is dropped and the others are still asked.
			if (!call_add(c, so->owner, m->seq, so->id, g, &st))
				continue;
			g->remaining++;
		}
		tlv_builder b;
		build_notify(b, so->id, type, m->tb[HUB_ATTR_DATA], no_reply);
		send_built(so->owner, HUB_MSG_INVOKE, m->seq, c->id, b, -1);
	}
	if (g) {
		// Drops the initial hold. With three subscribers the count goes from 1 to 4, becomes 3
		// here, and the third STATUS completes the group. If all were passed over, it reaches zero
		// now and the OK goes out at once.
		if (!--g->remaining)
			notify_done(g);
	} else if (!no_reply) {
		hubd_send_status(c, m->seq, id, HUB_STATUS_OK);
	}
}

void handle_register_event(hubd_client *c, hub_msg *m)
{
	object *o = own_object(c, m);
	const char *pattern = hub_msg_str(m, HUB_ATTR_PATTERN);
	int status = HUB_STATUS_OK;
	// Includes the record itself, so that many very short patterns also use up the quota: "hub.*"
	// costs 6 bytes plus the size of `event_reg`.
	size_t charge = pattern ? strlen(pattern) + 1 + sizeof(event_reg) : 0;
	if (!o)
		status = HUB_STATUS_NOT_FOUND;
	else if (!pattern)
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (!hubd_acl_may(&c->cred, HUBD_ACL_LISTEN, pattern))
		status = HUB_STATUS_PERMISSION_DENIED;
	else if (c->usage->sig_bytes + charge > hubd_limits_for(c->cred.uid).sig_bytes) {
		quota_hit(c, "signature");
		status = HUB_STATUS_PERMISSION_DENIED;
	}
	if (status == HUB_STATUS_OK) {
		event_reg *r = (event_reg *)calloc(1, sizeof(*r));
		if (r)
			r->pattern = strdup(pattern);
		if (!r || !r->pattern) {
			// The pattern is null whenever this branch is reached with a record, so only the
			// record needs freeing.
			free(r);
			status = HUB_STATUS_UNKNOWN_ERROR;
		} else {
			r->obj = o;
			r->charged = charge;
			c->usage->sig_bytes += charge;
			list_add_tail(&r->list, &event_regs);
			list_add_tail(&r->obj_list, &o->events);
		}
	}
	hubd_send_status(c, m->seq, 0, status);
}

void handle_send_event(hubd_client *c, hub_msg *m)
{
	const char *type = hub_msg_str(m, HUB_ATTR_METHOD);
	int status = HUB_STATUS_OK;
	if (!type)
		status = HUB_STATUS_INVALID_ARGUMENT;
	else if (!hubd_acl_may(&c->cred, HUBD_ACL_SEND, type))
		status = HUB_STATUS_PERMISSION_DENIED;
	else if (!fits_len(event_len(type, m->tb[HUB_ATTR_DATA], false)))
		status = HUB_STATUS_INVALID_ARGUMENT;
	else
		send_event(type, m->tb[HUB_ATTR_DATA]);
	// OK means the event was accepted, not that anyone was registered for it.
	hubd_send_status(c, m->seq, 0, status);
}

}  // namespace

// Applies to every uid except 0. Objects, signature bytes and connections are totals over the
// uid's clients, while `calls` holds for each client by itself.
const hubd_limits hubd_user_limits = {
	.objects = 256,
	.sig_bytes = 1u << 20,
	.calls = 256,
	.connections = 64,
	.in_bytes = 4u << 20,
	.out_bytes = 4u << 20,
	.fds = 16,
};

const hubd_limits hubd_root_limits = {
	.objects = 16384,
	.sig_bytes = 64u << 20,
	.calls = 4096,
	.connections = 1024,
	.in_bytes = 64u << 20,
	.out_bytes = 4u << 20,
	.fds = 256,
};

const hubd_limits &hubd_limits_for(uid_t uid)
{
	return uid == 0 ? hubd_root_limits : hubd_user_limits;
}

// Has to be set before the first message is handled, as it is called without a check.
// `hubd_fd_room` may stay null.
hubd_send_fn hubd_send;
hubd_fd_room_fn hubd_fd_room;

void hubd_send_status(hubd_client *c, uint16_t seq, uint32_t obj_id, int status)
{
	tlv_builder b;
	// An `obj_id` of zero means the status concerns no object: the attribute is left out and the
	// peer field is zero.
	if (obj_id)
		tlv_put_u32(b.buf(), HUB_ATTR_OBJID, obj_id);
	tlv_put_u32(b.buf(), HUB_ATTR_STATUS, (uint32_t)status);
	send_built(c, HUB_MSG_STATUS, seq, obj_id, b, -1);
}

bool hubd_pattern_match(const char *pattern, const char *s)
{
	size_t l = strlen(pattern);
	// Only a star at the end is special. "net.*" compares four characters, so it matches "net."
	// and "net.up" but not "net". A lone "*" compares none and matches everything; a star
	// elsewhere stands for itself.
	if (l && pattern[l - 1] == '*')
		return !strncmp(pattern, s, l - 1);
	return !strcmp(pattern, s);
}

void hubd_bus_seed(uint32_t seed)
{
	last_id = seed;
}

hubd_client *hubd_client_new(const hubd_cred &cred, int *status)
{
	// Finds the entry that other clients of this uid already share, or starts one at zero.
	hubd_usage &u = usage_by_uid.try_emplace(cred.uid, hubd_usage{cred.uid, 0, 0, 0, 0}).first->second;
	if (u.connections >= hubd_limits_for(cred.uid).connections) {
		syslog(LOG_NOTICE, "uid %u: connection quota reached", (unsigned)cred.uid);
		*status = HUB_STATUS_PERMISSION_DENIED;
		return nullptr;
	}
	auto *c = (hubd_client *)calloc(1, sizeof(hubd_client));
	if (!c) {
		*status = HUB_STATUS_UNKNOWN_ERROR;
		return nullptr;
	}
	u.connections++;
	c->cred = cred;
	c->usage = &u;
	c->id = new_id();
	c->avl.key = &c->id;
	(void)avl_insert(&clients, &c->avl);  // a fresh id
	INIT_LIST_HEAD(&c->objects);
	INIT_LIST_HEAD(&c->calls);
	INIT_LIST_HEAD(&c->serving);
	INIT_LIST_HEAD(&c->notifies);
	*status = HUB_STATUS_OK;
	return c;
}

hubd_client *hubd_client_find(uint32_t id)
{
	hubd_client *c;
	return avl_find_element(&clients, &id, c, avl);
}

void hubd_client_free(hubd_client *c)
{
	avl_delete(&clients, &c->avl);
	// Objects go first, while the client and its usage entry are still there for the counters and
	// messages of `object_free`.
	while (!list_empty(&c->objects))
		object_free(list_first_entry(&c->objects, object, owner_list));
	while (!list_empty(&c->notifies)) {
		notify_group *g = list_first_entry(&c->notifies, notify_group, list);
		list_del(&g->list);
		// Cuts the group loose so that its last call frees it without sending to this client. It
		// must happen before the calls are released below.
		g->notifier = nullptr;
	}
	while (!list_empty(&c->calls)) {
		call *k = list_first_entry(&c->calls, call, caller_list);
		k->caller = nullptr;
		c->n_calls--;
		// `call_free` unlinks the call once more; a link that points to itself makes that second
		// removal harmless. With `caller` null it does not lower `n_calls`, hence the decrement
		// here.
		list_del_init(&k->caller_list);
		call_free(k, -1);
	}
	// Calls this client never answered: their callers hear "No response".
	while (!list_empty(&c->serving))
		call_free(list_first_entry(&c->serving, call, owner_list), HUB_STATUS_NO_DATA);
	hubd_usage *u = c->usage;
	// The entry is kept while other clients, objects or input bytes are still counted for the uid.
	if (!--u->connections && !u->objects && !u->in_bytes)
		usage_by_uid.erase(u->uid);
	free(c);
}

bool hubd_bus_handle(hubd_client *c, hub_msg *m)
{
	switch (m->type) {
	case HUB_MSG_PING:
		hubd_send_status(c, m->seq, 0, HUB_STATUS_OK);
		break;
	case HUB_MSG_LOOKUP:
		handle_lookup(c, m);
		break;
	case HUB_MSG_INVOKE:
		handle_invoke(c, m);
		break;
	case HUB_MSG_STATUS:
	case HUB_MSG_DATA:
		handle_reply(c, m);
		break;
	case HUB_MSG_ADD_OBJECT:
		handle_add_object(c, m);
		break;
	case HUB_MSG_REMOVE_OBJECT:
		handle_remove_object(c, m);
		break;
	case HUB_MSG_SUBSCRIBE:
	case HUB_MSG_UNSUBSCRIBE:
		handle_subscribe(c, m, m->type == HUB_MSG_SUBSCRIBE);
		break;
	case HUB_MSG_NOTIFY:
		handle_notify(c, m);
		break;
	case HUB_MSG_REGISTER_EVENT:
		handle_register_event(c, m);
		break;
	case HUB_MSG_SEND_EVENT:
		handle_send_event(c, m);
		break;
	default:
		// An unknown type gets no answer from here; the result leaves the reaction to whoever
		// called.
		return false;
	}
	return true;
}
