// qconf: command-line access to the configuration store.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include "qconf/qconf_lex.h"
#include "qconf/qconf_priv.h"

namespace {

// Runs one configuration command, or a batch of them read from the input, against a single store
// context. main turns the options into context flags and tool fields, then dispatch checks the
// argument count and picks the handler. Handlers load what they need into the context and report
// errors through failed or err, whose result becomes the exit status. Changes are made on the
// packages in memory, and save_all hands those to qconf_save: after the command, before a commit,
// or at the end of a batch. Batch statements go through the same dispatch and share the loaded
// packages.
struct tool {
	qconf_context *ctx = nullptr;
	bool quiet = false;
	bool extended = true;	// show anonymous sections as @type[index]
	FILE *input = stdin;
	bool batch = false;
};

using args = std::vector<std::string>;

}

// Without what, the message comes from the error last recorded in the context, so call this before
// another store call can replace it. The result is 1 even when quiet, which lets callers return it
// directly.
static int failed(tool &t, const char *what = nullptr)
{
	if (t.quiet)
		return 1;
	if (what)
		fprintf(stderr, "qconf: %s\n", what);
	else
		qconf_perror(t.ctx, "qconf: ");
	return 1;
}

// For errors found here rather than in the store: records the code in the context first, so that
// failed has something to print. A code of 0 passes through as success.
static int err(tool &t, int code)
{
	if (code)
		qconf_fail(t.ctx, nullptr, code);
	return code ? failed(t) : 0;
}

static void usage(void)
{
	fputs("Usage: qconf [-q] [-S] [-n] [-X] [-c confdir] [-p savedir] [-P statedir] [-f file] command [args]\n"
	      "Commands: batch, export [pkg], import [pkg], changes [pkg], commit [pkg],\n"
	      "  add pkg type, add_list|del_list|set|rename|reorder pkg.sec[.opt]=value,\n"
	      "  show [pkg[.sec[.opt]]], get pkg.sec[.opt], delete|revert pkg[.sec[.opt]]\n",
	      stderr);
}

static bool out(const std::string &s)
{
	return fwrite(s.data(), 1, s.size(), stdout) == s.size();
}

// The path of a section as shown: anonymous ones as @type[index].
static std::string section_label(tool &t, qconf_section *s,
				 std::unordered_map<std::string, int> &seen)
{
	// Counts named sections too, before the early return, so the index is the position among all
	// sections of the type: an anonymous section after one named section of its type is shown as
	// @type[1].
	int idx = seen[s->type]++;
	if (!t.extended || !s->anonymous)
		return s->e.name;
	return "@" + std::string(s->type) + "[" + std::to_string(idx) + "]";
}

static void show_option(std::string &o, const std::string &prefix, qconf_option *opt)
{
	o += prefix;
	o += '.';
	o += opt->e.name;
	o += '=';
	if (opt->type == QCONF_OPT_STRING) {
		shtext_append_quoted(o, opt->v.string);
	} else {
		bool first = true;
		qconf_element *i;
		qconf_foreach_item(i, opt) {
			if (!first)
				o += ' ';
			first = false;
			shtext_append_quoted(o, i->name);
		}
	}
	o += '\n';
}

static void show_package(tool &t, std::string &o, qconf_package *p, qconf_section *only_s,
			 qconf_option *only_o)
{
	std::unordered_map<std::string, int> seen;
	qconf_section *s;
	qconf_foreach_section(s, p) {
		// The label is built even for sections skipped below, because section_label advances the
		// counter. Filtering first would show the third section of a type with index 0 instead of
		// 2.
		std::string label = std::string(p->e.name) + "." + section_label(t, s, seen);
		if (only_s && s != only_s)
			continue;
		// When one option is asked for, the line of its section is left out.
		if (!only_o)
			o += label + "=" + s->type + "\n";
		qconf_option *opt;
		qconf_foreach_option(opt, s)
			if (!only_o || opt == only_o)
				show_option(o, label, opt);
	}
}

static int load(tool &t, const char *name, qconf_package **p)
{
	qconf_element *e;
	// The lookup returns 0 when it finds the name. A package already in the context is reused, so
	// a later batch command sees the unsaved changes of earlier ones.
	if (!qconf_lookup_next(t.ctx, &e, &t.ctx->packages, name)) {
		*p = qconf_to_package(e);
		return 0;
	}
	return qconf_load(t.ctx, name, p);
}

static int for_each_config(tool &t, bool changed, int (*fn)(tool &, const char *))
{
	char **list;
	int e = changed ? qconf_list_changed(t.ctx, &list) : qconf_list_configs(t.ctx, &list);
	if (e)
		return failed(t);
	int rc = 0;
	// The list ends with a null pointer. A failure is kept in rc but does not stop the remaining
	// packages.
	for (char **l = list; *l; l++)
		rc |= fn(t, *l);
	qconf_free_list(list);
	return rc;
}

static int cmd_show_one(tool &t, const char *path)
{
	std::string buf = path;
	qconf_ptr ptr;
	if (qconf_lookup_ptr(t.ctx, &ptr, buf.data(), true))
		return failed(t);
	if (!(ptr.flags & QCONF_PTR_COMPLETE))
		return err(t, QCONF_ERR_NOTFOUND);
	std::string o;
	// A null filter means no restriction: a bare package path shows all its sections, a section
	// path all options of that section.
	show_package(t, o, ptr.p, ptr.section ? ptr.s : nullptr, ptr.option ? ptr.o : nullptr);
	return out(o) ? 0 : err(t, QCONF_ERR_IO);
}

static int cmd_export_one(tool &t, const char *name)
{
	qconf_package *p;
	if (load(t, name, &p))
		return failed(t);
	return qconf_export(t.ctx, stdout, p, true) ? failed(t) : 0;
}

static int cmd_changes_one(tool &t, const char *name)
{
	return qconf_write_changes(t.ctx, stdout, name) ? failed(t) : 0;
}

static int cmd_commit_one(tool &t, const char *name)
{
	return qconf_commit_name(t.ctx, name) ? failed(t) : 0;
}

// A lone command on a named section parses only that section; false when
// the load failed.
static bool load_lone(tool &t, const std::string &path)
{
	// A batch may go on to other sections of the same package, so no partial load is made there.
	if (t.batch)
		return true;
	std::string pre = path;
	qconf_ptr ptr;
	qconf_package *p;
	// True without loading anything if the path does not parse, has no section, or names it in a
	// form such as @type[0]; the caller's full lookup then deals with the path and reports any
	// error. A duplicate error from the load also counts as success.
	return qconf_parse_ptr(t.ctx, &ptr, pre.data()) || !ptr.section || !qconf_valid_name(ptr.section) ||
	       !qconf_load_section(t.ctx, ptr.package, ptr.section, &p) || t.ctx->err == QCONF_ERR_DUPLICATE;
}

static int cmd_get(tool &t, const std::string &path)
{
	std::string buf = path;
	qconf_ptr ptr;
	if (!load_lone(t, path))
		return failed(t);
	if (qconf_lookup_ptr(t.ctx, &ptr, buf.data(), true))
		return failed(t);
	// A bare package has no value to print, and a path with =value is no query.
	if (!ptr.section || ptr.value)
		return err(t, QCONF_ERR_INVAL);
	if (!(ptr.flags & QCONF_PTR_COMPLETE))
		return err(t, QCONF_ERR_NOTFOUND);
	std::string o;
	if (!ptr.option) {
		o = ptr.s->type;
	} else if (ptr.o->type == QCONF_OPT_STRING) {
		o = ptr.o->v.string;
	} else {
		qconf_element *i;
		qconf_foreach_item(i, ptr.o) {
			if (!o.empty())
				o += ' ';
			o += i->name;
		}
	}
	o += '\n';
	return out(o) ? 0 : err(t, QCONF_ERR_IO);
}

// set, add_list, del_list, rename, reorder, delete on one path.
static int cmd_change(tool &t, const std::string &cmd, const std::string &path)
{
	std::string buf = path;
	qconf_ptr ptr;
	// A change recorded against one section needs only that section; a
	// rename or a move checks the others.
	if (cmd != "rename" && cmd != "reorder" && !load_lone(t, path))
		return failed(t);
	if (qconf_lookup_ptr(t.ctx, &ptr, buf.data(), true))
		return failed(t);
	if (!ptr.section)
		return err(t, QCONF_ERR_INVAL);
	int e;
	if (cmd == "delete") {
		if (ptr.value)
			return err(t, QCONF_ERR_INVAL);
		// Only an existing target can be deleted; the commands below take a path that need not be
		// complete.
		if (!(ptr.flags & QCONF_PTR_COMPLETE))
			return err(t, QCONF_ERR_NOTFOUND);
		e = qconf_delete(t.ctx, &ptr);
	} else if (!ptr.value) {
		return err(t, QCONF_ERR_INVAL);
	} else if (cmd == "set") {
		e = qconf_set(t.ctx, &ptr);
	} else if (cmd == "add_list") {
		e = qconf_add_list(t.ctx, &ptr);
	} else if (cmd == "del_list") {
		e = qconf_del_list(t.ctx, &ptr);
	} else if (cmd == "rename") {
		e = qconf_rename(t.ctx, &ptr);
	} else {
		if (ptr.option)
			return err(t, QCONF_ERR_INVAL);
		if (!ptr.s)
			return err(t, QCONF_ERR_NOTFOUND);
		char *end;
		long pos = strtol(ptr.value, &end, 10);
		// strtol clamps on overflow, so a huge number also fails the upper bound. The limit of
		// 1073741824 keeps the cast to int exact.
		if (!*ptr.value || *end || pos < 0 || pos > 1 << 30)
			return err(t, QCONF_ERR_INVAL);
		e = qconf_reorder_section(t.ctx, ptr.s, (int)pos);
	}
	return e ? failed(t) : 0;
}

static int cmd_revert(tool &t, const std::string &path)
{
	std::string buf = path;
	qconf_ptr ptr;
	if (qconf_parse_ptr(t.ctx, &ptr, buf.data()) || ptr.value)
		return err(t, QCONF_ERR_INVAL);
	if (ptr.section && *ptr.section == '@') {
		// Resolve the anonymous form against the package as it stands.
		if (qconf_lookup_ptr(t.ctx, &ptr, nullptr, true))
			return failed(t);
	}
	return qconf_revert(t.ctx, &ptr) ? failed(t) : 0;
}

static int cmd_import(tool &t, const char *name)
{
	qconf_package *first;
	if (name) {
		qconf_element *e;
		if (!qconf_lookup_next(t.ctx, &e, &t.ctx->packages, name))
			qconf_unload(t.ctx, qconf_to_package(e));
	}
	if (qconf_import(t.ctx, t.input, name, &first, name != nullptr))
		return failed(t);
	if (!first)
		return 0;
	// Each package read is written as a whole.
	int rc = 0;
	// The walk ends at the list head in the context, which is no package. The commit gets the
	// address of a copy, so it cannot redirect the loop variable.
	for (qconf_package *p = first; &p->e.list != &t.ctx->packages;
	     p = container_of(p->e.list.next, qconf_package, e.list)) {
		qconf_package *c = p;
		if (qconf_commit(t.ctx, &c, true))
			rc = failed(t);
	}
	return rc;
}

// Tries each loaded package even after one fails, and reports failure if any did.
static int save_all(tool &t)
{
	int rc = 0;
	qconf_package *p;
	list_for_each_entry(p, &t.ctx->packages, e.list)
		if (qconf_save(t.ctx, p))
			rc = failed(t);
	return rc;
}

static int run_batch(tool &t);

static int dispatch(tool &t, const args &a)
{
	const std::string &cmd = a[0];
	size_t n = a.size();
	// Two words apply fn to the named package, one word to every listed package, or only to the
	// changed ones.
	auto one_or_all = [&](bool changed, int (*fn)(tool &, const char *)) {
		if (n > 2)
			return failed(t, "too many arguments");
		return n == 2 ? fn(t, a[1].c_str()) : for_each_config(t, changed, fn);
	};
	if (cmd == "get") {
		if (n != 2)
			return failed(t, "usage: get <package>.<section>[.<option>]");
		return cmd_get(t, a[1]);
	}
	if (cmd == "set" || cmd == "add_list" || cmd == "del_list" || cmd == "rename" ||
	    cmd == "reorder" || cmd == "delete") {
		if (n != 2)
			return failed(t, ("usage: " + cmd + " <package>.<section>[.<option>]" +
					  (cmd == "delete" ? "" : "=<value>")).c_str());
		return cmd_change(t, cmd, a[1]);
	}
	if (cmd == "add") {
		if (n != 3)
			return failed(t, "usage: add <package> <type>");
		qconf_package *p;
		qconf_section *s;
		if (load(t, a[1].c_str(), &p) || qconf_add_section(t.ctx, p, a[2].c_str(), &s))
			return failed(t);
		// The caller gave only a type, so the name is printed for use in later commands.
		printf("%s\n", s->e.name);
		return 0;
	}
	if (cmd == "show")
		return n == 2 ? cmd_show_one(t, a[1].c_str()) : one_or_all(false, cmd_show_one);
	if (cmd == "export")
		return one_or_all(false, cmd_export_one);
	if (cmd == "changes")
		return one_or_all(true, cmd_changes_one);
	if (cmd == "commit") {
		// Commit works by package name, so changes still in memory are saved first. If a save
		// fails, nothing is committed.
		if (save_all(t))
			return 1;
		return one_or_all(true, cmd_commit_one);
	}
	if (cmd == "revert") {
		if (n != 2)
			return failed(t, "usage: revert <package>[.<section>[.<option>]]");
		return cmd_revert(t, a[1]);
	}
	if (cmd == "import") {
		if (n > 2)
			return failed(t, "too many arguments");
		return cmd_import(t, n == 2 ? a[1].c_str() : nullptr);
	}
	if (cmd == "batch") {
		if (n != 1)
			return failed(t, "too many arguments");
		return run_batch(t);
	}
	return failed(t, ("unknown command: " + cmd).c_str());
}

// One command a line, words quoted as in configuration files.
static int run_batch(tool &t)
{
	std::string text;
	char buf[65536];
	size_t r;
	while ((r = fread(buf, 1, sizeof(buf), t.input)) > 0)
		text.append(buf, r);
	// The input is read whole before the first statement runs, so after a read error no command
	// has been carried out.
	if (ferror(t.input))
		return err(t, QCONF_ERR_IO);
	qconf_lexer lx;
	lx.buf = text;
	std::vector<qconf_word> w;
	size_t n;
	int rc = 0, res;
	t.batch = true;
	while ((res = qconf_lex_statement(lx, w, n)) != 0) {
		// A syntax error ends the batch, while a failed command only marks rc and the next
		// statement still runs.
		if (res < 0) {
			qconf_fail_parse(t.ctx, "batch", lx.err, lx.err_line, lx.err_byte);
			rc = failed(t);
			break;
		}
		if (!n)
			continue;
		// Both would read t.input, which this batch has already consumed.
		if (w[0].text == "batch" || w[0].text == "import") {
			rc = failed(t, ("not allowed in batch: " + w[0].text).c_str());
			continue;
		}
		// A word goes on as a C string: a NUL would cut it short.
		size_t nul = 0;
		while (nul < n && w[nul].text.find('\0') == std::string::npos)
			nul++;
		if (nul < n) {
			qconf_fail_parse(t.ctx, "batch", "NUL byte in value", w[nul].line, w[nul].byte);
			rc = failed(t);
			continue;
		}
		args a;
		for (size_t i = 0; i < n; i++)
			a.push_back(w[i].text);
		rc |= dispatch(t, a);
	}
	// Saves even after a failure, so changes from the statements that succeeded are kept; either
	// failure makes the result nonzero.
	return save_all(t) | rc;
}

int main(int argc, char **argv)
{
	tool t;
	t.ctx = qconf_alloc_context();
	if (!t.ctx) {
		fputs("qconf: Out of memory\n", stderr);
		return 1;
	}
	int c;
	while ((c = getopt(argc, argv, "c:p:P:f:qSnNXh")) != -1) {
		switch (c) {
		case 'c':
			qconf_set_confdir(t.ctx, optarg);
			break;
		case 'p':
			qconf_set_savedir(t.ctx, optarg);
			break;
		case 'P':
			qconf_set_statedir(t.ctx, optarg);
			break;
		case 'f':
			// A repeated -f replaces the earlier file, which is closed here; stdin is left open.
			if (t.input != stdin)
				fclose(t.input);
			if (!(t.input = fopen(optarg, "r"))) {
				fprintf(stderr, "qconf: cannot open %s\n", optarg);
				return 1;
			}
			break;
		case 'q':
			t.quiet = true;
			break;
		case 'S':
			t.ctx->flags &= ~QCONF_FLAG_STRICT;
			break;
		case 'n':
			// -n and -N set and clear the same flag, so the last one given wins.
			t.ctx->flags |= QCONF_FLAG_EXPORT_NAME;
			break;
		case 'N':
			t.ctx->flags &= ~QCONF_FLAG_EXPORT_NAME;
			break;
		case 'X':
			t.extended = false;
			break;
		default:
			usage();
			return 1;
		}
	}
	if (optind >= argc) {
		usage();
		return 1;
	}
	args a(argv + optind, argv + argc);
	int rc = dispatch(t, a);
	// A batch saves at its end and commit saves before committing; the other commands are saved
	// here, even after a failure.
	if (a[0] != "batch" && a[0] != "commit")
		rc |= save_all(t);
	// Output is buffered, so a write error such as a full disk may show only at this flush.
	if (fflush(stdout))
		rc = 1;
	if (t.input != stdin)
		fclose(t.input);
	qconf_free_context(t.ctx);
	return rc ? 1 : 0;
}
