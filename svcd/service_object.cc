// The `service` bus object: set/add, list, delete, signal, update passes, events, validation and data.
#include "svcd/service_object.h"

#include <signal.h>
#include <cerrno>
#include <cstring>

#include "hub/libhub.h"
#include "svcd/instance.h"
#include "svcd/service.h"
#include "svcd/svcd.h"
#include "svcd/trigger.h"

// Answers the calls on the service bus object and sends its notifications. Each handler parses its
// message against a policy, looks up the service or instance, and either changes it through the
// registry and instance functions or dumps it into a reply. The dump helpers write nested tables
// into one buffer, so every table opened has to be closed in reverse order before reply sends the
// result. Handlers return a bus status, 0 for success. service_object_add registers the object,
// and service_notify sends nothing until the object has an id.
static void put_raw(struct tlv_buf *b, const struct tlv_attr *a)
{
	tlv_put_raw(b, a, tlv_raw_len(a));
}

static int32_t get_i32(const struct tlv_attr *a, int32_t def)
{
	return a ? (int32_t)tlvmsg_get_u32(a) : def;
}

static struct hub_object service_object;

void service_notify(const char *type, struct tlv_attr *msg)
{
	// Services can change before the bus connection exists or the object is registered; such
	// notifications are dropped silently, not queued.
	if (svcd_hub && service_object.id)
		hub_notify(svcd_hub, &service_object, type, msg, -1);
}

void service_notify_service(const char *type, const char *name)
{
	struct tlv_buf nb = {};
	if (tlv_buf_init(&nb, 0))
		return;
	tlvmsg_add_string(&nb, "service", name);
	// The buffer belongs to this function and is freed right after the call, so the message is
	// valid only while service_notify runs.
	service_notify(type, nb.head);
	tlv_buf_free(&nb);
}

void service_notify_instance(const char *type, const struct instance *in)
{
	struct tlv_buf nb = {};
	if (tlv_buf_init(&nb, 0))
		return;
	tlvmsg_add_string(&nb, "service", in->srv->name);
	tlvmsg_add_string(&nb, "instance", in->name);
	service_notify(type, nb.head);
	tlv_buf_free(&nb);
}

static void put_table(struct tlv_buf *b, const char *name, const struct attrlist *l)
{
	// An empty list leaves no trace in the reply, so a reader has to treat a missing table as an
	// empty one.
	if (attrlist_empty(l))
		return;
	void *c = tlvmsg_open_table(b, name);
	struct attrlist_node *n;
	attrlist_for_each(l, n)
		put_raw(b, n->attr);
	tlvmsg_close_table(b, c);
}

static void dump_instance(struct tlv_buf *b, const struct instance *in, bool verbose)
{
	void *c = tlvmsg_open_table(b, in->name);
	tlvmsg_add_bool(b, "running", instance_running(in));
	// The pid is given only while the instance runs; a reader should check running before looking
	// for it.
	if (instance_running(in))
		tlvmsg_add_u32(b, "pid", (uint32_t)in->proc.pid);
	if (in->command)
		put_raw(b, in->command);
	tlvmsg_add_u32(b, "term_timeout", in->term_timeout);
	if (!attrlist_empty(&in->errors)) {
		void *e = tlvmsg_open_array(b, "errors");
		struct attrlist_node *n;
		// The errors are an array, so its entries have no name; the text is the key of each node.
		attrlist_for_each(&in->errors, n)
			tlvmsg_add_string(b, nullptr, (const char *)n->avl.key);
		tlvmsg_close_array(b, e);
	}
	put_table(b, "env", &in->env);
	put_table(b, "data", &in->data);
	put_table(b, "limits", &in->limits);
	if (in->reload_signal)
		tlvmsg_add_u32(b, "reload_signal", (uint32_t)in->reload_signal);
	if (in->respawn) {
		void *r = tlvmsg_open_table(b, "respawn");
		tlvmsg_add_u32(b, "threshold", in->respawn_threshold);
		tlvmsg_add_u32(b, "timeout", in->respawn_timeout);
		tlvmsg_add_u32(b, "retry", in->respawn_retry);
		tlvmsg_close_table(b, r);
	}
	if (in->trace)
		tlvmsg_add_bool(b, "trace", true);
	if (in->no_new_privs)
		tlvmsg_add_bool(b, "no_new_privs", true);
	if (in->seccomp)
		tlvmsg_add_string(b, "seccomp", in->seccomp);
	if (in->pidfile)
		tlvmsg_add_string(b, "pidfile", in->pidfile);
	if (in->user)
		tlvmsg_add_string(b, "user", in->user);
	if (in->group)
		tlvmsg_add_string(b, "group", in->group);
	// The five flags are always written for a jailed instance, false included, while name and
	// hostname appear only when set. The mounts follow as a table beside jail, not inside it.
	if (in->has_jail) {
		void *j = tlvmsg_open_table(b, "jail");
		if (in->jail.name)
			tlvmsg_add_string(b, "name", in->jail.name);
		if (in->jail.hostname)
			tlvmsg_add_string(b, "hostname", in->jail.hostname);
		tlvmsg_add_bool(b, "procfs", in->jail.procfs);
		tlvmsg_add_bool(b, "sysfs", in->jail.sysfs);
		tlvmsg_add_bool(b, "hub", in->jail.hub);
		tlvmsg_add_bool(b, "log", in->jail.log);
		tlvmsg_add_bool(b, "ronly", in->jail.ronly);
		tlvmsg_close_table(b, j);
		put_table(b, "mount", &in->jail_mount);
	}
	if (verbose && in->trigger)
		put_raw(b, in->trigger);
	tlvmsg_close_table(b, c);
}

static void dump_service(struct tlv_buf *b, const struct service *s, bool verbose)
{
	void *c = tlvmsg_open_table(b, s->name);
	// Written only when off, so a listing without autostart means true, the same default that
	// service_update applies.
	if (!s->autostart)
		tlvmsg_add_bool(b, "autostart", false);
	put_table(b, "data", &s->data_index);
	if (!avl_is_empty(&s->instances.avl)) {
		void *i = tlvmsg_open_table(b, "instances");
		struct instance *in;
		// Records that are not valid are skipped. If none is valid, the instances table is still
		// there but empty, because the test above looks only at whether the tree has records.
		vlist_for_each_element(&s->instances, in, node)
			if (in->valid)
				dump_instance(b, in, verbose);
		tlvmsg_close_table(b, i);
	}
	if (verbose) {
		if (s->trigger)
			put_raw(b, s->trigger);
		if (!list_empty(&s->validators)) {
			void *v = tlvmsg_open_array(b, "validate");
			struct validate *val;
			list_for_each_entry(val, &s->validators, list) {
				// Declarations are elements of an array and so have no name; their rules sit in a
				// table of their own, keyed by option.
				void *t = tlvmsg_open_table(b, nullptr);
				tlvmsg_add_string(b, "package", val->package);
				tlvmsg_add_string(b, "type", val->type);
				void *r = tlvmsg_open_table(b, "rules");
				struct validate_rule *rule;
				avl_for_each_element(&val->rules, rule, avl)
					tlvmsg_add_string(b, rule->option, rule->rule);
				tlvmsg_close_table(b, r);
				tlvmsg_close_table(b, t);
			}
			tlvmsg_close_array(b, v);
		}
	}
	tlvmsg_close_table(b, c);
}

// Sends the reply; a reply that could not be built or sent (one larger than
// the bus takes) answers an error instead of success without data.
static int reply(struct hub_context *ctx, struct hub_request_data *req, tlv_builder &r)
{
	if (r.error()) {
		applog(LOG_ERR, "Out of memory for a reply\n");
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	// Sending can fail even for a complete buffer, and the caller then gets this error status in
	// place of an empty success.
	if (hub_send_reply(ctx, req, (struct tlv_attr *)r.head())) {
		applog(LOG_ERR, "Failed to send a reply of %u bytes\n", tlv_raw_len(r.head()));
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	return HUB_STATUS_OK;
}

enum { SERVICE_ATTR_NAME, SERVICE_ATTR_VERBOSE, __SERVICE_LIST_MAX };
static const struct tlvmsg_policy list_policy[] = {
	{"name", TLVMSG_TYPE_STRING},
	{"verbose", TLVMSG_TYPE_BOOL},
};

// The position in this enum is the index into tb after parsing, so it has to follow the order of
// instance_policy. The delete and signal calls share both; delete ignores the signal member.
enum { INSTANCE_ARG_NAME, INSTANCE_ARG_INSTANCE, INSTANCE_ARG_SIGNAL, __INSTANCE_ARG_MAX };
static const struct tlvmsg_policy instance_policy[] = {
	{"name", TLVMSG_TYPE_STRING},
	{"instance", TLVMSG_TYPE_STRING},
	{"signal", TLVMSG_TYPE_INT32},
};

static const struct tlvmsg_policy name_policy[] = {
	{"name", TLVMSG_TYPE_STRING},
};

enum { EVENT_TYPE, EVENT_DATA, __EVENT_MAX };
static const struct tlvmsg_policy event_policy[] = {
	{"type", TLVMSG_TYPE_STRING},
	{"data", TLVMSG_TYPE_TABLE},
};

enum { VALIDATE_PACKAGE, VALIDATE_TYPE, VALIDATE_SERVICE, __VALIDATE_MAX };
static const struct tlvmsg_policy validate_policy[] = {
	{"package", TLVMSG_TYPE_STRING},
	{"type", TLVMSG_TYPE_STRING},
	{"service", TLVMSG_TYPE_STRING},
};

enum { DATA_NAME, DATA_INSTANCE, DATA_TYPE, __DATA_MAX };
static const struct tlvmsg_policy get_data_policy[] = {
	{"name", TLVMSG_TYPE_STRING},
	{"instance", TLVMSG_TYPE_STRING},
	{"type", TLVMSG_TYPE_STRING},
};

enum { STATE_SPAWN, STATE_NAME, __STATE_MAX };
static const struct tlvmsg_policy state_policy[] = {
	{"spawn", TLVMSG_TYPE_BOOL},
	{"name", TLVMSG_TYPE_STRING},
};

static int handle_set(struct hub_context *, struct hub_object *, struct hub_request_data *,
		      const char *method, struct tlv_attr *msg)
{
	// Both names reach this handler, and only the method string tells them apart: add offers
	// instances without retiring others, set replaces the whole collection.
	return service_handle_set(msg, !strcmp(method, "add"));
}

static int handle_list(struct hub_context *ctx, struct hub_object *, struct hub_request_data *req,
		       const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__SERVICE_LIST_MAX];
	if (tlvmsg_parse_attr(list_policy, __SERVICE_LIST_MAX, tb, msg) == -EBADMSG)
		return 2;
	bool verbose = tb[SERVICE_ATTR_VERBOSE] && tlvmsg_get_bool(tb[SERVICE_ATTR_VERBOSE]);
	tlv_builder r;
	// A name that matches no service is not an error here: the reply is then empty, with status
	// OK.
	if (tb[SERVICE_ATTR_NAME]) {
		if (struct service *s = service_find(tlvmsg_get_string(tb[SERVICE_ATTR_NAME])))
			dump_service(r.buf(), s, verbose);
	} else {
		struct service *s;
		avl_for_each_element(&services, s, avl)
			dump_service(r.buf(), s, verbose);
	}
	return reply(ctx, req, r);
}

// Parses the arguments of a call and finds its service and, when named, its
// instance; a bus status.
static int find_target(struct tlv_attr *msg, struct tlv_attr **tb, struct service **s,
		       struct instance **in)
{
	if (tlvmsg_parse_attr(instance_policy, __INSTANCE_ARG_MAX, tb, msg) == -EBADMSG)
		return 2;
	*in = nullptr;
	// A missing name gives the same status as an unknown one. On success *s is set, and *in stays
	// null unless the message named an instance, which is how callers tell a whole service from
	// one instance.
	if (!tb[INSTANCE_ARG_NAME] || !(*s = service_find(tlvmsg_get_string(tb[INSTANCE_ARG_NAME]))))
		return 4;
	if (!tb[INSTANCE_ARG_INSTANCE])
		return 0;
	const char *name = tlvmsg_get_string(tb[INSTANCE_ARG_INSTANCE]);
	*in = vlist_find(&(*s)->instances, name, *in, node);
	if (!*in) {
		applog(LOG_ERR, "instance %s not found\n", name);
		return 4;
	}
	return 0;
}

static int handle_delete(struct hub_context *, struct hub_object *, struct hub_request_data *,
			 const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__INSTANCE_ARG_MAX];
	struct service *s;
	struct instance *in;
	if (int ret = find_target(msg, tb, &s, &in))
		return ret;
	// With an instance named only that record goes and the service stays registered, even if it
	// was the last one. Without one the whole service is deleted, and s may already be freed when
	// service_delete returns.
	if (in)
		vlist_delete(&s->instances, &in->node);
	else
		service_delete(s);
	return 0;
}

static int signal_status(pid_t pid, int sig)
{
	if (kill(pid, sig) == 0)
		return 0;
	// errno is turned into a bus status. A process that has vanished gives 4, the status
	// find_target uses for an unknown service or instance, so callers see both as not found.
	switch (errno) {
	case EPERM:
		return 6;
	case ESRCH:
		return 4;
	case EINVAL:
		return 2;
	default:
		return 9;
	}
}

static int handle_signal(struct hub_context *, struct hub_object *, struct hub_request_data *,
			 const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__INSTANCE_ARG_MAX];
	struct service *s;
	struct instance *in;
	if (int ret = find_target(msg, tb, &s, &in))
		return ret;
	// Without a signal member the call sends SIGHUP.
	int sig = get_i32(tb[INSTANCE_ARG_SIGNAL], SIGHUP);
	// A named instance has to be running, otherwise its pid is not used and the answer is 4. For a
	// whole service, stopped instances are passed over, and if none runs the result is 0.
	if (in)
		return instance_running(in) ? signal_status(in->proc.pid, sig) : 4;
	int ret = 0;
	vlist_for_each_element(&s->instances, in, node)
		if (instance_running(in))
			ret = signal_status(in->proc.pid, sig);
	return ret;
}

static int handle_update(struct hub_context *, struct hub_object *, struct hub_request_data *,
			 const char *method, struct tlv_attr *msg)
{
	struct tlv_attr *name;
	if (tlvmsg_parse_attr(name_policy, 1, &name, msg) == -EBADMSG)
		return 2;
	if (!name)
		return 2;
	struct service *s = service_find(tlvmsg_get_string(name));
	if (!s)
		return 4;
	// update_start opens a pass over the instances and any other name, here update_complete,
	// closes it. Between the two a client sends add calls; instances not offered again by then are
	// retired by the flush. A set call needs neither, since service_update does both itself.
	if (!strcmp(method, "update_start"))
		vlist_update(&s->instances);
	else
		vlist_flush(&s->instances);
	return 0;
}

static int handle_event(struct hub_context *, struct hub_object *, struct hub_request_data *,
			const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__EVENT_MAX];
	if (!msg || tlvmsg_parse_attr(event_policy, __EVENT_MAX, tb, msg) == -22)
		return 2;
	if (!tb[EVENT_TYPE] || !tb[EVENT_DATA])
		return 2;
	const char *type = tlvmsg_get_string(tb[EVENT_TYPE]);
	// Triggers fire for every event type, before the type is examined; only config.change goes on
	// to the notification below.
	trigger_event(type, tb[EVENT_DATA]);

	if (strcmp(type, "config.change"))
		return 0;
	static const struct tlvmsg_policy pkg_policy = {"package", TLVMSG_TYPE_STRING};
	struct tlv_attr *pkg;
	if (tlvmsg_parse_attr(&pkg_policy, 1, &pkg, tb[EVENT_DATA]) == -EBADMSG)
		return 2;
	// The package name is passed on under the key config. An event without one has already fired
	// its triggers and still succeeds, but subscribers are not told.
	if (pkg) {
		struct tlv_buf nb = {};
		if (tlv_buf_init(&nb, 0) == 0) {
			tlvmsg_add_string(&nb, "config", tlvmsg_get_string(pkg));
			service_notify("config.change", nb.head);
		}
		tlv_buf_free(&nb);
	}
	return 0;
}

static bool str_match(const struct tlv_attr *want, const char *have)
{
	// An absent filter matches everything, so callers need no separate case for it.
	return !want || !strcmp(tlvmsg_get_string(want), have);
}

static int handle_validate(struct hub_context *ctx, struct hub_object *,
			   struct hub_request_data *req, const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__VALIDATE_MAX];
	if (!msg)
		return 2;
	if (tlvmsg_parse_attr(validate_policy, __VALIDATE_MAX, tb, msg) == -EBADMSG)
		return 2;
	if (tb[VALIDATE_SERVICE])
		return 0;
	tlv_builder r;
	struct tlv_buf *b = r.buf();
	// The store is ordered by package: one table per package, inside it one
	// per section type, merging the records of equal package and type.
	struct validate *v, *w;
	avl_for_each_element(&validators, v, avl) {
		if (!str_match(tb[VALIDATE_PACKAGE], v->package))
			continue;
		// Equal packages are neighbours in the tree, so a look at the previous record is enough to
		// know that this package has been written. The first record has no predecessor and must
		// not be asked for one.
		if (!avl_is_first(&validators, &v->avl) &&
		    !strcmp(avl_prev_element(v, avl)->package, v->package))
			continue;  // package already done
		void *p = tlvmsg_open_table(b, v->package);
		// Stepping past the last record leads to the list head, not to null. That has to be tested
		// first, because w->package would not be a real member there.
		for (w = v; &w->avl.list != &validators.list_head && !strcmp(w->package, v->package);
		     w = avl_next_element(w, avl)) {
			if (!str_match(tb[VALIDATE_TYPE], w->type))
				continue;
			bool seen = false;
			// Looks back from the first record of the package for the same type. With types A, B,
			// A the first pass writes A from records one and three, the second writes B, and the
			// third finds A at record one and is skipped.
			for (struct validate *x = v; x != w; x = avl_next_element(x, avl))
				seen |= !strcmp(x->type, w->type);
			if (seen)
				continue;
			void *t = tlvmsg_open_table(b, w->type);
			// Starts at w, since no earlier record of this package has the type, and collects the
			// rules of each later one that does.
			for (struct validate *x = w;
			     &x->avl.list != &validators.list_head && !strcmp(x->package, v->package);
			     x = avl_next_element(x, avl)) {
				if (strcmp(x->type, w->type))
					continue;
				struct validate_rule *rule;
				avl_for_each_element(&x->rules, rule, avl)
					tlvmsg_add_string(b, rule->option, rule->rule);
			}
			tlvmsg_close_table(b, t);
		}
		tlvmsg_close_table(b, p);
	}
	return reply(ctx, req, r);
}

// The members of a data list named `type` (all without it); whether any was put.
static bool put_data(struct tlv_buf *b, const char *name, const struct attrlist *l,
		     const struct tlv_attr *type)
{
	void *c = nullptr;
	struct attrlist_node *n;
	attrlist_for_each(l, n) {
		if (type && strcmp((const char *)n->avl.key, tlvmsg_get_string(type)))
			continue;
		// Opened at the first match only, so an instance without matching data adds no empty
		// table.
		if (!c)
			c = tlvmsg_open_table(b, name);
		put_raw(b, n->attr);
	}
	if (c)
		tlvmsg_close_table(b, c);
	return c != nullptr;
}

static void get_service_data(struct tlv_buf *b, const struct service *s, struct tlv_attr **tb)
{
	// Opened first and cut off again when nothing matched.
	unsigned start = tlv_raw_len(b->head);
	// Whether anything matches is known only after both loops, so the table is opened at once. If
	// any stays false, the buffer goes back to its earlier length: at 40 bytes before, it is 40
	// again and the service does not show up.
	void *c = tlvmsg_open_table(b, s->name);
	bool any = false;
	struct attrlist_node *n;
	attrlist_for_each(&s->data_index, n) {
		if (tb[DATA_TYPE] && strcmp((const char *)n->avl.key, tlvmsg_get_string(tb[DATA_TYPE])))
			continue;
		put_raw(b, n->attr);
		any = true;
	}
	struct instance *in;
	// The instance filter applies only to this loop; the service's own data is written whichever
	// instance was asked for. Instance data goes into tables named after the instance, beside the
	// service's members.
	vlist_for_each_element(&s->instances, in, node) {
		if (tb[DATA_INSTANCE] && strcmp(tlvmsg_get_string(tb[DATA_INSTANCE]), in->name))
			continue;
		any |= put_data(b, in->name, &in->data, tb[DATA_TYPE]);
	}
	tlvmsg_close_table(b, c);
	if (!any)
		tlv_set_raw_len(b->head, start);
}

static int handle_get_data(struct hub_context *ctx, struct hub_object *,
			   struct hub_request_data *req, const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__DATA_MAX];
	if (tlvmsg_parse_attr(get_data_policy, __DATA_MAX, tb, msg) == -EBADMSG)
		return 2;
	tlv_builder r;
	struct service *s;
	// The name is used as a filter over the whole registry, so an unknown service gives an empty
	// reply, not an error.
	avl_for_each_element(&services, s, avl)
		if (str_match(tb[DATA_NAME], s->name))
			get_service_data(r.buf(), s, tb);
	return reply(ctx, req, r);
}

static int handle_state(struct hub_context *, struct hub_object *, struct hub_request_data *,
			const char *, struct tlv_attr *msg)
{
	struct tlv_attr *tb[__STATE_MAX];
	if (tlvmsg_parse_attr(state_policy, __STATE_MAX, tb, msg) == -EBADMSG)
		return 2;
	if (!tb[STATE_SPAWN])
		return 2;
	if (!tb[STATE_NAME])
		return 4;
	struct service *s = service_find(tlvmsg_get_string(tb[STATE_NAME]));
	if (!s)
		return 4;
	bool spawn = tlvmsg_get_bool(tb[STATE_SPAWN]);
	struct instance *in, *tmp;
	// Instances already in the wanted state are left alone, so repeating a call starts or stops
	// nothing twice. The safe form of the loop reads the next record beforehand, in case the
	// current one is unlinked.
	vlist_for_each_element_safe(&s->instances, in, node, tmp) {
		if (spawn && !instance_running(in))
			instance_start(in);
		else if (!spawn && instance_running(in))
			instance_stop(in, false);
	}
	return 0;
}

// set and add share a handler, as do update_start and update_complete. These handlers compare the
// method string, so renaming an entry here changes what they do.
static const struct hub_method service_methods[] = {
	HUB_METHOD("set", handle_set, service_set_policy),
	HUB_METHOD("add", handle_set, service_set_policy),
	HUB_METHOD("list", handle_list, list_policy),
	HUB_METHOD("delete", handle_delete, instance_policy),
	HUB_METHOD("signal", handle_signal, instance_policy),
	HUB_METHOD("update_start", handle_update, name_policy),
	HUB_METHOD("update_complete", handle_update, name_policy),
	HUB_METHOD("event", handle_event, event_policy),
	HUB_METHOD("validate", handle_validate, validate_policy),
	HUB_METHOD("get_data", handle_get_data, get_data_policy),
	HUB_METHOD("state", handle_state, state_policy),
};

static struct hub_object_type service_object_type = HUB_OBJECT_TYPE("service", service_methods);

const struct hub_method *service_object_methods(int *n)
{
	*n = (int)ARRAY_SIZE(service_methods);
	return service_methods;
}

int service_object_add(struct hub_context *ctx)
{
	// The object is static because service_notify refers to it long after this call. Its fields
	// have to be filled in before it is handed to the bus.
	service_object.name = "service";
	service_object.type = &service_object_type;
	service_object.methods = service_methods;
	service_object.n_methods = (int)ARRAY_SIZE(service_methods);
	return hub_add_object(ctx, &service_object);
}
