// Configuration store internals shared by the library's sources and the tool.
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "qconf/libqconf.h"
#include "vazavuz/shtext.h"

// One staged change: "<cmd> <package>.<section>[.<option>][='<value>']".
enum qconf_cmd {
	QCONF_CMD_SET,
	QCONF_CMD_ADD,		// anonymous section: name given, value the type
	QCONF_CMD_DELETE,
	QCONF_CMD_ADD_LIST,
	QCONF_CMD_DEL_LIST,
	QCONF_CMD_RENAME,
	QCONF_CMD_REORDER,
	QCONF_CMD_COUNT,
};

extern const char *const qconf_cmd_names[QCONF_CMD_COUNT];
int qconf_cmd_lookup(std::string_view name);

struct qconf_delta {
	list_head list;
	int cmd;
	char *section;
	char *option;		// none for a section change
	char *value;		// none when the change has no value
};

// A section or option name (letters, digits, "_"), with dash also a type.
bool qconf_valid_sv(std::string_view s, bool dash);

// Records the failure in the context and returns err.
int qconf_fail(qconf_context *ctx, const char *func, int err);
int qconf_fail_parse(qconf_context *ctx, const char *func, const char *reason, int line, int byte);

qconf_package *qconf_package_new(qconf_context *ctx, const char *name);
void qconf_package_free(qconf_package *p);
// Moves the sections of `from` into `to` (emptied first); `from` is freed.
void qconf_package_take(qconf_package *to, qconf_package *from);

// Loads only the named section of a package with its staged changes, for a
// read or a change that needs nothing else: the whole package when run-time
// values are kept, the name is a generated one or a staged change renames
// another section onto it.
int qconf_load_section(qconf_context *ctx, const char *name, const char *section, qconf_package **pkg);
// Parses the text handing each section to flush as soon as it ends, for one
// pass over a file that need not be held whole; flush returns 0 or an error
// that stops the parse, and usually retires the section. The package holds
// what flush left. QCONF_STREAM_ABORT when a section continues one handed
// on already (a repeated header, or a named section taking a generated
// name): the text then needs a whole parse.
// With direct, a named section that plain(name) allows is written to
// *direct->out as configuration text without a tree, and flush is then
// called with none when it ends.
inline constexpr int QCONF_STREAM_ABORT = -1;
using qconf_flush_fn = std::function<int(qconf_section *)>;
struct qconf_stream_out {
	std::string *out;
	std::function<bool(std::string_view name)> plain;
};
int qconf_import_stream(qconf_context *ctx, const char *text, size_t len, const char *name,
			const qconf_flush_fn &flush, const qconf_stream_out *direct, qconf_package **out);
// Parses the text keeping only the named section.
int qconf_import_section(qconf_context *ctx, const char *text, size_t len, const char *name,
			 const char *section, qconf_package **pkg);

// Applies one change to the tree; with `record` it is kept in p->delta.
int qconf_apply(qconf_context *ctx, qconf_package *p, int cmd, const char *section,
		const char *option, const char *value, bool record);
void qconf_delta_free(qconf_delta *d);
void qconf_delta_clear(list_head *list);
// The section and option of a pointer whose package is found (ptr->p).
int qconf_resolve_ptr(qconf_context *ctx, qconf_ptr *ptr, bool extended);

// Generated name of an anonymous section: index and content hash.
void qconf_section_autoname(qconf_package *p, qconf_section *s);
qconf_section *qconf_section_new(qconf_package *p, const char *type, const char *name);
// Option changes on the record itself (an empty value deletes).
int qconf_section_set_option(qconf_section *s, const char *name, const char *value);
int qconf_section_add_item(qconf_section *s, const char *name, const char *value);
int qconf_index_add(qconf_package *p, qconf_section *s);
// Frees a section that has been handed on, keeping its name taken: no later
// generated name takes it, and qconf_name_retired tells that it was there
// (true may also mean another name of the same hash: the caller then takes
// the slow way).
int qconf_section_retire(qconf_section *s);
int qconf_retire_name(qconf_package *p, std::string_view name);
bool qconf_name_retired(qconf_package *p, std::string_view name);
// A name of the form given to anonymous sections, which only a full read knows.
bool qconf_generated_name(const char *s);

// The package as configuration text.
void qconf_format_package(qconf_context *ctx, std::string &out, qconf_package *p, bool header);
// One section of it: a blank line, its header and its options.
void qconf_format_section(qconf_context *ctx, std::string &out, qconf_section *s);


// Reads and parses the file at path as the package name (the descriptor
// fd_locked when it is already open and locked, else under a shared lock),
// keeping only the section `only` when given.
int qconf_parse_file(qconf_context *ctx, const char *func, const char *path, const char *name,
		     qconf_package **out, int fd_locked, const char *only = nullptr);
