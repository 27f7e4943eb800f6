// Unit tests of the log ring: line editing, placement, wrap, walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysbox/ruza/logring.h"

namespace {

void fixed_clock(timespec *ts)
{
	ts->tv_sec = 1700000000;
	ts->tv_nsec = 123456789;
}

struct Ring {
	log_ring r = {};
	int stored = 0;
	explicit Ring(size_t size)
	{
		r.clock = fixed_clock;
		EXPECT_EQ(logring_init(&r, size), 0);
	}
	~Ring() { logring_free(&r); }
	const log_head *add(std::string s, int source = LOG_SRC_SYSLOG)
	{
		return logring_add(&r, s.data(), s.size() + 1, source);
	}
	std::vector<uint32_t> ids(uint32_t lines = 0)
	{
		std::vector<uint32_t> v;
		for (auto *h = logring_first(&r, lines); h; h = logring_next(&r, h)) {
			EXPECT_GE((const char *)h, r.start);
			EXPECT_LE((const char *)h->data + h->size, r.end);
			v.push_back(h->id);
		}
		return v;
	}
};

std::vector<uint32_t> range(uint32_t from, uint32_t to)
{
	std::vector<uint32_t> v;
	for (uint32_t i = from; i < to; i++)
		v.push_back(i);
	return v;
}

TEST(ruza_ring, LineEditing)
{
	struct Case {
		const char *in;
		int source;
		const char *text;
		uint32_t prio;
	} cases[] = {
		{ "<30>Jan  2 03:04:05 dnsmasq: started\n", LOG_SRC_SYSLOG, "dnsmasq: started", 30 },
		{ "no prefix here", LOG_SRC_SYSLOG, "no prefix here", 0 },
		{ "<>empty group", LOG_SRC_SYSLOG, "empty group", 0 },
		{ "<30 unterminated", LOG_SRC_SYSLOG, "<30 unterminated", 0 },
		{ "     ", LOG_SRC_SYSLOG, "", 0 },
		{ "one\ntwo\nthree\n", LOG_SRC_SYSLOG, "one two three", 0 },
		{ "trail \t\r\v\f ", LOG_SRC_SYSLOG, "trail", 0 },
		// The stamp cut: more than 16 bytes with the NUL and a blank at 15.
		{ "0123456789abcde tail", LOG_SRC_SYSLOG, "tail", 0 },
		{ "0123456789abcde ", LOG_SRC_SYSLOG, "0123456789abcde", 0 },
		{ "0123456789abcde x", LOG_SRC_SYSLOG, "x", 0 },
		// Kernel lines keep their own stamp.
		{ "<6>[    1.234567] eth0: link up", LOG_SRC_KERNEL, "[    1.234567] eth0: link up", 6 },
		{ "<6>0123456789abcde tail", LOG_SRC_KERNEL, "0123456789abcde tail", 6 },
	};
	for (auto &c : cases) {
		Ring ring(16384);
		auto *h = ring.add(c.in, c.source);
		ASSERT_NE(h, nullptr) << c.in;
		EXPECT_STREQ(h->data, c.text) << c.in;
		EXPECT_EQ(h->size, strlen(c.text) + 1) << c.in;
		EXPECT_EQ(h->priority, c.prio) << c.in;
		EXPECT_EQ(h->source, (uint32_t)c.source) << c.in;
	}
}

TEST(ruza_ring, PlacementAndHeader)
{
	Ring ring(16384);
	EXPECT_EQ(logring_first(&ring.r, 0), nullptr);
	auto *a = ring.add("<13>abc");  // 4 bytes: stride 28
	auto *b = ring.add("defgh");    // 6 bytes: stride 32
	EXPECT_EQ((const char *)a, ring.r.start);
	EXPECT_EQ((const char *)b, ring.r.start + 28);
	EXPECT_EQ(ring.r.wpos, ring.r.start + 60);
	EXPECT_EQ(a->id, 0u);
	EXPECT_EQ(b->id, 1u);
	EXPECT_EQ(a->ts_sec, 1700000000);
	EXPECT_EQ(a->ts_nsec, 123456789);
	EXPECT_EQ(b->data[6], 0);  // padding zeroed
	EXPECT_EQ(b->data[7], 0);
	EXPECT_EQ(ring.ids(), range(0, 2));
}

// Lines of changing lengths through small and large rings: after every
// store the walk gives consecutive ids ending at the newest, the first id
// only grows (a dropped lap never comes back), and the ring stays well used.
TEST(ruza_ring, WrapKeepsConsecutiveNewest)
{
	for (size_t kb : { (size_t)LOG_RING_MIN_KB, (size_t)16, (size_t)64 }) {
		Ring ring(kb * 1024);
		uint32_t first = 0;
		for (int i = 0; i < 3000; i++) {
			size_t len = (size_t)(i * 37 % 1100) + (i % 97 == 0 ? 3000 : 0);
			ring.add(std::string(len, 'a' + i % 26), i % 3 ? LOG_SRC_SYSLOG : LOG_SRC_KERNEL);
			auto ids = ring.ids();
			ASSERT_FALSE(ids.empty());
			ASSERT_EQ(ids.back(), ring.r.next_id - 1) << kb << " KiB, line " << i;
			ASSERT_EQ(ids, range(ids.front(), ring.r.next_id)) << kb << " KiB, line " << i;
			ASSERT_GE(ids.front(), first) << kb << " KiB, line " << i;
			first = ids.front();
			// What is held covers all but at most a record's worth at each end.
			size_t held = 0;
			for (auto *h = logring_first(&ring.r, 0); h; h = logring_next(&ring.r, h))
				held += sizeof(log_head) + ((h->size + 3) & ~3u);
			ASSERT_LE(held, kb * 1024);
			if (i > 1000) {
				ASSERT_GE(held + 2 * (sizeof(log_head) + 4096), kb * 1024) << kb << " KiB, line " << i;
			}
		}
	}
}

TEST(ruza_ring, WalkByLines)
{
	Ring ring(16384);
	for (int i = 0; i < 2000; i++)
		ring.add("line " + std::to_string(i));
	auto all = ring.ids();
	ASSERT_LT(all.size(), 2000u);
	EXPECT_EQ(all.back(), 1999u);
	EXPECT_EQ(ring.ids(5), range(1995, 2000));
	EXPECT_EQ(ring.ids(1), range(1999, 2000));
	EXPECT_EQ(ring.ids(0), all);
	EXPECT_EQ(ring.ids(1999), all);  // more than held
	EXPECT_EQ(ring.ids(5000), all);

	Ring small(16384);
	for (int i = 0; i < 3; i++)
		small.add("x");
	EXPECT_EQ(small.ids(2), range(1, 3));
	EXPECT_EQ(small.ids(3), range(0, 3));
}

// A full kernel line (4095 bytes and the NUL) wrapping a minimum-size ring.
TEST(ruza_ring, LongestLinesInSmallestRing)
{
	Ring ring(LOG_RING_MIN_KB * 1024);
	for (int i = 0; i < 40; i++) {
		ring.add(std::string(i % 2 ? 4095 : 10, 'k'), LOG_SRC_KERNEL);
		auto ids = ring.ids();
		ASSERT_EQ(ids, range(ids.front(), ring.r.next_id)) << i;
		ASSERT_GE(ids.size(), i ? 2u : 1u) << i;
	}
}

TEST(ruza_ring, StoredCallbackAndNoBlock)
{
	static int calls;
	static uint32_t last;
	calls = 0;
	Ring ring(16384);
	ring.r.stored = [](log_ring *r, const log_head *h) {
		calls++;
		last = h->id;
		EXPECT_EQ(r->wpos, h->data + ((h->size + 3) & ~3u));
	};
	ring.add("a");
	ring.add("b");
	EXPECT_EQ(calls, 2);
	EXPECT_EQ(last, 1u);

	// Before the block exists the line goes to standard error only.
	log_ring none = {};
	testing::internal::CaptureStderr();
	char text[] = "early line";
	EXPECT_EQ(logring_add(&none, text, sizeof(text), LOG_SRC_SYSLOG), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "early line\n");
}

}  // namespace
