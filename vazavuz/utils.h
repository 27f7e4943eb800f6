// Small shared helpers: array size, one-block allocation, byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef ARRAY_SIZE
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#endif

// One zeroed allocation for a record of head_size bytes followed by further
// zeroed areas, each rounded up to 4 bytes. The variable arguments are pairs
// (address of a pointer, size), closed by a null pointer; each pointer receives
// its area's address. Returns the record (free it with free()), or null.
//   char *name; struct rec *r = (struct rec *)calloc_multi(sizeof(*r), &name, len + 1, nullptr);
void *calloc_multi(size_t head_size, ...) __attribute__((sentinel));

// Byte order: the wire and the messages are big-endian.
template <class T>
constexpr T vz_swap_be(T v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	if constexpr (sizeof(T) == 2)
		return __builtin_bswap16(v);
	else if constexpr (sizeof(T) == 4)
		return __builtin_bswap32(v);
	else
		return __builtin_bswap64(v);
#else
	return v;
#endif
}

static inline uint16_t cpu_to_be16(uint16_t v) { return vz_swap_be(v); }
static inline uint32_t cpu_to_be32(uint32_t v) { return vz_swap_be(v); }
static inline uint64_t cpu_to_be64(uint64_t v) { return vz_swap_be(v); }
static inline uint16_t be16_to_cpu(uint16_t v) { return cpu_to_be16(v); }
static inline uint32_t be32_to_cpu(uint32_t v) { return cpu_to_be32(v); }
static inline uint64_t be64_to_cpu(uint64_t v) { return cpu_to_be64(v); }

// Milliseconds on the monotonic clock.
int64_t vz_monotonic_ms(void);
