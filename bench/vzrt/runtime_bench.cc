// Runtime figures: tree operations, timer churn, descriptor round trips, stream throughput, MD5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vazavuz/avl.h"
#include "vazavuz/bstream.h"
#include "vazavuz/evloop.h"
#include "vazavuz/md5.h"

namespace {

// A tree element with its node embedded. The tree links to the node and the key in place, so the
// vector of records must not grow while they are inserted.
struct rec {
	struct avl_node node;
	int key;
};

int intcmp(const void *a, const void *b, void *)
{
	int x = *(const int *)a, y = *(const int *)b;
	// Comparing instead of subtracting avoids overflow for keys far apart. 3 and 5 give -1, 5 and
	// 3 give 1, and equal keys give 0.
	return x < y ? -1 : x > y;
}

void BM_AvlInsertFindDelete(benchmark::State &state)
{
	int n = (int)state.range(0);
	std::vector<rec> recs((size_t)n);
	for (int i = 0; i < n; i++)
		recs[(size_t)i].key = i;
	// The fixed seed gives the same insertion order in every run; unshuffled keys would arrive in
	// ascending order.
	std::shuffle(recs.begin(), recs.end(), std::mt19937(1));
	for (auto _ : state) {
		avl_tree t;
		avl_init(&t, intcmp, false, nullptr);
		for (auto &r : recs) {
			r.node.key = &r.key;
			avl_insert(&t, &r.node);
		}
		for (auto &r : recs)
			benchmark::DoNotOptimize(avl_find(&t, &r.key));
		// Taking every node out again leaves the records free for the new tree of the next
		// iteration.
		for (auto &r : recs)
			avl_delete(&t, &r.node);
	}
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AvlInsertFindDelete)->Arg(1000)->Arg(100000);

// A global counter, since the callback is handed nothing but the timer.
int fired;
void count_cb(struct evloop_timeout *)
{
	fired++;
}

// Arm n timers at spread expiries and let the loop fire them.
void BM_TimersArmAndFire(benchmark::State &state)
{
	int n = (int)state.range(0);
	if (evloop_init() < 0)
		abort();
	std::vector<evloop_timeout> ts((size_t)n);
	for (auto _ : state) {
		fired = 0;
		for (int i = 0; i < n; i++) {
			// Clearing a timer is allowed here because the loop below has waited until all n of
			// the previous iteration fired, so none is still armed.
			ts[(size_t)i] = {};
			ts[(size_t)i].cb = count_cb;
			// The delays cycle through 0, -1, down to -6, so many timers share an expiry and they
			// are not armed in expiry order.
			evloop_timeout_set(&ts[(size_t)i], -(i % 7));
		}
		while (fired < n)
			evloop_run_timeout(0);
	}
	evloop_done();
	state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimersArmAndFire)->Arg(100)->Arg(1000);

// One end of the socket pair. The callback gets the fd member and finds the counter around it with
// container_of.
struct pinger {
	struct evloop_fd fd;
	int left;
};

void ping_cb(struct evloop_fd *f, unsigned int)
{
	auto *p = container_of(f, pinger, fd);
	char c;
	// Reads until nothing is waiting, so the descriptors must be non-blocking or the callback
	// would not return to the loop.
	while (read(f->fd, &c, 1) == 1) {
		// The last byte is not sent back, which leaves both sockets empty for the next iteration.
		if (--p->left <= 0) {
			evloop_end();
			return;
		}
		if (write(f->fd, &c, 1) != 1)
			evloop_end();
	}
}

// Descriptor events through the loop: one byte bounced between two watchers.
void BM_SocketPingPong(benchmark::State &state)
{
	if (evloop_init() < 0)
		abort();
	int sv[2];
	socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
	pinger a = { {}, 0 }, b = { {}, 0 };
	a.fd.fd = sv[0];
	b.fd.fd = sv[1];
	a.fd.cb = b.fd.cb = ping_cb;
	if (evloop_fd_add(&a.fd, EVLOOP_READ) < 0)
		abort();
	if (evloop_fd_add(&b.fd, EVLOOP_READ) < 0)
		abort();
	const int rounds = 10000;
	for (auto _ : state) {
		// The byte written to sv[0] reaches b first. So b makes its 10000th read and ends the loop
		// when a has made 9999.
		a.left = b.left = rounds;
		if (write(sv[0], "x", 1) != 1)
			break;
		evloop_run();
	}
	evloop_fd_delete(&a.fd);
	evloop_fd_delete(&b.fd);
	close(sv[0]);
	close(sv[1]);
	evloop_done();
	state.SetItemsProcessed(state.iterations() * rounds);
}
BENCHMARK(BM_SocketPingPong)->Unit(benchmark::kMillisecond);

struct sink {
	struct bstream_fd s;
	size_t got, want;
};

void sink_read(struct bstream *s, int)
{
	// Two steps outwards: from the stream to its descriptor stream, then to the sink that holds
	// the byte counts.
	auto *k = container_of(container_of(s, struct bstream_fd, stream), sink, s);
	int len;
	// Consumes each buffered piece until none is left; the total decides when the loop may end.
	while (bstream_get_read_buf(s, &len)) {
		k->got += (size_t)len;
		bstream_consume(s, len);
	}
	if (k->got >= k->want)
		evloop_end();
}

// 4 MiB through a stream pair over a socket pair, in 1 KiB writes.
void BM_StreamThroughput(benchmark::State &state)
{
	if (evloop_init() < 0)
		abort();
	const size_t total = 4 << 20;
	std::vector<char> chunk(1024, 'q');
	for (auto _ : state) {
		int sv[2];
		socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
		struct bstream_fd w = {};
		bstream_fd_init(&w, sv[0]);
		sink k = {};
		k.want = total;
		k.s.stream.notify_read = sink_read;
		bstream_fd_init(&k.s, sv[1]);
		// Queues 4096 writes of 1 KiB before the loop runs. What the socket cannot take at once is
		// left for the loop to send while the sink reads.
		for (size_t sent = 0; sent < total; sent += chunk.size())
			bstream_write(&w.stream, chunk.data(), (int)chunk.size(), false);
		evloop_run();
		// Both streams are freed before the descriptors they use are closed.
		bstream_free(&w.stream);
		bstream_free(&k.s.stream);
		close(sv[0]);
		close(sv[1]);
	}
	evloop_done();
	state.SetBytesProcessed(state.iterations() * (int64_t)total);
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond);

void BM_Md5(benchmark::State &state)
{
	std::vector<unsigned char> data(1 << 20, 0x5a);
	unsigned char d[16];
	for (auto _ : state) {
		// A context serves one digest, so each iteration begins a new one over the same 1 MiB.
		md5_ctx ctx;
		md5_begin(&ctx);
		md5_hash(data.data(), data.size(), &ctx);
		md5_end(d, &ctx);
		benchmark::DoNotOptimize(d);
	}
	state.SetBytesProcessed(state.iterations() * (int64_t)data.size());
}
BENCHMARK(BM_Md5);

} // namespace

BENCHMARK_MAIN();
