// Commit: staged changes into the configuration file, under its lock.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_io.h"
#include "qconf/qconf_save.h"

// Temporary files that a killed commit of this file left behind; the caller
// holds the file's exclusive lock, so no live commit owns one.
static void remove_stale_temps(const std::string &path)
{
	size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : (slash ? path.substr(0, slash) : "/");
	std::string prefix = "." + path.substr(slash + 1) + ".qconf-";
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	struct dirent *de;
	while ((de = readdir(d)))
		if (!strncmp(de->d_name, prefix.c_str(), prefix.size()) &&
		    strlen(de->d_name) == prefix.size() + 6)
			unlinkat(dirfd(d), de->d_name, 0);
	closedir(d);
}

static int commit(qconf_context *ctx, const char *name, qconf_package *mem, bool overwrite,
		  qconf_package **result)
{
	static const char func[] = "qconf_commit";
	if (result)
		*result = nullptr;
	if (!qconf_valid_type(name))
		return qconf_fail(ctx, func, QCONF_ERR_INVAL);
	std::string path = mem && mem->path ? std::string(mem->path) : qconf_join(ctx->confdir, name);
	bool use_save = !mem || !mem->by_path;
	std::string save = qconf_join(ctx->savedir, name);
	struct stat st;
	if (!overwrite && (!mem || list_empty(&mem->delta)) &&
	    (!use_save || stat(save.c_str(), &st) != 0)) {
		// Nothing staged: the file stays as it is (comments included).
		ctx->err = QCONF_OK;
		ctx->func = nullptr;
		if (result)
			*result = mem;
		return QCONF_OK;
	}
	int cfd = qconf_open_locked(path.c_str(), O_RDONLY | O_CREAT, LOCK_EX);
	if (cfd < 0)
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	remove_stale_temps(path);
	if (use_save)
		remove_stale_temps(qconf_mark_path(ctx->savedir, name));
	mode_t mode = fstat(cfd, &st) ? 0644 : (st.st_mode & 07777);
	int sfd = -1;
	qconf_package *fresh = nullptr;
	int err = QCONF_OK;
	std::string text;

	// Parse the current file strictly: a commit never drops what it cannot read.
	int flags = ctx->flags;
	ctx->flags |= QCONF_FLAG_STRICT;
	std::string file_text;
	if (!overwrite) {
		err = qconf_parse_file(ctx, func, path.c_str(), name, &fresh, cfd, nullptr, &file_text);
		if (!err && !fresh && !(fresh = qconf_package_new(ctx, name)))
			err = qconf_fail(ctx, func, QCONF_ERR_MEM);
		// The fresh tree stays out of the context's list.
		if (fresh)
			list_del_init(&fresh->e.list);
	}
	ctx->flags = flags;
	if (!err && use_save) {
		sfd = qconf_open_locked(save.c_str(), O_RDONLY, LOCK_EX);
		if (sfd < 0 && errno != ENOENT)
			err = qconf_fail(ctx, func, QCONF_ERR_IO);
	}
	std::string mark;
	struct stat sst;
	if (sfd >= 0 && fstat(sfd, &sst))
		err = qconf_fail(ctx, func, QCONF_ERR_IO);
	try {
		if (!err && !overwrite) {
			if (sfd >= 0) {
				if (!qconf_read_fd(sfd, text)) {
					err = qconf_fail(ctx, func, QCONF_ERR_IO);
				} else {
					size_t skip = qconf_committed_prefix(ctx->savedir, name, sfd,
									     [&] { return qconf_digest(file_text); });
					err = qconf_replay(ctx, func, fresh,
							   std::string_view(text).substr(std::min(skip, text.size())));
				}
			}
			if (!err && mem && !ctx->statedir) {
				qconf_delta *d;
				list_for_each_entry(d, &mem->delta, list)
					qconf_apply(ctx, fresh, d->cmd, d->section, d->option, d->value, false);
			}
		}
		if (!err) {
			text.clear();
			qconf_format_package(ctx, text, overwrite ? mem : fresh, false);
			if (sfd >= 0) {
				// Should we be killed between the rename and the removal of the
				// save file, the mark tells that its changes are in.
				mark = qconf_mark_path(ctx->savedir, name);
				char line[128];
				snprintf(line, sizeof(line), "%s %llu %llu %llu\n", qconf_digest(text).c_str(),
					 (unsigned long long)sst.st_dev, (unsigned long long)sst.st_ino,
					 (unsigned long long)sst.st_size);
				if (qconf_write_atomic(mark.c_str(), line, 0600)) {
					mark.clear();
					err = qconf_fail(ctx, func, QCONF_ERR_IO);
				}
			}
			if (!err && qconf_write_atomic(path.c_str(), text, mode))
				err = qconf_fail(ctx, func, QCONF_ERR_IO);
		}
	} catch (...) {
		err = qconf_fail(ctx, func, QCONF_ERR_MEM);
	}
	// The staged changes are in the file now: only then clear them.
	if (!err && sfd >= 0)
		unlink(save.c_str());
	if (!mark.empty())
		unlink(mark.c_str());
	if (sfd >= 0)
		close(sfd);
	close(cfd);
	if (err) {
		qconf_package_free(fresh);
		return err;
	}
	if (mem && !overwrite) {
		if (ctx->statedir) {
			// Unsaved run-time changes stay with the package.
			list_head keep;
			INIT_LIST_HEAD(&keep);
			list_splice_init(&mem->delta, &keep);
			qconf_package_take(mem, fresh);
			list_splice_init(&keep, &mem->delta);
		} else {
			qconf_package_take(mem, fresh);
		}
	} else {
		qconf_package_free(fresh);
		if (mem)
			qconf_delta_clear(&mem->delta);
	}
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	if (result)
		*result = mem;
	return QCONF_OK;
}

int qconf_commit(qconf_context *ctx, qconf_package **p, bool overwrite)
{
	if (!p || !*p)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	if (ctx->statedir && !overwrite) {
		int err = qconf_save(ctx, *p);
		if (err)
			return err;
	}
	return commit(ctx, (*p)->e.name, *p, overwrite, p);
}

int qconf_commit_name(qconf_context *ctx, const char *name)
{
	if (!name)
		return qconf_fail(ctx, "qconf_commit", QCONF_ERR_INVAL);
	qconf_element *e;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, name)) {
		qconf_package *p = qconf_to_package(e);
		return qconf_commit(ctx, &p, false);
	}
	return commit(ctx, name, nullptr, false, nullptr);
}

