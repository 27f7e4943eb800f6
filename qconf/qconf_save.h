// Save files: staged changes, one a line, and the marks of commits in progress.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "qconf/qconf_priv.h"
#include <sys/stat.h>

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
// Appends the change as one line of save-file text.
void qconf_delta_format(std::string &out, const char *package, const qconf_delta *d);


// Where a commit of the package leaves its mark while it replaces the file,
// and the mark's text for the new file and the save file read.
std::string qconf_mark_path(const char *savedir, const char *name);
std::string qconf_mark_text(const struct stat &file, const struct stat &save);
// Bytes at the head of the save file (open as sfd) that the configuration
// file (open as cfd, or -1) already holds.
size_t qconf_committed_prefix(const char *savedir, const char *name, int sfd, int cfd);
// Reads a save file under a shared lock (absent: empty); with fd_out the
// descriptor stays open for the caller.
bool qconf_read_changes(const std::string &path, std::string &out, int *fd_out = nullptr);
// The staged changes of a package not yet in its configuration file, which
// the caller holds open and locked as cfd (or -1 when it is absent).
bool qconf_read_pending(qconf_context *ctx, const char *name, int cfd, std::string &out);
