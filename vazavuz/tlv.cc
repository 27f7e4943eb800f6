// Attribute wire format: buffer building, nesting, copies and comparison.
#include "vazavuz/tlv.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Everything lives inside the outer attribute at the start of the buffer,
// so that attribute's 24-bit length bounds the whole message.
constexpr size_t max_msg = TLV_ATTR_LEN_MASK & ~(size_t)(TLV_ATTR_ALIGN - 1);

// On failure the old block, buf and buflen stay as they were. On success the block may have moved,
// and tlv_buf_grow then recomputes head.
bool default_grow(tlv_buf *buf, int extra)
{
	// Grow in steps of at least 256 bytes, doubling for larger messages.
	size_t want = (size_t)buf->buflen + (size_t)extra;
	size_t len = buf->buflen < 256 ? 256 : (size_t)buf->buflen;
	while (len < want)
		len *= 2;
	// max_msg is 0xfffffc, so the 16 bytes of slack still let doubling reach 0x1000000. A further
	// doubling is replaced by the exact size wanted.
	if (len > max_msg + 16)
		len = want;
	void *p = realloc(buf->buf, len);
	if (!p)
		return false;
	buf->buf = p;
	buf->buflen = (int)len;
	return true;
}

size_t head_offset(const tlv_buf *buf)
{
	return (const char *)buf->head - (const char *)buf->buf;
}

// Offset of the end of the head, where the next member goes.
size_t tail_offset(const tlv_buf *buf)
{
	return head_offset(buf) + tlv_pad_len(buf->head);
}

// The sum must stay within 24 bits, as tlv_set_hdr masks off anything above. The max_msg check in
// reserve ensures that for appended members.
void grow_head(tlv_buf *buf, unsigned bytes)
{
	tlv_set_raw_len(buf->head, tlv_raw_len(buf->head) + bytes);
}

} // namespace

void tlv_set_hdr(tlv_attr *attr, unsigned id, unsigned raw_len, bool extended)
{
	// Id 5 with raw length 9 gives 0x05000009, stored as bytes 05 00 00 09. An id above 127 loses
	// its high bits here.
	uint32_t v = ((id << TLV_ATTR_ID_SHIFT) & TLV_ATTR_ID_MASK) | (raw_len & TLV_ATTR_LEN_MASK);
	if (extended)
		v |= TLV_ATTR_EXTENDED;
	v = cpu_to_be32(v);
	memcpy(&attr->id_len, &v, sizeof(v));
}

void tlv_set_raw_len(tlv_attr *attr, unsigned raw_len)
{
	uint32_t h = tlv_hdr(attr);
	tlv_set_hdr(attr, (h & TLV_ATTR_ID_MASK) >> TLV_ATTR_ID_SHIFT, raw_len, h & TLV_ATTR_EXTENDED);
}

void tlv_fill_pad(tlv_attr *attr)
{
	// Raw length 9 pads to 12, so three bytes are cleared. They must already lie inside the
	// caller's memory.
	unsigned raw = tlv_raw_len(attr), pad = tlv_pad(raw);
	memset((char *)attr + raw, 0, pad - raw);
}

bool tlv_buf_grow(tlv_buf *buf, int extra)
{
	if (extra < 0)
		return false;
	// Keep head as an offset, because growing can move the block and leave the old pointer
	// dangling. A custom hook must store any new address in buf->buf.
	size_t off = buf->head ? head_offset(buf) : 0;
	bool (*grow)(tlv_buf *, int) = buf->grow ? buf->grow : default_grow;
	if (!grow(buf, extra))
		return false;
	if (buf->head)
		buf->head = (tlv_attr *)((char *)buf->buf + off);
	return true;
}

int tlv_buf_init(tlv_buf *buf, int id)
{
	buf->error = 0;
	if (buf->buflen < (int)TLV_ATTR_HDR_LEN || !buf->buf) {
		// With head null, growing does not compute an offset from a stale pointer, and if it
		// fails, later appends are refused.
		buf->head = nullptr;
		if (!tlv_buf_grow(buf, TLV_ATTR_HDR_LEN))
			return buf->error = -ENOMEM;
	}
	buf->head = (tlv_attr *)buf->buf;
	tlv_set_hdr(buf->head, id, TLV_ATTR_HDR_LEN, false);
	return 0;
}

void tlv_buf_free(tlv_buf *buf)
{
	// The grow hook stays set for reuse, so memory it supplies must be acceptable to free().
	free(buf->buf);
	buf->buf = nullptr;
	buf->head = nullptr;
	buf->buflen = 0;
	buf->error = 0;
}

static tlv_attr *fail(tlv_buf *buf, int err)
{
	// Later failures are often consequences of the first, so only the first code is kept.
	if (!buf->error)
		buf->error = err;
	return nullptr;
}

// Reserve `raw` bytes (padded) after the head without counting them in it.
static tlv_attr *reserve(tlv_buf *buf, unsigned raw)
{
	if (!buf->head)
		return fail(buf, -ENOMEM);
	// Checked before padding, since rounding up a length near UINT_MAX would wrap to a small
	// number.
	if (raw > max_msg)
		return fail(buf, -EMSGSIZE);
	size_t off = tail_offset(buf);
	size_t need = off + tlv_pad(raw);
	// The offset counts from the start of the buffer, so this limit also covers all enclosing
	// attributes.
	if (need > max_msg)
		return fail(buf, -EMSGSIZE);
	if (need > (size_t)buf->buflen && !tlv_buf_grow(buf, (int)(need - buf->buflen)))
		return fail(buf, -ENOMEM);
	auto *attr = (tlv_attr *)((char *)buf->buf + off);
	memset(attr, 0, tlv_pad(raw));
	return attr;
}

tlv_attr *tlv_new(tlv_buf *buf, int id, unsigned payload)
{
	if (payload > max_msg)
		return fail(buf, -EMSGSIZE);
	tlv_attr *attr = reserve(buf, payload + TLV_ATTR_HDR_LEN);
	if (!attr)
		return nullptr;
	tlv_set_hdr(attr, id, payload + TLV_ATTR_HDR_LEN, false);
	// The header keeps the unpadded length while the head grows by the padded one: a 5-byte
	// payload stores 9 but adds 12.
	grow_head(buf, tlv_pad_len(attr));
	return attr;
}

tlv_attr *tlv_put(tlv_buf *buf, int id, const void *data, unsigned len)
{
	tlv_attr *attr = tlv_new(buf, id, len);
	if (attr && len)
		memcpy(attr->data, data, len);
	return attr;
}

tlv_attr *tlv_put_raw(tlv_buf *buf, const void *data, unsigned len)
{
	if (!data || len < TLV_ATTR_HDR_LEN)
		return fail(buf, -EINVAL);
	auto *src = (const tlv_attr *)data;
	// A header that disagrees with len would send readers to the wrong place for the next member.
	if (tlv_raw_len(src) != len)
		return fail(buf, -EINVAL);
	tlv_attr *attr = reserve(buf, len);
	if (!attr)
		return nullptr;
	memcpy(attr, data, len);
	grow_head(buf, tlv_pad(len));
	return attr;
}

void *tlv_nest_start(tlv_buf *buf, int id)
{
	if (!buf->head)
		return fail(buf, -ENOMEM);
	// The cookie is the parent's offset plus one, so it is never null.
	uintptr_t cookie = head_offset(buf) + 1;
	tlv_attr *attr = reserve(buf, TLV_ATTR_HDR_LEN);
	if (!attr)
		return nullptr;
	tlv_set_hdr(attr, id, TLV_ATTR_HDR_LEN, false);
	// Until tlv_nest_end, the parent's length does not include this attribute, so nests must be
	// closed innermost first.
	buf->head = attr;
	return (void *)cookie;
}

void tlv_nest_end(tlv_buf *buf, void *cookie)
{
	if (!cookie || !buf->head)
		return;
	// The cookie is an offset, so it still finds the parent after the buffer has moved. A nest
	// opened in an empty outer attribute has cookie 1; with one 8-byte member it is 12 long, and
	// closing it makes the parent 16.
	auto *parent = (tlv_attr *)((char *)buf->buf + ((uintptr_t)cookie - 1));
	unsigned len = tlv_pad_len(buf->head);
	buf->head = parent;
	grow_head(buf, len);
}

tlv_attr *tlv_memdup(const tlv_attr *attr)
{
	if (!attr)
		return nullptr;
	size_t len = tlv_raw_len(attr);
	// A malformed length below 4 still copies the whole header word. Padding after the raw length
	// is not copied.
	if (len < TLV_ATTR_HDR_LEN)
		len = TLV_ATTR_HDR_LEN;
	auto *copy = (tlv_attr *)malloc(len);
	if (copy)
		memcpy(copy, attr, len);
	return copy;
}

bool tlv_attr_equal(const tlv_attr *a, const tlv_attr *b)
{
	if (!a || !b)
		return !a && !b;
	unsigned len = tlv_raw_len(a);
	if (len != tlv_raw_len(b))
		return false;
	if (len < TLV_ATTR_HDR_LEN)
		len = TLV_ATTR_HDR_LEN;
	// The header takes part, so id and extended flag must match too; padding is ignored.
	return memcmp(a, b, len) == 0;
}
