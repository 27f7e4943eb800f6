// Configuration store files: parser, export, save files, locking and commit.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_priv.h"
#include "vazavuz/md5.h"

// Statement reader.  Every configuration read of every program and script
// goes through it: its loops are built for speed (-O2), the rest for size.
#if defined(__GNUC__) && !defined(__clang__)
#define QCONF_HOT __attribute__((optimize("O2")))
#else
#define QCONF_HOT
#endif

// Character classes of the reader: blank, and what ends a plain run.
enum : unsigned char { C_BLANK = 1, C_STOP = 2, C_NAME = 4, C_SPACE = 8 };

static constexpr struct classes {
	unsigned char c[256];
	constexpr classes() : c{}
	{
		for (unsigned char b : {' ', '\t', '\r'})
			c[b] = C_BLANK | C_STOP;
		for (unsigned char b : {'\n', '\'', '"', '\\'})
			c[b] = C_STOP;
		for (int b = 0; b < 256; b++)
			if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_')
				c[b] |= C_NAME;
		c[(unsigned char)' '] |= C_SPACE;
		c[(unsigned char)'\t'] |= C_SPACE;
	}
} cls;

static inline bool blank(char c)
{
	return cls.c[(unsigned char)c] & C_BLANK;
}

// Counts the lines ending inside a run that was copied whole.
static void count_lines(qconf_lexer &lx, size_t from, size_t to)
{
	const char *b = lx.buf.data();
	const void *nl;
	while (from < to && (nl = memchr(b + from, '\n', to - from))) {
		from = (const char *)nl - b + 1;
		lx.line++;
		lx.line_start = from;
	}
}

static void newline(qconf_lexer &lx)
{
	lx.line++;
	lx.line_start = lx.pos;
}

static void lex_error(qconf_lexer &lx, const char *what, int line, int byte)
{
	lx.err = what;
	lx.err_line = line;
	lx.err_byte = byte;
}

QCONF_HOT int qconf_lex_statement(qconf_lexer &lx, std::vector<qconf_word> &words, size_t &count)
{
	const std::string_view b = lx.buf;
	count = 0;
	if (lx.pos >= b.size())
		return 0;
	for (;;) {
		// Blanks and joined lines between words.
		while (lx.pos < b.size()) {
			char c = b[lx.pos];
			if (blank(c)) {
				lx.pos++;
			} else if (c == '\\' && lx.pos + 1 < b.size() && b[lx.pos + 1] == '\n') {
				lx.pos += 2;
				newline(lx);
			} else {
				break;
			}
		}
		if (lx.pos >= b.size())
			return 1;
		char c = b[lx.pos];
		if (c == '\n') {
			lx.pos++;
			newline(lx);
			return 1;
		}
		if (c == '#') {
			while (lx.pos < b.size() && b[lx.pos] != '\n')
				lx.pos++;
			continue;
		}
		if (count == words.size())
			words.emplace_back();
		qconf_word &w = words[count++];
		w.text.clear();
		w.raw = {};
		// A lazy reader keeps a word that is one run of the buffer as a view.
		w.copied = !lx.lazy;
		bool first = true;
		auto put = [&](size_t s, size_t e) {
			if (!w.copied) {
				if (first) {
					w.raw = b.substr(s, e - s);
					first = false;
					return;
				}
				w.text.assign(w.raw);
				w.copied = true;
			}
			w.text.append(b.data() + s, e - s);
		};
		auto putc = [&](char ch) {
			if (!w.copied) {
				w.text.assign(w.raw);
				w.copied = true;
			}
			w.text += ch;
		};
		// A backslash takes the next character, or joins the next line;
		// false when it ends the text.
		auto escape = [&] {
			if (lx.pos + 1 >= b.size()) {
				lx.pos++;
				return false;
			}
			char nc = b[lx.pos + 1];
			lx.pos += 2;
			if (nc == '\n')
				newline(lx);
			else
				putc(nc);
			return true;
		};
		w.line = lx.line;
		w.byte = (int)(lx.pos - lx.line_start) + 1;
		while (lx.pos < b.size()) {
			c = b[lx.pos];
			if (blank(c) || c == '\n')
				break;
			if (c == '\'' || c == '"') {
				int qline = lx.line, qbyte = (int)(lx.pos - lx.line_start) + 1;
				char q = c;
				lx.pos++;
				for (;;) {
					if (lx.pos >= b.size()) {
						lex_error(lx, q == '\'' ? "unterminated '" : "unterminated \"",
							  qline, qbyte);
						return -1;
					}
					size_t start = lx.pos;
					// Copy the plain run at once, newlines included.
					const char *end = (const char *)memchr(b.data() + start, q, b.size() - start);
					size_t stop = end ? end - b.data() : b.size();
					if (q == '"') {
						const char *bs = (const char *)memchr(b.data() + start, '\\', stop - start);
						if (bs)
							stop = bs - b.data();
					}
					lx.pos = stop;
					put(start, stop);
					count_lines(lx, start, stop);
					if (lx.pos >= b.size())
						continue;
					c = b[lx.pos];
					if (c == q) {
						lx.pos++;
						break;
					}
					escape();	// backslash inside double quotes
				}
				continue;
			}
			if (c == '\\') {
				if (!escape())
					break;
				continue;
			}
			size_t start = lx.pos;
			while (lx.pos < b.size() && !(cls.c[(unsigned char)b[lx.pos]] & C_STOP))
				lx.pos++;
			put(start, lx.pos);
		}
	}
}

// Parser.

namespace {

struct parser {
	qconf_context *ctx = nullptr;
	const char *name = nullptr;	// the package name given by the caller
	bool single = true;
	bool strict = true;
	qconf_package *first = nullptr;
	qconf_package *pkg = nullptr;
	qconf_section *sec = nullptr;
	std::vector<qconf_package *> made;
	const char *only = nullptr;	// keep only the section of this name
	bool skipping = false;		// inside a section that is not kept
};

}

static void end_section(parser &ps)
{
	if (ps.sec && ps.sec->anonymous && !ps.sec->e.name)
		qconf_section_autoname(ps.pkg, ps.sec);
	ps.sec = nullptr;
}

static qconf_package *start_package(parser &ps, const char *name)
{
	end_section(ps);
	qconf_package *p = qconf_package_new(ps.ctx, name);
	if (!p)
		return nullptr;
	ps.made.push_back(p);
	if (!ps.first)
		ps.first = p;
	ps.pkg = p;
	return p;
}

// One statement; a reason text on failure (the word index in *at).
static const char *statement(parser &ps, std::vector<qconf_word> &w, size_t n, size_t *at, int *err)
{
	*err = QCONF_ERR_PARSE;
	*at = 0;
	const std::string_view cmd = w[0].sv();
	auto str = [&](size_t i) { return std::string(w[i].sv()); };
	if (cmd == "package") {
		if (n < 2) {
			*at = n;
			return "missing package name";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), true))
			return "invalid package name";
		*at = 2;
		if (n > 2)
			return "too many arguments";
		if (ps.single) {
			if (ps.pkg && ps.pkg->n_section)
				return "package command after the first section";
			if (!ps.pkg && !start_package(ps, ps.name ? ps.name : str(1).c_str()))
				goto nomem;
			return nullptr;
		}
		if (!start_package(ps, str(1).c_str()))
			goto nomem;
		return nullptr;
	}
	if (cmd == "config") {
		if (n < 2) {
			*at = n;
			return "missing section type";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), true))
			return "invalid character in section type";
		*at = 2;
		if (n > 2 && !qconf_valid_sv(w[2].sv(), false))
			return "invalid character in section name";
		*at = 3;
		if (n > 3)
			return "too many arguments";
		if (!ps.pkg) {
			if (!ps.name) {
				*at = 0;
				return "no package name";
			}
			if (!start_package(ps, ps.name))
				goto nomem;
		}
		end_section(ps);
		ps.skipping = ps.only && (n < 3 || w[2].sv() != ps.only);
		if (ps.skipping) {
			ps.pkg->n_section++;
			return nullptr;
		}
		if (n > 2 && !w[2].sv().empty()) {
			qconf_section *s = qconf_lookup_section(ps.ctx, ps.pkg, str(2).c_str());
			if (s && s->anonymous) {
				// A generated name taken by a named section: the anonymous
				// one gets another.
				qconf_section_autoname(ps.pkg, s);
				if (!s->e.name)
					goto nomem;
				ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), str(2).c_str());
				if (!ps.sec)
					goto nomem;
				return nullptr;
			}
			if (s) {
				// A repeated header continues the section.
				char *t = strdup(str(1).c_str());
				if (!t)
					goto nomem;
				free(s->type);
				s->type = t;
				ps.sec = s;
				return nullptr;
			}
			ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), str(2).c_str());
		} else {
			ps.sec = qconf_section_new(ps.pkg, str(1).c_str(), nullptr);
		}
		if (!ps.sec)
			goto nomem;
		return nullptr;
	}
	if (cmd == "option" || cmd == "list") {
		if (!ps.sec && !ps.skipping)
			return "option or list before the first section";
		if (n < 2) {
			*at = n;
			return "missing option name";
		}
		*at = 1;
		if (!qconf_valid_sv(w[1].sv(), false))
			return "invalid character in option name";
		*at = 2;
		if (n < 3) {
			*at = n;
			return "missing value";
		}
		*at = 3;
		if (n > 3)
			return "too many arguments";
		*at = 2;
		// A C string would end there and keep only the head of the value.
		if (w[2].sv().find('\0') != std::string_view::npos)
			return "NUL byte in value";
		if (ps.skipping)
			return nullptr;
		const std::string on = str(1), val = str(2);
		const char *oname = on.c_str();
		const char *value = val.c_str();
		int e;
		if (cmd == "option")
			e = qconf_section_set_option(ps.sec, oname, value);
		else
			e = qconf_section_add_item(ps.sec, oname, value);
		if (e)
			goto nomem;
		return nullptr;
	}
	return "invalid command";
nomem:
	*err = QCONF_ERR_MEM;
	return "out of memory";
}

// Inside a section that is not kept: consumes one line when it is a blank
// line or a well-formed "option|list <name> <plain or 'quoted' value>" (what
// the full reader would accept too); anything else is left to the reader.
QCONF_HOT static bool skip_plain_option(qconf_lexer &lx)
{
	const char *b = lx.buf.data();
	size_t n = lx.buf.size(), p = lx.pos;
	if (p >= n)
		return false;
#define blanks() while (p < n && (cls.c[(unsigned char)b[p]] & C_SPACE)) p++
	blanks();
	if (p < n && b[p] != '\n') {
		size_t k = p;
		while (p < n && b[p] >= 'a' && b[p] <= 'z')
			p++;
		bool list = p - k == 4 && !memcmp(b + k, "list", 4);
		if (!list && !(p - k == 6 && !memcmp(b + k, "option", 6)))
			return false;
		if (p >= n || (b[p] != ' ' && b[p] != '\t'))
			return false;
		blanks();
		size_t s = p;
		while (p < n && (cls.c[(unsigned char)b[p]] & C_NAME))
			p++;
		if (p == s || p >= n || (b[p] != ' ' && b[p] != '\t'))
			return false;
		blanks();
		if (p >= n)
			return false;
		if (b[p] == '\'') {
			const char *e = (const char *)memchr(b + p + 1, '\'', n - p - 1);
			if (!e || memchr(b + p + 1, '\n', e - b - p - 1) || memchr(b + p + 1, 0, e - b - p - 1))
				return false;
			p = e - b + 1;
		} else {
			s = p;
			while (p < n && !(cls.c[(unsigned char)b[p]] & C_STOP) && b[p] != '#' && b[p])
				p++;
			if (p == s)
				return false;
		}
		blanks();
		if (p < n && b[p] != '\n')
			return false;
	}
	if (p < n)
		p++;
	lx.pos = p;
	lx.line++;
	lx.line_start = p;
	return true;
#undef blanks
}

static int import(qconf_context *ctx, const char *text, size_t len, const char *name,
		  qconf_package **out, bool single, const char *only)
{
	if (out)
		*out = nullptr;
	if (name && !qconf_valid_type(name) && strncmp(name, "/", 1) && strncmp(name, "./", 2))
		return qconf_fail(ctx, "qconf_import", QCONF_ERR_INVAL);
	parser ps;
	ps.ctx = ctx;
	ps.name = name;
	ps.single = single;
	ps.strict = (ctx->flags & QCONF_FLAG_STRICT) != 0;
	ps.only = only;
	qconf_lexer lx;
	lx.buf = std::string_view(text, len);
	lx.lazy = true;
	std::vector<qconf_word> w;
	size_t n;
	int rc = QCONF_OK;
	try {
		if (name && single && !start_package(ps, name))
			rc = qconf_fail(ctx, "qconf_import", QCONF_ERR_MEM);
		while (!rc) {
			if (ps.skipping && skip_plain_option(lx))
				continue;
			int r = qconf_lex_statement(lx, w, n);
			if (r == 0)
				break;
			if (r < 0) {
				if (ps.strict)
					rc = qconf_fail_parse(ctx, "qconf_import", lx.err, lx.err_line, lx.err_byte);
				break;
			}
			if (!n)
				continue;
			size_t at;
			int err;
			const char *why = statement(ps, w, n, &at, &err);
			if (!why)
				continue;
			if (err == QCONF_ERR_MEM) {
				rc = qconf_fail(ctx, "qconf_import", err);
			} else if (ps.strict) {
				int line = at < n ? w[at].line : lx.line - 1;
				int byte = at < n ? w[at].byte : (int)(w[n - 1].byte + w[n - 1].sv().size());
				rc = qconf_fail_parse(ctx, "qconf_import", why, line, byte);
			}
		}
		end_section(ps);
	} catch (...) {
		rc = qconf_fail(ctx, "qconf_import", QCONF_ERR_MEM);
	}
	if (rc) {
		for (qconf_package *p : ps.made)
			qconf_package_free(p);
		return rc;
	}
	for (qconf_package *p : ps.made)
		list_add_tail(&p->e.list, &ctx->packages);
	if (out)
		*out = ps.first;
	ctx->err = QCONF_OK;
	ctx->func = nullptr;
	return QCONF_OK;
}

int qconf_import_text(qconf_context *ctx, const char *text, size_t len, const char *name,
		      qconf_package **out, bool single)
{
	return import(ctx, text, len, name, out, single, nullptr);
}

int qconf_import_section(qconf_context *ctx, const char *text, size_t len, const char *name,
			 const char *section, qconf_package **out)
{
	return import(ctx, text, len, name, out, true, section);
}

bool qconf_read_fd(int fd, std::string &out)
{
	out.clear();
	if (lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE)
		return false;
	// Read straight into the string, sized from the file when it tells.
	struct stat st;
	size_t want = fstat(fd, &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
	size_t len = 0;
	for (;;) {
		if (out.size() < len + 1)
			out.resize(std::max(want, out.size() * 2));
		ssize_t r = read(fd, out.data() + len, out.size() - len);
		if (r < 0) {
			if (errno == EINTR)
				continue;
			out.clear();
			return false;
		}
		if (r == 0) {
			out.resize(len);
			return true;
		}
		len += r;
	}
}

int qconf_import(qconf_context *ctx, FILE *f, const char *name, qconf_package **pkg, bool single)
{
	if (pkg)
		*pkg = nullptr;
	if (!f)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string text;
	try {
		char buf[65536];
		size_t r;
		while ((r = fread(buf, 1, sizeof(buf), f)) > 0)
			text.append(buf, r);
	} catch (...) {
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	if (ferror(f))
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	return qconf_import_text(ctx, text.data(), text.size(), name, pkg, single);
}

// Export.

static void put_name(std::string &out, const char *name)
{
	if (qconf_valid_type(name))
		out += name;
	else
		shtext_append_quoted(out, name);
}

void qconf_format_package(qconf_context *ctx, std::string &out, qconf_package *p, bool header)
{
	if (header) {
		out += "package ";
		put_name(out, p->e.name);
		out += "\n";
	}
	qconf_section *s;
	qconf_foreach_section(s, p) {
		out += "\nconfig ";
		out += s->type;
		if (!s->anonymous || (ctx->flags & QCONF_FLAG_EXPORT_NAME)) {
			out += ' ';
			shtext_append_quoted(out, s->e.name);
		}
		out += '\n';
		qconf_option *o;
		qconf_foreach_option(o, s) {
			if (o->type == QCONF_OPT_STRING) {
				out += "\toption ";
				out += o->e.name;
				out += ' ';
				shtext_append_quoted(out, o->v.string);
				out += '\n';
				continue;
			}
			qconf_element *i;
			qconf_foreach_item(i, o) {
				out += "\tlist ";
				out += o->e.name;
				out += ' ';
				shtext_append_quoted(out, i->name);
				out += '\n';
			}
		}
	}
	out += '\n';
}

int qconf_export(qconf_context *ctx, FILE *f, qconf_package *p, bool header)
{
	if (!f || !p)
		return qconf_fail(ctx, __func__, QCONF_ERR_INVAL);
	std::string out;
	try {
		qconf_format_package(ctx, out, p, header);
	} catch (...) {
		return qconf_fail(ctx, __func__, QCONF_ERR_MEM);
	}
	if (fwrite(out.data(), 1, out.size(), f) != out.size() || fflush(f))
		return qconf_fail(ctx, __func__, QCONF_ERR_IO);
	ctx->err = QCONF_OK;
	return QCONF_OK;
}

// Files and locks.

std::string qconf_join(const char *dir, const char *name)
{
	std::string s = dir;
	if (s.empty() || s.back() != '/')
		s += '/';
	return s + name;
}

int qconf_mkdir_p(const char *dir, mode_t mode)
{
	std::string d = dir;
	for (size_t i = 1; i <= d.size(); i++) {
		if (i < d.size() && d[i] != '/')
			continue;
		std::string part = d.substr(0, i);
		if (mkdir(part.c_str(), mode) && errno != EEXIST)
			return -1;
	}
	return 0;
}

int qconf_open_locked(const char *path, int flags, int lock, mode_t mode)
{
	for (;;) {
		int fd = open(path, flags | O_CLOEXEC, mode);
		if (fd < 0)
			return -1;
		int r;
		while ((r = flock(fd, lock)) && errno == EINTR)
			;
		if (r) {
			int e = errno;
			close(fd);
			errno = e;
			return -1;
		}
		if (lock != LOCK_EX)
			return fd;
		struct stat a, b;
		if (fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
		    a.st_ino == b.st_ino)
			return fd;
		// Replaced or removed while we waited: take the current file.
		close(fd);
		if (!(flags & O_CREAT) && stat(path, &b) != 0)
			return -1;
	}
}

static bool write_all(int fd, std::string_view data)
{
	while (!data.empty()) {
		ssize_t w = write(fd, data.data(), data.size());
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		data.remove_prefix(w);
	}
	return true;
}

int qconf_write_atomic(const char *path, std::string_view data, mode_t mode)
{
	std::string p = path;
	size_t slash = p.rfind('/');
	std::string dir = slash == std::string::npos ? "." : (slash ? p.substr(0, slash) : "/");
	std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
	std::string tmp = qconf_join(dir.c_str(), ("." + base + ".qconf-XXXXXX").c_str());
	int fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0)
		return errno;
	int err = 0;
	if (fchmod(fd, mode) || !write_all(fd, data) || fsync(fd))
		err = errno ? errno : EIO;
	if (close(fd) && !err)
		err = errno;
	if (!err && rename(tmp.c_str(), path))
		err = errno;
	if (err) {
		unlink(tmp.c_str());
		return err;
	}
	int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	return 0;
}

static bool is_path(const char *name)
{
	return name[0] == '/' || !strncmp(name, "./", 2);
}

static std::string text_digest(std::string_view text)
{
	md5_ctx m;
	unsigned char sum[16];
	char hex[33];
	md5_begin(&m);
	md5_hash(text.data(), text.size(), &m);
	md5_end(sum, &m);
	md5_to_hex(sum, hex);
	return hex;
}

// The digest of an open file's whole content; empty when it cannot be read.
static std::string fd_digest(int fd)
{
	std::string text;
	return fd >= 0 && qconf_read_fd(fd, text) ? text_digest(text) : std::string();
}

// While a commit replaces a file it leaves a mark next to the save file: the
// digest of the new file, and which save file (device, inode) and how many of
// its bytes went into it. A commit killed after the rename leaves the mark
// behind; as long as the file is the one written and the save file is the one
// read, that prefix is already in the file and must not be replayed again.
struct commit_mark {
	std::string digest;
	unsigned long long dev = 0, ino = 0, len = 0;
};

static std::string mark_path(const char *savedir, const char *name)
{
	return qconf_join(savedir, ("." + std::string(name) + ".committing").c_str());
}

static bool read_mark(const std::string &path, commit_mark &m)
{
	std::string text;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool okay = qconf_read_fd(fd, text);
	close(fd);
	char hex[33];
	if (!okay || sscanf(text.c_str(), "%32s %llu %llu %llu", hex, &m.dev, &m.ino, &m.len) != 4)
		return false;
	m.digest = hex;
	return m.digest.size() == 32;
}

// Whether the mark still describes this save file (open as sfd).
static bool mark_fits_save(const commit_mark &m, int sfd)
{
	struct stat st;
	return sfd >= 0 && fstat(sfd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino &&
	       (unsigned long long)st.st_size >= m.len;
}

// Bytes at the head of the save file (open as sfd) that the configuration
// file, whose digest is given, already holds.
static size_t committed_prefix(const char *savedir, const char *name, int sfd,
			       const std::string &digest)
{
	commit_mark m;
	if (!savedir || !read_mark(mark_path(savedir, name), m) || !mark_fits_save(m, sfd) ||
	    m.digest != digest)
		return 0;
	return m.len;
}

// Reads a save file under a shared lock; absent: empty.
static bool read_changes(const std::string &path, std::string &out, int *fd_out = nullptr)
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
// caller holds the file open and locked as cfd (or -1 when it is absent) and
// passes the digest of what it read.
static bool read_pending(qconf_context *ctx, const char *name, const std::string &digest,
			 std::string &out)
{
	int sfd = -1;
	if (!read_changes(qconf_join(ctx->savedir, name), out, &sfd))
		return false;
	if (sfd >= 0) {
		size_t skip = digest.empty() ? 0 : committed_prefix(ctx->savedir, name, sfd, digest);
		out.erase(0, std::min(skip, out.size()));
		close(sfd);
	}
	return true;
}

static int parse_file(qconf_context *ctx, const char *func, const char *path, const char *name,
		      qconf_package **out, int fd_locked, const char *only = nullptr,
		      std::string *digest = nullptr)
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
	if (digest)
		*digest = text_digest(text);
	int err = import(ctx, text.data(), text.size(), name, out, true, only);
	if (err) {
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
	if (is_path(name)) {
		const char *slash = strrchr(name, '/');
		pname = slash + 1;
	}
	qconf_element *e;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, pname))
		return qconf_fail(ctx, __func__, QCONF_ERR_DUPLICATE);
	qconf_package *p = nullptr;
	bool by_path = is_path(name);
	// The file stays locked until its staged changes are read, so that a
	// commit cannot land in between.
	int cfd = qconf_open_locked(path.c_str(), O_RDONLY, LOCK_SH);
	if (cfd < 0)
		return qconf_fail(ctx, __func__, errno == ENOENT ? QCONF_ERR_NOTFOUND : QCONF_ERR_IO);
	std::string digest, pending;
	int err = parse_file(ctx, __func__, path.c_str(), pname, &p, cfd, nullptr, &digest);
	bool okay = true;
	if (!err && !by_path) {
		try {
			okay = read_pending(ctx, pname, digest, pending);
		} catch (...) {
			okay = false;
		}
	}
	close(cfd);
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
		int rerr = QCONF_OK;
		try {
			if (okay)
				rerr = qconf_replay(ctx, __func__, p, pending);
			if (!rerr && ctx->statedir && read_changes(qconf_join(ctx->statedir, pname), text))
				rerr = qconf_replay(ctx, __func__, p, text);
		} catch (...) {
			rerr = qconf_fail(ctx, __func__, QCONF_ERR_MEM);
		}
		if (rerr) {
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

// A name of the form given to anonymous sections, which only a full read knows.
static bool generated_name(const char *s)
{
	if (strncmp(s, "cfg", 3) || strlen(s) != 9)
		return false;
	for (s += 3; *s; s++)
		if (!isxdigit((unsigned char)*s))
			return false;
	return true;
}

int qconf_load_section(qconf_context *ctx, const char *name, const char *section, qconf_package **pkg)
{
	if (!name || !qconf_valid_type(name) || !section || !qconf_valid_name(section) ||
	    generated_name(section) ||
	    has_changes(ctx->savedir, name) || has_changes(ctx->statedir, name))
		return qconf_load(ctx, name, pkg);
	*pkg = nullptr;
	qconf_element *e;
	if (!qconf_lookup_next(ctx, &e, &ctx->packages, name))
		return qconf_fail(ctx, "qconf_load", QCONF_ERR_DUPLICATE);
	std::string path = qconf_join(ctx->confdir, name);
	int err = parse_file(ctx, "qconf_load", path.c_str(), name, pkg, -1, section);
	if (!err && !*pkg) {
		if (!(*pkg = qconf_package_new(ctx, name)))
			return qconf_fail(ctx, "qconf_load", QCONF_ERR_MEM);
		list_add_tail(&(*pkg)->e.list, &ctx->packages);
	}
	return err;
}

static int list_dir(qconf_context *ctx, const char *func, const char *dir, bool nonempty, char ***list)
{
	*list = nullptr;
	std::vector<std::string> names;
	DIR *d = opendir(dir);
	if (d) {
		struct dirent *de;
		while ((de = readdir(d))) {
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
		std::string mp = mark_path(ctx->savedir, p->e.name);
		if (read_mark(mp, m) && !mark_fits_save(m, fd))
			unlink(mp.c_str());
	}
	// One write, so that a killed writer leaves whole lines; a short one (a
	// full file system) is taken back, so that no later line follows half
	// a change.
	struct stat st;
	bool okay = !fstat(fd, &st);
	if (okay && !(write_all(fd, text) && !fsync(fd))) {
		okay = false;
		if (ftruncate(fd, st.st_size) == 0)
			fsync(fd);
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
		okay = read_changes(qconf_join(ctx->statedir, name), text);
	} else {
		// What a killed commit already wrote is no longer a change.
		int cfd = qconf_open_locked(qconf_join(ctx->confdir, name).c_str(), O_RDONLY, LOCK_SH);
		okay = read_pending(ctx, name, fd_digest(cfd), text);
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
			std::string digest = fd_digest(cfd);
			if (!digest.empty()) {
				size_t skip = committed_prefix(ctx->savedir, name.c_str(), fd, digest);
				text.erase(0, std::min(skip, text.size()));
			}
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

// Commit.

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
		remove_stale_temps(mark_path(ctx->savedir, name));
	mode_t mode = fstat(cfd, &st) ? 0644 : (st.st_mode & 07777);
	int sfd = -1;
	qconf_package *fresh = nullptr;
	int err = QCONF_OK;
	std::string text;

	// Parse the current file strictly: a commit never drops what it cannot read.
	int flags = ctx->flags;
	ctx->flags |= QCONF_FLAG_STRICT;
	std::string digest;
	if (!overwrite) {
		err = parse_file(ctx, func, path.c_str(), name, &fresh, cfd, nullptr, &digest);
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
					size_t skip = committed_prefix(ctx->savedir, name, sfd, digest);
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
				mark = mark_path(ctx->savedir, name);
				char line[128];
				snprintf(line, sizeof(line), "%s %llu %llu %llu\n", text_digest(text).c_str(),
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
