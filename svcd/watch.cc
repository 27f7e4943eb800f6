// Watched bus objects: one subscriber for all of them, renewed with every connection.
#include "svcd/watch.h"

#include <cstdlib>
#include <cstring>

#include "hub/libhub.h"
#include "vazavuz/tlvmsg_json.h"
#include "svcd/svcd.h"
#include "svcd/trigger.h"

struct watch_entry {
	struct list_head list;
	void *owner;
	const char *path;
	uint32_t sub_id;  // object subscribed to on the current connection, or 0
};

static LIST_HEAD(watches);
static struct hub_context *watch_ctx;

static int watch_notify_cb(struct hub_context *ctx, struct hub_object *obj,
			   struct hub_request_data *req, const char *method, struct tlv_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	if (svcd_debug >= 3) {
		char *s = tlvmsg_format_json(msg, true);
		applog(LOG_NOTICE, "Received hub notify '%s': %s\n", method, s ? s : "");
		free(s);
	}
	trigger_event(method, msg);
	return 0;
}

static void watch_remove_cb(struct hub_context *ctx, struct hub_subscriber *s, uint32_t id)
{
	(void)ctx;
	(void)s;
	struct watch_entry *w;
	list_for_each_entry(w, &watches, list)
		if (w->sub_id == id)
			w->sub_id = 0;
}

static struct hub_subscriber watch_subscriber = {{}, watch_notify_cb, watch_remove_cb};

static bool watch_subscribed(const char *path, uint32_t id)
{
	struct watch_entry *w;
	list_for_each_entry(w, &watches, list)
		if (w->sub_id == id && !strcmp(w->path, path))
			return true;
	return false;
}

// Subscribes the first entry of that path whose object can be found.
static void watch_subscribe_path(const char *path)
{
	struct watch_entry *w;
	list_for_each_entry(w, &watches, list) {
		uint32_t id;
		if (strcmp(w->path, path) || hub_lookup_id(watch_ctx, path, &id))
			continue;
		if (watch_subscribed(path, id))
			return;
		if (hub_subscribe(watch_ctx, &watch_subscriber, id)) {
			applog(LOG_ERR, "failed to subscribe %d\n", (int)id);
			continue;
		}
		w->sub_id = id;
		return;
	}
}

static void watch_event_cb(struct hub_context *ctx, struct hub_event_handler *ev,
			   const char *type, struct tlv_attr *msg)
{
	(void)ctx;
	(void)ev;
	static const struct tlvmsg_policy policy = {"path", TLVMSG_TYPE_STRING};
	SVCD_DEBUG(3, "hub event %s\n", type);
	struct tlv_attr *path;
	if (tlvmsg_parse_attr(&policy, 1, &path, msg) == -EBADMSG)
		return;
	if (!path)
		return;
	SVCD_DEBUG(3, "hub path %s\n", tlvmsg_get_string(path));
	watch_subscribe_path(tlvmsg_get_string(path));
}

static struct hub_event_handler watch_event_handler = {{}, watch_event_cb};

void watch_add(const char *path, void *owner)
{
	char *p;
	auto *w = (struct watch_entry *)calloc_multi(sizeof(struct watch_entry), &p,
						      strlen(path) + 1, nullptr);
	if (!w)
		return;
	w->path = strcpy(p, path);
	w->owner = owner;
	list_add(&w->list, &watches);
}

void watch_del(void *owner)
{
	struct watch_entry *w, *tmp;
	list_for_each_entry_safe(w, tmp, &watches, list) {
		if (w->owner != owner)
			continue;
		list_del(&w->list);
		free(w);
	}
}

void watch_connect(struct hub_context *ctx, bool existing)
{
	watch_ctx = ctx;
	watch_disconnect();
	// A renewed connection has published the subscriber object again by
	// itself; the event registration and the subscriptions are ours to renew.
	if (!existing && hub_register_subscriber(ctx, &watch_subscriber))
		applog(LOG_ERR, "failed to register hub subscriber\n");
	if (hub_register_event_handler(ctx, &watch_event_handler, "hub.object.add"))
		applog(LOG_ERR, "failed to add hub event handler\n");
	if (!existing)
		return;
	// Objects that came back before our event registration did would
	// otherwise never be watched again.
	struct watch_entry *w;
	list_for_each_entry(w, &watches, list)
		if (!w->sub_id)
			watch_subscribe_path(w->path);
}

void watch_disconnect(void)
{
	struct watch_entry *w;
	list_for_each_entry(w, &watches, list)
		w->sub_id = 0;
}
