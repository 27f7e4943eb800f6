// Fuzzes the log reader's record stream: framing in a read buffer, each
// record parsed and formatted as a local and as a network line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sysbox/logread/logfmt.h"

namespace {

constexpr size_t INPUT_BUF = 16384;

void use(const char *data, size_t size)
{
	// An exact copy, aligned as a read buffer is.
	void *copy = malloc(size ? size : 1);
	memcpy(copy, data, size);
	logfmt_record rec;
	if (logfmt_parse((const tlv_attr *)copy, &rec)) {
		static char line[LOGFMT_BUF];
		logfmt_buf buf(line, LOGFMT_BUF);
		logfmt_line(buf, &rec, true);
		logfmt_net net = {"host", "prefix", true};
		logfmt_net_line(buf, &rec, &net);
		logfmt_facility(rec.priority);
		logfmt_severity(rec.priority);
	}
	free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *p = (const char *)data;
	size_t skip = 0;
	while (size) {
		if (skip) {
			size_t n = skip < size ? skip : size;
			p += n, size -= n, skip -= n;
			continue;
		}
		size_t window = size < INPUT_BUF ? size : INPUT_BUF;
		logfmt_frame f = logfmt_next_frame({p, window}, INPUT_BUF);
		if (f.kind == logfmt_frame::MORE || f.kind == logfmt_frame::BROKEN)
			break;
		if (f.kind == logfmt_frame::SKIP) {
			skip = f.size;
			continue;
		}
		if (f.size > window || f.size == 0)
			__builtin_trap();
		use(p, f.size);
		p += f.size, size -= f.size;
	}
	return 0;
}
