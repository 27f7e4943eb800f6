// The log ring: placement, stepping and the reader's walk.
#include "sysbox/ruza/logring.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t stride_of(size_t len)
{
	// Rounding up to 4 keeps the next header aligned: a text of 5 bytes takes 24 + 8 = 32.
	return sizeof(log_head) + ((len + 3) & ~size_t(3));
}

log_head *at(char *p)
{
	return (log_head *)p;
}

// The record after the one at p: past its stride, or back at the start at
// the end of the block or at a wrap point beyond the write position.
char *step(const log_ring *r, char *p)
{
	char *n = p + stride_of(at(p)->size);
	// The end is tested first, so no header is read beyond the block. An n equal to wpos is
	// returned as it is, which logring_next relies on to see the end.
	if (n >= r->end || (at(n)->size == 0 && n > r->wpos))
		return r->start;
	return n;
}

bool is_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

int logring_init(log_ring *r, size_t size)
{
	r->start = (char *)calloc(1, size);
	if (!r->start)
		return -1;
	r->end = r->start + size;
	r->wpos = r->oldest = r->start;
	r->next_id = 0;
	return 0;
}

void logring_free(log_ring *r)
{
	free(r->start);
	r->start = r->end = r->wpos = r->oldest = nullptr;
}

const log_head *logring_add(log_ring *r, char *text, size_t len, int source)
{
	if (!len)
		return nullptr;
	text[len - 1] = '\0';
	if (!r->start) {
		fprintf(stderr, "%s\n", text);
		return nullptr;
	}
	for (char *c = strchr(text, '\n'); c; c = strchr(c + 1, '\n'))
		*c = ' ';
	// Measured again because the text may hold an earlier NUL, which ends the line.
	len = strlen(text);
	while (len > 0 && is_space(text[len - 1]))
		len--;
	text[len] = '\0';

	// "<digits>" at the front: the priority.
	uint32_t prio = 0;
	if (text[0] == '<') {
		size_t i = 1;
		uint32_t v = 0;
		while (text[i] >= '0' && text[i] <= '9')
			v = v * 10 + (uint32_t)(text[i++] - '0');
		// For "<13>text" v is 13, i is 3 and four bytes are cut; without the ">" the text stays
		// whole.
		if (text[i] == '>') {
			prio = v;
			text += i + 1;
			len -= i + 1;
		}
	}
	len++;  // the NUL
	// A time stamp such as "Jan  1 00:00:00" takes 15 bytes, with a blank at index 15, so 16 are
	// cut.
	if (source == LOG_SRC_SYSLOG && len > 16 && text[15] == ' ') {
		text += 16;
		len -= 16;
	}

	size_t stride = stride_of(len);
	char *next = r->wpos + stride;
	char *pos;
	if (next < r->end) {
		// Drops the old records that the new one covers. Stopping only beyond next, not at it,
		// keeps oldest from equalling the new wpos, which would read as an empty ring.
		while (r->oldest > r->wpos && r->oldest <= next && r->oldest != r->start)
			r->oldest = step(r, r->oldest);
		pos = r->wpos;
	} else {
		// A new lap: the old one ends here; drop what the record covers,
		// walking the old headers before they are overwritten.
		at(r->wpos)->size = 0;
		next = r->start + stride;
		r->oldest = r->start;
		while (r->oldest <= next)
			r->oldest = step(r, r->oldest);
		pos = r->start;
	}

	log_head *h = at(pos);
	timespec ts{};
	if (r->clock)
		r->clock(&ts);
	else
		clock_gettime(CLOCK_REALTIME, &ts);
	h->size = (uint32_t)len;
	h->id = r->next_id++;
	h->priority = prio;
	h->source = (uint32_t)source;
	h->ts_sec = (int32_t)ts.tv_sec;
	h->ts_nsec = (int32_t)ts.tv_nsec;
	memcpy(h->data, text, len);
	memset(h->data + len, 0, stride - sizeof(log_head) - len);
	// Moves only after the record is complete, so the callback below already finds it in the walk.
	r->wpos = next;
	if (r->stored)
		r->stored(r, h);
	return h;
}

const log_head *logring_add_datagram(log_ring *r, char *buf, size_t len)
{
	if (len > LOG_DGRAM_MAX)
		len = LOG_DGRAM_MAX;
	buf[len] = '\0';
	// strlen drops whatever follows a NUL inside the datagram; an empty one still passes length 1
	// and is stored as an empty text.
	return logring_add(r, buf, strlen(buf) + 1, LOG_SRC_SYSLOG);
}

size_t logring_add_kernel_lines(log_ring *r, char *buf, size_t len, size_t buffer_len)
{
	size_t done = 0;
	while (done < len) {
		char *line = buf + done;
		size_t left = len - done;
		char *nl = (char *)memchr(line, '\n', left);
		size_t used;
		if (nl) {
			*nl = '\0';
			// Taken before logring_add edits the line, so the count covers the raw bytes and the
			// newline.
			used = (size_t)(nl - line) + 1;
		} else if (done == 0 && left + 1 >= buffer_len) {
			// With a buffer of 4096 this happens at 4095 bytes, the last byte being kept for the
			// NUL. Waiting instead would stall, as no more data fits.
			line[left] = '\0';
			used = left;
		} else {
			break;
		}
		logring_add(r, line, strlen(line) + 1, LOG_SRC_KERNEL);
		done += used;
	}
	return done;
}

const log_head *logring_first(const log_ring *r, uint32_t lines)
{
	if (!r->start || r->oldest == r->wpos)
		return nullptr;
	// With next_id 10 and 3 lines min is 7, so the walk starts at id 7 and gives 7, 8 and 9.
	uint32_t min = (lines == 0 || lines >= r->next_id) ? 0 : r->next_id - lines;
	const log_head *h = at(r->oldest);
	if (h->id >= min)
		return h;
	for (h = logring_next(r, h); h && h->id < min; h = logring_next(r, h))
		;
	return h;
}

const log_head *logring_next(const log_ring *r, const log_head *h)
{
	char *n = step(r, (char *)h);
	// Reaching the write position means h was the newest record.
	return n == r->wpos ? nullptr : at(n);
}
