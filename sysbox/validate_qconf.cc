// Datatype expressions against the configuration store: dt_parse and its `qconf` lookups.
#include "sysbox/validate.h"
#include "qconf/libqconf.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// The context of one evaluation and the packages it loaded, by the names
// the expression used (a path loads as its file name).
struct store {
	qconf_context *ctx;
	std::vector<std::pair<std::string, qconf_package *>> loaded;
};

void *store_open(void)
{
	qconf_context *ctx = qconf_alloc_context();
	store *st = ctx ? new (std::nothrow) store{ctx, {}} : nullptr;
	// The nothrow new returns null instead of throwing, so the context can be freed here and
	// dt_eval just sees a null store context.
	if (ctx && !st)
		qconf_free_context(ctx);
	return st;
}

void store_close(void *c)
{
	store *st = (store *)c;
	qconf_free_context(st->ctx);
	delete st;
}

bool option_has(qconf_option *o, const char *value)
{
	if (o->type == QCONF_OPT_STRING)
		return !strcmp(o->v.string, value);
	// Any other option is walked as a list, and one item equal to the value is enough.
	qconf_element *item;
	qconf_foreach_item(item, o)
		if (!strcmp(item->name, value))
			return true;
	return false;
}

qconf_package *package(store *st, const char *name)
{
	for (const auto &[n, p] : st->loaded)
		if (n == name)
			return p;
	qconf_package *p = nullptr;
	if (qconf_load(st->ctx, name, &p) != QCONF_OK)
		p = nullptr;
	// A failed load is remembered as null, so later terms with the same name do not try it again.
	st->loaded.emplace_back(name, p);
	return p;
}

bool store_match(void *c, const char *pkg, const char *section, const char *option, const char *value)
{
	store *st = (store *)c;
	qconf_context *ctx = st->ctx;
	qconf_package *p = package(st, pkg);
	if (!p)
		return false;
	// "@interface" selects sections by type. With an option, one such section holding the value is
	// enough; without one, the value must be the name of a section of that type.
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
	// A section given by name needs an option: without one there is nothing to compare and the
	// answer is false.
	qconf_option *o = s && option ? qconf_lookup_option(ctx, s, option) : nullptr;
	return o && option_has(o, value);
}

const dt_store qconf_store = {store_open, store_close, store_match};

} // namespace

extern "C" int dt_parse(const char *expression, const char *value)
{
	return dt_eval(expression, value, &qconf_store);
}
