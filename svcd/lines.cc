// Line splitting of a buffered stream's read data.
#include "svcd/lines.h"

#include <cstring>

void lines_read(struct bstream *s, bool flush_full, void (*cb)(void *ctx, const char *line, int len),
		void *ctx)
{
	for (;;) {
		int len;
		char *buf = bstream_get_read_buf(s, &len);
		if (!buf || len <= 0)
			return;
		auto *nl = (char *)memchr(buf, '\n', (size_t)len);
		if (!nl) {
			// A partial line waits for more data, but a full buffer has no room left for its
			// newline.
			if (!flush_full || len < s->r.buffer_len)
				return;
			cb(ctx, buf, len);
			bstream_consume(s, len);
			continue;
		}
		// The line points into the read buffer, so consuming comes after cb; "ab\n" passes length
		// 2 and consumes 3.
		cb(ctx, buf, (int)(nl - buf));
		bstream_consume(s, (int)(nl - buf) + 1);
	}
}
