// The snapshot layout of raw flash: a chain of checksummed records in erase blocks.
#pragma once

#include "fsutils/volume.h"

#include <cstdint>

constexpr uint32_t snap_max_length = 8 * 1024 * 1204;

// A record header as held in memory; on flash each word is big-endian.
struct file_header {
	char magic[4];
	char type[4];   // "DATA" or "CONF"
	uint32_t seq;
	uint32_t length;
	uint32_t md5[4];
};

// Reads the header at block BLOCK; 0, or -1 on a read error.
[[nodiscard]] int snapshot_read_header(volume *v, int block, file_header &hdr);
// true when HDR has the magic, TYPE and a valid length.
bool snapshot_header_valid(const file_header &hdr, const char *type);
// The next free block behind the DATA chain from block 0; *seq the chain's last number.
int snapshot_next_free(volume *v, uint32_t *seq);
// The sentinel's block or -1; COPY and SENTINEL receive the two headers (magic cleared when absent).
int config_find(volume *v, file_header *copy, file_header *sentinel);
// Copies the record at BLOCK into FILE; the block after the record, or -1.
int snapshot_read_file(volume *v, int block, const char *file, const char *type);
// Writes FILE as a record at BLOCK; 0 or -1.
[[nodiscard]] int snapshot_write_file(volume *v, int block, const char *file, uint32_t seq, const char *type);
[[nodiscard]] int sentinel_write(volume *v, uint32_t seq);
[[nodiscard]] int volatile_write(volume *v, uint32_t seq);
// 0 when FILE's MD5 is MD5 (as four header words).
int verify_file_hash(const char *file, const uint32_t md5[4]);
