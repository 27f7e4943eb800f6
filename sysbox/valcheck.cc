// Value validator for shell scripts: checks one value, or prints a section's options as shell assignments.
#include "vazavuz/shtext.h"
#include "sysbox/validate.h"
#include "sysbox/validate_spec.h"
#include "qconf/libqconf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Shell text that reads back as exactly s, whatever it holds.
std::string shell_quote(std::string_view s)
{
	std::string out;
	shtext_append_quoted(out, s);
	return out;
}

// Numbers are printed as they are when nothing in them means anything to
// the shell; anything else is quoted.
bool shell_plain(std::string_view s)
{
	if (s.empty())
		return false;
	for (char c : s)
		if (!isalnum((unsigned char)c) && !strchr("._+-", c))
			return false;
	return true;
}

// Turns an accepted value into the text that follows "name=" in a shell assignment. cls is the
// class dt_parse returned; it decides whether the value is normalised, printed bare or quoted.
std::string format_value(const char *value, int cls)
{
	if (cls == DT_BOOL) {
		static const char *const off[] = {"0", "off", "false", "no", "disabled"};
		static const char *const on[] = {"1", "on", "true", "yes", "enabled"};
		for (const char *w : off)
			if (!strcmp(value, w))
				return "0";
		for (const char *w : on)
			if (!strcmp(value, w))
				return "1";
		return "";
	}
	// A string is quoted even when it looks harmless. A number can need quotes too: the port check
	// accepts " 80" with its leading blank, and a blank is not plain.
	if (cls == DT_STRING || !shell_plain(value))
		return shell_quote(value);
	return value;
}

// The name is printed unquoted as an assignment target, so "lan_ip" passes while "2nd" and "a-b"
// do not.
bool shell_name(std::string_view s)
{
	if (s.empty() || isdigit((unsigned char)s[0]))
		return false;
	for (char c : s)
		if (!isalnum((unsigned char)c) && c != '_')
			return false;
	return true;
}

void usage(const char *prog)
{
	fprintf(stderr, "%s <datatype> <value>\t- validate a value against a type\n", prog);
	fprintf(stderr, "%s <package> <section_type> <section_name> 'option:datatype:default' "
			"'option:datatype:default' ...\n", prog);
}

int print_rules(const char *package, const char *type, int ndecls, char **decls)
{
	std::string out = "json_add_object; ";
	out += "json_add_string \"package\" " + shell_quote(package) + "; ";
	out += "json_add_string \"type\" " + shell_quote(type) + "; ";
	out += "json_add_object \"data\"; ";
	for (int i = 0; i < ndecls; i++) {
		dt_spec sp = dt_split_spec(decls[i]);
		if (sp.has_datatype)
			out += "json_add_string " + shell_quote(sp.option) + " " + shell_quote(sp.datatype) + "; ";
	}
	out += "json_close_object; json_close_object; ";
	fputs(out.c_str(), stdout);
	return 0;
}

// Frees the context on each way out of the function that holds it, including the early return on a
// failed load. A copy would free the same context twice, so keep it as one local object.
struct context_owner {
	qconf_context *ctx = qconf_alloc_context();
	~context_owner()
	{
		if (ctx)
			qconf_free_context(ctx);
	}
};

int check_section(const char *package, const char *section, int ndecls, char **decls)
{
	// One report line per option: write them in blocks, not one by one.
	static char errbuf[8192];
	// setvbuf has to come before the first output to stderr. The buffer is static because the
	// stream still uses it when it is flushed at exit, after this function has returned.
	setvbuf(stderr, errbuf, _IOFBF, sizeof(errbuf));
	context_owner own;
	qconf_package *p = nullptr;
	if (!own.ctx || qconf_load(own.ctx, package, &p) != QCONF_OK || !p)
		return 255;
	// A missing section is not an error: s is then null and each valid declaration falls through
	// to its default.
	qconf_section *s = qconf_lookup_section(own.ctx, p, section);
	bool failed = false;
	for (int i = 0; i < ndecls; i++) {
		dt_spec sp = dt_split_spec(decls[i]);
		// The option name becomes a shell variable: only a plain name can.
		if (!sp.has_datatype || !shell_name(sp.option)) {
			fprintf(stderr, "%s is not a valid option\n", decls[i]);
			failed = true;
			continue;
		}
		const char *name = sp.option.c_str(), *dt = sp.datatype.c_str();
		qconf_option *o = s ? qconf_lookup_option(own.ctx, s, name) : nullptr;
		std::string out;
		bool handled = false;
		if (o && o->type == QCONF_OPT_LIST) {
			unsigned index = 0;
			bool last_valid = true;
			qconf_element *item;
			qconf_foreach_item(item, o) {
				if (!*item->name)
					continue;
				out += index ? "\\ " : std::string(name) + "=";
				int cls = dt_parse(dt, item->name);
				if (cls)
					out += format_value(item->name, cls);
				last_valid = cls != 0;
				fprintf(stderr, "%s.%s.%s[%u]=%s validates as %s with %s\n", package, section,
					name, index, item->name, dt, cls ? "true" : "false");
				index++;
			}
			if (index) {
				// Callers rely on a list that ends well passing: one missing
				// key file among several still describes the service.
				out += "; ";
				handled = true;
				failed |= !last_valid;
			}
		} else if (o && *o->v.string) {
			int cls = dt_parse(dt, o->v.string);
			if (cls) {
				out = std::string(name) + "=" + format_value(o->v.string, cls) + "; ";
			} else {
				out = std::string("unset -v ") + name + "; ";
				failed = true;
			}
			fprintf(stderr, "%s.%s.%s=%s validates as %s with %s\n", package, section, name,
				o->v.string, dt, cls ? "true" : "false");
			handled = true;
		}
		// Reached when the section or option is missing, the string is empty, or the list has no
		// item with text. An empty value thus counts as unset.
		if (!handled) {
			const char *def = sp.def.c_str();
			if (!*def) {
				out = std::string("unset -v ") + name + "; ";
			} else {
				int cls = dt_parse(dt, def);
				// A default that fails its own datatype is still assigned, but quoted as a string,
				// and does not change the exit status.
				out = std::string(name) + "=" + format_value(def, cls ? cls : DT_STRING) + "; ";
			}
			fprintf(stderr, "%s.%s.%s is unset and defaults to %s %s\n", package, section, name, dt, def);
		}
		fputs(out.c_str(), stdout);
	}
	return failed ? 255 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3) {
		int cls = dt_parse(argv[1], argv[2]);
		fprintf(stderr, "%s - %s = %s\n", argv[1], argv[2], cls ? "true" : "false");
		return cls ? 0 : 1;
	}
	if (argc < 5) {
		usage(argv[0]);
		return 255;
	}
	// An empty section name asks for the rules instead of a check. The argc test above guarantees
	// at least one declaration at argv[4].
	if (!*argv[3])
		return print_rules(argv[1], argv[2], argc - 4, argv + 4);
	return check_section(argv[1], argv[3], argc - 4, argv + 4);
}
