// Buffered streams over pipes and socket pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "vazavuz/bstream.h"

namespace {

// Drives buffered streams over real pipes and socket pairs and checks what arrives, how much is
// buffered and which events are reported. Each test wires a recording struct to a stream through
// open_stream; the callbacks find that struct again from the stream pointer, collect data and
// counts, and may end the event loop. Most checks follow a bounded loop run, so a missing event
// shows up as a failed expectation rather than a hang. The tests own their descriptors and close
// them after freeing the stream.
struct stream {
	struct bstream_fd s = {};
	std::string got;
	int reads = 0;
	int written = 0;
	int states = 0;
	bool consume = true;
	bool end_on_state = true;
};

stream *of(struct bstream *s)
{
	// Two steps outwards: from the bstream to the bstream_fd that holds it, then to the recording
	// struct that holds that as s.
	return container_of(container_of(s, struct bstream_fd, stream), stream, s);
}

void on_read(struct bstream *s, int)
{
	auto *st = of(s);
	st->reads++;
	// Leaving the data in place is how tests fill the read buffers on purpose.
	if (!st->consume)
		return;
	int len;
	char *p;
	// One notification may cover several buffers, so the loop goes on until no buffered data is
	// left.
	while ((p = bstream_get_read_buf(s, &len))) {
		if (s->string_data) {
			EXPECT_EQ(p[len], '\0');
		}
		st->got.append(p, (size_t)len);
		bstream_consume(s, len);
	}
}

void on_write(struct bstream *s, int bytes)
{
	of(s)->written += bytes;
}

void on_state(struct bstream *s)
{
	of(s)->states++;
	// Ends the run as soon as end of file or an error is reported, instead of waiting out the time
	// limit.
	if (of(s)->end_on_state)
		evloop_end();
}

void open_stream(stream &st, int fd)
{
	st.s.stream.notify_read = on_read;
	st.s.stream.notify_write = on_write;
	st.s.stream.notify_state = on_state;
	bstream_fd_init(&st.s, fd);
}

class Bstream : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(evloop_init(), 0); }
	void TearDown() override { evloop_done(); }
};

std::string pattern(size_t n)
{
	std::string s(n, '\0');
	// The period of 23 does not divide the buffer sizes used here: 4096 leaves a remainder of 2,
	// so a lost or swapped buffer shifts the letters and the comparison fails.
	for (size_t i = 0; i < n; i++)
		s[i] = (char)('a' + i % 23);
	return s;
}

TEST_F(Bstream, DefaultsAndReadUntilEndOfFile)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	stream st;
	st.s.stream.string_data = true;
	open_stream(st, p[0]);
	EXPECT_EQ(st.s.stream.r.buffer_len, 4096);
	EXPECT_EQ(st.s.stream.r.max_buffers, 1);
	EXPECT_EQ(st.s.stream.w.buffer_len, 256);
	EXPECT_EQ(st.s.stream.w.min_buffers, 2);
	EXPECT_EQ(st.s.stream.w.max_buffers, 0);
	EXPECT_TRUE(st.s.fd.registered);
	EXPECT_TRUE(st.s.fd.flags & EVLOOP_EDGE_TRIGGER);

	ASSERT_EQ(write(p[1], "hello ", 6), 6);
	ASSERT_EQ(write(p[1], "world", 5), 5);
	close(p[1]);
	evloop_run_timeout(2000);
	EXPECT_EQ(st.got, "hello world");
	EXPECT_TRUE(st.s.stream.eof);
	EXPECT_EQ(st.states, 1);
	bstream_free(&st.s.stream);
	// The descriptor stays open.
	EXPECT_NE(fcntl(p[0], F_GETFD), -1);
	close(p[0]);
}

// A reader that does not consume fills the one read buffer; consuming
// later lets the edge-triggered descriptor deliver the rest.
void drain_later(struct evloop_timeout *t);
// The timer callback receives only the timer, so the stream to drain is passed through this
// global; it must be set before the timer is armed.
stream *slow;
struct evloop_timeout drain_timer = { {}, false, drain_later, {} };

void drain_later(struct evloop_timeout *)
{
	slow->consume = true;
	on_read(&slow->s.stream, 0);
}

TEST_F(Bstream, FullReadBufferResumesAfterConsume)
{
	for (bool string_data : { false, true }) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		stream st;
		st.consume = false;
		st.s.stream.string_data = string_data;
		open_stream(st, p[0]);
		std::string data = pattern(10000);
		ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
		close(p[1]);

		evloop_run_timeout(50);
		int len;
		ASSERT_NE(bstream_get_read_buf(&st.s.stream, &len), nullptr);
		// String mode keeps one byte of the 4096 for the NUL, so 4095 bytes of data fit.
		EXPECT_EQ(len, string_data ? 4095 : 4096);
		// The writer is closed, but about 5900 of the 10000 bytes are still in the pipe, so end of
		// file must not be reported yet.
		EXPECT_FALSE(st.s.stream.eof);

		slow = &st;
		// Consuming from a timer makes the resumption happen inside the running loop; on_state
		// then ends the run at end of file.
		evloop_timeout_set(&drain_timer, 0);
		evloop_run_timeout(2000);
		EXPECT_EQ(st.got, data);
		EXPECT_TRUE(st.s.stream.eof);
		bstream_free(&st.s.stream);
		close(p[0]);
	}
}

TEST_F(Bstream, PartialConsumeKeepsOrder)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	stream st;
	st.consume = false;
	open_stream(st, p[0]);
	ASSERT_EQ(write(p[1], "abcdefgh", 8), 8);
	// Poll reads at once, without the loop.
	EXPECT_TRUE(bstream_poll(&st.s.stream));
	// The first poll took all eight bytes, so a second one finds nothing new.
	EXPECT_FALSE(bstream_poll(&st.s.stream));
	char buf[3];
	EXPECT_EQ(bstream_read(&st.s.stream, buf, 3), 3);
	EXPECT_EQ(std::string(buf, 3), "abc");
	int len;
	char *rest = bstream_get_read_buf(&st.s.stream, &len);
	ASSERT_EQ(len, 5);
	EXPECT_EQ(std::string(rest, 5), "defgh");
	bstream_consume(&st.s.stream, 5);
	EXPECT_EQ(bstream_get_read_buf(&st.s.stream, &len), nullptr);
	EXPECT_EQ(len, 0);
	bstream_free(&st.s.stream);
	close(p[0]);
	close(p[1]);
}

TEST_F(Bstream, ChainedReadBuffers)
{
	for (bool string_data : { false, true }) {
		int p[2];
		ASSERT_EQ(pipe(p), 0);
		stream st;
		st.consume = false;
		st.s.stream.string_data = string_data;
		open_stream(st, p[0]);
		// Sizes set after init take effect: buffers are allocated on first use.
		st.s.stream.r.buffer_len = 16;
		st.s.stream.r.max_buffers = 8;
		std::string data = pattern(200);
		ASSERT_EQ(write(p[1], data.data(), data.size()), (ssize_t)data.size());
		EXPECT_TRUE(bstream_poll(&st.s.stream));
		int cap = string_data ? 15 : 16;
		// Eight buffers hold 128 bytes, or 120 in string mode, so part of the 200 bytes has to
		// stay in the pipe.
		EXPECT_EQ(st.s.stream.r.data_bytes, 8 * cap);
		int len;
		ASSERT_NE(bstream_get_read_buf(&st.s.stream, &len), nullptr);
		EXPECT_EQ(len, cap);

		// Odd-sized reads across buffer edges keep the order; what is
		// consumed makes room for the rest.
		std::string got;
		// Seven divides neither 16 nor 15: the third read takes the last 2 bytes (or 1) of the
		// first buffer and the rest from the second.
		char buf[7];
		for (int n; (n = bstream_read(&st.s.stream, buf, sizeof(buf))) > 0;) {
			got.append(buf, (size_t)n);
			bstream_poll(&st.s.stream);
		}
		EXPECT_EQ(got, data);
		EXPECT_LE(st.s.stream.r.buffers, 8);
		bstream_free(&st.s.stream);
		close(p[0]);
		close(p[1]);
	}
}

struct peer {
	struct evloop_fd fd = {};
	std::string got;
	size_t want;
};

void peer_cb(struct evloop_fd *f, unsigned int)
{
	auto *pr = container_of(f, peer, fd);
	char buf[8192];
	ssize_t n;
	while ((n = read(f->fd, buf, sizeof(buf))) > 0)
		pr->got.append(buf, (size_t)n);
	if (pr->got.size() >= pr->want)
		evloop_end();
}

TEST_F(Bstream, WritesQueueWithoutLimitAndDrain)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	int small = 4096;
	// A small send buffer keeps the socket from taking the first 100000 bytes at once, so that a
	// queue forms.
	setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
	stream st;
	open_stream(st, sv[0]);

	std::string data = pattern(300000);
	int accepted = bstream_write(&st.s.stream, data.data(), 100000, true);
	EXPECT_EQ(accepted, 100000);
	EXPECT_GT(bstream_pending(&st.s.stream), 0);
	EXPECT_TRUE(st.s.fd.flags & EVLOOP_WRITE);
	// Behind queued data nothing is written directly; all is accepted.
	EXPECT_EQ(bstream_write(&st.s.stream, data.data() + 100000, 199990, false), 199990);
	// The three writes of 100000, 199990 and 10 bytes add up to the 300000 the peer waits for.
	EXPECT_EQ(bstream_printf(&st.s.stream, "%s", data.c_str() + 299990), 10);

	peer pr;
	pr.fd.fd = sv[1];
	pr.fd.cb = peer_cb;
	pr.want = data.size();
	if (evloop_fd_add(&pr.fd, EVLOOP_READ) < 0)
		abort();
	evloop_run_timeout(5000);
	EXPECT_EQ(pr.got.size(), data.size());
	EXPECT_TRUE(pr.got == data);
	EXPECT_EQ(bstream_pending(&st.s.stream), 0);
	EXPECT_GT(st.written, 0);
	// Once the queue is empty, interest in writability has to be dropped again.
	EXPECT_FALSE(st.s.fd.flags & EVLOOP_WRITE);
	// Spare write buffers stay at the minimum.
	EXPECT_LE(st.s.stream.w.buffers, 2);
	evloop_fd_delete(&pr.fd);
	bstream_free(&st.s.stream);
	close(sv[0]);
	close(sv[1]);
}

TEST_F(Bstream, WriteErrorIsMarkedAndReported)
{
	int sv[2];
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
	stream st;
	open_stream(st, sv[0]);
	close(sv[1]);
	EXPECT_LT(bstream_write(&st.s.stream, "x", 1, false), 0);
	EXPECT_TRUE(st.s.stream.write_error);
	// After the first failure the stream accepts nothing more: 0 bytes taken, not a new error.
	EXPECT_EQ(bstream_write(&st.s.stream, "y", 1, false), 0);
	evloop_run_timeout(2000);
	EXPECT_GE(st.states, 1);
	bstream_free(&st.s.stream);
	// The state timer lives inside the stream, so it must not stay armed once the stream is freed
	// and goes out of scope.
	EXPECT_FALSE(st.s.stream.state_timer.pending);
	close(sv[0]);
}

TEST_F(Bstream, ReadBlockedPausesReading)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	stream st;
	// A state change must not cut the fixed 30 ms runs short.
	st.end_on_state = false;
	open_stream(st, p[0]);
	bstream_set_read_blocked(&st.s.stream, true);
	EXPECT_FALSE(st.s.fd.registered);
	ASSERT_EQ(write(p[1], "zz", 2), 2);
	evloop_run_timeout(30);
	EXPECT_EQ(st.reads, 0);
	// The bytes were written while reading was paused, so unblocking has to pick up data that is
	// already waiting.
	bstream_set_read_blocked(&st.s.stream, false);
	evloop_run_timeout(30);
	EXPECT_EQ(st.got, "zz");
	bstream_free(&st.s.stream);
	close(p[0]);
	close(p[1]);
}

} // namespace
