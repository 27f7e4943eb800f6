// MD5 message digest.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_ctx {
	uint32_t lo, hi;
	uint32_t a, b, c, d;
	unsigned char buffer[64];
};

void md5_begin(struct md5_ctx *ctx);
void md5_hash(const void *data, size_t length, struct md5_ctx *ctx);
void md5_end(void *resbuf, struct md5_ctx *ctx);  // 16 bytes out

// MD5 of a whole file; the number of bytes hashed, or -1 when it cannot be
// opened or read.
int64_t md5sum(const char *file, void *md5_buf);
// 32 lower-case hex digits and a NUL into out.
void md5_to_hex(const void *digest, char out[33]);
