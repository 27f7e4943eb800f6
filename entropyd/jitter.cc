// CPU timing-jitter random bytes: time deltas of a memory walk, conditioned with MD5.
#include "entropyd/jitterentropy.h"

#include "vazavuz/md5.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <memory>

struct rand_data {
	unsigned int osr;
	uint64_t prev = 0;
	unsigned char pool[16] = {};
	unsigned char mem[2048] = {};
	unsigned int pos = 0;
};

namespace {

// Time deltas gathered for one 8-byte block, per oversampling step.
constexpr int deltas_per_block = 128;

uint64_t now_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// One timed memory walk; its duration's jitter is the noise source.
uint64_t measure(rand_data *ec)
{
	uint64_t start = now_ns();
	for (int i = 0; i < 64; i++) {
		ec->pos = (ec->pos + 67) % sizeof(ec->mem);
		ec->mem[ec->pos] = (unsigned char)(ec->mem[ec->pos] + 1 + (start & 0xff));
	}
	uint64_t end = now_ns();
	uint64_t delta = end - start;
	uint64_t d2 = delta - ec->prev;
	ec->prev = delta;
	return d2 ^ end;
}

} // namespace

int jent_entropy_init(void)
{
	timespec res;
	if (clock_getres(CLOCK_MONOTONIC, &res) || res.tv_sec || res.tv_nsec > 1000)
		return 1; // no fine-grained clock
	auto ec = std::make_unique<rand_data>();
	uint64_t last = 0, stuck = 0, zero = 0;
	for (int i = 0; i < 1024; i++) {
		uint64_t start = now_ns();
		(void)measure(ec.get());
		uint64_t delta = now_ns() - start;
		if (!delta)
			zero++;
		if (delta == last)
			stuck++;
		last = delta;
	}
	if (zero > 100)
		return 2; // the clock does not advance across a walk
	if (stuck > 900)
		return 3; // no variation between walks
	return 0;
}

rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int)
{
	rand_data *ec = new (std::nothrow) rand_data;
	if (ec)
		ec->osr = osr ? osr : 1;
	return ec;
}

void jent_entropy_collector_free(rand_data *ec)
{
	if (!ec)
		return;
	explicit_bzero(ec, sizeof(*ec));
	delete ec;
}

long jent_read_entropy(rand_data *ec, char *data, size_t len)
{
	if (!ec || !data)
		return -1;
	for (size_t done = 0; done < len; done += 8) {
		md5_ctx ctx;
		md5_begin(&ctx);
		md5_hash(ec->pool, sizeof(ec->pool), &ctx);
		for (unsigned int n = 0; n < deltas_per_block * ec->osr; n++) {
			uint64_t d = measure(ec);
			md5_hash(&d, sizeof(d), &ctx);
		}
		md5_end(ec->pool, &ctx);
		size_t take = len - done < 8 ? len - done : 8;
		memcpy(data + done, ec->pool, take);
		// The bytes handed out are not kept: the pool's other half carries on.
		memcpy(ec->pool, ec->pool + 8, 8);
		explicit_bzero(ec->pool + 8, 8);
	}
	return (long)len;
}
