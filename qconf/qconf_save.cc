// Save files: staged changes, one a line, and the marks of commits in progress.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_io.h"
#include "qconf/qconf_lex.h"
#include "qconf/qconf_save.h"

// While a commit replaces a file it leaves a mark next to the save file:
// which file it wrote (device, inode, size and modification time of the
// new file), and which save file (device, inode) and how many of its bytes
// went into it. A commit killed after the rename leaves the mark behind; as
// long as the file is the one written and the save file is the one read,
// that prefix is already in the file and must not be replayed again.
struct commit_mark {
	unsigned long long file_dev = 0, file_ino = 0, file_size = 0, sec = 0, nsec = 0;
	unsigned long long dev = 0, ino = 0, len = 0;
};

std::string qconf_mark_path(const char *savedir, const char *name)
{
	return qconf_join(savedir, ("." + std::string(name) + ".committing").c_str());
}

std::string qconf_mark_text(const struct stat &file, const struct stat &save)
{
	char line[192];
	snprintf(line, sizeof(line), "%llu %llu %llu %llu %llu %llu %llu %llu\n",
		 (unsigned long long)file.st_dev, (unsigned long long)file.st_ino,
		 (unsigned long long)file.st_size, (unsigned long long)file.st_mtim.tv_sec,
		 (unsigned long long)file.st_mtim.tv_nsec, (unsigned long long)save.st_dev,
		 (unsigned long long)save.st_ino, (unsigned long long)save.st_size);
	return line;
}

static bool read_mark(const std::string &path, commit_mark &m)
{
	std::string text;
	qconf_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	return fd && qconf_read_fd(fd.get(), text) &&
	       sscanf(text.c_str(), "%llu %llu %llu %llu %llu %llu %llu %llu", &m.file_dev, &m.file_ino,
		      &m.file_size, &m.sec, &m.nsec, &m.dev, &m.ino, &m.len) == 8;
}

// Whether the mark still describes this save file (open as sfd).
static bool mark_fits_save(const commit_mark &m, int sfd)
{
	struct stat st;
	return sfd >= 0 && fstat(sfd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino &&
	       (unsigned long long)st.st_size >= m.len;
}

// Whether the configuration file (open as cfd) is the one the mark's commit wrote.
static bool mark_fits_file(const commit_mark &m, int cfd)
{
	struct stat st;
	return cfd >= 0 && fstat(cfd, &st) == 0 && st.st_dev == m.file_dev && st.st_ino == m.file_ino &&
	       (unsigned long long)st.st_size == m.file_size &&
	       (unsigned long long)st.st_mtim.tv_sec == m.sec &&
	       (unsigned long long)st.st_mtim.tv_nsec == m.nsec;
}

size_t qconf_committed_prefix(const char *savedir, const char *name, int sfd, int cfd)
{
	commit_mark m;
	if (!savedir || !read_mark(qconf_mark_path(savedir, name), m) || !mark_fits_save(m, sfd) ||
	    !mark_fits_file(m, cfd))
		return 0;
	return m.len;
}

// Reads a save file under a shared lock; absent: empty.
bool qconf_read_changes(const std::string &path, std::string &out, int *fd_out)
{
	out.clear();
	int fd = qconf_open_locked(path.c_str(), O_RDONLY, LOCK_SH);
	if (fd < 0)
		return errno == ENOENT;
	bool okay = qconf_read_fd(fd, out);
	if (fd_out && okay)
		*fd_out = fd;
	else
		close(fd);
	return okay;
}

// The staged changes of a package not yet in its configuration file. The
// caller holds the file open and locked as cfd (or -1 when it is absent).
bool qconf_read_pending(qconf_context *ctx, const char *name, int cfd, std::string &out)
{
	int sfd = -1;
	if (!qconf_read_changes(qconf_join(ctx->savedir, name), out, &sfd))
		return false;
	if (sfd >= 0) {
		size_t skip = qconf_committed_prefix(ctx->savedir, name, sfd, cfd);
		out.erase(0, std::min(skip, out.size()));
		close(sfd);
	}
	return true;
}

// Save files: one change a line, as the tool's batch commands.

void qconf_delta_format(std::string &out, const char *package, const qconf_delta *d)
{
	out += qconf_cmd_names[d->cmd];
	out += ' ';
	out += package;
	out += '.';
	out += d->section;
	if (d->option) {
		out += '.';
		out += d->option;
	}
	if (d->value) {
		out += '=';
		shtext_append_quoted(out, d->value);
	}
	out += '\n';
}

// Splits "package.section[.option][=value]" of a change line.
static bool split_change(std::string &text, const char **pkg, const char **sec, const char **opt,
			 const char **val)
{
	char *s = text.data();
	char *eq = strchr(s, '=');
	*val = nullptr;
	if (eq) {
		*eq = 0;
		*val = eq + 1;
	}
	char *dot = strchr(s, '.');
	if (!dot)
		return false;
	*dot++ = 0;
	*pkg = s;
	*sec = dot;
	*opt = nullptr;
	dot = strchr(dot, '.');
	if (dot) {
		*dot++ = 0;
		*opt = dot;
	}
	return true;
}

int qconf_each_change(qconf_context *ctx, const char *func, std::string_view text,
		      const std::function<void(const qconf_change &)> &fn)
{
	qconf_lexer lx;
	lx.buf = text;
	std::vector<qconf_word> w;
	size_t n, start = 0;
	int r;
	while ((r = qconf_lex_statement(lx, w, n)) > 0) {
		qconf_change c;
		c.line = std::string_view(text.data() + start, lx.pos - start);
		start = lx.pos;
		if (!n)
			continue;
		// Every change is written as one whole line: anything else is a
		// save file cut short or not ours, and guessing would lose changes.
		const char *why = nullptr;
		if (c.line.back() != '\n')
			why = "staged change cut short";
		else if (n != 2 || (c.cmd = qconf_cmd_lookup(w[0].text)) < 0 ||
			 w[1].text.find('\0') != std::string::npos ||
			 !split_change(w[1].text, &c.package, &c.section, &c.option, &c.value))
			why = "invalid staged change";
		if (why)
			return qconf_fail_parse(ctx, func, why, w[0].line, w[0].byte);
		fn(c);
	}
	if (r < 0)
		return qconf_fail_parse(ctx, func, lx.err, lx.err_line, lx.err_byte);
	return QCONF_OK;
}

int qconf_replay(qconf_context *ctx, const char *func, qconf_package *p, std::string_view text)
{
	int err = qconf_each_change(ctx, func, text, [&](const qconf_change &c) {
		if (!strcmp(c.package, p->e.name))
			qconf_apply(ctx, p, c.cmd, c.section, c.option, c.value, false);
	});
	if (err)
		return err;
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	return QCONF_OK;
}

static const char *write_dir(qconf_context *ctx)
{
	return ctx->statedir ? ctx->statedir : ctx->savedir;
}

int qconf_save(qconf_context *ctx, qconf_package *p)
{
	if (!p)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	if (list_empty(&p->delta))
		return QCONF_OK;
	// Its save file would be taken for the package of that name.
	if (p->by_path)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string text;
	try {
		qconf_delta *d;
		list_for_each_entry(d, &p->delta, list)
			qconf_delta_format(text, p->e.name, d);
	} catch (...) {
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	const char *dir = write_dir(ctx);
	if (qconf_mkdir_p(dir, 0700))
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	std::string path = qconf_join(dir, p->e.name);
	// Staged values may be secrets (passwords, keys): private to the owner.
	int fd = qconf_open_locked(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, LOCK_EX, 0600);
	if (fd < 0)
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	if (!ctx->statedir) {
		// A mark left for an earlier save file must not cover this one's lines.
		commit_mark m;
		std::string mp = qconf_mark_path(ctx->savedir, p->e.name);
		if (read_mark(mp, m) && !mark_fits_save(m, fd))
			unlink(mp.c_str());
	}
	// One write, so that a killed writer leaves whole lines; a short one (a
	// full file system) is taken back, so that no later line follows half
	// a change. Staged changes live in RAM and go with a power loss: what
	// write() took survives a kill, with no wait for a disk.
	struct stat st;
	bool okay = !fstat(fd, &st);
	if (okay && !qconf_write_all(fd, text)) {
		okay = false;
		int undone = ftruncate(fd, st.st_size);
		(void)undone;	// should that fail too, the next read stops at the half line
	}
	close(fd);
	if (!okay)
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	qconf_delta_clear(&p->delta);
	ctx->err = QCONF_OK;
	return QCONF_OK;
}

int qconf_write_changes(qconf_context *ctx, FILE *f, const char *name)
{
	if (!name || !qconf_valid_type(name))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string text;
	bool okay;
	if (ctx->statedir) {
		okay = qconf_read_changes(qconf_join(ctx->statedir, name), text);
	} else {
		// What a killed commit already wrote is no longer a change.
		int cfd = qconf_open_locked(qconf_join(ctx->confdir, name).c_str(), O_RDONLY, LOCK_SH);
		okay = qconf_read_pending(ctx, name, cfd, text);
		if (cfd >= 0)
			close(cfd);
	}
	if (!okay)
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	if (fwrite(text.data(), 1, text.size(), f) != text.size())
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	return QCONF_OK;
}

int qconf_revert(qconf_context *ctx, qconf_ptr *ptr)
{
	if (!ptr || !ptr->package || !qconf_valid_type(ptr->package) ||
	    (ptr->section && !qconf_valid_name(ptr->section)) || (ptr->option && !ptr->section))
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string name = ptr->package;
	std::string sec = ptr->section ? ptr->section : "";
	std::string opt = ptr->option ? ptr->option : "";
	std::string path = qconf_join(write_dir(ctx), name.c_str());
	int fd = qconf_open_locked(path.c_str(), O_RDONLY, LOCK_EX);
	if (fd < 0 && errno != ENOENT)
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	if (fd >= 0) {
		std::string text, kept;
		bool okay = qconf_read_fd(fd, text);
		if (okay && !ctx->statedir) {
			// Lines a killed commit already wrote are not staged any more; the
			// rewritten save file is a new file, which the mark no longer fits.
			int cfd = open(qconf_join(ctx->confdir, name.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
			size_t skip = qconf_committed_prefix(ctx->savedir, name.c_str(), fd, cfd);
			text.erase(0, std::min(skip, text.size()));
			if (cfd >= 0)
				close(cfd);
		}
		int perr = QCONF_OK;
		if (okay && !sec.empty()) {
			// Keep the lines that do not touch the path; a broken save file is
			// left for a revert of the whole package.
			perr = qconf_each_change(ctx, __func__, text, [&](const qconf_change &c) {
				bool drop = name == c.package && sec == c.section &&
					    (opt.empty() || (c.option && opt == c.option));
				if (!drop)
					kept.append(c.line);
			});
		}
		if (okay && !perr) {
			if (kept.empty())
				okay = !unlink(path.c_str());
			else
				okay = !qconf_write_atomic(path.c_str(), kept, 0600);
		}
		close(fd);
		if (perr)
			return perr;
		if (!okay)
			return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	}
	qconf_element *e;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, name.c_str())) {
		qconf_package_free(qconf_to_package(e));
		ptr->p = nullptr;
		ptr->s = nullptr;
		ptr->o = nullptr;
		int err = qconf_load(ctx, name.c_str(), &ptr->p);
		if (err)
			return err;
	}
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	return QCONF_OK;
}
