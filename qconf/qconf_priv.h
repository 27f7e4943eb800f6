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

// Loads only the named section of a package (whole when changes are staged or
// the name is an @type[index] form), for a read that needs nothing else.
int qconf_load_section(qconf_context *ctx, const char *name, const char *section, qconf_package **pkg);
// Parses the text keeping only the named section.
int qconf_import_section(qconf_context *ctx, const char *text, size_t len, const char *name,
			 const char *section, qconf_package **pkg);

// Applies one change to the tree; with `record` it is kept in p->delta.
int qconf_apply(qconf_context *ctx, qconf_package *p, int cmd, const char *section,
		const char *option, const char *value, bool record);
// One line of a save file, split; the texts point into the caller's copy.
struct qconf_change {
	std::string_view line;	// the whole line, newline included
	int cmd = -1;
	const char *package = nullptr, *section = nullptr, *option = nullptr, *value = nullptr;
};
// Calls fn for each change of a save file's text; a parse error (recorded
// for func) at the first line that is not a whole change, before which fn
// has seen every change.
int qconf_each_change(qconf_context *ctx, const char *func, std::string_view text,
		      const std::function<void(const qconf_change &)> &fn);
// Applies the changes of a save file's text to p; changes that no longer
// apply (a section since removed) are passed over; a broken file is a
// parse error and p is then partly changed.
int qconf_replay(qconf_context *ctx, const char *func, qconf_package *p, std::string_view text);
void qconf_delta_free(qconf_delta *d);
void qconf_delta_clear(list_head *list);
// Appends the change as one line of save-file text.
void qconf_delta_format(std::string &out, const char *package, const qconf_delta *d);

// Generated name of an anonymous section: index and content hash.
void qconf_section_autoname(qconf_package *p, qconf_section *s);
qconf_section *qconf_section_new(qconf_package *p, const char *type, const char *name);
// Option changes on the record itself (an empty value deletes).
int qconf_section_set_option(qconf_section *s, const char *name, const char *value);
int qconf_section_add_item(qconf_section *s, const char *name, const char *value);
int qconf_index_add(qconf_package *p, qconf_section *s);

// Appends the value in single quotes, each embedded quote written as '\''.
// The package as configuration text.
void qconf_format_package(qconf_context *ctx, std::string &out, qconf_package *p, bool header);

// Statement reader shared by the file parser, save files and batch input:
// words separated by blanks; 'single' and "double" quotes, backslash escapes
// outside single quotes, backslash-newline joins lines, # starts a comment.
struct qconf_word {
	std::string text;
	std::string_view raw;	// the word, when it was kept as a view
	bool copied;		// the word is in text
	int line;
	int byte;

	std::string_view sv() const { return copied ? std::string_view(text) : raw; }
};

struct qconf_lexer {
	std::string_view buf;
	size_t pos = 0;
	int line = 1;
	size_t line_start = 0;
	bool lazy = false;	// words may stay views of buf (see qconf_word::sv)
	const char *err = nullptr;
	int err_line = 0;
	int err_byte = 0;
};

// 1 with the words of the next statement (possibly none: an empty line),
// 0 at the end, -1 on a quoting error (the rest of the text is consumed).
int qconf_lex_statement(qconf_lexer &lx, std::vector<qconf_word> &words, size_t &count);

// Opens the file and takes the flock (LOCK_SH or LOCK_EX); for an exclusive
// lock the descriptor is checked to still be the file at `path`, so that a
// writer never works on a file that a commit has replaced.  -1 and errno.
int qconf_open_locked(const char *path, int flags, int lock, mode_t mode = 0644);
// Reads the whole descriptor from its start; false on an I/O error.
bool qconf_read_fd(int fd, std::string &out);
// Replaces `path` by a new file holding `data`: temporary file in the same
// directory, fsync, rename, fsync of the directory.  0 or an errno value.
int qconf_write_atomic(const char *path, std::string_view data, mode_t mode);
int qconf_mkdir_p(const char *dir, mode_t mode);
std::string qconf_join(const char *dir, const char *name);
