// Attribute wire format: big-endian header word, payload padded to 4 bytes.
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include "vazavuz/utils.h"

// Header word: bit 31 extended flag, bits 30-24 id, bits 23-0 raw length
// (header included).  The payload is padded with zero bytes to 4.
enum : uint32_t {
	TLV_ATTR_EXTENDED = 0x80000000u,
	TLV_ATTR_ID_MASK = 0x7f000000u,
	TLV_ATTR_ID_SHIFT = 24,
	TLV_ATTR_LEN_MASK = 0x00ffffffu,
	TLV_ATTR_ALIGN = 4,
	TLV_ATTR_HDR_LEN = 4,
};

struct tlv_attr {
	uint32_t id_len;	// big-endian header word
	uint8_t data[];
};

// A growable buffer holding one outer attribute under construction.
// `head` is the attribute that receives new members (moves while nesting).
// Zero the record before its first tlv_buf_init (`tlv_buf b = {};`).
struct tlv_buf {
	tlv_attr *head;
	// Optional growth hook: make room for `extra` more bytes after
	// `buflen`; the default reallocates.  Returns false when it cannot.
	bool (*grow)(tlv_buf *buf, int extra);
	int buflen;
	void *buf;
	// First failure since tlv_buf_init: -ENOMEM when the buffer could not
	// grow, -EMSGSIZE when the message would exceed the 24-bit length.
	// Builders append without checking each step and test this once.
	int error;
};

static inline constexpr unsigned tlv_pad(unsigned len)
{
	return (len + TLV_ATTR_ALIGN - 1) & ~(unsigned)(TLV_ATTR_ALIGN - 1);
}

static inline uint32_t tlv_hdr(const tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, &attr->id_len, sizeof(v));
	return be32_to_cpu(v);
}

static inline unsigned tlv_id(const tlv_attr *attr)
{
	return (tlv_hdr(attr) & TLV_ATTR_ID_MASK) >> TLV_ATTR_ID_SHIFT;
}

static inline bool tlv_is_extended(const tlv_attr *attr)
{
	return tlv_hdr(attr) & TLV_ATTR_EXTENDED;
}

// Length of header and payload, as stored.
static inline unsigned tlv_raw_len(const tlv_attr *attr)
{
	return tlv_hdr(attr) & TLV_ATTR_LEN_MASK;
}

// Length of the payload alone (0 for a malformed header shorter than 4).
static inline unsigned tlv_len(const tlv_attr *attr)
{
	unsigned l = tlv_raw_len(attr);
	return l < TLV_ATTR_HDR_LEN ? 0 : l - TLV_ATTR_HDR_LEN;
}

// Bytes the attribute occupies in its container, padding included.
static inline unsigned tlv_pad_len(const tlv_attr *attr)
{
	return tlv_pad(tlv_raw_len(attr));
}

static inline void *tlv_data(const tlv_attr *attr)
{
	return (void *)attr->data;
}

static inline tlv_attr *tlv_next(const tlv_attr *attr)
{
	return (tlv_attr *)((const char *)attr + tlv_pad_len(attr));
}

// True when an attribute header can be read at `attr` and its raw length
// (at least a header) fits into the `rem` bytes left.
static inline bool tlv_attr_fits(const tlv_attr *attr, size_t rem)
{
	if (rem < TLV_ATTR_HDR_LEN)
		return false;
	unsigned l = tlv_raw_len(attr);
	return l >= TLV_ATTR_HDR_LEN && l <= rem;
}

static inline size_t tlv_rem_after(const tlv_attr *attr, size_t rem)
{
	size_t l = tlv_pad_len(attr);
	return l > rem ? 0 : rem - l;
}

// Big-endian payload readers; the caller has checked the payload length.
static inline uint8_t tlv_get_u8(const tlv_attr *attr)
{
	return attr->data[0];
}

static inline uint16_t tlv_get_u16(const tlv_attr *attr)
{
	uint16_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t tlv_get_u32(const tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t tlv_get_u64(const tlv_attr *attr)
{
	uint64_t v;
	memcpy(&v, attr->data, sizeof(v));
	return be64_to_cpu(v);
}

// Walk the attributes stored in `len` bytes at `data`; stops at the first
// header that does not fit (the rest is left in `rem`).
#define tlv_for_each_attr(pos, data, len, rem)                                  \
	for (rem = (len), pos = (tlv_attr *)(data); tlv_attr_fits(pos, rem);     \
	     rem = tlv_rem_after(pos, rem), pos = tlv_next(pos))

// Walk the members nested in the payload of `attr`.
#define tlv_for_each_member(pos, attr, rem)                                     \
	tlv_for_each_attr(pos, tlv_data(attr), tlv_len(attr), rem)

// Resets the buffer to one empty outer attribute with that id; 0, or a
// negative errno value when memory runs out.  The buffer may be reused
// after tlv_buf_free (or directly, keeping its memory).
[[nodiscard]] int tlv_buf_init(tlv_buf *buf, int id);
void tlv_buf_free(tlv_buf *buf);
// Make room for `extra` more bytes; false when that is impossible.
[[nodiscard]] bool tlv_buf_grow(tlv_buf *buf, int extra);

// 0, or the first failure of an append since tlv_buf_init.
[[nodiscard]] static inline int tlv_buf_error(const tlv_buf *buf)
{
	return buf->head ? buf->error : (buf->error ? buf->error : -ENOMEM);
}

// Reserve a new attribute of `payload` bytes at the end of the head (its
// header set, payload and padding zeroed); none when the buffer cannot grow
// or the outer attribute would exceed the 24-bit length.
tlv_attr *tlv_new(tlv_buf *buf, int id, unsigned payload);
// Append a plain attribute holding a copy of the data.
tlv_attr *tlv_put(tlv_buf *buf, int id, const void *data, unsigned len);
// Append a complete attribute (header included, at least 4 bytes).
tlv_attr *tlv_put_raw(tlv_buf *buf, const void *data, unsigned len);

static inline tlv_attr *tlv_put_u8(tlv_buf *buf, int id, uint8_t v)
{
	return tlv_put(buf, id, &v, sizeof(v));
}

static inline tlv_attr *tlv_put_u16(tlv_buf *buf, int id, uint16_t v)
{
	v = cpu_to_be16(v);
	return tlv_put(buf, id, &v, sizeof(v));
}

static inline tlv_attr *tlv_put_u32(tlv_buf *buf, int id, uint32_t v)
{
	v = cpu_to_be32(v);
	return tlv_put(buf, id, &v, sizeof(v));
}

static inline tlv_attr *tlv_put_u64(tlv_buf *buf, int id, uint64_t v)
{
	v = cpu_to_be64(v);
	return tlv_put(buf, id, &v, sizeof(v));
}

static inline tlv_attr *tlv_put_string(tlv_buf *buf, int id, const char *s)
{
	return tlv_put(buf, id, s, strlen(s) + 1);
}

// Open a nested attribute that receives the following members; returns a
// cookie for tlv_nest_end, or none when the buffer cannot grow.
void *tlv_nest_start(tlv_buf *buf, int id);
// Close the attribute opened with that cookie (none: nothing to do).
void tlv_nest_end(tlv_buf *buf, void *cookie);

// Header helpers for code that builds attributes in place.
void tlv_set_hdr(tlv_attr *attr, unsigned id, unsigned raw_len, bool extended);
void tlv_set_raw_len(tlv_attr *attr, unsigned raw_len);
void tlv_fill_pad(tlv_attr *attr);

// An owned copy (malloc) of the whole attribute, or none.
tlv_attr *tlv_memdup(const tlv_attr *attr);
// True when both are absent, or both present with identical bytes.
bool tlv_attr_equal(const tlv_attr *a, const tlv_attr *b);

// A message buffer owned by one scope: set up on construction, freed on
// destruction.  Appends go through buf(); error() is 0 or the first failure.
class tlv_builder {
public:
	explicit tlv_builder(int id = 0) : init_error_(tlv_buf_init(&b_, id)) {}
	~tlv_builder() { tlv_buf_free(&b_); }
	tlv_builder(const tlv_builder &) = delete;
	tlv_builder &operator=(const tlv_builder &) = delete;

	tlv_buf *buf() { return &b_; }
	const tlv_attr *head() const { return b_.head; }
	[[nodiscard]] int error() const { return init_error_ ? init_error_ : tlv_buf_error(&b_); }

private:
	tlv_buf b_ = {};
	int init_error_;
};
