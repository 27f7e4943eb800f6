// Configuration text reader, shared by the parser, save files and batch input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Statement reader.  Every configuration read of every program and script
// goes through it: its loops are built for speed (-O2), the rest for size.
#if defined(__GNUC__) && !defined(__clang__)
#define QCONF_HOT __attribute__((optimize("O2")))
#else
#define QCONF_HOT
#endif

// Character classes of the reader: blank, and what ends a plain run.
enum : unsigned char { C_BLANK = 1, C_STOP = 2, C_NAME = 4, C_SPACE = 8 };

inline constexpr struct qconf_classes {
	unsigned char c[256];
	constexpr qconf_classes() : c{}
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
} qconf_cls;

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

