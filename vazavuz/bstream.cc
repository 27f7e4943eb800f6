// Buffered streams: buffer chains shared by all streams and the descriptor stream.
#include "vazavuz/bstream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Moves bytes between a descriptor and two chains of fixed-size buffers, one for reading and one
// for writing, as the event loop reports readiness. Incoming bytes pass from bstream_reserve_read
// through read and bstream_fill_read to the read callback, and stay until consumed. Outgoing bytes
// go straight to the descriptor while nothing is queued; the remainder waits in the write chain
// for fd_flush. Both directions share fd_update_flags, which derives the watched events from the
// blocked count, end of file and the queued bytes. End of file and write errors reach the user
// later, from a timer.
int default_alloc(struct bstream *, struct bstream_buf_list *l)
{
	if (l->max_buffers && l->buffers >= l->max_buffers)
		return -1;
	// The bytes follow the header in the same allocation, so a single free releases both.
	auto *b = (struct bstream_buf *)malloc(sizeof(struct bstream_buf) + (size_t)l->buffer_len);
	if (!b)
		return -1;
	b->next = nullptr;
	// data equal to tail marks an empty buffer.
	b->data = b->tail = b->head;
	b->end = b->head + l->buffer_len;
	if (l->tail)
		l->tail->next = b;
	else
		l->head = b;
	l->tail = b;
	l->buffers++;
	return 0;
}

void list_free(struct bstream_buf_list *l)
{
	for (struct bstream_buf *b = l->head, *n; b; b = n) {
		n = b->next;
		free(b);
	}
	l->head = l->data_tail = l->tail = nullptr;
	l->data_bytes = 0;
	l->buffers = 0;
}

void list_defaults(struct bstream_buf_list *l, int len, int min, int max)
{
	*l = {};
	l->alloc = default_alloc;
	l->buffer_len = len;
	l->min_buffers = min;
	l->max_buffers = max;
}

// Buffers from head to data_tail hold data; the ones after it are spares.
// The buffer new bytes go into, with more than `keep` bytes free, or null.
struct bstream_buf *space_buf(struct bstream *s, struct bstream_buf_list *l, int keep)
{
	struct bstream_buf *b = l->data_tail;
	if (b && b->end - b->tail > keep)
		return b;
	// A spare is used before the allocator is asked. Before the first use there is no data_tail,
	// and the search starts at head.
	struct bstream_buf *next = b ? b->next : l->head;
	if (!next) {
		if (l->alloc(s, l) < 0)
			return nullptr;
		// There was no spare, so the buffer just appended at tail is the one directly after
		// data_tail.
		next = l->tail;
	}
	l->data_tail = next;
	return next;
}

// Drops up to len bytes from the front, across buffers. With 256 and 100 bytes held and len 300,
// the first buffer is emptied and unlinked, and the second advances by 44 and keeps 56.
void list_consume(struct bstream_buf_list *l, int len, bool string_data)
{
	if (len > l->data_bytes)
		len = l->data_bytes;
	while (len > 0 && l->head) {
		struct bstream_buf *b = l->head;
		int n = (int)(b->tail - b->data);
		if (n > len)
			n = len;
		b->data += n;
		len -= n;
		l->data_bytes -= n;
		if (b->data < b->tail)
			break;

		b->data = b->tail = b->head;
		if (string_data)
			b->head[0] = '\0';
		// The buffer being filled stays first even when empty, so head never passes data_tail; its
		// space is used again from the start.
		if (b == l->data_tail)
			break;
		// Emptied: free it, or keep it as a spare at the end.
		l->head = b->next;
		if (l->buffers > l->min_buffers) {
			free(b);
			l->buffers--;
		} else {
			b->next = nullptr;
			l->tail->next = b;
			l->tail = b;
		}
	}
}

// Copies into as many buffers as needed and returns the count stored, which is short when no
// further buffer can be had. 700 bytes in empty 256-byte buffers take three: 256, 256 and 188.
int queue_write(struct bstream *s, const char *data, int len)
{
	int done = 0;
	while (done < len) {
		struct bstream_buf *b = space_buf(s, &s->w, 0);
		if (!b)
			break;
		int n = (int)(b->end - b->tail);
		if (n > len - done)
			n = len - done;
		memcpy(b->tail, data + done, (size_t)n);
		b->tail += n;
		s->w.data_bytes += n;
		done += n;
	}
	return done;
}

void state_timer_cb(struct evloop_timeout *t)
{
	struct bstream *s = container_of(t, struct bstream, state_timer);
	if (s->notify_state)
		s->notify_state(s);
}

// The queue can no longer be sent, so it is dropped; with data_bytes at 0, fd_flush stops and
// write events are no longer requested.
void mark_write_error(struct bstream *s)
{
	s->write_error = true;
	list_consume(&s->w, s->w.data_bytes, false);
	bstream_state_change(s);
}

// Answers whether space_buf would fail on the buffer limit, without allocating. The one byte held
// back for string data has to match bstream_reserve_read.
bool read_full(struct bstream *s)
{
	struct bstream_buf_list *l = &s->r;
	struct bstream_buf *b = l->data_tail;
	if (b && b->end - b->tail > (s->string_data ? 1 : 0))
		return false;
	if ((b && b->next) || (!b && l->head))
		return false;
	return l->max_buffers && l->buffers >= l->max_buffers;
}

// The descriptor stream.

void fd_update_flags(struct bstream_fd *sfd, bool force)
{
	struct bstream *s = &sfd->stream;
	unsigned int flags = EVLOOP_EDGE_TRIGGER | EVLOOP_ERROR_CB;
	if (!s->read_blocked && !s->eof)
		flags |= EVLOOP_READ;
	if (s->w.data_bytes && !s->write_error)
		flags |= EVLOOP_WRITE;
	// EVLOOP_ERROR_CB alone is not worth a registration: after end of file with an empty queue the
	// descriptor leaves the loop.
	if (!(flags & EVLOOP_EVENT_MASK)) {
		evloop_fd_delete(&sfd->fd);
		return;
	}
	// Unchanged flags cost no system call. With force the registration is repeated, which makes
	// epoll report readiness that is already present, something an edge trigger would otherwise
	// not do again.
	if (force || !sfd->fd.registered || sfd->fd.flags != flags)
		if (evloop_fd_add(&sfd->fd, flags) < 0)
				mark_write_error(&sfd->stream);
}

// Returns the bytes taken, 0 when the descriptor would block, or -1 on a real failure. MSG_MORE
// needs send, which works on sockets only, so ENOTSOCK falls back to write.
int fd_write(struct bstream *s, const char *buf, int len, bool more)
{
	struct bstream_fd *sfd = container_of(s, struct bstream_fd, stream);
	for (;;) {
		ssize_t n = -1;
		bool plain = !more;
		if (more) {
			n = send(sfd->fd.fd, buf, (size_t)len, MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
			plain = n < 0 && errno == ENOTSOCK;
		}
		if (plain)
			n = write(sfd->fd.fd, buf, (size_t)len);
		if (n >= 0)
			return (int)n;
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN || errno == EWOULDBLOCK)
			return 0;
		return -1;
	}
}

void fd_flush(struct bstream_fd *sfd)
{
	struct bstream *s = &sfd->stream;
	while (s->w.data_bytes && !s->write_error) {
		struct bstream_buf *b = s->w.head;
		int len = (int)(b->tail - b->data);
		// The last argument says that more buffers follow, so the kernel may join them into fuller
		// packets.
		int n = fd_write(s, b->data, len, s->w.data_bytes > len);
		if (n < 0) {
			mark_write_error(s);
			break;
		}
		if (n == 0)
			break;
		list_consume(&s->w, n, false);
		bstream_notify_write(s, n);
	}
	// End of file came while bytes were still queued; now that they are gone, the state callback
	// is told a second time.
	if (!s->w.data_bytes && s->eof && !s->eof_write_done) {
		s->eof_write_done = true;
		bstream_state_change(s);
	}
	fd_update_flags(sfd, false);
}

// Reads until the descriptor would block, because an edge trigger does not repeat itself for bytes
// left behind. The loop condition is tested again after each callback, which may have blocked
// reading.
bool fd_read(struct bstream_fd *sfd)
{
	struct bstream *s = &sfd->stream;
	bool any = false;
	while (!s->read_blocked && !s->eof) {
		int len;
		// The length is at least 1 whenever a pointer is returned, so a read result of 0 can only
		// mean end of file.
		char *p = bstream_reserve_read(s, &len);
		if (!p)
			break;  // full: bstream_consume re-arms the descriptor
		ssize_t n = read(sfd->fd.fd, p, (size_t)len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			break;
		if (n <= 0) {
			// End of file, or a read error that ends the stream the same way.
			s->eof = true;
			if (!s->w.data_bytes)
				s->eof_write_done = true;
			bstream_state_change(s);
			break;
		}
		any = true;
		bstream_fill_read(s, (int)n);
	}
	fd_update_flags(sfd, false);
	return any;
}

void fd_cb(struct evloop_fd *fd, unsigned int events)
{
	struct bstream_fd *sfd = container_of(fd, struct bstream_fd, fd);
	// An error shows in the read or write that follows.
	if (fd->error)
		events |= fd->flags & EVLOOP_EVENT_MASK;
	if (events & EVLOOP_READ)
		fd_read(sfd);
	if (events & EVLOOP_WRITE)
		fd_flush(sfd);
}

// Runs after a change in blocking, in buffer space or in the write queue; the forced update also
// picks up bytes that arrived while reading was off.
void fd_set_read_blocked(struct bstream *s)
{
	fd_update_flags(container_of(s, struct bstream_fd, stream), true);
}

bool fd_poll(struct bstream *s)
{
	return fd_read(container_of(s, struct bstream_fd, stream));
}

void fd_free(struct bstream *s)
{
	evloop_fd_delete(&container_of(s, struct bstream_fd, stream)->fd);
}

} // namespace

// Reads the old fields before clearing the struct, so they need values, zero included, beforehand.
// The state timer must not be armed, since its list links are wiped.
void bstream_init_defaults(struct bstream *s)
{
	// The caller's callbacks, name, string flag and buffer sizes survive.
	struct bstream keep = *s;
	*s = {};
	s->notify_read = keep.notify_read;
	s->notify_write = keep.notify_write;
	s->notify_state = keep.notify_state;
	s->name = keep.name;
	s->string_data = keep.string_data;
	list_defaults(&s->r, keep.r.buffer_len > 0 ? keep.r.buffer_len : 4096,
		      keep.r.min_buffers > 0 ? keep.r.min_buffers : 1,
		      keep.r.max_buffers > 0 ? keep.r.max_buffers : 1);
	list_defaults(&s->w, keep.w.buffer_len > 0 ? keep.w.buffer_len : 256,
		      keep.w.min_buffers > 0 ? keep.w.min_buffers : 2,
		      keep.w.max_buffers > 0 ? keep.w.max_buffers : 0);
	s->state_timer.cb = state_timer_cb;
}

void bstream_fd_init(struct bstream_fd *sfd, int fd)
{
	struct bstream *s = &sfd->stream;
	bstream_init_defaults(s);
	s->write = fd_write;
	s->free = fd_free;
	s->set_read_blocked = fd_set_read_blocked;
	s->poll = fd_poll;
	sfd->fd = {};
	sfd->fd.fd = fd;
	sfd->fd.cb = fd_cb;
	// Comes last, once the callbacks are in place. A failed registration shows as a write error,
	// reported through the state callback.
	fd_update_flags(sfd, true);
}

// The descriptor leaves the loop first, so no event can reach the buffers once they are freed.
void bstream_free(struct bstream *s)
{
	if (s->free)
		s->free(s);
	evloop_timeout_cancel(&s->state_timer);
	list_free(&s->r);
	list_free(&s->w);
}

// Setting the timer again replaces the earlier one, so several changes before it fires give one
// callback.
void bstream_state_change(struct bstream *s)
{
	evloop_timeout_set(&s->state_timer, 0);
}

void bstream_notify_read(struct bstream *s, int len)
{
	if (s->notify_read)
		s->notify_read(s, len);
}

void bstream_notify_write(struct bstream *s, int len)
{
	if (s->notify_write)
		s->notify_write(s, len);
}

// Returns where to put new bytes; bstream_fill_read must follow before another reserve. Moving
// bytes down invalidates pointers from bstream_get_read_buf. In a 4096-byte string buffer with
// data at 3000 and tail at 4095, 1095 bytes move to the front and 3000 become free.
char *bstream_reserve_read(struct bstream *s, int *len)
{
	int keep = s->string_data ? 1 : 0;
	struct bstream_buf *b = space_buf(s, &s->r, keep);
	if (!b) {
		// One full buffer with consumed bytes in front: move the rest down.
		b = s->r.data_tail;
		if (!b || b != s->r.head || b->data == b->head) {
			*len = 0;
			return nullptr;
		}
		size_t n = (size_t)(b->tail - b->data);
		memmove(b->head, b->data, n);
		b->data = b->head;
		b->tail = b->head + n;
		if (b->end - b->tail <= keep) {
			*len = 0;
			return nullptr;
		}
	}
	*len = (int)(b->end - b->tail) - keep;
	return b->tail;
}

// len must not exceed the length reserved; for string data the byte held back there takes the
// terminator.
void bstream_fill_read(struct bstream *s, int len)
{
	struct bstream_buf *b = s->r.data_tail;
	b->tail += len;
	if (s->string_data)
		*b->tail = '\0';
	s->r.data_bytes += len;
	bstream_notify_read(s, len);
}

char *bstream_get_read_buf(struct bstream *s, int *len)
{
	struct bstream_buf *b = s->r.head;
	if (!b || b->tail == b->data) {
		if (len)
			*len = 0;
		return nullptr;
	}
	if (len)
		*len = (int)(b->tail - b->data);
	return b->data;
}

void bstream_consume(struct bstream *s, int len)
{
	if (len <= 0)
		return;
	// Asked before consuming, which may end the full state. If the chain was not full, reading had
	// not stopped for lack of space and needs no re-arming.
	bool was_full = read_full(s);
	list_consume(&s->r, len, s->string_data);
	// An edge-triggered descriptor says nothing more: re-arm it.
	if (was_full && s->set_read_blocked)
		s->set_read_blocked(s);
}

int bstream_read(struct bstream *s, char *buf, int len)
{
	int done = 0;
	while (done < len) {
		int avail;
		char *p = bstream_get_read_buf(s, &avail);
		if (!p)
			break;
		if (avail > len - done)
			avail = len - done;
		memcpy(buf + done, p, (size_t)avail);
		done += avail;
		bstream_consume(s, avail);
	}
	return done;
}

int bstream_write(struct bstream *s, const char *data, int len, bool more)
{
	if (s->write_error)
		return 0;
	if (len <= 0 || !s->write)
		return 0;

	int wr = 0;
	// Direct writing is allowed only with an empty queue; otherwise new bytes would overtake the
	// queued ones.
	if (!s->w.data_bytes) {
		wr = s->write(s, data, len, more);
		if (wr < 0) {
			mark_write_error(s);
			return wr;
		}
		if (wr == len)
			return wr;
	}
	// Whatever was not taken is queued, and the hook then turns on write events so that fd_flush
	// runs. The sum falls short of len if the queue could not grow.
	int queued = queue_write(s, data + wr, len - wr);
	if (s->set_read_blocked)
		s->set_read_blocked(s);
	return wr + queued;
}

int bstream_write_string(struct bstream *s, const char *str)
{
	return bstream_write(s, str, (int)strlen(str), false);
}

int bstream_vprintf(struct bstream *s, const char *format, va_list arg)
{
	char buf[256];
	va_list copy;
	// The first formatting pass uses up its argument list, and a second pass may be needed.
	va_copy(copy, arg);
	int len = vsnprintf(buf, sizeof(buf), format, copy);
	va_end(copy);
	if (len < 0)
		return -1;
	// 255 characters still fit beside the terminator; from 256 on, the text is formatted again
	// into a heap buffer.
	if ((size_t)len < sizeof(buf))
		return bstream_write(s, buf, len, false);

	char *big = (char *)malloc((size_t)len + 1);
	if (!big)
		return -1;
	vsnprintf(big, (size_t)len + 1, format, arg);
	int ret = bstream_write(s, big, len, false);
	free(big);
	return ret;
}

int bstream_printf(struct bstream *s, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int ret = bstream_vprintf(s, format, ap);
	va_end(ap);
	return ret;
}

// Counts nested blocks, so reading resumes when the count returns to 0; an extra resume is
// ignored.
void bstream_set_read_blocked(struct bstream *s, bool set)
{
	if (set)
		s->read_blocked++;
	else if (s->read_blocked > 0)
		s->read_blocked--;
	if (s->set_read_blocked)
		s->set_read_blocked(s);
}
