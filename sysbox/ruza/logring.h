// The log ring: records stored in place in one fixed block, oldest dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Where a line came from.
enum { LOG_SRC_KERNEL = 0, LOG_SRC_SYSLOG = 1 };

// One stored record: this header, then the text with its NUL, padded to 4.
struct log_head {
	uint32_t size;      // text length with its NUL; 0 marks the wrap point
	uint32_t id;
	uint32_t priority;  // facility * 8 + severity
	uint32_t source;
	int32_t ts_sec;
	int32_t ts_nsec;
	char data[];
};

// Longest syslog datagram taken; the rest of a longer one is lost. It holds
// the longest line a service's output relay sends (4096 bytes) with the
// priority, time stamp and identity in front of it.
constexpr size_t LOG_DGRAM_MAX = 4096 + 64;

// Header plus the longest text that can arrive (a datagram, or a kernel line
// of 4095 bytes and a NUL): the ring must hold more than three such records.
constexpr size_t LOG_RING_MIN_KB = 13;
static_assert(LOG_RING_MIN_KB * 1024 > 3 * (24 + LOG_DGRAM_MAX + 4));

struct log_ring;
typedef void (*log_ring_stored_cb)(struct log_ring *r, const struct log_head *h);
typedef void (*log_ring_clock)(struct timespec *ts);

// Caller-owned; zero it, set the callbacks, then logring_init.
struct log_ring {
	char *start;
	char *end;
	char *wpos;    // first byte after the newest record
	char *oldest;  // equal to wpos only while the ring is empty
	uint32_t next_id;
	log_ring_stored_cb stored;  // each record right after it was stored
	log_ring_clock clock;       // none: the real-time clock
};

// Allocates the zeroed block of `size` bytes (a multiple of 4). 0 or -1.
int logring_init(struct log_ring *r, size_t size);
void logring_free(struct log_ring *r);

// Stores a line of `len` bytes with its NUL (the text is edited in place:
// newlines become blanks, trailing white space goes, the priority prefix and,
// for syslog lines, the RFC 3164 time stamp are cut). Without a block the
// text goes to standard error. The stored record, or none.
const struct log_head *logring_add(struct log_ring *r, char *text, size_t len, int source);

// Stores one syslog datagram of `len` bytes (at most LOG_DGRAM_MAX are
// used); buf must have room for one byte more, the NUL put behind it.
const struct log_head *logring_add_datagram(struct log_ring *r, char *buf, size_t len);
// Stores every complete kernel line at the front of the `len` bytes of
// buf (a stream buffer of `buffer_len` bytes with room for a NUL behind the
// data); a line that fills the whole buffer without a newline counts as
// complete. The bytes consumed; what is left waits for more data.
size_t logring_add_kernel_lines(struct log_ring *r, char *buf, size_t len, size_t buffer_len);

// The walk for a reader, oldest first: the first record among the last
// `lines` (0: all), then each following one; none at the end.
const struct log_head *logring_first(const struct log_ring *r, uint32_t lines);
const struct log_head *logring_next(const struct log_ring *r, const struct log_head *h);
