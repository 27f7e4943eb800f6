// Service registry: create, update pass, deletion and removal of services, validation store.
#include "svcd/service.h"

#include <cstdlib>
#include <cstring>

#include "svcd/instance.h"
#include "svcd/rcs.h"
#include "svcd/service_object.h"
#include "svcd/svcd.h"
#include "svcd/trigger.h"

// Keeps the registry of services by name and a store of validation records by package.
// service_handle_set parses a description, finds or allocates the service and lets service_update
// replace its triggers, validators, instances and data. A new service enters the registry only
// after that update succeeds. Deletion takes two steps: service_delete marks the record and
// flushes its instances, and service_stopped removes it once no instance record is left.
// service_init has to come first, because it sets up both trees, the triggers and the run queue.
struct avl_tree services;
struct avl_tree validators;

const struct tlvmsg_policy service_set_policy[__SERVICE_SET_MAX] = {
	{"name", TLVMSG_TYPE_STRING},
	{"script", TLVMSG_TYPE_STRING},
	{"instances", TLVMSG_TYPE_TABLE},
	{"triggers", TLVMSG_TYPE_ARRAY},
	{"validate", TLVMSG_TYPE_ARRAY},
	{"autostart", TLVMSG_TYPE_BOOL},
	{"data", TLVMSG_TYPE_TABLE},
};

enum {
	VALIDATE_PACKAGE,
	VALIDATE_TYPE,
	VALIDATE_DATA,
	__VALIDATE_MAX
};

static const struct tlvmsg_policy validate_policy[__VALIDATE_MAX] = {
	{"package", TLVMSG_TYPE_STRING},
	{"type", TLVMSG_TYPE_STRING},
	{"data", TLVMSG_TYPE_TABLE},
};

void service_init(void)
{
	avl_init(&services, avl_strcmp, false, nullptr);
	// Several services may declare rules for the same package, so this tree accepts equal keys,
	// while service names are unique.
	avl_init(&validators, avl_strcmp, true, nullptr);
	trigger_init();
	rc_init();
}

struct service *service_find(const char *name)
{
	struct service *s = nullptr;
	return avl_find_element(&services, name, s, avl);
}

static bool container_empty(const struct tlv_attr *a)
{
	return !a || tlvmsg_data_len(a) == 0;
}

static void validate_free(struct validate *v)
{
	struct validate_rule *r, *tmp;
	avl_for_each_element_safe(&v->rules, r, avl, tmp) {
		// The option string that serves as key lies in the rule's own block, so the node leaves
		// the tree before the block is freed.
		avl_delete(&v->rules, &r->avl);
		free(r);
	}
	avl_delete(&validators, &v->avl);
	list_del(&v->list);
	free(v);
}

static void service_validate_del(struct service *s)
{
	while (!list_empty(&s->validators))
		validate_free(list_first_entry(&s->validators, struct validate, list));
}

// One record per complete declaration; rule values that are not strings are skipped.
static void service_validate_add(struct service *s, const struct tlv_attr *decl)
{
	struct tlv_attr *tb[__VALIDATE_MAX];
	if (tlvmsg_parse_attr(validate_policy, __VALIDATE_MAX, tb, decl) == -EBADMSG)
		return;
	if (!tb[VALIDATE_PACKAGE] || !tb[VALIDATE_TYPE] || !tb[VALIDATE_DATA])
		return;
	const char *pkg = tlvmsg_get_string(tb[VALIDATE_PACKAGE]);
	const char *type = tlvmsg_get_string(tb[VALIDATE_TYPE]);
	char *p, *t;
	auto *v = (struct validate *)calloc_multi(sizeof(struct validate), &p, strlen(pkg) + 1, &t,
						   strlen(type) + 1, nullptr);
	if (!v)
		return;
	v->package = strcpy(p, pkg);
	v->type = strcpy(t, type);
	avl_init(&v->rules, avl_strcmp, false, nullptr);
	const struct tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, tb[VALIDATE_DATA], rem) {
		// The policy checks only that data is a table; its members can have any type, and reading
		// one as a string is valid only after this test.
		if (tlvmsg_type(pos) != TLVMSG_TYPE_STRING)
			continue;
		const char *opt = tlvmsg_name(pos), *rule = tlvmsg_get_string(pos);
		size_t olen = strlen(opt) + 1, rlen = strlen(rule) + 1;
		char *o, *ru;
		auto *r = (struct validate_rule *)calloc_multi(sizeof(struct validate_rule), &o, olen,
							       &ru, rlen, nullptr);
		if (!r)
			continue;
		r->option = (const char *)memcpy(o, opt, olen);
		r->rule = (const char *)memcpy(ru, rule, rlen);
		r->avl.key = r->option;
		// The tree refuses a second rule for the same option: the first one stays and the later
		// one is freed.
		if (avl_insert(&v->rules, &r->avl))
			free(r);
	}
	v->avl.key = v->package;
	avl_insert(&validators, &v->avl);
	list_add(&v->list, &s->validators);
}

static void service_data_del(struct service *s)
{
	attrlist_free(&s->data_index);
	free(s->data);
	s->data = nullptr;
}

int service_update(struct service *s, struct tlv_attr **tb, bool add)
{
	// The triggers were registered with a pointer to s->trigger, so they are withdrawn before that
	// copy is freed. Everything except the instances is dropped here and rebuilt from the new
	// description, so a member the description leaves out is gone afterwards.
	trigger_del(s);
	free(s->trigger);
	s->trigger = nullptr;
	service_data_del(s);
	service_validate_del(s);

	// Only an explicit false turns autostart off; a description without the member gives true.
	s->autostart = !(tb[SERVICE_SET_AUTOSTART] && !tlvmsg_get_bool(tb[SERVICE_SET_AUTOSTART]));

	if (!container_empty(tb[SERVICE_SET_TRIGGER])) {
		s->trigger = tlv_memdup(tb[SERVICE_SET_TRIGGER]);
		if (!s->trigger)
			return -1;
		trigger_add(s->trigger, s);
	}

	if (!container_empty(tb[SERVICE_SET_VALIDATE])) {
		const struct tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, tb[SERVICE_SET_VALIDATE], rem)
			if (tlvmsg_type(pos) == TLVMSG_TYPE_TABLE)
				service_validate_add(s, pos);
	}

	if (struct tlv_attr *insts = tb[SERVICE_SET_INSTANCES]) {
		// A set opens a pass here and closes it with the flush below, which retires instances the
		// description no longer names. An add does neither, so instances it does not mention stay.
		// Without an instances member the existing ones are not touched at all.
		if (!add)
			vlist_update(&s->instances);
		const struct tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, insts, rem) {
			if (tlvmsg_type(pos) != TLVMSG_TYPE_TABLE)
				continue;
			struct instance *in = instance_new(s, tlvmsg_name(pos), pos);
			if (!in)
				return -1;
			vlist_add(&s->instances, &in->node, in->name);
		}
		if (!add)
			vlist_flush(&s->instances);
	}

	if (!container_empty(tb[SERVICE_SET_DATA])) {
		s->data = tlv_memdup(tb[SERVICE_SET_DATA]);
		if (!s->data || attrlist_fill(&s->data_index, s->data, ATTRLIST_BY_NAME, false))
			return -1;
	}

	// A deleted service stays in the registry until its last instance is gone. A new description
	// arriving in that time takes the record back into use, and service_stopped will then leave it
	// alone.
	s->deleted = false;
	// The result is ignored on purpose of the flow: a service without a regular init script of its
	// name still updates successfully.
	rc_run_script(&rc_running, "/etc/init.d", s->name, "running");
	return 0;
}

static struct service *service_alloc(const char *name)
{
	char *n;
	auto *s = (struct service *)calloc_multi(sizeof(struct service), &n, strlen(name) + 1, nullptr);
	if (!s)
		return nullptr;
	s->name = strcpy(n, name);
	s->avl.key = s->name;
	vlist_init(&s->instances, avl_strcmp, instance_update);
	s->instances.keep_old = true;
	s->instances.no_delete = true;
	INIT_LIST_HEAD(&s->validators);
	attrlist_init(&s->data_index);
	return s;
}

// Frees a record that holds no instances.
static void service_free(struct service *s)
{
	trigger_del(s);
	free(s->trigger);
	service_data_del(s);
	service_validate_del(s);
	free(s);
}

// The name becomes part of a path under /etc/init.d, so separators and the two directory names are
// refused. Bytes from 0x80 up pass, because the cast keeps them from counting as negative and so
// as control characters.
bool service_name_valid(const char *name)
{
	if (!*name || !strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (const char *p = name; *p; p++)
		if ((unsigned char)*p < 0x20 || *p == 0x7f || strchr("/*?[]\\", *p))
			return false;
	return true;
}

int service_handle_set(struct tlv_attr *msg, bool add)
{
	struct tlv_attr *tb[__SERVICE_SET_MAX];
	if (tlvmsg_parse_attr(service_set_policy, __SERVICE_SET_MAX, tb, msg) == -EBADMSG)
		return 2;
	if (!tb[SERVICE_SET_NAME])
		return 2;
	const char *name = tlvmsg_get_string(tb[SERVICE_SET_NAME]);
	if (!service_name_valid(name)) {
		applog(LOG_ERR, "Invalid service name\n");
		return 2;
	}

	if (struct service *s = service_find(name)) {
		SVCD_DEBUG(2, "Update service %s\n", name);
		return service_update(s, tb, add) ? 9 : 0;
	}

	SVCD_DEBUG(2, "Create service %s\n", name);
	struct service *s = service_alloc(name);
	if (!s)
		return 9;
	if (service_update(s, tb, add)) {
		// Nothing of a service that failed to come about stays behind.
		vlist_flush_all(&s->instances);
		struct instance *in, *tmp;
		vlist_for_each_element_safe(&s->instances, in, node, tmp) {
			// Flushing can leave records in the tree, so each is unlinked by hand, stopped if it
			// runs, and freed. service_free expects a service without instances.
			avl_delete(&s->instances.avl, &in->node.avl);
			if (instance_running(in))
				instance_stop(in, false);
			instance_free(in);
		}
		service_free(s);
		return 9;
	}
	avl_insert(&services, &s->avl);
	service_notify_service("service.start", s->name);
	return 0;
}

static void service_remove(struct service *s)
{
	// The event goes out first, while s->name still exists; service_free releases it with the
	// record.
	service_notify_service("service.stop", s->name);
	avl_delete(&services, &s->avl);
	service_free(s);
}

void service_stopped(struct service *s)
{
	if (s->deleted && avl_is_empty(&s->instances.avl))
		service_remove(s);
}

void service_delete(struct service *s)
{
	// The data goes at once, so a service still waiting for its instances to exit no longer lists
	// any.
	service_data_del(s);
	s->deleted = true;
	// The pass may delete records (and so reach service_stopped) before it
	// ends: keep the removal for the end.
	s->deleted = false;
	vlist_flush_all(&s->instances);
	s->deleted = true;
	service_stopped(s);
}
