// unpack_bench: decode speed of the loader's one-call decoder against liblzma, like with like, output checked
//
// Both decoders run in this process over the same stream in memory, into a
// buffer allocated beforehand, best of ROUNDS each; every output is compared
// with the original image, byte for byte.
#include <lzma.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One liblzma decode of the whole stream (the .lzma "alone" format) into OUT.
static bool liblzma_decode(const bootimg_bytes &s, std::vector<uint8_t> &out)
{
	lzma_stream z = LZMA_STREAM_INIT;
	if (lzma_alone_decoder(&z, UINT64_MAX) != LZMA_OK)
		return false;
	z.next_in = s.data();
	z.avail_in = s.size();
	z.next_out = out.data();
	z.avail_out = out.size();
	lzma_ret r = lzma_code(&z, LZMA_FINISH);
	size_t got = out.size() - z.avail_out;
	lzma_end(&z);
	return (r == LZMA_STREAM_END || r == LZMA_OK) && got == out.size();
}

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 4) {
		std::fputs("usage: loader_unpack_bench STREAM ORIGINAL [ROUNDS]\n", stderr);
		return 1;
	}
	int rounds = argc == 4 ? std::atoi(argv[3]) : 5;
	bootimg_bytes s, orig;
	std::string err;
	if (!bootimg_read_file(argv[1], s, err) || s.size() < BOOTIMG_LZMA_HEADER ||
	    !bootimg_read_file(argv[2], orig, err)) {
		std::fprintf(stderr, "loader_unpack_bench: %s\n", err.empty() ? "stream too short" : err.c_str());
		return 1;
	}
	uint32_t size = uint32_t(s[5] | s[6] << 8 | s[7] << 16 | uint32_t(s[8]) << 24), lc, lp, pb;
	if (unpack_props(s[0], &lc, &lp, &pb) != 0 || size == 0 || size > BOOTIMG_KERNEL_MAX || size != orig.size()) {
		std::fputs("loader_unpack_bench: not a kernel stream of the original's size\n", stderr);
		return 1;
	}
	std::vector<uint8_t> out(size), probs(unpack_probs_size(lc, lp));
	double ours = 1e9, theirs = 1e9;
	for (int i = 0; i < rounds; i++) {
		std::memset(out.data(), 0, out.size());
		uint32_t used;
		double t0 = now();
		int r = unpack_kernel(out.data(), size, &s[13], uint32_t(s.size() - 13), s.data(), probs.data(),
				      &used);
		double t = now() - t0;
		if (r != UNPACK_OK || std::memcmp(out.data(), orig.data(), size)) {
			std::fputs("loader_unpack_bench: the loader's decoder gave wrong bytes\n", stderr);
			return 1;
		}
		ours = t < ours ? t : ours;

		std::memset(out.data(), 0, out.size());
		t0 = now();
		bool ok = liblzma_decode(s, out);
		t = now() - t0;
		if (!ok || std::memcmp(out.data(), orig.data(), size)) {
			std::fputs("loader_unpack_bench: liblzma gave wrong bytes\n", stderr);
			return 1;
		}
		theirs = t < theirs ? t : theirs;
	}
	std::printf("loader decoder: %u bytes from %zu in %.3f s, %.1f MB/s (best of %d, output checked)\n", size,
		    s.size(), ours, size / ours / 1e6, rounds);
	std::printf("liblzma:        %u bytes from %zu in %.3f s, %.1f MB/s (best of %d, output checked)\n", size,
		    s.size(), theirs, size / theirs / 1e6, rounds);
	std::printf("loader / liblzma time: %.2f\n", ours / theirs);
	return 0;
}
