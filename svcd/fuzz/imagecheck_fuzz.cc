// Fuzzes the reading of the image validator's output: pieces of 64 bytes
// into the streaming parser, then the object into a table.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "svcd/imagecheck.h"
#include "vazavuz/tlvmsg_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	imagecheck_reader r;
	for (size_t off = 0; off < size; off += 64)
		r.feed({(const char *)data + off, size - off < 64 ? size - off : 64});
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) == 0 && r.finish(&b) == 0)
		free(tlvmsg_format_json(b.head, true));
	tlv_buf_free(&b);
	return 0;
}
