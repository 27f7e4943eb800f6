// Configuration store: packages of typed sections, staged changes, commit and conversion.
#pragma once

#include <cstdio>
#include "vazavuz/list.h"
#include "vazavuz/tlvmsg.h"

// Error codes; qconf_errstr() gives their texts.
enum qconf_error {
	QCONF_OK = 0,
	QCONF_ERR_MEM = 1,
	QCONF_ERR_INVAL = 2,
	QCONF_ERR_NOTFOUND = 3,
	QCONF_ERR_IO = 4,
	QCONF_ERR_PARSE = 5,
	QCONF_ERR_DUPLICATE = 6,
	QCONF_ERR_UNKNOWN = 7,
	QCONF_ERR_LAST = 8,
};

enum qconf_type {
	QCONF_TYPE_UNSPEC = 0,
	QCONF_TYPE_DELTA = 1,	// a staged change
	QCONF_TYPE_PACKAGE = 2,
	QCONF_TYPE_SECTION = 3,
	QCONF_TYPE_OPTION = 4,
	QCONF_TYPE_ITEM = 5,	// one value of a list option
};

enum qconf_option_type {
	QCONF_OPT_STRING = 0,
	QCONF_OPT_LIST = 1,
};

// Context flags.
enum {
	QCONF_FLAG_STRICT = 1,		// parse errors fail the whole text
	QCONF_FLAG_EXPORT_NAME = 2,	// export names anonymous sections
};

// Pointer flags.
enum {
	QCONF_PTR_EXTENDED = 1,		// the section was given as @type[index]
	QCONF_PTR_COMPLETE = 2,		// the element exists (ptr.last is set)
};

struct qconf_context;
struct qconf_package;
struct qconf_section;
struct qconf_index;

// Common head of packages, sections, options and list values; `name` is the
// value text for a list value.
struct qconf_element {
	list_head list;
	int type;
	char *name;
};

struct qconf_option {
	qconf_element e;
	qconf_section *section;
	int type;		// qconf_option_type
	union {
		char *string;	// QCONF_OPT_STRING
		list_head list;	// QCONF_OPT_LIST: qconf_element items
	} v;
};

struct qconf_section {
	qconf_element e;	// e.name: the name (generated when anonymous)
	list_head options;
	qconf_package *package;
	bool anonymous;
	char *type;
};

struct qconf_package {
	qconf_element e;
	list_head sections;
	qconf_context *ctx;
	char *path;		// the file it was read from, or none
	bool by_path;		// loaded by path: no save file, commit writes path
	list_head delta;	// changes made since the last save
	qconf_index *index;	// sections by name
	int n_section;		// sections created so far (anonymous naming)
};

struct qconf_context {
	list_head packages;
	char *confdir;
	char *savedir;		// staged changes, applied by commit
	char *statedir;		// run-time values: merged on load, receive saves
	int flags;
	int err;
	const char *func;	// the function that failed
	const char *reason;	// parse error: what was wrong
	int err_line;		// parse error: line, from 1
	int err_byte;		// parse error: byte within the line, from 1
};

// A parsed "package.section.option=value" text and what it resolves to.
struct qconf_ptr {
	int target;		// QCONF_TYPE_PACKAGE, _SECTION or _OPTION
	int flags;
	qconf_package *p;
	qconf_section *s;
	qconf_option *o;
	qconf_element *last;	// the deepest element found
	const char *package;
	const char *section;
	const char *option;
	const char *value;
};

#define qconf_to_package(ptr) container_of(ptr, qconf_package, e)
#define qconf_to_section(ptr) container_of(ptr, qconf_section, e)
#define qconf_to_option(ptr) container_of(ptr, qconf_option, e)

#define qconf_foreach_section(s, pkg) list_for_each_entry(s, &(pkg)->sections, e.list)
#define qconf_foreach_option(o, sec) list_for_each_entry(o, &(sec)->options, e.list)
#define qconf_foreach_item(i, opt) list_for_each_entry(i, &(opt)->v.list, list)

// A new context (configuration in /etc/config, staged changes in
// /tmp/.qconf, strict parsing), or none when memory runs out.
qconf_context *qconf_alloc_context(void);
void qconf_free_context(qconf_context *ctx);
int qconf_set_confdir(qconf_context *ctx, const char *dir);
int qconf_set_savedir(qconf_context *ctx, const char *dir);
// Run-time values: their changes are merged after the staged ones when a
// package loads, and later saves go there instead of the save directory
// (none: back to the save directory).
int qconf_set_statedir(qconf_context *ctx, const char *dir);

const char *qconf_errstr(int err);
// Prints the prefix and the last error on stderr.
void qconf_perror(qconf_context *ctx, const char *prefix);
// The same text, allocated (free it); 0, or QCONF_ERR_MEM.
int qconf_get_errorstr(qconf_context *ctx, char **dest, const char *prefix);

// True for a valid section or option name (letters, digits, "_"), and for a
// valid type or package name (also "-").
bool qconf_valid_name(const char *s);
bool qconf_valid_type(const char *s);

// Loads /<confdir>/<name> (a name starting with "/" or "./" is a path) with
// its staged changes and run-time values.
int qconf_load(qconf_context *ctx, const char *name, qconf_package **pkg);
int qconf_unload(qconf_context *ctx, qconf_package *pkg);
// Parses configuration text as the package `name` (none: named by its
// "package" lines; with `single` false each such line starts a package).
// *pkg is the first package read, none when the text holds none.
int qconf_import(qconf_context *ctx, FILE *f, const char *name, qconf_package **pkg, bool single);
// The same from memory.
int qconf_import_text(qconf_context *ctx, const char *text, size_t len, const char *name,
		      qconf_package **pkg, bool single);
int qconf_export(qconf_context *ctx, FILE *f, qconf_package *pkg, bool header);
// Package names found in the configuration directory, sorted; free the
// array and its strings.
int qconf_list_configs(qconf_context *ctx, char ***list);

int qconf_lookup_next(qconf_context *ctx, qconf_element **e, list_head *list, const char *name);
// Splits "package[.section[.option]][=value]" in place into ptr.
int qconf_parse_ptr(qconf_context *ctx, qconf_ptr *ptr, char *str);
// Resolves ptr (parsed from str first when str is given), loading the
// package on demand; @type[index] sections need `extended`.
int qconf_lookup_ptr(qconf_context *ctx, qconf_ptr *ptr, char *str, bool extended);
qconf_section *qconf_lookup_section(qconf_context *ctx, qconf_package *p, const char *name);
qconf_option *qconf_lookup_option(qconf_context *ctx, qconf_section *s, const char *name);
// The value of a string option, or none.
const char *qconf_lookup_option_string(qconf_context *ctx, qconf_section *s, const char *name);

// Changes; each is staged in the package until qconf_save or qconf_commit.
int qconf_add_section(qconf_context *ctx, qconf_package *p, const char *type, qconf_section **s);
int qconf_set(qconf_context *ctx, qconf_ptr *ptr);
int qconf_add_list(qconf_context *ctx, qconf_ptr *ptr);
int qconf_del_list(qconf_context *ctx, qconf_ptr *ptr);
int qconf_delete(qconf_context *ctx, qconf_ptr *ptr);
int qconf_rename(qconf_context *ctx, qconf_ptr *ptr);
int qconf_reorder_section(qconf_context *ctx, qconf_section *s, int pos);

// Appends the package's new changes to its save file.
int qconf_save(qconf_context *ctx, qconf_package *p);
// Drops the saved changes under ptr (package, section or option) and reloads
// the package when it is loaded (ptr->p is updated).
int qconf_revert(qconf_context *ctx, qconf_ptr *ptr);
// Writes the file: re-read under an exclusive lock with the staged and new
// changes applied (or, with overwrite, exactly the tree in memory), through a
// synced temporary file renamed over it; the save file is cleared after.
int qconf_commit(qconf_context *ctx, qconf_package **p, bool overwrite);
// The same for a package that is not loaded.
int qconf_commit_name(qconf_context *ctx, const char *name);
// Writes the staged changes of the package as "changes" text; none saved: 0.
int qconf_write_changes(qconf_context *ctx, FILE *f, const char *name);
// Package names with staged changes; free as for qconf_list_configs.
int qconf_list_changed(qconf_context *ctx, char ***list);
void qconf_free_list(char **list);

// Section conversion into typed attributes.  `info`, when given, holds per
// parameter the element type of an array (TLVMSG_TYPE_UNSPEC: string).
struct qconf_tlv_param_info {
	enum tlvmsg_type type;
};

struct qconf_tlv_param_list {
	int n_params;
	const tlvmsg_policy *params;
	const qconf_tlv_param_info *info;
	int n_next;
	const qconf_tlv_param_list *const *next;
};

// Appends one attribute per option named in the list or its chained lists;
// 0, or QCONF_ERR_MEM when the buffer cannot grow.
int qconf_to_tlv(tlv_buf *b, qconf_section *s, const qconf_tlv_param_list *p);
// Sets bit i of `diff` (an array of unsigned long, cleared by the caller) for
// every parameter i whose attributes differ; true when any does.
bool qconf_tlv_diff(tlv_attr **tb, tlv_attr **tb_old, const qconf_tlv_param_list *config,
		    unsigned long *diff);
// True when the tables agree on every parameter of the list and its chain.
bool qconf_tlv_check_equal(const tlv_attr *a, const tlv_attr *b, const qconf_tlv_param_list *config);
