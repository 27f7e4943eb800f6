// ruza: the system log daemon; the ring fed from /dev/log, /proc/kmsg and the bus.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub/libhub.h"
#include "sysbox/ruza/logring.h"
#include "vazavuz/bstream.h"
#include "vazavuz/evloop.h"
#include "vazavuz/list.h"
#include "vazavuz/netsock.h"

namespace {

// Gathers log lines from a unix socket, the kernel and the bus into one ring in memory and hands
// them to readers over the bus. One event loop drives it: a source's callback passes text to the
// ring, the ring calls ring_stored with the new record, and that sends it down the pipes on the
// clients list. Records already held go out through h_read, as an array in the reply or down a new
// pipe. The ring, the list and both encoding buffers are shared globals without locks, so the
// callbacks must stay on one thread.
constexpr const char *SYSLOG_PATH = "/dev/log";
constexpr const char *KMSG_PATH = "/proc/kmsg";
constexpr size_t LINE_MAX_LEN = 1024;  // a datagram or a bus line, NUL included

log_ring ring;
hub_auto_conn conn;
tlv_buf reply_buf;
// Holds one record at a time and is started afresh for the next; reply_buf gathers a whole array
// instead.
tlv_buf rec_buf;

// A streaming reader: the write end of its pipe.
struct log_client {
	list_head list;
	// Embedded, not pointed to: the callbacks receive only the stream and get back to the client
	// with container_of.
	bstream_fd sfd;
	int fd;
	// The reader wants the backlog only, so the client is closed once its queue is empty.
	bool oneshot;
};
LIST_HEAD(clients);

evloop_fd syslog_fd;
// -1 marks a source that is not open, and the teardown in main skips it.
int syslog_sock = -1;
bstream_fd kmsg;
int kmsg_fd = -1;

// One record as the readers get it.
void record_msg(tlv_buf *b, const log_head *h)
{
	tlvmsg_add_string(b, "msg", h->data);
	tlvmsg_add_u32(b, "id", h->id);
	tlvmsg_add_u32(b, "priority", h->priority);
	tlvmsg_add_u32(b, "source", h->source);
	// Milliseconds, with the product taken in 64 bits: 1700000000 s and 123456789 ns give
	// 1700000000123.
	tlvmsg_add_u64(b, "time", (uint64_t)((int64_t)h->ts_sec * 1000 + h->ts_nsec / 1000000));
}

// Writes the record held in rec_buf; false when the client's stream failed.
bool client_send(log_client *c)
{
	return bstream_write(&c->sfd.stream, (const char *)rec_buf.head,
			     (int)tlv_raw_len(rec_buf.head), false) >= 0 &&
	       !c->sfd.stream.write_error;
}

// The stream lives inside the client, so it is freed before the memory that holds it. Callers must
// not touch c afterwards.
void client_close(log_client *c)
{
	list_del(&c->list);
	bstream_free(&c->sfd.stream);
	close(c->fd);
	free(c);
}

void client_state_cb(bstream *s)
{
	log_client *c = container_of(s, log_client, sfd.stream);
	// A one-shot reader whose queue filled again before this ran waits on.
	if (c->oneshot && !s->write_error && !s->eof && bstream_pending(s))
		return;
	client_close(c);
}

void client_write_cb(bstream *s, int)
{
	log_client *c = container_of(s, log_client, sfd.stream);
	if (c->oneshot && !bstream_pending(s))
		bstream_state_change(s);  // closed from the state callback
}

void ring_stored(log_ring *, const log_head *h)
{
	if (list_empty(&clients))
		return;
	if (tlv_buf_init(&rec_buf, 0) < 0)
		return;
	record_msg(&rec_buf, h);
	log_client *c;
	// The walk reads the next link from c after the send, so c must not be freed in between; a
	// failed send is ignored here and closing is left to client_state_cb. One-shot readers still
	// draining are on the list too and also get the new record.
	list_for_each_entry(c, &clients, list)
		client_send(c);
}

// Indexes both the policy table and tb, so the order here must match the rows below.
enum { R_LINES, R_STREAM, R_ONESHOT, R_MAX };
const tlvmsg_policy read_policy[R_MAX] = {
	{ "lines", TLVMSG_TYPE_INT32 },
	{ "stream", TLVMSG_TYPE_BOOL },
	{ "oneshot", TLVMSG_TYPE_BOOL },
};

int h_read(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[R_MAX];
	if (tlvmsg_parse_attr(read_policy, R_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	uint32_t lines = tb[R_LINES] ? tlvmsg_get_u32(tb[R_LINES]) : 0;
	// logring_first takes 0 as "all that is held", so an explicit 0 from the caller, meaning no
	// backlog, needs its own flag. With 5, the walk starts at the fifth newest record.
	bool none = tb[R_LINES] && lines == 0;
	bool stream = tb[R_STREAM] ? tlvmsg_get_bool(tb[R_STREAM]) : true;
	bool oneshot = tb[R_ONESHOT] && tlvmsg_get_bool(tb[R_ONESHOT]);
	const log_head *h = none ? nullptr : logring_first(&ring, lines);

	// The oneshot flag plays no part here. With no record to give, the reply still carries an
	// empty "log" array.
	if (!stream) {
		if (tlv_buf_init(&reply_buf, 0) < 0)
			return HUB_STATUS_UNKNOWN_ERROR;
		void *arr = tlvmsg_open_array(&reply_buf, "log");
		for (; h; h = logring_next(&ring, h)) {
			void *t = tlvmsg_open_table(&reply_buf, nullptr);
			record_msg(&reply_buf, h);
			tlvmsg_close_table(&reply_buf, t);
		}
		tlvmsg_close_array(&reply_buf, arr);
		return hub_send_reply(ctx, req, reply_buf.head);
	}

	int p[2];
	if (pipe2(p, O_CLOEXEC) < 0) {
		fprintf(stderr, "ruza: failed to create pipe: %m\n");
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	auto *c = (log_client *)calloc(1, sizeof(log_client));
	if (!c) {
		close(p[0]);
		close(p[1]);
		return HUB_STATUS_UNKNOWN_ERROR;
	}
	// The read end goes out with the request; from here on this function does not close it, even
	// if it closes the client below.
	req->fd = p[0];
	c->fd = p[1];
	c->oneshot = oneshot;
	c->sfd.stream.notify_state = client_state_cb;
	c->sfd.stream.notify_write = client_write_cb;
	bstream_fd_init(&c->sfd, p[1]);
	// Listed before the backlog is written, because client_close unlinks the client and so needs
	// it on the list.
	list_add(&c->list, &clients);
	for (; h; h = logring_next(&ring, h)) {
		if (tlv_buf_init(&rec_buf, 0) < 0)
			break;
		record_msg(&rec_buf, h);
		if (!client_send(c))
			break;
	}
	// The backlog already went into the pipe, so nothing is left for client_write_cb to wait for.
	// The reader can still read what the pipe holds and then gets end of file.
	if (oneshot && !bstream_pending(&c->sfd.stream))
		client_close(c);
	return HUB_STATUS_OK;
}

enum { W_EVENT, W_MAX };
const tlvmsg_policy write_policy[W_MAX] = {
	{ "event", TLVMSG_TYPE_STRING },
};

int h_write(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[W_MAX];
	if (tlvmsg_parse_attr(write_policy, W_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	if (!tb[W_EVENT])
		return HUB_STATUS_INVALID_ARGUMENT;
	const char *ev = tlvmsg_get_string(tb[W_EVENT]);
	char line[LINE_MAX_LEN];
	// Cuts the event at 1023 bytes, which leaves room for the NUL that the length passed to
	// logring_add includes.
	size_t len = strnlen(ev, LINE_MAX_LEN - 1);
	memcpy(line, ev, len);
	line[len] = '\0';
	logring_add(&ring, line, len + 1, LOG_SRC_SYSLOG);
	return HUB_STATUS_OK;
}

const hub_method log_methods[] = {
	HUB_METHOD("read", h_read, read_policy),
	HUB_METHOD("write", h_write, write_policy),
};
hub_object_type log_type = HUB_OBJECT_TYPE("log", log_methods);
hub_object log_object;

void hub_connected(hub_context *ctx)
{
	int ret = hub_add_object(ctx, &log_object);
	if (ret) {
		fprintf(stderr, "Failed to add object: %s\n", hub_strerror(ret));
		exit(1);
	}
	fprintf(stderr, "log: connected to hub\n");
}

// Drains the socket; an empty datagram is skipped, not taken for the end.
void syslog_cb(evloop_fd *fd, unsigned int)
{
	char buf[LOG_DGRAM_MAX + 1];
	// The watch is edge-triggered, so the socket must be read until recv fails with nothing left;
	// data left behind would raise no new event.
	for (;;) {
		ssize_t n = recv(fd->fd, buf, sizeof(buf) - 1, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return;
		}
		if (n == 0)
			continue;
		logring_add_datagram(&ring, buf, (size_t)n);
	}
}

void syslog_open(void)
{
	// A socket file left by an earlier run would make the bind fail.
	unlink(SYSLOG_PATH);
	int fd = netsock(NETSOCK_UNIX | NETSOCK_UDP | NETSOCK_SERVER | NETSOCK_NONBLOCK, SYSLOG_PATH, nullptr);
	if (fd < 0) {
		fprintf(stderr, "Failed to open %s\n", SYSLOG_PATH);
		return;
	}
	// Sending to a unix socket needs write permission on its file, so this lets processes of other
	// users log.
	chmod(SYSLOG_PATH, 0666);
	syslog_sock = fd;
	syslog_fd.fd = fd;
	syslog_fd.cb = syslog_cb;
	if (evloop_fd_add(&syslog_fd, EVLOOP_READ | EVLOOP_EDGE_TRIGGER) < 0)
		fprintf(stderr, "Failed to watch %s: %m\n", SYSLOG_PATH);
}

// Every complete line; a buffer filled without a newline is one line too,
// or the stream would wait for ever on a line it has no room for.
void kmsg_read_cb(bstream *s, int)
{
	for (;;) {
		int len;
		char *buf = bstream_get_read_buf(s, &len);
		if (!buf || len <= 0)
			return;
		size_t used = logring_add_kernel_lines(&ring, buf, (size_t)len, (size_t)s->r.buffer_len);
		// Nothing used means the rest is an unfinished line; it stays in the buffer until more
		// arrives.
		if (!used)
			return;
		bstream_consume(s, (int)used);
	}
}

void kmsg_open(void)
{
	int fd = open(KMSG_PATH, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "Failed to open %s\n", KMSG_PATH);
		return;
	}
	kmsg_fd = fd;
	kmsg.stream.string_data = true;
	kmsg.stream.notify_read = kmsg_read_cb;
	bstream_fd_init(&kmsg, fd);
}

// "-S <KiB>": a leading decimal number; 0, less or none gives 16, and a
// size below what three of the longest records need is raised to that.
size_t ring_kib(int argc, char **argv)
{
	long kib = 16;
	int ch;
	// Silences getopt; an unknown option or an -S without its number comes back as '?' and is
	// skipped.
	opterr = 0;
	while ((ch = getopt(argc, argv, "S:")) != -1) {
		if (ch != 'S')
			continue;
		kib = strtol(optarg, nullptr, 10);
		if (kib <= 0)
			kib = 16;
	}
	if (kib < (long)LOG_RING_MIN_KB)
		kib = LOG_RING_MIN_KB;
	// The cap is 2097151 KiB, or 2147482624 bytes, so the size in bytes still fits the int that
	// main prints.
	if (kib > 0x7fffffffL / 1024)
		kib = 0x7fffffffL / 1024;
	return (size_t)kib;
}

}  // namespace

int main(int argc, char **argv)
{
	// A reader that goes away would otherwise kill the daemon at the next write to its pipe;
	// ignored, the write fails with EPIPE.
	signal(SIGPIPE, SIG_IGN);
	size_t size = ring_kib(argc, argv) * 1024;
	if (evloop_init() < 0) {
		fprintf(stderr, "Failed to start the event loop: %m\n");
		return 1;
	}

	ring.stored = ring_stored;
	if (logring_init(&ring, size) < 0) {
		fprintf(stderr, "Failed to initialize log buffer with size %d\n", (int)size);
		fprintf(stderr, "Failed to allocate log memory\n");
		return 255;
	}
	// Sources open only once the ring has its memory, since a line added earlier is not stored.
	syslog_open();
	kmsg_open();

	log_object.name = "log";
	log_object.type = &log_type;
	log_object.methods = log_methods;
	log_object.n_methods = ARRAY_SIZE(log_methods);
	conn.cb = hub_connected;
	hub_auto_connect(&conn);
	evloop_run();

	// Takes the head afresh each time, because client_close unlinks and frees it.
	while (!list_empty(&clients))
		client_close(list_first_entry(&clients, log_client, list));
	if (syslog_sock >= 0) {
		evloop_fd_delete(&syslog_fd);
		close(syslog_sock);
	}
	if (kmsg_fd >= 0) {
		bstream_free(&kmsg.stream);
		close(kmsg_fd);
	}
	logring_free(&ring);
	tlv_buf_free(&reply_buf);
	tlv_buf_free(&rec_buf);
	evloop_done();
	evloop_timeout_cancel(&conn.timer);
	hub_shutdown(&conn.ctx);
	return 0;
}
