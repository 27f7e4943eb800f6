// Fuzzes the tool's batch input: statements split into words, each word read
// as a package.section.option=value path; what is accepted is well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "qconf/qconf_lex.h"
#include "qconf/qconf_priv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static qconf_context *ctx = qconf_alloc_context();
	std::string text((const char *)data, size);
	qconf_lexer lx;
	lx.buf = text;
	std::vector<qconf_word> w;
	size_t n, guard = 0;
	int r;
	while ((r = qconf_lex_statement(lx, w, n)) > 0) {
		if (++guard > size + 1 || lx.pos > text.size())
			abort();	// the reader must move on
		for (size_t i = 0; i < n; i++) {
			std::string buf = w[i].text;
			if (buf.find('\0') != std::string::npos)
				continue;	// refused before it becomes a C string
			qconf_ptr ptr;
			if (qconf_parse_ptr(ctx, &ptr, buf.data()))
				continue;
			if (!qconf_valid_type(ptr.package) || (ptr.section && !*ptr.section) ||
			    (ptr.option && !qconf_valid_name(ptr.option)) ||
			    (ptr.section && *ptr.section != '@' && !qconf_valid_name(ptr.section)))
				abort();
		}
	}
	if (r < 0 && !lx.err)
		abort();
	return 0;
}
