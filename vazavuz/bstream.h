// Buffered stream over a descriptor: chained read and write buffers driven by the event loop.
#pragma once

#include <cstdarg>

#include "vazavuz/evloop.h"

struct bstream;

struct bstream_buf {
	struct bstream_buf *next;
	char *data;  // first unconsumed byte
	char *tail;  // end of the bytes held
	char *end;   // end of the buffer
	char head[];
};

struct bstream_buf_list {
	struct bstream_buf *head;       // oldest buffer
	struct bstream_buf *data_tail;  // last buffer holding data
	struct bstream_buf *tail;       // last allocated buffer
	int (*alloc)(struct bstream *s, struct bstream_buf_list *l);
	int data_bytes;   // bytes held
	int min_buffers;  // kept allocated once used
	int max_buffers;  // 0: no limit
	int buffer_len;
	int buffers;      // allocated
};

// The read and write callbacks run inside the stream's own work and must not
// free it; free it from the state callback or a timer.
struct bstream {
	struct bstream_buf_list r, w;
	void (*notify_read)(struct bstream *s, int bytes_new);
	void (*notify_write)(struct bstream *s, int bytes);
	// End of file or write error; runs from a 0 ms timer after the change.
	void (*notify_state)(struct bstream *s);

	// Stream operations, set by the stream's init.
	int (*write)(struct bstream *s, const char *buf, int len, bool more);
	void (*free)(struct bstream *s);
	void (*set_read_blocked)(struct bstream *s);
	bool (*poll)(struct bstream *s);

	struct evloop_timeout state_timer;
	const char *name;
	bool string_data;  // keep the read data NUL-terminated
	bool write_error;
	bool eof;
	bool eof_write_done;
	int read_blocked;  // reading is paused while non-zero
};

struct bstream_fd {
	struct bstream stream;
	struct evloop_fd fd;
};

// Defaults (read: one 4096-byte buffer; write: 256-byte buffers, at least two,
// no maximum) over fd, registered edge-triggered with the loop. The caller
// sets the callbacks and string_data.
void bstream_fd_init(struct bstream_fd *sfd, int fd);
// Removes the descriptor from the loop, cancels the state timer and frees the
// buffers; the descriptor is not closed.
void bstream_free(struct bstream *s);

// The first contiguous unread bytes and their count, or null and 0.
char *bstream_get_read_buf(struct bstream *s, int *len);
// Copies up to len unread bytes into buf and consumes them; the count.
int bstream_read(struct bstream *s, char *buf, int len);
// Drops len bytes from the front of the read data.
void bstream_consume(struct bstream *s, int len);

// Writes at once when nothing is queued and queues what the descriptor did
// not take. The bytes accepted, a negative value when the direct write failed
// (the stream is marked with a write error), 0 once a write error is marked.
int bstream_write(struct bstream *s, const char *data, int len, bool more);
int bstream_write_string(struct bstream *s, const char *str);
int bstream_printf(struct bstream *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
int bstream_vprintf(struct bstream *s, const char *format, va_list arg) __attribute__((format(printf, 2, 0)));

// Bytes still queued for writing.
static inline int bstream_pending(struct bstream *s)
{
	return s->w.data_bytes;
}

// Pauses (true) or resumes (false) reading; calls nest.
void bstream_set_read_blocked(struct bstream *s, bool set);
// Reads pending data at once; whether anything was read.
static inline bool bstream_poll(struct bstream *s)
{
	return s->poll ? s->poll(s) : false;
}

// For stream implementations.
void bstream_init_defaults(struct bstream *s);
void bstream_state_change(struct bstream *s);
void bstream_fill_read(struct bstream *s, int len);
char *bstream_reserve_read(struct bstream *s, int *len);
void bstream_notify_read(struct bstream *s, int len);
void bstream_notify_write(struct bstream *s, int len);
