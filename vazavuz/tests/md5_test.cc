// MD5 digests: the RFC 1321 vectors, split input, files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "vazavuz/md5.h"

namespace {

// Runs data through the incremental calls md5_begin, md5_hash and md5_end and compares the hex
// text with known digests. hex_of feeds its input in pieces of at most step bytes, so the same
// data can be cut in different places; empty data makes no md5_hash call, and step must be above
// zero or the loop would not advance. The file test then uses hex_of as its reference for what
// md5sum reads from disk.
std::string hex_of(const std::string &data, size_t step)
{
	md5_ctx ctx;
	md5_begin(&ctx);
	for (size_t i = 0; i < data.size(); i += step)
		md5_hash(data.data() + i, std::min(step, data.size() - i), &ctx);
	unsigned char d[16];
	md5_end(d, &ctx);
	char out[33];
	md5_to_hex(d, out);
	return out;
}

TEST(Md5, Rfc1321VectorsInAnySplit)
{
	struct { const char *in, *out; } v[] = {
		{ "", "d41d8cd98f00b204e9800998ecf8427e" },
		{ "a", "0cc175b9c0f1b6a831c399e269772661" },
		{ "abc", "900150983cd24fb0d6963f7d28e17f72" },
		{ "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
		{ "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
		{ "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		  "d174ab98d277d9f5a5611c2c9f419d9f" },
		{ "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		  "57edf4a22be3c955ac49da2e2107b67a" },
	};
	for (auto &t : v)
		for (size_t step : { 1, 3, 63, 64, 1000 })
			EXPECT_EQ(hex_of(t.in, step), t.out) << t.in << " step " << step;
	// Lengths around the padding boundary: 55, 56 and 64 bytes.
	EXPECT_EQ(hex_of(std::string(55, 'a'), 7), "ef1772b6dff9a122358552954ad0df65");
	// Padding adds at least one byte and an 8-byte length: 55 + 1 + 8 fills a 64-byte block
	// exactly, while 56 spills into a second block.
	EXPECT_EQ(hex_of(std::string(56, 'a'), 64), "3b0c8ac703f828b04c6c197006d17218");
	EXPECT_EQ(hex_of(std::string(64, 'a'), 5), "014842d480b571495a4a0363793f7367");
}

TEST(Md5, FileDigestAndCount)
{
	char path[] = "/tmp/vz-md5-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	std::string data;
	for (int i = 0; i < 1000; i++)
		data += "line " + std::to_string(i) + "\n";
	ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	close(fd);

	unsigned char d[16];
	EXPECT_EQ(md5sum(path, d), (int64_t)data.size());
	char out[33];
	md5_to_hex(d, out);
	// The data is 8890 bytes (10 lines of 7, 90 of 8 and 900 of 9), so hex_of takes it in pieces
	// of 4096, 4096 and 698.
	EXPECT_EQ(out, hex_of(data, 4096));
	unlink(path);

	EXPECT_EQ(md5sum("/nonexistent/file", d), -1);
	// A directory opens but cannot be read.
	EXPECT_EQ(md5sum("/tmp", d), -1);
}

} // namespace
