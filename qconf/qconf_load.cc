// Loading packages: the file and its staged changes, whole or one section; listings.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_io.h"
#include "qconf/qconf_save.h"

// Turns configuration files into packages in the context's list and lays the staged changes over
// them. A read takes a shared lock on the file, parses its text, and reads the pending lines of
// the save file under that same lock; the replay then works on those copies after the lock is
// gone. A request for one section takes a shorter route through the same steps and falls back to
// the whole load when one section is not enough. Directory listings and pointer lookup, which
// loads a package on demand, build on this.
static bool is_path(const char *name)
{
	return name[0] == '/' || !strncmp(name, "./", 2);
}


// A descriptor passed in as fd_locked stays open and locked for the caller; only one opened here
// is closed here. With fd_locked below zero the function opens and locks path itself.
int qconf_parse_file(qconf_context *ctx, const char *func, const char *path, const char *name,
		     qconf_package **out, int fd_locked, const char *only)
{
	int fd = fd_locked;
	if (fd < 0) {
		fd = qconf_open_locked(path, O_RDONLY, LOCK_SH);
		if (fd < 0)
			return qconf_fail(ctx, func, errno == ENOENT ? QCONF_ERR_NOTFOUND : QCONF_ERR_IO);
	}
	std::string text;
	bool okay;
	try {
		okay = qconf_read_fd(fd, text);
	} catch (...) {
		okay = false;
	}
	if (fd != fd_locked)
		close(fd);
	if (!okay)
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	int err = only ? qconf_import_section(ctx, text.data(), text.size(), name, only, out)
		      : qconf_import_text(ctx, text.data(), text.size(), name, out, true);
	if (err) {
		// The import records its own name with the failure; the caller's name replaces it.
		ctx->func = func;
		return err;
	}
	return QCONF_OK;
}

int qconf_load(qconf_context *ctx, const char *name, qconf_package **pkg)
{
	if (pkg)
		*pkg = nullptr;
	if (!name || (!is_path(name) && !qconf_valid_type(name)))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string path = is_path(name) ? std::string(name) : qconf_join(ctx->confdir, name);
	const char *pname = name;
	// Both path forms contain a slash, so strrchr finds one: "./a/net" gives the package name
	// "net".
	if (is_path(name)) {
		const char *slash = strrchr(name, '/');
		pname = slash + 1;
	}
	qconf_element *e;
	// A zero return means the name was found. Only the last path component counts, so "/tmp/net"
	// collides with a loaded "net".
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, pname))
		return qconf_fail(ctx, __func__, QCONF_ERR_DUPLICATE);
	qconf_package *p = nullptr;
	bool by_path = is_path(name);
	// The file stays locked until its staged changes are read, so that a
	// commit cannot land in between.
	qconf_fd cfd(qconf_open_locked(path.c_str(), O_RDONLY, LOCK_SH));
	if (!cfd)
		return qconf_fail(ctx, __func__, errno == ENOENT ? QCONF_ERR_NOTFOUND : QCONF_ERR_IO);
	std::string pending;
	int err = qconf_parse_file(ctx, __func__, path.c_str(), pname, &p, cfd.get());
	bool okay = true;
	// A package opened by path takes no staged changes, as save files are keyed by package name
	// alone.
	if (!err && !by_path) {
		try {
			okay = qconf_read_pending(ctx, pname, cfd.get(), pending);
		} catch (...) {
			okay = false;
		}
	}
	cfd.reset();
	if (err)
		return err;
	if (!p) {
		// An empty file is an empty package.
		if (!(p = qconf_package_new(ctx, pname)))
			return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
		list_add_tail(&p->e.list, &ctx->packages);
	}
	p->path = strdup(path.c_str());
	p->by_path = by_path;
	if (!p->by_path) {
		std::string text;
		// Staged changes that cannot be read would go missing unseen.
		int rerr = okay ? QCONF_OK : qconf_fail(ctx, __func__, QCONF_ERR_IO);
		try {
			if (!rerr)
				rerr = qconf_replay(ctx, __func__, p, pending);
			// The statedir changes come second, so they win over savedir changes to the same
			// option.
			if (!rerr && ctx->statedir && qconf_read_changes(qconf_join(ctx->statedir, pname), text))
				rerr = qconf_replay(ctx, __func__, p, text);
		} catch (...) {
			rerr = qconf_fail(ctx, __func__, QCONF_ERR_MEM);
		}
		if (rerr) {
			// The import has already linked p into the context; left there, a half-replayed
			// package would make the next load report a duplicate.
			qconf_package_free(p);
			return rerr;
		}
	}
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	if (pkg)
		*pkg = p;
	return QCONF_OK;
}

static bool has_changes(const char *dir, const char *name)
{
	struct stat st;
	return dir && stat(qconf_join(dir, name).c_str(), &st) == 0 && st.st_size > 0;
}


// The statedir is checked up front because the short route replays only the savedir changes. Bad
// package names also go to qconf_load, which reports them.
int qconf_load_section(qconf_context *ctx, const char *name, const char *section, qconf_package **pkg)
{
	static const char func[] = "qconf_load";
	if (!name || !qconf_valid_type(name) || !section || !qconf_valid_name(section) ||
	    qconf_generated_name(section) || has_changes(ctx->statedir, name))
		return qconf_load(ctx, name, pkg);
	*pkg = nullptr;
	qconf_element *e;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, name))
		return qconf_fail(ctx, func, QCONF_ERR_DUPLICATE);
	std::string path = qconf_join(ctx->confdir, name);
	// Locked until the staged changes are read, as for a whole read.
	qconf_fd cfd(qconf_open_locked(path.c_str(), O_RDONLY, LOCK_SH));
	if (!cfd)
		return qconf_fail(ctx, func, errno == ENOENT ? QCONF_ERR_NOTFOUND : QCONF_ERR_IO);
	std::string text, pending;
	bool okay;
	try {
		okay = qconf_read_fd(cfd.get(), text) &&
		       qconf_read_pending(ctx, name, cfd.get(), pending);
	} catch (...) {
		okay = false;
	}
	cfd.reset();
	if (!okay)
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	// A change to another section touches this one only by renaming onto it.
	bool whole = false;
	// If a staged change renames lan to wan and wan is wanted, its content still stands under lan
	// in the file, so reading wan alone would miss it.
	int err = qconf_each_change(ctx, func, pending, [&](const qconf_change &c) {
		if (c.cmd == QCONF_CMD_RENAME && !c.option && c.value && !strcmp(c.value, section))
			whole = true;
	});
	if (err)
		return err;
	// Nothing is linked into the context yet, so this second load does not trip over a duplicate.
	if (whole)
		return qconf_load(ctx, name, pkg);
	if ((err = qconf_import_section(ctx, text.data(), text.size(), name, section, pkg))) {
		ctx->func = func;
		return err;
	}
	if (!*pkg) {
		if (!(*pkg = qconf_package_new(ctx, name)))
			return qconf_fail(ctx, func, QCONF_ERR_MEM);
		list_add_tail(&(*pkg)->e.list, &ctx->packages);
	}
	try {
		// Changes to sections that were not loaded are replayed too; qconf_replay ignores the
		// result of each apply, so a change without a target does not fail the load.
		err = qconf_replay(ctx, func, *pkg, pending);
	} catch (...) {
		err = qconf_fail(ctx, func, QCONF_ERR_MEM);
	}
	if (err) {
		qconf_package_free(*pkg);
		*pkg = nullptr;
	}
	return err;
}

// On success the caller owns a sorted, null-terminated array, to be released with qconf_free_list.
// A missing directory gives an empty list, not an error.
static int list_dir(qconf_context *ctx, const char *func, const char *dir, bool nonempty, char ***list)
{
	*list = nullptr;
	std::vector<std::string> names;
	DIR *d = opendir(dir);
	if (d) {
		struct dirent *de;
		while ((de = readdir(d))) {
			// The dot test also keeps out the commit marks, which are named ".<name>.committing".
			if (de->d_name[0] == '.' || !qconf_valid_type(de->d_name))
				continue;
			struct stat st;
			std::string p = qconf_join(dir, de->d_name);
			if (stat(p.c_str(), &st) || !S_ISREG(st.st_mode) || (nonempty && !st.st_size))
				continue;
			names.emplace_back(de->d_name);
		}
		closedir(d);
	} else if (errno != ENOENT) {
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	}
	std::sort(names.begin(), names.end());
	// Three names need four slots, the last one the terminator. Zeroed slots also let
	// qconf_free_list stop correctly when a strdup fails halfway.
	char **out = (char **)calloc(names.size() + 1, sizeof(char *));
	if (!out)
		return qconf_fail(ctx, func, QCONF_ERR_MEM);
	for (size_t i = 0; i < names.size(); i++) {
		if (!(out[i] = strdup(names[i].c_str()))) {
			qconf_free_list(out);
			return qconf_fail(ctx, func, QCONF_ERR_MEM);
		}
	}
	*list = out;
	return QCONF_OK;
}

int qconf_list_configs(qconf_context *ctx, char ***list)
{
	return list_dir(ctx, __func__, ctx->confdir, false, list);
}

int qconf_list_changed(qconf_context *ctx, char ***list)
{
	// Picks the same directory that qconf_save writes to.
	return list_dir(ctx, __func__, ctx->statedir ? ctx->statedir : ctx->savedir, true, list);
}

void qconf_free_list(char **list)
{
	if (!list)
		return;
	for (char **l = list; *l; l++)
		free(*l);
	free(list);
}

// With str the pointer is parsed from it; without, the names already set in ptr are used. Old
// results are cleared before the lookup, and a package not yet loaded is loaded and stays in the
// context.
int qconf_lookup_ptr(qconf_context *ctx, qconf_ptr *ptr, char *str, bool extended)
{
	if (str) {
		int err = qconf_parse_ptr(ctx, ptr, str);
		if (err)
			return err;
	}
	if (!ptr->package || (ptr->option && !ptr->section))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	ptr->flags &= ~QCONF_PTR_COMPLETE;
	ptr->p = nullptr;
	ptr->s = nullptr;
	ptr->o = nullptr;
	ptr->last = nullptr;
	qconf_element *e = nullptr;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, ptr->package)) {
		ptr->p = qconf_to_package(e);
	} else {
		int err = qconf_load(ctx, ptr->package, &ptr->p);
		if (err)
			return err;
	}
	return qconf_resolve_ptr(ctx, ptr, extended);
}
