// unpack_bench: decode speed of the loader's one-call decoder on the host
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "loader/tools/bootimg.h"
#include "loader/unpack.h"

static double now()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 3) {
		std::fputs("usage: loader_unpack_bench STREAM [ROUNDS]\n", stderr);
		return 1;
	}
	int rounds = argc == 3 ? std::atoi(argv[2]) : 5;
	bootimg_bytes s;
	std::string err;
	if (!bootimg_read_file(argv[1], s, err) || s.size() < BOOTIMG_LZMA_HEADER) {
		std::fprintf(stderr, "loader_unpack_bench: %s\n", err.empty() ? "stream too short" : err.c_str());
		return 1;
	}
	uint32_t size = uint32_t(s[5] | s[6] << 8 | s[7] << 16 | uint32_t(s[8]) << 24), lc, lp, pb;
	if (unpack_props(s[0], &lc, &lp, &pb) != 0 || size == 0 || size > BOOTIMG_KERNEL_MAX) {
		std::fputs("loader_unpack_bench: not a kernel stream\n", stderr);
		return 1;
	}
	std::vector<uint8_t> out(size), probs(unpack_probs_size(lc, lp));
	double best = 1e9;
	for (int i = 0; i < rounds; i++) {
		uint32_t used;
		double t0 = now();
		int r = unpack_kernel(out.data(), size, &s[13], uint32_t(s.size() - 13), s.data(),
				      probs.data(), &used);
		double t = now() - t0;
		if (r != UNPACK_OK) {
			std::fputs("loader_unpack_bench: data error\n", stderr);
			return 1;
		}
		best = t < best ? t : best;
	}
	std::printf("loader decoder: %u bytes from %zu in %.3f s (best of %d), %.1f MB/s\n", size,
		    s.size(), best, rounds, size / best / 1e6);
	return 0;
}
