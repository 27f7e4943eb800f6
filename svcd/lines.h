// Line splitting of a buffered stream's read data (instance output, script output).
#pragma once

#include "vazavuz/bstream.h"

// Hands each complete line (without its newline, not NUL-terminated) to cb
// and consumes it. An unterminated rest stays, unless `flush_full` and it
// fills the whole read buffer: then it goes to cb as it is.
void lines_read(struct bstream *s, bool flush_full, void (*cb)(void *ctx, const char *line, int len),
		void *ctx);
