// Configuration text reader: words, quotes, escapes, comments and lines.
#include <cstring>
#include "qconf/qconf_lex.h"

static inline bool blank(char c)
{
	return qconf_cls.c[(unsigned char)c] & C_BLANK;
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
			while (lx.pos < b.size() && !(qconf_cls.c[(unsigned char)b[lx.pos]] & C_STOP))
				lx.pos++;
			put(start, lx.pos);
		}
	}
}
