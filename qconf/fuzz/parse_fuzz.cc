// Parser fuzzing: any text parses or fails cleanly, and what parses exports and re-parses alike.
#include <cstdlib>
#include <cstring>
#include <string>
#include "qconf/qconf_lex.h"
#include "qconf/qconf_priv.h"
#include "qconf/qconf_save.h"

static std::string dump_section(qconf_section *s)
{
	std::string out = s->type;
	qconf_option *o;
	qconf_foreach_option(o, s) {
		out += "|" + std::string(o->e.name) + "=";
		if (o->type == QCONF_OPT_STRING) {
			out += o->v.string;
			continue;
		}
		qconf_element *i;
		qconf_foreach_item(i, o)
			out += std::string("[") + i->name + "]";
	}
	return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	qconf_context *ctx = qconf_alloc_context();
	if (!ctx)
		return 0;
	// The first byte picks the mode; the rest is the text.
	if (data[0] & 1)
		ctx->flags &= ~QCONF_FLAG_STRICT;
	if (data[0] & 2)
		ctx->flags |= QCONF_FLAG_EXPORT_NAME;
	const char *text = (const char *)data + 1;
	size--;
	qconf_package *p = nullptr;
	if (qconf_import_text(ctx, text, size, (data[0] & 4) ? nullptr : "fuzz", &p,
			      !(data[0] & 8)) == 0 && p && !(data[0] & 16)) {
		// The same text as a save file: changes apply, are passed over or stop it.
		(void)qconf_replay(ctx, "fuzz", p, std::string_view(text, size));
		std::string once;
		qconf_format_package(ctx, once, p, true);
		qconf_context *again = qconf_alloc_context();
		again->flags = ctx->flags | QCONF_FLAG_STRICT;
		qconf_package *q = nullptr;
		if (qconf_import_text(again, once.data(), once.size(), nullptr, &q, true) || !q)
			abort();
		std::string twice;
		qconf_format_package(again, twice, q, true);
		// Anonymous names are regenerated; compare with them left out.
		if (!(data[0] & 2) && once != twice)
			abort();
		qconf_free_context(again);
	}
	if (p && (data[0] & 16) && !(data[0] & 4) && !(data[0] & 8)) {
		// Reading one named section alone gives that section as a full read does.
		qconf_section *s, *named = nullptr;
		qconf_foreach_section(s, p)
			if (!s->anonymous && !named)
				named = s;
		if (named) {
			std::string name = named->e.name;
			qconf_context *one = qconf_alloc_context();
			one->flags = ctx->flags;
			qconf_package *q = nullptr;
			if (qconf_import_section(one, text, size, "fuzz", name.c_str(), &q) || !q)
				abort();
			qconf_context *full = qconf_alloc_context();
			full->flags = ctx->flags;
			qconf_package *f = nullptr;
			if (qconf_import_text(full, text, size, "fuzz", &f, true) || !f)
				abort();
			qconf_section *fs = qconf_lookup_section(full, f, name.c_str());
			qconf_section *qs = qconf_lookup_section(one, q, name.c_str());
			if (!fs || !qs || dump_section(fs) != dump_section(qs))
				abort();
			qconf_free_context(full);
			qconf_free_context(one);
		}
	}
	if (!(data[0] & 4) && !(data[0] & 8) && (data[0] & 32)) {
		// One pass, each section handed on as it ends (some written with no
		// tree at all), writes what the whole tree writes, or gives up.
		qconf_context *a = qconf_alloc_context(), *b = qconf_alloc_context();
		a->flags = b->flags = ctx->flags;
		qconf_package *w = nullptr, *sp = nullptr;
		if (!qconf_import_text(a, text, size, "fuzz", &w, true) && w) {
			std::string whole, out;
			qconf_format_package(a, whole, w, false);
			qconf_flush_fn flush = [&](qconf_section *s) {
				if (!s)
					return 0;
				qconf_format_section(b, out, s);
				return qconf_section_retire(s);
			};
			qconf_stream_out direct{&out, [](std::string_view n) { return n.size() % 2 == 0; }};
			int r = qconf_import_stream(b, text, size, "fuzz", flush, &direct, &sp);
			if (r == 0 && (out += '\n') != whole)
				abort();
			if (r && r != QCONF_STREAM_ABORT)
				abort();
		}
		qconf_free_context(b);
		qconf_free_context(a);
	}
	char *err = nullptr;
	qconf_get_errorstr(ctx, &err, "fuzz: ");
	free(err);
	qconf_free_context(ctx);
	return 0;
}
