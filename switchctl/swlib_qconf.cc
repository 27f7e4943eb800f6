// swlib_qconf: applies the switch, switch_vlan and switch_port sections of the network configuration.
#include "swlib.h"

#include "qconf/libqconf.h"

#include <netlink/errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

namespace {

// Turns the sections of a loaded configuration package into attribute writes on one switch. The
// entry point first finds the section that names the switch, then gathers values in two places:
// the early settings, which start from defaults, and a pending list that keeps section order.
// Nothing is written until gathering is over; then the early settings go first, the pending ones
// next and `apply` last. A failed write is reported and counted but does not stop the rest.
bool names_switch(const swlib_switch *dev, const char *s)
{
	return s && (strcmp(s, dev->dev_name) == 0 || (!dev->alias.empty() && dev->alias == s));
}

// Yields the first string option with this name, or null when there is none; an option of another
// type under the same name is passed over. Both names_switch and parse_index accept that null.
const char *single_value(qconf_section *s, const char *name)
{
	qconf_option *o;
	qconf_foreach_option(o, s) {
		if (o->type == QCONF_OPT_STRING && strcmp(o->e.name, name) == 0)
			return o->v.string;
	}
	return nullptr;
}

// The `switch` section of this switch: its `name` option, else its own name.
qconf_section *find_switch_section(swlib_switch *dev, qconf_package *pkg)
{
	qconf_section *s;
	qconf_foreach_section(s, pkg) {
		if (strcmp(s->type, "switch") != 0)
			continue;
		if (names_switch(dev, single_value(s, "name")) || names_switch(dev, s->e.name))
			return s;
	}
	return nullptr;
}

// A port or VLAN number: decimal, octal or hexadecimal, nothing behind it.
bool parse_index(const char *text, int *out)
{
	if (!text || !*text)
		return false;
	char *end;
	// Base 0 lets the prefix choose the base: `010` gives 8 and `0x10` gives 16. The limit keeps
	// the result within an int.
	unsigned long v = strtoul(text, &end, 0);
	if (*end || v > 0x7fffffff)
		return false;
	*out = static_cast<int>(v);
	return true;
}

const char *group_word(int group)
{
	return group == SWLIB_GROUP_PORT ? "port" : group == SWLIB_GROUP_VLAN ? "vlan" : nullptr;
}

// Writes one setting; a failure is reported and counted.
bool write_setting(swlib_switch *dev, swlib_attr *attr, int port_vlan, const char *value)
{
	int err = swlib_set_attr_string(dev, attr, port_vlan, value);
	if (err == 0)
		return true;
	// -1 stands for text that did not parse, so it gets its own wording instead of a libnl
	// message.
	const char *why = err == -1 ? "invalid value" : nl_geterror(-err);
	if (const char *g = group_word(attr->group))
		fprintf(stderr, "Failed to set %s %d attribute %s to '%s': %s\n", g, port_vlan,
			attr->name->c_str(), value ? value : "", why);
	else
		fprintf(stderr, "Failed to set attribute %s to '%s': %s\n", attr->name->c_str(),
			value ? value : "", why);
	return false;
}

} // namespace

int swlib_apply_from_qconf(swlib_switch *dev, qconf_package *pkg)
{
	qconf_section *sw = find_switch_section(dev, pkg);
	if (!sw)
		return -1;

	struct early {
		swlib_attr *attr;
		std::string value;
	} early[2];
	for (size_t i = 0; i < 2; i++) {
		early[i].attr = swlib_lookup_attr(dev, SWLIB_GROUP_GLOBAL, early_settings[i].name);
		early[i].value = early_settings[i].value;
	}

	std::list<pending_setting> pending;
	auto collect = [&](qconf_section *s, int group, int port_vlan, bool with_early) {
		qconf_option *o;
		qconf_foreach_option(o, s) {
			if (o->type != QCONF_OPT_STRING || strcmp(o->e.name, "device") == 0)
				continue;
			// Only the global section can override the early defaults. A match skips the pending
			// list even when the switch lacks the attribute, and a repeated option leaves its last
			// value.
			if (with_early) {
				bool taken = false;
				for (size_t i = 0; i < 2; i++) {
					if (strcmp(o->e.name, early_settings[i].name) == 0) {
						early[i].value = o->v.string;
						taken = true;
					}
				}
				if (taken)
					continue;
			}
			if (swlib_attr *a = swlib_lookup_attr(dev, group, o->e.name))
				pending.push_back({a, o->e.name, port_vlan, o->v.string});
		}
	};
	collect(sw, SWLIB_GROUP_GLOBAL, 0, true);

	qconf_section *s;
	qconf_foreach_section(s, pkg) {
		int group;
		const char *key;
		if (strcmp(s->type, "switch_port") == 0) {
			group = SWLIB_GROUP_PORT;
			key = "port";
		} else if (strcmp(s->type, "switch_vlan") == 0) {
			group = SWLIB_GROUP_VLAN;
			key = "vlan";
		} else {
			continue;
		}
		int index;
		// A section for another switch, or one without a usable number, is skipped and does not
		// count as a failure.
		if (!names_switch(dev, single_value(s, "device")) || !parse_index(single_value(s, key), &index))
			continue;
		collect(s, group, index, false);
	}

	int failed = 0;
	for (const auto &e : early)
		if (e.attr && !write_setting(dev, e.attr, 0, e.value.c_str()))
			failed++;
	for (const pending_setting &p : pending)
		if (!write_setting(dev, p.attr, p.port_vlan, p.value.c_str()))
			failed++;
	pending.clear();

	if (swlib_attr *apply = swlib_lookup_attr(dev, SWLIB_GROUP_GLOBAL, "apply")) {
		swlib_val val;
		val.attr = apply;
		if (swlib_set_attr(dev, apply, &val) < 0) {
			fputs("Failed to set attribute apply\n", stderr);
			failed++;
		}
	}
	return failed ? -2 : 0;
}
