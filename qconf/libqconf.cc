// Configuration store: context, tree, lookups and changes.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>
#include "qconf/qconf_priv.h"

// Keeps configuration as a tree in memory: a context holds packages, a package holds sections, a
// section holds options, and an option holds one string or a list of items. A pointer text is
// split in place, resolved against the tree, and then drives a change. Such a change is first
// recorded in the package's delta, then made on the tree, and the record is taken back if the tree
// refuses it. Sections are found through a per-package hash map whose keys view the sections' own
// name strings, so an entry has to leave the map before its name is freed. The public calls leave
// their outcome in the context for the error text.
struct qconf_index {
	std::unordered_map<std::string_view, qconf_section *> map;
	// Names of sections handed on and freed while a file streams through.
	// Names of the generated form, exactly: a new generated name avoids them.
	struct text_hash {
		using is_transparent = void;
		// Hashing the view lets a lookup take text that is not a std::string without building one.
		size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
	};
	std::unordered_set<std::string, text_hash, std::equal_to<>> retired;
	// Every name, as a hash in an open table (0 free): a match may be
	// another name of the same hash.
	std::vector<uint64_t> seen;
	// Filled slots of `seen`; add_seen relies on it to keep the table at most half full.
	size_t n_seen = 0;

	// The low bit is forced on because 0 marks a free slot. The price is that two hashes differing
	// just in that bit, such as 6 and 7, share the key 7.
	static uint64_t key(std::string_view s) { return std::hash<std::string_view>{}(s) | 1; }
	bool maybe_seen(std::string_view s) const
	{
		if (seen.empty())
			return false;
		uint64_t k = key(s);
		// Linear probing. The table size is a power of two, so the mask acts as a modulo: in 1024
		// slots key 2049 starts at slot 1, then tries 2, 3 and so on, wrapping at the end. The
		// loop ends because at least half the slots stay free.
		for (size_t i = k & (seen.size() - 1);; i = (i + 1) & (seen.size() - 1)) {
			if (seen[i] == k)
				return true;
			if (!seen[i])
				return false;
		}
	}
	void add_seen(std::string_view s)
	{
		// Grows before the table would pass half full: 1024 slots take 512 names, and the next one
		// gives 2 * 513 = 1026, so the table doubles to 2048. An empty table starts here too.
		if (2 * (n_seen + 1) > seen.size()) {
			// The new table is allocated before the swap, so running out of memory leaves the old
			// one intact.
			std::vector<uint64_t> old(seen.size() ? 2 * seen.size() : 1024);
			old.swap(seen);
			// put() counts the keys again as they move over, and their slots change with the
			// larger mask.
			n_seen = 0;
			for (uint64_t k : old)
				if (k)
					put(k);
		}
		put(key(s));
	}
	void put(uint64_t k)
	{
		size_t i = k & (seen.size() - 1);
		// Stops at a free slot or at the same key, so a repeated name takes no second slot and is
		// not counted twice.
		while (seen[i] && seen[i] != k)
			i = (i + 1) & (seen.size() - 1);
		if (!seen[i]) {
			seen[i] = k;
			n_seen++;
		}
	}
};

const char *const qconf_cmd_names[QCONF_CMD_COUNT] = {
	"set", "add", "delete", "add_list", "del_list", "rename", "reorder",
};

// The position in the table is the command number returned, so the order of the names matters. An
// unknown name gives -1.
int qconf_cmd_lookup(std::string_view name)
{
	for (int i = 0; i < QCONF_CMD_COUNT; i++)
		if (name == qconf_cmd_names[i])
			return i;
	return -1;
}

static const char *const errors[QCONF_ERR_LAST] = {
	"Success", "Out of memory", "Invalid argument", "Entry not found",
	"I/O error", "Parse error", "Duplicate entry", "Unknown error",
};

const char *qconf_errstr(int err)
{
	if (err < 0 || err >= QCONF_ERR_LAST)
		err = QCONF_ERR_UNKNOWN;
	return errors[err];
}

// Returns err so that a caller can record and return in one statement. `func` is kept as a
// pointer, not copied, so it must be static text such as __func__.
int qconf_fail(qconf_context *ctx, const char *func, int err)
{
	ctx->err = err;
	ctx->func = func;
	ctx->reason = nullptr;
	return err;
}

int qconf_fail_parse(qconf_context *ctx, const char *func, const char *reason, int line, int byte)
{
	// Comes first because it clears the reason, which is then filled in below.
	qconf_fail(ctx, func, QCONF_ERR_PARSE);
	ctx->reason = reason;
	ctx->err_line = line;
	ctx->err_byte = byte;
	return QCONF_ERR_PARSE;
}

static int ok(qconf_context *ctx)
{
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	ctx->reason = nullptr;
	return QCONF_OK;
}

// Copies before freeing, so on failure the old directory stays in force. A null dir empties the
// slot and succeeds.
static bool set_dir(char **slot, const char *dir)
{
	char *d = nullptr;
	if (dir && !(d = strdup(dir)))
		return false;
	free(*slot);
	*slot = d;
	return true;
}

qconf_context *qconf_alloc_context(void)
{
	// The zeroed record leaves unset directories null, which lets qconf_free_context clean up a
	// context that was only partly built.
	auto *ctx = (qconf_context *)calloc(1, sizeof(qconf_context));
	if (!ctx)
		return nullptr;
	INIT_LIST_HEAD(&ctx->packages);
	ctx->flags = QCONF_FLAG_STRICT;
	if (!set_dir(&ctx->confdir, "/etc/config") || !set_dir(&ctx->savedir, "/tmp/.qconf")) {
		qconf_free_context(ctx);
		return nullptr;
	}
	return ctx;
}

void qconf_free_context(qconf_context *ctx)
{
	if (!ctx)
		return;
	qconf_package *p, *n;
	// The safe form of the loop is needed because qconf_package_free unlinks and frees the current
	// entry.
	list_for_each_entry_safe(p, n, &ctx->packages, e.list)
		qconf_package_free(p);
	free(ctx->confdir);
	free(ctx->savedir);
	free(ctx->statedir);
	free(ctx);
}

int qconf_set_confdir(qconf_context *ctx, const char *dir)
{
	if (!dir || !*dir)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return set_dir(&ctx->confdir, dir) ? ok(ctx) : qconf_fail(ctx, __func__, QCONF_ERR_MEM);
}

int qconf_set_savedir(qconf_context *ctx, const char *dir)
{
	if (!dir || !*dir)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return set_dir(&ctx->savedir, dir) ? ok(ctx) : qconf_fail(ctx, __func__, QCONF_ERR_MEM);
}

int qconf_set_statedir(qconf_context *ctx, const char *dir)
{
	// Unlike the other two directories, null is accepted here and switches the state directory
	// off; just the empty string is refused.
	if (dir && !*dir)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return set_dir(&ctx->statedir, dir) ? ok(ctx) : qconf_fail(ctx, __func__, QCONF_ERR_MEM);
}

int qconf_get_errorstr(qconf_context *ctx, char **dest, const char *prefix)
{
	// The prefix is used as given, with no separator added: "app: " with a failed qconf_set and
	// error 2 gives "app: qconf_set: Invalid argument".
	std::string s = prefix ? prefix : "";
	if (ctx->func) {
		s += ctx->func;
		s += ": ";
	}
	s += qconf_errstr(ctx->err);
	if (ctx->err == QCONF_ERR_PARSE && ctx->reason) {
		char pos[96];
		snprintf(pos, sizeof(pos), " (%s) at line %d, byte %d", ctx->reason,
			 ctx->err_line, ctx->err_byte);
		s += pos;
	}
	if (!dest) {
		fprintf(stderr, "%s\n", s.c_str());
		return QCONF_OK;
	}
	*dest = strdup(s.c_str());
	return *dest ? QCONF_OK : QCONF_ERR_MEM;
}

void qconf_perror(qconf_context *ctx, const char *prefix)
{
	qconf_get_errorstr(ctx, nullptr, prefix);
}

bool qconf_valid_sv(std::string_view s, bool dash)
{
	if (s.empty())
		return false;
	// The ranges are spelled out instead of using isalnum, so the result does not depend on the
	// locale.
	for (unsigned char c : s)
		if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
		      c == '_' || (dash && c == '-')))
			return false;
	return true;
}

static bool valid(const char *s, bool dash)
{
	return s && qconf_valid_sv(s, dash);
}

bool qconf_valid_name(const char *s)
{
	return valid(s, false);
}

bool qconf_valid_type(const char *s)
{
	return valid(s, true);
}

// Tree records.

static qconf_element *element_new(size_t size, int type, const char *name)
{
	// `size` is that of the whole record, whose first member must be the element since callers
	// cast the result. Zeroing also makes a new option a string option with no value yet.
	auto *e = (qconf_element *)calloc(1, size);
	if (!e)
		return nullptr;
	e->type = type;
	// Linked to itself, so list_del also works on an element that has not joined a list, as when a
	// package is freed before being linked to its context.
	INIT_LIST_HEAD(&e->list);
	if (name && !(e->name = strdup(name))) {
		free(e);
		return nullptr;
	}
	return e;
}

static void element_free(qconf_element *e)
{
	free(e->name);
	free(e);
}

// Leaves a string option with a null value, ready for a new one. List items keep their value text
// as the element name, so element_free releases it.
static void option_clear_value(qconf_option *o)
{
	if (o->type == QCONF_OPT_LIST) {
		qconf_element *i, *n;
		list_for_each_entry_safe(i, n, &o->v.list, list)
			element_free(i);
	} else {
		free(o->v.string);
	}
	o->type = QCONF_OPT_STRING;
	o->v.string = nullptr;
}

static void option_free(qconf_option *o)
{
	list_del(&o->e.list);
	option_clear_value(o);
	element_free(&o->e);
}

static void index_del(qconf_package *p, qconf_section *s)
{
	if (!s->e.name)
		return;
	auto it = p->index->map.find(s->e.name);
	// The entry goes only if it belongs to this very section; one of the same name pointing
	// elsewhere stays.
	if (it != p->index->map.end() && it->second == s)
		p->index->map.erase(it);
}

int qconf_index_add(qconf_package *p, qconf_section *s)
{
	try {
		// The key is a view of s->e.name, not a copy: that string must not be freed or replaced
		// while the entry exists. Allocation exceptions are turned into an error code here.
		p->index->map[s->e.name] = s;
	} catch (...) {
		return QCONF_ERR_MEM;
	}
	return QCONF_OK;
}

static void section_free(qconf_section *s)
{
	qconf_option *o, *n;
	list_for_each_entry_safe(o, n, &s->options, e.list)
		option_free(o);
	// Must precede element_free, which frees the name the map key points to.
	index_del(s->package, s);
	list_del(&s->e.list);
	free(s->type);
	element_free(&s->e);
}

qconf_package *qconf_package_new(qconf_context *ctx, const char *name)
{
	// The package is not linked into ctx->packages here; that is left to the caller.
	auto *p = (qconf_package *)element_new(sizeof(qconf_package), QCONF_TYPE_PACKAGE, name);
	if (!p)
		return nullptr;
	p->index = new (std::nothrow) qconf_index;
	if (!p->index) {
		element_free(&p->e);
		return nullptr;
	}
	INIT_LIST_HEAD(&p->sections);
	INIT_LIST_HEAD(&p->delta);
	p->ctx = ctx;
	return p;
}

static void package_clear(qconf_package *p)
{
	// Emptied as a whole, not one erase per section.
	p->index->map.clear();
	p->index->retired.clear();
	// The slots and their count are reset together, so the next add_seen starts a fresh table.
	p->index->seen.clear();
	p->index->n_seen = 0;
	qconf_section *s, *n;
	list_for_each_entry_safe(s, n, &p->sections, e.list)
		section_free(s);
	qconf_delta_clear(&p->delta);
}

void qconf_package_free(qconf_package *p)
{
	if (!p)
		return;
	package_clear(p);
	list_del(&p->e.list);
	delete p->index;
	free(p->path);
	element_free(&p->e);
}

// Moves the sections and index of `from` into `to`, which keeps its own name and path but loses
// its former sections and delta. `from` is freed, with its delta, and must not be used afterwards.
void qconf_package_take(qconf_package *to, qconf_package *from)
{
	package_clear(to);
	// The index can move whole because its keys point into names that move along with the section
	// records. The emptied index of `to` is deleted with `from`.
	std::swap(to->index, from->index);
	list_splice_init(&from->sections, &to->sections);
	qconf_section *s;
	// Freeing a section reaches the index through its package pointer, so a stale one would lead
	// to the freed package.
	qconf_foreach_section(s, to)
		s->package = to;
	to->n_section = from->n_section;
	qconf_package_free(from);
}

int qconf_retire_name(qconf_package *p, std::string_view name)
{
	try {
		// Just names of the generated form are stored in full, since qconf_section_autoname needs
		// an exact answer for them; others cost one hash slot. The length test comes first and
		// spares the copy for other names.
		if (name.size() == 9 && qconf_generated_name(std::string(name).c_str()))
			p->index->retired.emplace(name);
		p->index->add_seen(name);
	} catch (...) {
		return QCONF_ERR_MEM;
	}
	return QCONF_OK;
}

// The name is noted before the section is freed, and if that fails the section stays in the tree.
// The section must have a name.
int qconf_section_retire(qconf_section *s)
{
	int err = qconf_retire_name(s->package, s->e.name);
	if (!err)
		section_free(s);
	return err;
}

bool qconf_name_retired(qconf_package *p, std::string_view name)
{
	// False is certain; true may come from another name with the same key, so a caller that needs
	// certainty has to check further.
	return p->index->maybe_seen(name);
}

bool qconf_generated_name(const char *s)
{
	// Nine characters in all: "cfg11b9f9" passes, "cfg11b9f" does not. Upper case digits pass too,
	// though qconf_section_autoname writes lower case.
	if (strncmp(s, "cfg", 3) || strlen(s) != 9)
		return false;
	for (s += 3; *s; s++)
		if (!isxdigit((unsigned char)*s))
			return false;
	return true;
}

int qconf_unload(qconf_context *ctx, qconf_package *p)
{
	if (!p)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	qconf_package_free(p);
	return ok(ctx);
}

// Without a name the section is anonymous and stays out of the index until qconf_section_autoname
// names it.
qconf_section *qconf_section_new(qconf_package *p, const char *type, const char *name)
{
	auto *s = (qconf_section *)element_new(sizeof(qconf_section), QCONF_TYPE_SECTION, name);
	if (!s)
		return nullptr;
	if (!(s->type = strdup(type))) {
		element_free(&s->e);
		return nullptr;
	}
	INIT_LIST_HEAD(&s->options);
	s->package = p;
	s->anonymous = !name;
	// Linked before it is indexed, so that section_free can unlink it when indexing fails.
	// n_section only counts up, even when a section is later removed.
	list_add_tail(&s->e.list, &p->sections);
	p->n_section++;
	if (name && qconf_index_add(p, s)) {
		section_free(s);
		return nullptr;
	}
	return s;
}

// FNV-1a over the text, closed by a 0xff byte so that "ab" then "c" hashes differently from "a"
// then "bc".
static uint32_t hash_step(uint32_t h, std::string_view v)
{
	for (unsigned char c : v)
		h = (h ^ c) * 16777619u;
	return (h ^ 0xff) * 16777619u;
}

// Names a section from its place in the count and a hash of its type, options and values, so equal
// content created in the same order gets the same name. Options added after this call do not
// influence it.
void qconf_section_autoname(qconf_package *p, qconf_section *s)
{
	uint32_t h = hash_step(2166136261u, s->type);
	qconf_option *o;
	qconf_foreach_option(o, s) {
		h = hash_step(h, o->e.name);
		if (o->type == QCONF_OPT_STRING) {
			h = hash_step(h, o->v.string);
		} else {
			qconf_element *i;
			qconf_foreach_item(i, o)
				h = hash_step(h, i->name);
		}
	}
	// "cfg" and six hex digits: the section's count, then the hash.
	char name[16] = "cfg";
	auto hex = [&](int at, unsigned v, int digits) {
		for (int i = digits - 1; i >= 0; i--, v >>= 4)
			name[at + i] = "0123456789abcdef"[v & 0xf];
	};
	for (;;) {
		// With n_section 18 the count is 17, written "11". A hash of 0x1234abcd folds to 0xabcd ^
		// 0x1234 = 0xb9f9, giving "cfg11b9f9". The count wraps after 256 sections, leaving the
		// hash to tell names apart.
		hex(3, (unsigned)(p->n_section - 1) & 0xff, 2);
		hex(5, (unsigned)(h ^ (h >> 16)) & 0xffff, 4);
		name[9] = 0;
		// Names of freed sections are checked as well, because they are no longer in the map. On a
		// clash the hash is stepped by one and tried again.
		if (!p->index->map.count(name) && !p->index->retired.count(std::string_view(name)))
			break;
		h++;
	}
	// The old entry is removed while its name still exists. If the copy below fails, the section
	// is left without a name, which callers have to test for.
	index_del(p, s);
	free(s->e.name);
	s->e.name = strdup(name);
	if (s->e.name)
		qconf_index_add(p, s);
}

qconf_section *qconf_lookup_section(qconf_context *, qconf_package *p, const char *name)
{
	// The name must not be null. The context is unused, so internal callers pass null for it.
	auto it = p->index->map.find(name);
	return it == p->index->map.end() ? nullptr : it->second;
}

qconf_option *qconf_lookup_option(qconf_context *, qconf_section *s, const char *name)
{
	qconf_option *o;
	qconf_foreach_option(o, s)
		if (!strcmp(o->e.name, name))
			return o;
	return nullptr;
}

const char *qconf_lookup_option_string(qconf_context *ctx, qconf_section *s, const char *name)
{
	qconf_option *o = qconf_lookup_option(ctx, s, name);
	// A list option gives null just like a missing one.
	return o && o->type == QCONF_OPT_STRING ? o->v.string : nullptr;
}

// Walks one list of elements in order, so it suits sections, options or items alike, but costs a
// full scan where qconf_lookup_section uses the index. Elements without a name are skipped.
int qconf_lookup_next(qconf_context *ctx, qconf_element **e, list_head *list, const char *name)
{
	*e = nullptr;
	if (!name)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	list_head *pos;
	list_for_each(pos, list) {
		auto *el = container_of(pos, qconf_element, list);
		if (el->name && !strcmp(el->name, name)) {
			*e = el;
			return ok(ctx);
		}
	}
	return qconf_fail(ctx, __func__, QCONF_ERR_NOTFOUND);
}

// Changes on the tree.

static qconf_option *option_new(qconf_section *s, const char *name)
{
	auto *o = (qconf_option *)element_new(sizeof(qconf_option), QCONF_TYPE_OPTION, name);
	if (!o)
		return nullptr;
	o->section = s;
	list_add_tail(&o->e.list, &s->options);
	return o;
}

static int option_set_string(qconf_option *o, const char *value)
{
	// Copied before the old value is cleared, since `value` may be that very text, and so that a
	// failed copy leaves the option unchanged.
	char *v = strdup(value);
	if (!v)
		return QCONF_ERR_MEM;
	option_clear_value(o);
	o->v.string = v;
	return QCONF_OK;
}

static int option_add_item(qconf_option *o, const char *value)
{
	if (o->type == QCONF_OPT_STRING) {
		// The string and the list head share a union, so the old pointer must be saved before the
		// head is set up.
		char *old = o->v.string;
		INIT_LIST_HEAD(&o->v.list);
		o->type = QCONF_OPT_LIST;
		if (old) {
			auto *i = element_new(sizeof(qconf_element), QCONF_TYPE_ITEM, nullptr);
			if (!i) {
				o->type = QCONF_OPT_STRING;
				o->v.string = old;
				return QCONF_ERR_MEM;
			}
			// The old text becomes the first item without a copy: adding "b" to the string "a"
			// gives the list "a", "b".
			i->name = old;
			list_add_tail(&i->list, &o->v.list);
		}
	}
	auto *i = element_new(sizeof(qconf_element), QCONF_TYPE_ITEM, value);
	if (!i)
		return QCONF_ERR_MEM;
	list_add_tail(&i->list, &o->v.list);
	return QCONF_OK;
}

int qconf_section_set_option(qconf_section *s, const char *name, const char *value)
{
	qconf_option *o = qconf_lookup_option(nullptr, s, name);
	// An empty value means removal, and removing an option that is not there succeeds.
	if (!*value) {
		if (o)
			option_free(o);
		return QCONF_OK;
	}
	if (!o && !(o = option_new(s, name)))
		return QCONF_ERR_MEM;
	// Setting a list option replaces the whole list with one string.
	return option_set_string(o, value);
}

int qconf_section_add_item(qconf_section *s, const char *name, const char *value)
{
	qconf_option *o = qconf_lookup_option(nullptr, s, name);
	if (!o && !(o = option_new(s, name)))
		return QCONF_ERR_MEM;
	return option_add_item(o, value);
}

static int delta_add(qconf_package *p, int cmd, const char *section, const char *option,
		     const char *value)
{
	auto *d = (qconf_delta *)calloc(1, sizeof(qconf_delta));
	if (!d)
		return QCONF_ERR_MEM;
	d->cmd = cmd;
	d->section = strdup(section);
	d->option = option ? strdup(option) : nullptr;
	d->value = value ? strdup(value) : nullptr;
	// The record is zeroed at first, so qconf_delta_free can release whichever copies were made.
	if (!d->section || (option && !d->option) || (value && !d->value)) {
		qconf_delta_free(d);
		return QCONF_ERR_MEM;
	}
	list_add_tail(&d->list, &p->delta);
	return QCONF_OK;
}

void qconf_delta_free(qconf_delta *d)
{
	free(d->section);
	free(d->option);
	free(d->value);
	free(d);
}

void qconf_delta_clear(list_head *list)
{
	qconf_delta *d, *n;
	list_for_each_entry_safe(d, n, list, list) {
		list_del(&d->list);
		qconf_delta_free(d);
	}
}

// The position counts the sections without the moved one, so it is also the final place: in a, b,
// c, d, moving a to 2 gives b, c, a, d. A position past the end leaves `at` on the list head,
// which appends.
static void section_move(qconf_package *p, qconf_section *s, long pos)
{
	list_del(&s->e.list);
	list_head *at = &p->sections;
	list_head *it;
	long i = 0;
	list_for_each(it, &p->sections) {
		if (i++ == pos) {
			at = it;
			break;
		}
	}
	list_add_tail(&s->e.list, at);
}

// Makes one change on the tree and returns a bare error code; qconf_apply has checked the names
// and reports the error. A found option implies a found section.
static int apply_tree(qconf_package *p, int cmd, const char *sec, const char *opt, const char *value)
{
	qconf_section *s = qconf_lookup_section(nullptr, p, sec);
	qconf_option *o = s && opt ? qconf_lookup_option(nullptr, s, opt) : nullptr;

	switch (cmd) {
	case QCONF_CMD_ADD:
		if (opt || !value || !qconf_valid_type(value))
			return QCONF_ERR_INVAL;
		if (s)
			return QCONF_ERR_DUPLICATE;
		s = qconf_section_new(p, value, sec);
		if (!s)
			return QCONF_ERR_MEM;
		// The name was passed in, so qconf_section_new took the section for a named one; an added
		// section stays anonymous.
		s->anonymous = true;
		return QCONF_OK;
	case QCONF_CMD_SET:
		if (!value)
			return QCONF_ERR_INVAL;
		if (!opt) {
			if (!qconf_valid_type(value))
				return QCONF_ERR_INVAL;
			// Setting a section creates it when missing; otherwise only its type changes and its
			// options stay.
			if (!s)
				return qconf_section_new(p, value, sec) ? QCONF_OK : QCONF_ERR_MEM;
			char *t = strdup(value);
			if (!t)
				return QCONF_ERR_MEM;
			free(s->type);
			s->type = t;
			return QCONF_OK;
		}
		if (!s)
			return QCONF_ERR_NOTFOUND;
		return qconf_section_set_option(s, opt, value);
	case QCONF_CMD_DELETE:
		if (!s)
			return QCONF_ERR_NOTFOUND;
		if (!opt) {
			section_free(s);
			return QCONF_OK;
		}
		if (!o)
			return QCONF_ERR_NOTFOUND;
		option_free(o);
		return QCONF_OK;
	case QCONF_CMD_ADD_LIST:
		if (!opt || !value || !*value)
			return QCONF_ERR_INVAL;
		if (!s)
			return QCONF_ERR_NOTFOUND;
		return qconf_section_add_item(s, opt, value);
	case QCONF_CMD_DEL_LIST:
		if (!opt || !value)
			return QCONF_ERR_INVAL;
		if (!o)
			return QCONF_ERR_NOTFOUND;
		// A string option is treated as a list of one. A value that is not present is no error.
		if (o->type == QCONF_OPT_STRING) {
			if (!strcmp(o->v.string, value))
				option_free(o);
		} else {
			qconf_element *i, *n;
			// Removes each item equal to the value, duplicates included, so the loop has to
			// survive the removal of its current entry.
			list_for_each_entry_safe(i, n, &o->v.list, list) {
				if (!strcmp(i->name, value)) {
					list_del(&i->list);
					element_free(i);
				}
			}
			// An emptied list takes its option with it.
			if (list_empty(&o->v.list))
				option_free(o);
		}
		return QCONF_OK;
	case QCONF_CMD_RENAME: {
		if (!value)
			return QCONF_ERR_INVAL;
		if (!s || (opt && !o))
			return QCONF_ERR_NOTFOUND;
		if (!qconf_valid_name(value))
			return QCONF_ERR_INVAL;
		qconf_element *e = opt ? &o->e : &s->e;
		// Tested before the duplicate check, which would otherwise find the element itself.
		if (!strcmp(e->name, value))
			return QCONF_OK;
		if (opt ? qconf_lookup_option(nullptr, s, value) != nullptr
			: qconf_lookup_section(nullptr, p, value) != nullptr)
			return QCONF_ERR_DUPLICATE;
		char *n = strdup(value);
		if (!n)
			return QCONF_ERR_MEM;
		// The map key views the old name, so the entry must go before that name is freed.
		if (!opt)
			index_del(p, s);
		free(e->name);
		e->name = n;
		if (!opt) {
			s->anonymous = false;
			if (qconf_index_add(p, s))
				return QCONF_ERR_MEM;
		}
		return QCONF_OK;
	}
	case QCONF_CMD_REORDER: {
		if (opt || !value)
			return QCONF_ERR_INVAL;
		if (!s)
			return QCONF_ERR_NOTFOUND;
		char *end;
		errno = 0;
		long pos = strtol(value, &end, 10);
		// The whole text must be a number: "", "3x", "-1" and values that overflow long are
		// refused.
		if (!*value || *end || errno || pos < 0)
			return QCONF_ERR_INVAL;
		section_move(p, s, pos);
		return QCONF_OK;
	}
	}
	return QCONF_ERR_INVAL;
}

int qconf_apply(qconf_context *ctx, qconf_package *p, int cmd, const char *section,
		const char *option, const char *value, bool record)
{
	if (!section || !qconf_valid_name(section) || (option && !qconf_valid_name(option)))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	// Record first: the change may free the texts it was given.
	if (record && delta_add(p, cmd, section, option, value))
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	// From here on `section` and `option` may point to freed text, as they can be names taken from
	// the tree itself.
	int err = apply_tree(p, cmd, section, option, value);
	if (err && record) {
		// The record added above is the last one, so this takes back exactly that change and
		// leaves earlier ones.
		auto *d = list_last_entry(&p->delta, qconf_delta, list);
		list_del(&d->list);
		qconf_delta_free(d);
	}
	return err ? qconf_fail(ctx, __func__, err) : ok(ctx);
}

// Pointers.

// "@type[index]" (the type may be empty: any section).
static bool extended_syntax(const char *form, std::string *type, long *index)
{
	// The form must begin with "@", which the callers check. The shortest accepted text is "@[0]",
	// hence the length of 4.
	const char *br = strchr(form, '[');
	size_t len = strlen(form);
	if (!br || len < 4 || form[len - 1] != ']')
		return false;
	// "@rule[-1]" is split into the type "rule" and the index text "-1".
	std::string t(form + 1, br - form - 1);
	std::string idx(br + 1, form + len - 1 - br - 1);
	char *end;
	errno = 0;
	long n = strtol(idx.c_str(), &end, 10);
	// strtol leaves *end at 0 for an empty text as well, so "@rule[]" needs its own test.
	if (idx.empty() || *end || errno || (!t.empty() && !qconf_valid_type(t.c_str())))
		return false;
	if (type)
		*type = t;
	if (index)
		*index = n;
	return true;
}

int qconf_parse_ptr(qconf_context *ctx, qconf_ptr *ptr, char *str)
{
	memset(ptr, 0, sizeof(*ptr));
	if (!str)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	// The value is cut off first, so dots inside it are not taken as separators: "a.b.c=1.5" gives
	// package a, section b, option c and value 1.5. The results point into str, which has to
	// outlive ptr.
	char *eq = strchr(str, '=');
	if (eq) {
		*eq = 0;
		ptr->value = eq + 1;
	}
	ptr->package = str;
	ptr->target = QCONF_TYPE_PACKAGE;
	char *dot = strchr(str, '.');
	if (dot) {
		*dot++ = 0;
		ptr->section = dot;
		ptr->target = QCONF_TYPE_SECTION;
		dot = strchr(dot, '.');
		if (dot) {
			*dot++ = 0;
			ptr->option = dot;
			ptr->target = QCONF_TYPE_OPTION;
			if (strchr(dot, '.'))
				return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
		}
	}
	// "a." is refused for its empty section. The package may contain "-", while the section and
	// option may not.
	if (!qconf_valid_type(ptr->package) || (ptr->section && !*ptr->section) ||
	    (ptr->option && !qconf_valid_name(ptr->option)))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	if (ptr->section && *ptr->section != '@' && !qconf_valid_name(ptr->section))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	if (ptr->section && *ptr->section == '@' && !extended_syntax(ptr->section, nullptr, nullptr))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return ok(ctx);
}

// The index-th section of that type, negative from the end.
static qconf_section *lookup_extended(qconf_package *p, const char *form, bool *valid_form)
{
	std::string type;
	long n;
	*valid_form = extended_syntax(form, &type, &n);
	if (!*valid_form)
		return nullptr;
	qconf_section *s;
	if (n >= 0) {
		// The index moves only on sections of the wanted type: with n = 1 the first match lowers
		// it to 0 and the second is returned.
		qconf_foreach_section(s, p)
			if ((type.empty() || type == s->type) && n-- == 0)
				return s;
	} else {
		// Counts up from the end: -1 reaches 0 at the last match, -2 at the one before it.
		list_for_each_entry_reverse(s, &p->sections, e.list)
			if ((type.empty() || type == s->type) && ++n == 0)
				return s;
	}
	return nullptr;
}

// Fills in the section and option of ptr, whose package must already be set. A plain name that is
// missing still succeeds, without QCONF_PTR_COMPLETE, so that a change can create it.
int qconf_resolve_ptr(qconf_context *ctx, qconf_ptr *ptr, bool extended)
{
	// Errors are reported under the name of the public lookup call.
	static const char func[] = "qconf_lookup_ptr";
	ptr->last = &ptr->p->e;
	if (ptr->section) {
		if (*ptr->section == '@') {
			if (!extended)
				return qconf_fail(ctx, func, QCONF_ERR_INVAL);
			bool valid_form;
			ptr->s = lookup_extended(ptr->p, ptr->section, &valid_form);
			if (!valid_form)
				return qconf_fail(ctx, func, QCONF_ERR_INVAL);
			ptr->flags |= QCONF_PTR_EXTENDED;
			// Unlike a plain name, a missing "@type[index]" is an error, because it gives no name
			// to create a section under.
			if (!ptr->s)
				return qconf_fail(ctx, func, QCONF_ERR_NOTFOUND);
			// qconf_apply refuses the "@" form, so the real name takes its place. It is borrowed
			// from the section and lasts only as long as that name does.
			ptr->section = ptr->s->e.name;
		} else {
			ptr->s = qconf_lookup_section(ctx, ptr->p, ptr->section);
		}
		if (!ptr->s)
			return ok(ctx);
		ptr->last = &ptr->s->e;
		if (ptr->option) {
			ptr->o = qconf_lookup_option(ctx, ptr->s, ptr->option);
			if (!ptr->o)
				return ok(ctx);
			ptr->last = &ptr->o->e;
		}
	}
	ptr->flags |= QCONF_PTR_COMPLETE;
	return ok(ctx);
}

// Changes through pointers.

static int ptr_apply(qconf_context *ctx, const char *func, qconf_ptr *ptr, int cmd, const char *value)
{
	if (!ptr->p || !ptr->section)
		return qconf_fail(ctx, func, QCONF_ERR_INVAL);
	int err = qconf_apply(ctx, ptr->p, cmd, ptr->section, ptr->option, value, true);
	// Recorded again so that the error names the public function called, not qconf_apply.
	if (err)
		return qconf_fail(ctx, func, err);
	// The pointer follows the change.
	if (cmd == QCONF_CMD_DELETE) {
		ptr->o = nullptr;
		// ptr->section may have pointed at the name of the deleted section, so it is cleared along
		// with ptr->s.
		if (!ptr->option) {
			ptr->s = nullptr;
			ptr->section = nullptr;
		}
		return QCONF_OK;
	}
	// After a rename the old name no longer finds the element, so the new one is looked up.
	ptr->s = qconf_lookup_section(ctx, ptr->p, cmd == QCONF_CMD_RENAME && !ptr->option
					   ? value : ptr->section);
	ptr->o = ptr->s && ptr->option ? qconf_lookup_option(ctx, ptr->s, cmd == QCONF_CMD_RENAME
							     ? value : ptr->option) : nullptr;
	return QCONF_OK;
}

int qconf_set(qconf_context *ctx, qconf_ptr *ptr)
{
	if (!ptr->value)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return ptr_apply(ctx, __func__, ptr, QCONF_CMD_SET, ptr->value);
}

int qconf_add_list(qconf_context *ctx, qconf_ptr *ptr)
{
	if (!ptr->option || !ptr->value)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return ptr_apply(ctx, __func__, ptr, QCONF_CMD_ADD_LIST, ptr->value);
}

int qconf_del_list(qconf_context *ctx, qconf_ptr *ptr)
{
	if (!ptr->option || !ptr->value)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return ptr_apply(ctx, __func__, ptr, QCONF_CMD_DEL_LIST, ptr->value);
}

int qconf_delete(qconf_context *ctx, qconf_ptr *ptr)
{
	// Without an option the whole section is deleted; ptr_apply refuses a pointer that names just
	// a package.
	return ptr_apply(ctx, __func__, ptr, QCONF_CMD_DELETE, nullptr);
}

int qconf_rename(qconf_context *ctx, qconf_ptr *ptr)
{
	if (!ptr->value)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	return ptr_apply(ctx, __func__, ptr, QCONF_CMD_RENAME, ptr->value);
}

int qconf_reorder_section(qconf_context *ctx, qconf_section *s, int pos)
{
	if (!s || pos < 0)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	char v[16];
	// The position goes as text because that is what the delta stores and apply_tree parses.
	snprintf(v, sizeof(v), "%d", pos);
	int err = qconf_apply(ctx, s->package, QCONF_CMD_REORDER, s->e.name, nullptr, v, true);
	return err ? qconf_fail(ctx, __func__, err) : QCONF_OK;
}

int qconf_add_section(qconf_context *ctx, qconf_package *p, const char *type, qconf_section **out)
{
	if (out)
		*out = nullptr;
	if (!p || !qconf_valid_type(type))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	qconf_section *s = qconf_section_new(p, type, nullptr);
	if (!s)
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	// No options exist yet, so this name depends on the count and the type alone.
	qconf_section_autoname(p, s);
	// Here the record follows the change, since the name it must carry is known only once the
	// section exists. If either fails, the section is removed again.
	if (!s->e.name || delta_add(p, QCONF_CMD_ADD, s->e.name, nullptr, type)) {
		section_free(s);
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	if (out)
		*out = s;
	return ok(ctx);
}
