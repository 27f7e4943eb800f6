// guard_fdt: a flattened device tree unpacked into a directory, as the kernel shows it.
#pragma once

#include <cstdint>
#include <span>

// Writes the tree of BLOB below the directory DIR: one directory per node
// (named as in the tree, with its unit address) and one file per property
// holding its raw bytes. Returns 0, -EINVAL for a blob that is not a valid
// tree (nothing is trusted: every offset and length is checked), or -errno.
[[nodiscard]] int fdt_unpack(int dir, std::span<const uint8_t> blob);
