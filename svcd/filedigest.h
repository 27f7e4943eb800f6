// Digest of a file an instance reads, taken without ever blocking the manager.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest file digested; a longer one is refused.
constexpr size_t FILE_DIGEST_MAX = 16u << 20;

// MD5 of the content of `path` into md5 (16 bytes). Only a regular file is
// read (a symbolic link is followed to one), opened without blocking and
// without becoming a controlling terminal. 0; -EINVAL when it is not a
// regular file, -EFBIG when larger than `max` bytes, else minus errno of
// the failed open or read. md5 is untouched on failure.
[[nodiscard]] int file_digest(const char *path, uint8_t *md5, size_t max = FILE_DIGEST_MAX);
