// Typed named attributes: tables, arrays, strings and numbers on tlv.
#pragma once

#include "vazavuz/tlv.h"

// A typed attribute carries the extended flag; its id is the type and its
// payload starts with a name header: 16-bit big-endian name length, the
// name, a NUL and zero padding to 4 bytes.  Members of arrays are unnamed.
enum tlvmsg_type {
	TLVMSG_TYPE_UNSPEC = 0,
	TLVMSG_TYPE_ARRAY = 1,
	TLVMSG_TYPE_TABLE = 2,
	TLVMSG_TYPE_STRING = 3,
	TLVMSG_TYPE_INT64 = 4,
	TLVMSG_TYPE_INT32 = 5,
	TLVMSG_TYPE_INT16 = 6,
	TLVMSG_TYPE_INT8 = 7,
	TLVMSG_TYPE_DOUBLE = 8,
	TLVMSG_TYPE_LAST = TLVMSG_TYPE_DOUBLE,
	TLVMSG_TYPE_BOOL = TLVMSG_TYPE_INT8,
};

struct tlvmsg_hdr {
	uint16_t namelen;	// big-endian, without the NUL
	uint8_t name[];
};

// One expected member: name and type (TLVMSG_TYPE_UNSPEC matches any).
struct tlvmsg_policy {
	const char *name;
	enum tlvmsg_type type;
};

// Bytes of the name header for a name of `namelen` bytes.
static inline constexpr unsigned tlvmsg_hdrlen(unsigned namelen)
{
	return tlv_pad(sizeof(tlvmsg_hdr) + namelen + 1);
}

static inline const tlvmsg_hdr *tlvmsg_hdr_of(const tlv_attr *attr)
{
	return (const tlvmsg_hdr *)tlv_data(attr);
}

static inline unsigned tlvmsg_namelen(const tlv_attr *attr)
{
	uint16_t v;
	memcpy(&v, tlv_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

// Accessors below expect an attribute that passed tlvmsg_check_attr (or
// was found by tlvmsg_parse, which checks every member).
static inline const char *tlvmsg_name(const tlv_attr *attr)
{
	return (const char *)tlvmsg_hdr_of(attr)->name;
}

static inline int tlvmsg_type(const tlv_attr *attr)
{
	return tlv_id(attr);
}

static inline void *tlvmsg_data(const tlv_attr *attr)
{
	char *d = (char *)tlv_data(attr);
	if (tlv_is_extended(attr))
		d += tlvmsg_hdrlen(tlvmsg_namelen(attr));
	return d;
}

static inline unsigned tlvmsg_data_len(const tlv_attr *attr)
{
	if (!tlv_is_extended(attr))
		return tlv_len(attr);
	return tlv_raw_len(attr) - ((char *)tlvmsg_data(attr) - (char *)attr);
}

static inline unsigned tlvmsg_len(const tlv_attr *attr)
{
	return tlvmsg_data_len(attr);
}

static inline unsigned tlvmsg_pad_len(const tlv_attr *attr)
{
	return tlv_pad_len(attr);
}

static inline tlv_attr *tlvmsg_next(const tlv_attr *attr)
{
	return tlv_next(attr);
}

static inline const char *tlvmsg_get_string(const tlv_attr *attr)
{
	return attr ? (const char *)tlvmsg_data(attr) : nullptr;
}

static inline uint8_t tlvmsg_get_u8(const tlv_attr *attr)
{
	return *(const uint8_t *)tlvmsg_data(attr);
}

static inline bool tlvmsg_get_bool(const tlv_attr *attr)
{
	return tlvmsg_get_u8(attr) != 0;
}

static inline uint16_t tlvmsg_get_u16(const tlv_attr *attr)
{
	uint16_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be16_to_cpu(v);
}

static inline uint32_t tlvmsg_get_u32(const tlv_attr *attr)
{
	uint32_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be32_to_cpu(v);
}

static inline uint64_t tlvmsg_get_u64(const tlv_attr *attr)
{
	uint64_t v;
	memcpy(&v, tlvmsg_data(attr), sizeof(v));
	return be64_to_cpu(v);
}

static inline double tlvmsg_get_double(const tlv_attr *attr)
{
	uint64_t v = tlvmsg_get_u64(attr);
	double d;
	memcpy(&d, &v, sizeof(d));
	return d;
}

// Walk the members stored in `len` bytes at `data` / nested in `attr` (a
// typed container or a plain outer attribute such as a buffer's head).
#define tlvmsg_for_each_attr(pos, data, len, rem) tlv_for_each_attr(pos, data, len, rem)
#define tlvmsg_for_each_member(pos, attr, rem)                                  \
	tlv_for_each_attr(pos, tlvmsg_data(attr), tlvmsg_data_len(attr), rem)

// True when the attribute is well formed: extended flag, a name header that
// fits with its NUL, a payload of the size its type needs (strings end with
// a NUL), and, for arrays and tables, every nested member well formed.
// With `name` the attribute must also have a non-empty name.
bool tlvmsg_check_attr(const tlv_attr *attr, bool name);
// True when `attr` is an array or table whose members are all well formed
// (named in a table) and of type `type` (TLVMSG_TYPE_UNSPEC: any).
bool tlvmsg_check_attr_list(const tlv_attr *attr, int type);

// Fill tb[i] with the first member whose name and type match policy[i]; a
// member of another type counts as absent; unmatched slots are cleared.
// 0, -EINVAL when there is no data, -EBADMSG when a member is malformed.
[[nodiscard]] int tlvmsg_parse(const tlvmsg_policy *policy, int count, tlv_attr **tb,
		 const void *data, unsigned len);
// The same by position for the unnamed members of an array: member i goes to
// slot i unless its type does not match.
[[nodiscard]] int tlvmsg_parse_array(const tlvmsg_policy *policy, int count, tlv_attr **tb,
		       const void *data, unsigned len);

// Parse the members of a container (typed, or a buffer's plain head).
[[nodiscard]] static inline int tlvmsg_parse_attr(const tlvmsg_policy *policy, int count,
				    tlv_attr **tb, const tlv_attr *attr)
{
	if (!attr)
		return tlvmsg_parse(policy, count, tb, nullptr, 0);
	return tlvmsg_parse(policy, count, tb, tlvmsg_data(attr), tlvmsg_data_len(attr));
}

// Reserve a typed member with `payload` bytes of zeroed data; none when the
// buffer cannot grow.
tlv_attr *tlvmsg_new(tlv_buf *buf, int type, const char *name, unsigned payload);
// Append a typed member holding a copy of the data (integers big-endian);
// 0, or the buffer's error (tlv_buf_error) when it cannot grow.  Builders
// may ignore each append and check tlv_buf_error once before sending.
int tlvmsg_add_field(tlv_buf *buf, int type, const char *name, const void *data,
		     unsigned len);

// Open a named array (array set) or table that receives the following
// members; the cookie goes to tlvmsg_close_nested (none on failure).
void *tlvmsg_open_nested(tlv_buf *buf, const char *name, bool array);

static inline void tlvmsg_close_nested(tlv_buf *buf, void *cookie)
{
	tlv_nest_end(buf, cookie);
}

static inline void *tlvmsg_open_array(tlv_buf *buf, const char *name)
{
	return tlvmsg_open_nested(buf, name, true);
}

static inline void *tlvmsg_open_table(tlv_buf *buf, const char *name)
{
	return tlvmsg_open_nested(buf, name, false);
}

static inline void tlvmsg_close_array(tlv_buf *buf, void *cookie)
{
	tlv_nest_end(buf, cookie);
}

static inline void tlvmsg_close_table(tlv_buf *buf, void *cookie)
{
	tlv_nest_end(buf, cookie);
}

// Reserve a string member of up to `maxlen` bytes that the caller writes in
// place (the returned area holds maxlen + 1 zeroed bytes), then finish it at
// its actual length with tlvmsg_add_string_buffer.  None when out of room.
char *tlvmsg_alloc_string_buffer(tlv_buf *buf, const char *name, unsigned maxlen);
void tlvmsg_add_string_buffer(tlv_buf *buf);

static inline int tlvmsg_add_string(tlv_buf *buf, const char *name, const char *s)
{
	return tlvmsg_add_field(buf, TLVMSG_TYPE_STRING, name, s, strlen(s) + 1);
}

static inline int tlvmsg_add_u8(tlv_buf *buf, const char *name, uint8_t v)
{
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT8, name, &v, sizeof(v));
}

static inline int tlvmsg_add_bool(tlv_buf *buf, const char *name, bool v)
{
	return tlvmsg_add_u8(buf, name, v ? 1 : 0);
}

static inline int tlvmsg_add_u16(tlv_buf *buf, const char *name, uint16_t v)
{
	v = cpu_to_be16(v);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT16, name, &v, sizeof(v));
}

static inline int tlvmsg_add_u32(tlv_buf *buf, const char *name, uint32_t v)
{
	v = cpu_to_be32(v);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT32, name, &v, sizeof(v));
}

static inline int tlvmsg_add_u64(tlv_buf *buf, const char *name, uint64_t v)
{
	v = cpu_to_be64(v);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_INT64, name, &v, sizeof(v));
}

static inline int tlvmsg_add_double(tlv_buf *buf, const char *name, double d)
{
	uint64_t v;
	memcpy(&v, &d, sizeof(v));
	v = cpu_to_be64(v);
	return tlvmsg_add_field(buf, TLVMSG_TYPE_DOUBLE, name, &v, sizeof(v));
}
