// Configuration text writer: a package as configuration text.
#include <cstdio>
#include "qconf/qconf_lex.h"
#include "qconf/qconf_priv.h"

static void put_name(std::string &out, const char *name)
{
	if (qconf_valid_type(name))
		out += name;
	else
		shtext_append_quoted(out, name);
}

void qconf_format_package(qconf_context *ctx, std::string &out, qconf_package *p, bool header)
{
	if (header) {
		out += "package ";
		put_name(out, p->e.name);
		out += "\n";
	}
	qconf_section *s;
	// Commits that stream a file call qconf_format_section directly, section by section, so text
	// that belongs to a section must be added there, not here.
	qconf_foreach_section(s, p)
		qconf_format_section(ctx, out, s);
	// commit_one_pass appends this same closing newline itself; keep the two alike.
	out += '\n';
}

QCONF_HOT void qconf_format_section(qconf_context *ctx, std::string &out, qconf_section *s)
{
	{
		out += "\nconfig ";
		out += s->type;
		// An anonymous section's name is left out, so a later read generates one; written out, it
		// would come back as a named section.
		if (!s->anonymous || (ctx->flags & QCONF_FLAG_EXPORT_NAME)) {
			out += ' ';
			shtext_append_quoted(out, s->e.name);
		}
		out += '\n';
		qconf_option *o;
		qconf_foreach_option(o, s) {
			if (o->type == QCONF_OPT_STRING) {
				out += "\toption ";
				out += o->e.name;
				out += ' ';
				shtext_append_quoted(out, o->v.string);
				out += '\n';
				continue;
			}
			qconf_element *i;
			// One line per item, in order; a list without items leaves no trace in the text.
			qconf_foreach_item(i, o) {
				out += "\tlist ";
				out += o->e.name;
				out += ' ';
				shtext_append_quoted(out, i->name);
				out += '\n';
			}
		}
	}
}

int qconf_export(qconf_context *ctx, FILE *f, qconf_package *p, bool header)
{
	if (!f || !p)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string out;
	try {
		// Formatting finishes before the first write, so running out of memory leaves f untouched.
		qconf_format_package(ctx, out, p, header);
	} catch (...) {
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	// The flush brings out errors that buffering would hide.
	if (fwrite(out.data(), 1, out.size(), f) != out.size() || fflush(f))
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	ctx->err = QCONF_OK;
	return QCONF_OK;
}
