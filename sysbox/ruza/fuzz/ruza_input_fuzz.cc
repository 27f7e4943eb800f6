// Fuzzes what the log daemon takes in: syslog datagrams and the kernel log
// stream, stored in a small ring that is then walked as a reader does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sysbox/ruza/logring.h"

namespace {

void fixed_clock(timespec *ts)
{
	ts->tv_sec = 1700000000;
	ts->tv_nsec = 0;
}

constexpr size_t KMSG_BUF = 4096;

}  // namespace

// The first byte chooses the source and the piece size; for datagrams the
// rest is cut into datagrams of that size, for the kernel it is fed to a
// stream buffer in pieces of that size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	log_ring ring = {};
	ring.clock = fixed_clock;
	if (logring_init(&ring, LOG_RING_MIN_KB * 1024))
		return 0;
	bool kernel = data[0] & 1;
	size_t piece = 1 + (size_t)(data[0] >> 1) * 16;
	data++, size--;
	if (!kernel) {
		for (size_t off = 0; off < size; off += piece) {
			size_t n = size - off < piece ? size - off : piece;
			std::vector<char> dgram(data + off, data + off + n);
			dgram.resize(LOG_DGRAM_MAX + 1);
			logring_add_datagram(&ring, dgram.data(), n);
		}
	} else {
		std::vector<char> buf(KMSG_BUF);
		size_t have = 0;
		for (size_t off = 0; off < size; off += piece) {
			size_t n = size - off < piece ? size - off : piece;
			if (n > KMSG_BUF - 1 - have)
				n = KMSG_BUF - 1 - have;
			memcpy(buf.data() + have, data + off, n);
			have += n;
			size_t used = logring_add_kernel_lines(&ring, buf.data(), have, KMSG_BUF);
			memmove(buf.data(), buf.data() + used, have - used);
			have -= used;
			if (!n && !used)
				break;
		}
	}
	uint32_t last = 0;
	bool first = true;
	for (const log_head *h = logring_first(&ring, 0); h; h = logring_next(&ring, h)) {
		if (!h->size || h->data[h->size - 1] != '\0' || strlen(h->data) + 1 != h->size)
			__builtin_trap();
		if (!first && h->id != last + 1)
			__builtin_trap();
		last = h->id;
		first = false;
	}
	logring_free(&ring);
	return 0;
}
