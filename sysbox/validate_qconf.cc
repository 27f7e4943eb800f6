// Datatype expressions against the configuration store: dt_parse and its `qconf` lookups.
#include "sysbox/validate.h"
#include "qconf/libqconf.h"

#include <cstring>

namespace {

void *store_open(void)
{
	return qconf_alloc_context();
}

void store_close(void *ctx)
{
	qconf_free_context((qconf_context *)ctx);
}

bool option_has(qconf_option *o, const char *value)
{
	if (o->type == QCONF_OPT_STRING)
		return !strcmp(o->v.string, value);
	qconf_element *item;
	qconf_foreach_item(item, o)
		if (!strcmp(item->name, value))
			return true;
	return false;
}

qconf_package *package(qconf_context *ctx, const char *name)
{
	qconf_element *e;
	if (qconf_lookup_next(ctx, &e, &ctx->packages, name) == QCONF_OK)
		return qconf_to_package(e);
	qconf_package *p = nullptr;
	return qconf_load(ctx, name, &p) == QCONF_OK ? p : nullptr;
}

bool store_match(void *c, const char *pkg, const char *section, const char *option, const char *value)
{
	qconf_context *ctx = (qconf_context *)c;
	qconf_package *p = package(ctx, pkg);
	if (!p)
		return false;
	if (section[0] == '@') {
		qconf_section *s;
		qconf_foreach_section(s, p) {
			if (strcmp(s->type, section + 1))
				continue;
			if (!option) {
				if (!strcmp(s->e.name, value))
					return true;
				continue;
			}
			qconf_option *o = qconf_lookup_option(ctx, s, option);
			if (o && option_has(o, value))
				return true;
		}
		return false;
	}
	qconf_section *s = qconf_lookup_section(ctx, p, section);
	qconf_option *o = s && option ? qconf_lookup_option(ctx, s, option) : nullptr;
	return o && option_has(o, value);
}

const dt_store qconf_store = {store_open, store_close, store_match};

} // namespace

extern "C" int dt_parse(const char *expression, const char *value)
{
	return dt_eval(expression, value, &qconf_store);
}
