// Commit: staged changes into the configuration file, under its lock.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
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

namespace {

struct package_free {
	void operator()(qconf_package *p) const { qconf_package_free(p); }
};
using package_owner = std::unique_ptr<qconf_package, package_free>;

// A path removed when the owner goes, whatever the commit came to.
struct unlink_on_exit {
	std::string path;
	~unlink_on_exit()
	{
		if (!path.empty())
			unlink(path.c_str());
	}
};

// One staged change kept for the one-pass commit.
struct held_change {
	int cmd;
	std::string option;
	std::string value;
	bool has_value;
};

// The new file's text, written as it is made.
struct output {
	qconf_atomic_file file;
	std::string buf;
	bool okay = true;

	// Written in pieces of about this size: few calls, little memory.
	static constexpr size_t piece = 1 << 20;

	void flush()
	{
		okay = okay && file.write(buf);
		buf.clear();
	}
};

}

// Changes that stay inside their section can be applied while the file
// streams past, one section at a time: the file is never held as a tree.
static bool in_section(const qconf_change &c)
{
	return c.option && c.cmd != QCONF_CMD_ADD && c.cmd != QCONF_CMD_REORDER;
}

// The file's text with the changes applied, in one pass: each section gets
// its changes, goes to the output and is freed. QCONF_STREAM_ABORT when the
// file needs a whole parse.
static int commit_one_pass(qconf_context *ctx, const char *func, const char *name,
			   std::string_view text, const std::string &changes, output &out)
{
	std::unordered_map<std::string, std::vector<held_change>> by_section;
	int err = qconf_each_change(ctx, func, changes, [&](const qconf_change &c) {
		if (strcmp(c.package, name))
			return;
		by_section[c.section].push_back(
			{c.cmd, c.option, c.value ? c.value : "", c.value != nullptr});
	});
	if (err)
		return err;
	auto flush = [&](qconf_section *s) -> int {
		if (!s) {
			// A section written straight out.
			if (out.buf.size() >= output::piece)
				out.flush();
			return QCONF_OK;
		}
		auto it = by_section.find(s->e.name);
		if (it != by_section.end()) {
			// The apply may free the texts of the section: keep the name.
			std::string sec = s->e.name;
			for (const held_change &c : it->second)
				qconf_apply(ctx, s->package, c.cmd, sec.c_str(), c.option.c_str(),
					    c.has_value ? c.value.c_str() : nullptr, false);
			s = qconf_lookup_section(ctx, s->package, sec.c_str());
			if (!s)
				return QCONF_OK;
		}
		qconf_format_section(ctx, out.buf, s);
		if (out.buf.size() >= output::piece)
			out.flush();
		return qconf_section_retire(s) ? qconf_fail(ctx, func, QCONF_ERR_MEM) : QCONF_OK;
	};
	qconf_package *p = nullptr;
	// Sections without changes need no tree.
	qconf_stream_out direct{&out.buf, [&](std::string_view sec) {
					return !by_section.count(std::string(sec));
				}};
	err = qconf_import_stream(ctx, text.data(), text.size(), name, flush, &direct, &p);
	package_owner own(p);
	if (err == QCONF_STREAM_ABORT)
		return err;
	if (err) {
		ctx->func = func;
		return err;
	}
	out.buf += '\n';
	out.flush();
	return out.okay ? QCONF_OK : qconf_fail(ctx, func, QCONF_ERR_IO);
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
	qconf_fd cfd(qconf_open_locked(path.c_str(), O_RDONLY | O_CREAT, LOCK_EX));
	if (!cfd)
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	remove_stale_temps(path);
	if (use_save)
		remove_stale_temps(qconf_mark_path(ctx->savedir, name));
	mode_t mode = fstat(cfd.get(), &st) ? 0644 : (st.st_mode & 07777);
	qconf_fd sfd;
	struct stat sst;
	if (use_save) {
		sfd.reset(qconf_open_locked(save.c_str(), O_RDONLY, LOCK_EX));
		if ((!sfd && errno != ENOENT) || (sfd && fstat(sfd.get(), &sst)))
			return qconf_fail(ctx, func, QCONF_ERR_IO);
	}
	auto out = std::make_unique<output>();
	if (out->file.open(path.c_str(), mode))
		return qconf_fail(ctx, func, QCONF_ERR_IO);
	package_owner fresh;
	unlink_on_exit mark;
	int err = QCONF_OK;
	// A commit reads the file strictly: it never drops what it cannot read.
	int flags = ctx->flags;
	ctx->flags |= QCONF_FLAG_STRICT;
	try {
		std::string file_text, changes;
		if (!overwrite && !qconf_read_fd(cfd.get(), file_text))
			err = qconf_fail(ctx, func, QCONF_ERR_IO);
		if (!err && !overwrite && sfd) {
			if (!qconf_read_fd(sfd.get(), changes)) {
				err = qconf_fail(ctx, func, QCONF_ERR_IO);
			} else {
				size_t skip = qconf_committed_prefix(ctx->savedir, name, sfd.get(), cfd.get());
				changes.erase(0, std::min(skip, changes.size()));
			}
		}
		bool whole = true;
		if (!err && !overwrite && !mem) {
			bool one_pass = true;
			err = qconf_each_change(ctx, func, changes,
						[&](const qconf_change &c) { one_pass = one_pass && in_section(c); });
			if (!err && one_pass) {
				err = commit_one_pass(ctx, func, name, file_text, changes, *out);
				whole = err == QCONF_STREAM_ABORT;
				if (whole) {
					// Start again on a fresh temporary file.
					err = QCONF_OK;
					out = std::make_unique<output>();
					if (out->file.open(path.c_str(), mode))
						err = qconf_fail(ctx, func, QCONF_ERR_IO);
				}
			}
		}
		if (!err && whole && !overwrite) {
			qconf_package *p = nullptr;
			err = qconf_import_text(ctx, file_text.data(), file_text.size(), name, &p, true);
			if (err)
				ctx->func = func;
			else if (!p && !(p = qconf_package_new(ctx, name)))
				err = qconf_fail(ctx, func, QCONF_ERR_MEM);
			fresh.reset(p);
			// The fresh tree stays out of the context's list.
			if (fresh)
				list_del_init(&fresh->e.list);
			std::string().swap(file_text);
			if (!err)
				err = qconf_replay(ctx, func, fresh.get(), changes);
			if (!err && mem && !ctx->statedir) {
				qconf_delta *d;
				list_for_each_entry(d, &mem->delta, list)
					qconf_apply(ctx, fresh.get(), d->cmd, d->section, d->option, d->value, false);
			}
		}
		if (!err && whole) {
			qconf_format_package(ctx, out->buf, overwrite ? mem : fresh.get(), false);
			out->flush();
			if (!out->okay)
				err = qconf_fail(ctx, func, QCONF_ERR_IO);
		}
		if (!err && sfd) {
			// Should we be killed between the rename and the removal of the
			// save file, the mark tells that its changes are in.
			struct stat nst;
			std::string line;
			if (out->file.stat(&nst))
				err = qconf_fail(ctx, func, QCONF_ERR_IO);
			else
				line = qconf_mark_text(nst, sst);
			mark.path = qconf_mark_path(ctx->savedir, name);
			// It guards against a kill, not a power loss (which takes the
			// save files in RAM with it): no need to wait for the disk.
			if (!err && qconf_write_atomic(mark.path.c_str(), line, 0600, false))
				err = qconf_fail(ctx, func, QCONF_ERR_IO);
		}
		if (!err && out->file.commit())
			err = qconf_fail(ctx, func, QCONF_ERR_IO);
	} catch (...) {
		err = qconf_fail(ctx, func, QCONF_ERR_MEM);
	}
	ctx->flags = flags;
	if (err)
		return err;
	// The staged changes are in the file now: only then clear them.
	if (sfd)
		unlink(save.c_str());
	if (mem && !overwrite) {
		if (ctx->statedir) {
			// Unsaved run-time changes stay with the package.
			list_head keep;
			INIT_LIST_HEAD(&keep);
			list_splice_init(&mem->delta, &keep);
			qconf_package_take(mem, fresh.release());
			list_splice_init(&keep, &mem->delta);
		} else {
			qconf_package_take(mem, fresh.release());
		}
	} else if (mem) {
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

