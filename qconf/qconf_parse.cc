// Configuration text parser: statements into the tree, whole or one section.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "qconf/qconf_lex.h"
#include "qconf/qconf_priv.h"

// Parser.

using namespace std::literals;

namespace {

struct parser {
	qconf_context *ctx = nullptr;
	const char *name = nullptr;	// the package name given by the caller
	bool single = true;
	bool strict = true;
	qconf_package *first = nullptr;
	qconf_package *pkg = nullptr;
	qconf_section *sec = nullptr;
	std::vector<qconf_package *> made;
	const char *only = nullptr;	// keep only the section of this name
	bool skipping = false;		// inside a section that is not kept
	const qconf_flush_fn *flush = nullptr;	// hands on each section when it ends
	int flush_err = QCONF_OK;
	// Sections that flush would only write out go straight to text.
	const qconf_stream_out *direct = nullptr;
	bool passing = false;			// inside such a section
	std::vector<std::string> passed;	// its option names so far
	bool after_list = false;		// the statement before was a list item
};

}

static void end_section(parser &ps)
{
	if (ps.sec && ps.sec->anonymous && !ps.sec->e.name)
		qconf_section_autoname(ps.pkg, ps.sec);
	if (ps.sec && ps.flush && !ps.flush_err)
		ps.flush_err = (*ps.flush)(ps.sec);
	if (ps.passing && !ps.flush_err)
		ps.flush_err = (*ps.flush)(nullptr);
	ps.sec = nullptr;
	ps.passing = false;
}

// A section header written straight out; false when the section must go
// through the tree instead.
static bool pass_header(parser &ps, std::string_view type, std::string_view name)
{
	if (!ps.direct || !ps.direct->plain(name))
		return false;
	std::string &out = *ps.direct->out;
	out += "\nconfig ";
	out += type;
	out += ' ';
	shtext_append_quoted(out, name);
	out += '\n';
	ps.pkg->n_section++;
	ps.passing = true;
	ps.passed.clear();
	ps.after_list = false;
	return qconf_retire_name(ps.pkg, name) == QCONF_OK;
}

// An option or list item of a section written straight out, as the tree
// would write it: a name used before (but for the next item of a list) or
// an empty option, which the tree merges or drops, stops the pass.
static bool pass_option(parser &ps, bool list, std::string_view name, std::string_view value)
{
	bool next_item = list && ps.after_list && !ps.passed.empty() && ps.passed.back() == name;
	if (!next_item) {
		for (const std::string &o : ps.passed)
			if (o == name)
				return false;
		if (!list && value.empty())
			return false;
		ps.passed.emplace_back(name);
	}
	ps.after_list = list;
	std::string &out = *ps.direct->out;
	out += list ? "\tlist " : "\toption ";
	out += name;
	out += ' ';
	shtext_append_quoted(out, value);
	out += '\n';
	return true;
}

static qconf_package *start_package(parser &ps, const char *name)
{
	end_section(ps);
	qconf_package *p = qconf_package_new(ps.ctx, name);
	if (!p)
		return nullptr;
	ps.made.push_back(p);
	if (!ps.first)
		ps.first = p;
	ps.pkg = p;
	return p;
}

// One statement; a reason text on failure (the word index in *at).
static const char *statement(parser &ps, std::vector<qconf_word> &w, size_t n, size_t *at, int *err)
{
	*err = QCONF_ERR_PARSE;
	*at = 0;
	const std::string_view cmd = w[0].sv();
	auto str = [&](size_t i) { return std::string(w[i].sv()); };
	if (cmd == "package"sv) {
		if (n < 2) {
			*at = n;
			return "missing package name";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), true))
			return "invalid package name";
		*at = 2;
		if (n > 2)
			return "too many arguments";
		if (ps.single) {
			if (ps.pkg && ps.pkg->n_section)
				return "package command after the first section";
			if (!ps.pkg && !start_package(ps, ps.name ? ps.name : str(1).c_str()))
				goto nomem;
			return nullptr;
		}
		if (!start_package(ps, str(1).c_str()))
			goto nomem;
		return nullptr;
	}
	if (cmd == "config"sv) {
		if (n < 2) {
			*at = n;
			return "missing section type";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), true))
			return "invalid character in section type";
		*at = 2;
		if (n > 2 && !qconf_valid_sv(w[2].sv(), false))
			return "invalid character in section name";
		*at = 3;
		if (n > 3)
			return "too many arguments";
		if (!ps.pkg) {
			if (!ps.name) {
				*at = 0;
				return "no package name";
			}
			if (!start_package(ps, ps.name))
				goto nomem;
		}
		end_section(ps);
		ps.skipping = ps.only && (n < 3 || w[2].sv() != ps.only);
		if (ps.skipping) {
			ps.pkg->n_section++;
			return nullptr;
		}
		if (n > 2 && !w[2].sv().empty()) {
			qconf_section *s = qconf_lookup_section(ps.ctx, ps.pkg, str(2).c_str());
			if (ps.flush && (s || qconf_name_retired(ps.pkg, w[2].sv()))) {
				// Merging into a section already handed on: not in one pass.
				*err = QCONF_STREAM_ABORT;
				return "section continued";
			}
			if (!s && pass_header(ps, w[1].sv(), w[2].sv()))
				return nullptr;
			if (ps.passing)
				goto nomem;
			if (s && s->anonymous) {
				// A generated name taken by a named section: the anonymous
				// one gets another.
				qconf_section_autoname(ps.pkg, s);
				if (!s->e.name)
					goto nomem;
				ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), str(2).c_str());
				if (!ps.sec)
					goto nomem;
				return nullptr;
			}
			if (s) {
				// A repeated header continues the section.
				char *t = strdup(str(1).c_str());
				if (!t)
					goto nomem;
				free(s->type);
				s->type = t;
				ps.sec = s;
				return nullptr;
			}
			ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), str(2).c_str());
		} else {
			ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), nullptr);
		}
		if (!ps.sec)
			goto nomem;
		return nullptr;
	}
	if (cmd == "option"sv || cmd == "list"sv) {
		if (!ps.sec && !ps.skipping && !ps.passing)
			return "option or list before the first section";
		if (n < 2) {
			*at = n;
			return "missing option name";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), false))
			return "invalid character in option name";
		*at = 2;
		if (n < 3) {
			*at = n;
			return "missing value";
		}
		*at = 3;
		if (n > 3)
			return "too many arguments";
		*at = 2;
		// A C string would end there and keep only the head of the value.
		if (w[2].sv().find('\0') != std::string_view::npos)
			return "NUL byte in value";
		if (ps.skipping)
			return nullptr;
		if (ps.passing) {
			if (pass_option(ps, cmd == "list"sv, w[1].sv(), w[2].sv()))
				return nullptr;
			*err = QCONF_STREAM_ABORT;
			return "option repeated";
		}
		const std::string on = str(1), val = str(2);
		const char *oname = on.c_str();
		const char *value = val.c_str();
		int e;
		if (cmd == "option"sv)
			e = qconf_section_set_option(ps.sec, oname, value);
		else
			e = qconf_section_add_item(ps.sec, oname, value);
		if (e)
			goto nomem;
		return nullptr;
	}
	return "invalid command";
nomem:
	*err = QCONF_ERR_MEM;
	return "out of memory";
}

// Inside a section that is not kept: consumes one line when it is a blank
// line or a well-formed "option|list <name> <plain or 'quoted' value>" (what
// the full reader would accept too); anything else is left to the reader.
QCONF_HOT static bool skip_plain_option(qconf_lexer &lx)
{
	const char *b = lx.buf.data();
	size_t n = lx.buf.size(), p = lx.pos;
	if (p >= n)
		return false;
#define blanks() while (p < n && (qconf_cls.c[(unsigned char)b[p]] & C_SPACE)) p++
	blanks();
	if (p < n && b[p] != '\n') {
		size_t k = p;
		while (p < n && b[p] >= 'a' && b[p] <= 'z')
			p++;
		bool list = p - k == 4 && !memcmp(b + k, "list", 4);
		if (!list && !(p - k == 6 && !memcmp(b + k, "option", 6)))
			return false;
		if (p >= n || (b[p] != ' ' && b[p] != '\t'))
			return false;
		blanks();
		size_t s = p;
		while (p < n && (qconf_cls.c[(unsigned char)b[p]] & C_NAME))
			p++;
		if (p == s || p >= n || (b[p] != ' ' && b[p] != '\t'))
			return false;
		blanks();
		if (p >= n)
			return false;
		if (b[p] == '\'') {
			const char *e = (const char *)memchr(b + p + 1, '\'', n - p - 1);
			if (!e || memchr(b + p + 1, '\n', e - b - p - 1) || memchr(b + p + 1, 0, e - b - p - 1))
				return false;
			p = e - b + 1;
		} else {
			s = p;
			while (p < n && !(qconf_cls.c[(unsigned char)b[p]] & C_STOP) && b[p] != '#' && b[p])
				p++;
			if (p == s)
				return false;
		}
		blanks();
		if (p < n && b[p] != '\n')
			return false;
	}
	if (p < n)
		p++;
	lx.pos = p;
	lx.line++;
	lx.line_start = p;
	return true;
#undef blanks
}

static int import(qconf_context *ctx, const char *text, size_t len, const char *name,
		  qconf_package **out, bool single, const char *only,
		  const qconf_flush_fn *flush = nullptr, const qconf_stream_out *direct = nullptr)
{
	if (out)
		*out = nullptr;
	if (name && !qconf_valid_type(name) && strncmp(name, "/", 1) && strncmp(name, "./", 2))
		return qconf_fail(ctx, "qconf_import", QCONF_ERR_INVAL);
	parser ps;
	ps.ctx = ctx;
	ps.name = name;
	ps.single = single;
	ps.strict = (ctx->flags & QCONF_FLAG_STRICT) != 0;
	ps.only = only;
	ps.flush = flush;
	ps.direct = direct;
	qconf_lexer lx;
	lx.buf = std::string_view(text, len);
	lx.lazy = true;
	std::vector<qconf_word> w;
	size_t n;
	int rc = QCONF_OK;
	try {
		if (name && single && !start_package(ps, name))
			rc = qconf_fail(ctx, "qconf_import", QCONF_ERR_MEM);
		while (!rc) {
			if (ps.skipping && skip_plain_option(lx))
				continue;
			if (ps.flush_err) {
				rc = ps.flush_err;
				break;
			}
			int r = qconf_lex_statement(lx, w, n);
			if (r == 0)
				break;
			if (r < 0) {
				if (ps.strict)
					rc = qconf_fail_parse(ctx, "qconf_import", lx.err, lx.err_line, lx.err_byte);
				break;
			}
			if (!n)
				continue;
			size_t at;
			int err;
			const char *why = statement(ps, w, n, &at, &err);
			if (!why)
				continue;
			if (err == QCONF_STREAM_ABORT) {
				rc = err;
			} else if (err == QCONF_ERR_MEM) {
				rc = qconf_fail(ctx, "qconf_import", err);
			} else if (ps.strict) {
				int line = at < n ? w[at].line : lx.line - 1;
				int byte = at < n ? w[at].byte : (int)(w[n - 1].byte + w[n - 1].sv().size());
				rc = qconf_fail_parse(ctx, "qconf_import", why, line, byte);
			}
		}
		if (!rc) {
			end_section(ps);
			rc = ps.flush_err;
		}
	} catch (...) {
		rc = qconf_fail(ctx, "qconf_import", QCONF_ERR_MEM);
	}
	if (rc) {
		for (qconf_package *p : ps.made)
			qconf_package_free(p);
		return rc;
	}
	for (qconf_package *p : ps.made)
		list_add_tail(&p->e.list, &ctx->packages);
	if (out)
		*out = ps.first;
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	return QCONF_OK;
}

int qconf_import_text(qconf_context *ctx, const char *text, size_t len, const char *name,
		      qconf_package **out, bool single)
{
	return import(ctx, text, len, name, out, single, nullptr);
}

int qconf_import_section(qconf_context *ctx, const char *text, size_t len, const char *name,
			 const char *section, qconf_package **out)
{
	return import(ctx, text, len, name, out, true, section);
}

int qconf_import(qconf_context *ctx, FILE *f, const char *name, qconf_package **pkg, bool single)
{
	if (pkg)
		*pkg = nullptr;
	if (!f)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string text;
	try {
		char buf[65536];
		size_t r;
		while ((r = fread(buf, 1, sizeof(buf), f)) > 0)
			text.append(buf, r);
	} catch (...) {
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	if (ferror(f))
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	return qconf_import_text(ctx, text.data(), text.size(), name, pkg, single);
}

int qconf_import_stream(qconf_context *ctx, const char *text, size_t len, const char *name,
			const qconf_flush_fn &flush, const qconf_stream_out *direct, qconf_package **out)
{
	return import(ctx, text, len, name, out, true, nullptr, &flush, direct);
}
