// Save files: staged changes, one a line, and the marks of commits in progress.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "qconf/qconf_priv.h"
#include "vazavuz/md5.h"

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


// The digest of a text given in pieces.
class qconf_digester {
public:
	qconf_digester();
	void add(std::string_view text);
	std::string hex();

private:
	md5_ctx m_;
};
// The digest of a text, and of an open file's whole content (empty when it
// cannot be read).
std::string qconf_digest(std::string_view text);
std::string qconf_fd_digest(int fd);
// Where a commit of the package leaves its mark while it replaces the file.
std::string qconf_mark_path(const char *savedir, const char *name);
// The digest of the configuration file as read, asked for only when a mark
// is there to compare (empty: the file is absent).
using qconf_digest_fn = std::function<std::string()>;
// Bytes at the head of the save file (open as sfd) that the configuration
// file already holds.
size_t qconf_committed_prefix(const char *savedir, const char *name, int sfd, const qconf_digest_fn &digest);
// Reads a save file under a shared lock (absent: empty); with fd_out the
// descriptor stays open for the caller.
bool qconf_read_changes(const std::string &path, std::string &out, int *fd_out = nullptr);
// The staged changes of a package not yet in its configuration file, whose
// digest the caller passes (it holds the file locked).
bool qconf_read_pending(qconf_context *ctx, const char *name, const qconf_digest_fn &digest, std::string &out);
