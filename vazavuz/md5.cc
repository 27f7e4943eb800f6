// MD5 message digest (RFC 1321) and whole-file digests.
#include "vazavuz/md5.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Computes MD5 digests of data fed in pieces, and of whole files. md5_begin sets up a context,
// md5_hash takes any number of pieces, and md5_end pads the message and writes 16 bytes. The
// context carries the four state words, a byte count in lo and hi, and a buffer for an incomplete
// block; the low six bits of the count tell how full that buffer is.
constexpr uint32_t K[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotations, four per round; each round repeats its row four times.
constexpr unsigned char S[16] = { 7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21 };

inline uint32_t rol(uint32_t v, unsigned s)
{
	// Needs s from 1 to 31, since a shift by 32 is undefined; the table above stays within 4 to
	// 23.
	return (v << s) | (v >> (32 - s));
}

inline uint32_t load_le32(const unsigned char *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store_le32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}

void transform(struct md5_ctx *ctx, const unsigned char *block)
{
	uint32_t m[16];
	for (int i = 0; i < 16; i++)
		m[i] = load_le32(block + 4 * i);

	uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;
		switch (i / 16) {
		// Each round mixes with its own function and reads the words in its own order: i = 17
		// gives g = 86 % 16 = 6.
		case 0: f = (b & c) | (~b & d); g = i; break;
		case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
		case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
		default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
		}
		uint32_t t = d;
		d = c;
		c = b;
		b = b + rol(a + f + K[i] + m[g], S[(i / 16) * 4 + i % 4]);
		a = t;
	}
	ctx->a += a;
	ctx->b += b;
	ctx->c += c;
	ctx->d += d;
}

} // namespace

void md5_begin(struct md5_ctx *ctx)
{
	ctx->a = 0x67452301;
	ctx->b = 0xefcdab89;
	ctx->c = 0x98badcfe;
	ctx->d = 0x10325476;
	ctx->lo = 0;
	ctx->hi = 0;
}

void md5_hash(const void *data, size_t length, struct md5_ctx *ctx)
{
	const unsigned char *p = (const unsigned char *)data;
	size_t used = ctx->lo & 0x3f;

	// The sum is 64 bits wide to catch the carry: lo = 0xfffffff0 plus 0x20 leaves lo = 0x10 and
	// adds 1 to hi.
	uint64_t sum = (uint64_t)ctx->lo + (uint32_t)length;
	ctx->lo = (uint32_t)sum;
	ctx->hi += (uint32_t)(sum >> 32) + (uint32_t)((uint64_t)length >> 32);

	if (used) {
		size_t take = 64 - used;
		if (take > length) {
			memcpy(ctx->buffer + used, p, length);
			return;
		}
		memcpy(ctx->buffer + used, p, take);
		transform(ctx, ctx->buffer);
		p += take;
		length -= take;
	}
	// Full blocks are hashed straight from the input, without passing through the buffer.
	for (; length >= 64; p += 64, length -= 64)
		transform(ctx, p);
	memcpy(ctx->buffer, p, length);
}

void md5_end(void *resbuf, struct md5_ctx *ctx)
{
	// Bit count, taken before the padding changes the byte count.
	uint64_t bits = (((uint64_t)ctx->hi << 32) | ctx->lo) << 3;
	static const unsigned char pad[64] = { 0x80 };
	size_t used = ctx->lo & 0x3f;
	// Pads to 56 bytes modulo 64, leaving room for the 8-byte length. With 10 bytes used it adds
	// 46; with 60 it adds 60, running into another block. At least the 0x80 byte is added.
	md5_hash(pad, used < 56 ? 56 - used : 120 - used, ctx);

	unsigned char len[8];
	store_le32(len, (uint32_t)bits);
	store_le32(len + 4, (uint32_t)(bits >> 32));
	// These 8 bytes complete the block, so the state is final when it is read below.
	md5_hash(len, 8, ctx);

	unsigned char *out = (unsigned char *)resbuf;
	store_le32(out, ctx->a);
	store_le32(out + 4, ctx->b);
	store_le32(out + 8, ctx->c);
	store_le32(out + 12, ctx->d);
	// Wipes the context, so it needs md5_begin before it is used again.
	memset(ctx, 0, sizeof(*ctx));
}

// Returns the number of bytes hashed, 0 for an empty file, or -1 with errno set. The digest is
// written only on success.
int64_t md5sum(const char *file, void *md5_buf)
{
	int fd = open(file, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;

	struct md5_ctx ctx;
	md5_begin(&ctx);
	unsigned char buf[256];
	int64_t total = 0;
	for (;;) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			// A short digest would pass for the file's: report the failure.
			int err = errno;
			// close may change errno, so the read error is saved around it.
			close(fd);
			errno = err;
			return -1;
		}
		if (n == 0)
			break;
		md5_hash(buf, (size_t)n, &ctx);
		total += n;
	}
	close(fd);
	md5_end(md5_buf, &ctx);
	return total;
}

void md5_to_hex(const void *digest, char out[33])
{
	static const char hex[] = "0123456789abcdef";
	const unsigned char *d = (const unsigned char *)digest;
	for (int i = 0; i < 16; i++) {
		// High digit first: 0x9f becomes "9f".
		out[2 * i] = hex[d[i] >> 4];
		out[2 * i + 1] = hex[d[i] & 15];
	}
	out[32] = '\0';
}
