// Typed named attributes: building, checking and parsing by policy.
#include "vazavuz/tlvmsg.h"

#include <cerrno>
#include <new>
#include <vector>

namespace {

// Payload size a type needs: exact for numbers, -1 for any.
int type_size(int type)
{
	switch (type) {
	case TLVMSG_TYPE_INT64:
	case TLVMSG_TYPE_DOUBLE:
		return 8;
	case TLVMSG_TYPE_INT32:
		return 4;
	case TLVMSG_TYPE_INT16:
		return 2;
	case TLVMSG_TYPE_INT8:
		return 1;
	default:
		return -1;
	}
}

bool is_container(int type)
{
	return type == TLVMSG_TYPE_ARRAY || type == TLVMSG_TYPE_TABLE;
}

// The attribute's own header, name and payload, trusting its raw length to
// lie within readable memory; nested members are not looked at.
bool check_own(const tlv_attr *attr, bool name)
{
	unsigned raw = tlv_raw_len(attr);
	if (raw < TLV_ATTR_HDR_LEN || !tlv_is_extended(attr))
		return false;
	unsigned len = raw - TLV_ATTR_HDR_LEN;
	// The two bytes of name length must be present before tlvmsg_namelen reads them.
	if (len < sizeof(tlvmsg_hdr))
		return false;
	unsigned namelen = tlvmsg_namelen(attr);
	unsigned hdrlen = tlvmsg_hdrlen(namelen);
	// This has to precede the NUL test below, which indexes the name by a length taken from the
	// input.
	if (hdrlen > len)
		return false;
	const uint8_t *n = tlvmsg_hdr_of(attr)->name;
	if (n[namelen] != 0 || (name && namelen == 0))
		return false;

	int type = tlv_id(attr);
	if (type > TLVMSG_TYPE_LAST)
		return false;
	// An INT32 named "ab" has raw length 16: 4 header, 8 name header (2 + 2 + 1 padded) and 4
	// data, so dlen is 4.
	unsigned dlen = len - hdrlen;
	int size = type_size(type);
	if (size >= 0)
		return dlen == (unsigned)size;
	// Even an empty string carries its NUL, so zero data bytes are refused.
	if (type == TLVMSG_TYPE_STRING)
		return dlen >= 1 && ((const char *)attr)[raw - 1] == 0;
	return true;
}

// One member at `pos` with `rem` bytes left in its container, padding
// included.
bool member_fits(const tlv_attr *pos, size_t rem)
{
	// Requiring the padding as well means that stepping by the padded length can reach the
	// container's end but not pass it.
	return tlv_attr_fits(pos, rem) && tlv_pad_len(pos) <= rem;
}

struct span_frame {
	const char *pos;
	const char *end;
};

// Every member below a container, depth first, without recursion so that
// deeply nested input cannot exhaust the stack.
bool check_tree(const tlv_attr *attr)
{
	std::vector<span_frame> stack;
	const char *d = (const char *)tlvmsg_data(attr);
	stack.push_back({d, d + tlvmsg_data_len(attr)});
	while (!stack.empty()) {
		span_frame &f = stack.back();
		// Equality is enough, because member_fits keeps pos from stepping over end.
		if (f.pos == f.end) {
			stack.pop_back();
			continue;
		}
		auto *m = (const tlv_attr *)f.pos;
		if (!member_fits(m, f.end - f.pos) || !check_own(m, false))
			return false;
		// Advance before the push below: push_back may reallocate the stack and invalidate f. The
		// parent then resumes after this member once the nested frame is popped.
		f.pos += tlv_pad_len(m);
		if (is_container(tlv_id(m)) && tlvmsg_data_len(m)) {
			d = (const char *)tlvmsg_data(m);
			stack.push_back({d, d + tlvmsg_data_len(m)});
		}
	}
	return true;
}

} // namespace

bool tlvmsg_check_attr(const tlv_attr *attr, bool name)
{
	if (!attr || !check_own(attr, name))
		return false;
	// Plain values and empty containers are finished here, without allocating a stack.
	if (!is_container(tlv_id(attr)) || !tlvmsg_data_len(attr))
		return true;
	try {
		return check_tree(attr);
	} catch (const std::bad_alloc &) {
		// Running out of memory during the walk counts as a failed check, so callers see the same
		// result as for malformed input.
		return false;
	}
}

bool tlvmsg_check_attr_list(const tlv_attr *attr, int type)
{
	// Checks the whole tree first, so the loop below can read member headers and names. Its type
	// and name tests cover direct members only.
	if (!tlvmsg_check_attr(attr, false))
		return false;
	int t = tlv_id(attr);
	if (!is_container(t))
		return false;
	const tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, attr, rem) {
		if (type != TLVMSG_TYPE_UNSPEC && tlv_id(pos) != (unsigned)type)
			return false;
		if (t == TLVMSG_TYPE_TABLE && tlvmsg_namelen(pos) == 0)
			return false;
	}
	return true;
}

// Clear the result slots, then walk the members at data, checking each;
// fn(member) for every one.
template <typename Fn>
static int walk_members(int count, tlv_attr **tb, const void *data, unsigned len, Fn fn)
{
	// Done before the data check, so the slots are null even when -EINVAL is returned.
	if (count > 0)
		memset(tb, 0, count * sizeof(*tb));
	if (!data || !len)
		return -EINVAL;
	auto *pos = (const tlv_attr *)data;
	size_t rem = len;
	while (rem) {
		// member_fits goes first because tlvmsg_check_attr trusts the raw length. Slots filled by
		// earlier members stay set on -EBADMSG, so callers must look at the result before using
		// them.
		if (!member_fits(pos, rem) || !tlvmsg_check_attr(pos, false))
			return -EBADMSG;
		fn(pos);
		rem -= tlv_pad_len(pos);
		pos = tlv_next(pos);
	}
	return 0;
}

static bool type_matches(const tlvmsg_policy &p, const tlv_attr *attr)
{
	return p.type == TLVMSG_TYPE_UNSPEC || tlv_id(attr) == (unsigned)p.type;
}

int tlvmsg_parse(const tlvmsg_policy *policy, int count, tlv_attr **tb,
		 const void *data, unsigned len)
{
	return walk_members(count, tb, data, len, [&](const tlv_attr *pos) {
		unsigned namelen = tlvmsg_namelen(pos);
		const char *name = tlvmsg_name(pos);
		for (int i = 0; i < count; i++) {
			const char *pn = policy[i].name;
			// A filled slot is skipped, so the first match wins over later duplicates. A null
			// policy name matches nothing. There is no break, so one member can fill several
			// slots.
			if (tb[i] || !pn || pn[0] != name[0] || !type_matches(policy[i], pos))
				continue;
			// Comparing lengths first keeps a name with an embedded NUL from matching a shorter
			// policy name. The slot points into data, which must outlive tb.
			if (strlen(pn) == namelen && !memcmp(pn, name, namelen))
				tb[i] = (tlv_attr *)pos;
		}
	});
}

int tlvmsg_parse_array(const tlvmsg_policy *policy, int count, tlv_attr **tb,
		       const void *data, unsigned len)
{
	int i = 0;
	return walk_members(count, tb, data, len, [&](const tlv_attr *pos) {
		if (i < count && type_matches(policy[i], pos))
			tb[i] = (tlv_attr *)pos;
		// Counts mismatched members too, so later ones keep their positions. Members beyond count
		// are still checked but not stored.
		i++;
	});
}

tlv_attr *tlvmsg_new(tlv_buf *buf, int type, const char *name, unsigned payload)
{
	size_t namelen = name ? strlen(name) : 0;
	// The name length has only 16 bits on the wire, and the payload bound keeps hdrlen + payload
	// from wrapping. tlv_new applies the exact message limit.
	if (namelen > 0xffff || payload > TLV_ATTR_LEN_MASK) {
		if (!buf->error)
			buf->error = -EMSGSIZE;
		return nullptr;
	}
	unsigned hdrlen = tlvmsg_hdrlen(namelen);
	tlv_attr *attr = tlv_new(buf, type, hdrlen + payload);
	if (!attr)
		return nullptr;
	// tlv_new wrote a plain header; this one keeps its length and adds the extended flag. The
	// name's NUL and padding are already zero from the reservation.
	tlv_set_hdr(attr, type, tlv_raw_len(attr), true);
	uint16_t nl = cpu_to_be16((uint16_t)namelen);
	memcpy(attr->data, &nl, sizeof(nl));
	if (namelen)
		memcpy(attr->data + sizeof(nl), name, namelen);
	return attr;
}

int tlvmsg_add_field(tlv_buf *buf, int type, const char *name, const void *data,
		     unsigned len)
{
	tlv_attr *attr = tlvmsg_new(buf, type, name, len);
	// The code returned is the first one recorded, perhaps from an earlier append. A return of 0
	// speaks for this append alone.
	if (!attr)
		return tlv_buf_error(buf);
	if (len)
		memcpy(tlvmsg_data(attr), data, len);
	return 0;
}

// Take the member just added back out of the head's length, so that it can
// be finished in place at the end of the buffer.
static void detach_last(tlv_buf *buf, const tlv_attr *attr)
{
	tlv_set_raw_len(buf->head, tlv_raw_len(buf->head) - tlv_pad_len(attr));
}

void *tlvmsg_open_nested(tlv_buf *buf, const char *name, bool array)
{
	if (!buf->head) {
		buf->error = buf->error ? buf->error : -ENOMEM;
		return nullptr;
	}
	// Same cookie as tlv_nest_start: the parent's offset plus one.
	uintptr_t cookie = (uintptr_t)((char *)buf->head - (char *)buf->buf) + 1;
	tlv_attr *attr = tlvmsg_new(buf, array ? TLVMSG_TYPE_ARRAY : TLVMSG_TYPE_TABLE, name, 0);
	if (!attr)
		return nullptr;
	// tlvmsg_new has already counted the new header in the parent. Without this, tlv_nest_end
	// would add those bytes a second time.
	detach_last(buf, attr);
	buf->head = attr;
	return (void *)cookie;
}

char *tlvmsg_alloc_string_buffer(tlv_buf *buf, const char *name, unsigned maxlen)
{
	// Also keeps maxlen + 1 from wrapping to zero.
	if (maxlen >= TLV_ATTR_LEN_MASK) {
		if (!buf->error)
			buf->error = -EMSGSIZE;
		return nullptr;
	}
	tlv_attr *attr = tlvmsg_new(buf, TLVMSG_TYPE_STRING, name, maxlen + 1);
	if (!attr)
		return nullptr;
	// The head's end is now back at the start of this member, so another append before
	// tlvmsg_add_string_buffer would overwrite it. Growing the buffer may also invalidate the
	// returned pointer.
	detach_last(buf, attr);
	return (char *)tlvmsg_data(attr);
}

void tlvmsg_add_string_buffer(tlv_buf *buf)
{
	if (!buf->head)
		return;
	// The reserved member is found again at the head's end, where detach_last left it. If the
	// bytes there are not an extended string within the buffer, nothing is added.
	size_t off = (char *)buf->head - (char *)buf->buf + tlv_pad_len(buf->head);
	if (off + TLV_ATTR_HDR_LEN > (size_t)buf->buflen)
		return;
	auto *attr = (tlv_attr *)((char *)buf->buf + off);
	if (off + tlv_pad_len(attr) > (size_t)buf->buflen || !tlv_is_extended(attr) ||
	    tlv_id(attr) != TLVMSG_TYPE_STRING)
		return;
	char *s = (char *)tlvmsg_data(attr);
	unsigned cap = tlvmsg_data_len(attr);
	if (!cap)
		return;
	// Ends the string within its area even if the caller filled every byte, so strlen stops there.
	s[cap - 1] = 0;
	unsigned used = strlen(s) + 1;
	// With maxlen 15 and no name, cap is 16 and the raw length 24. Writing "abc" uses 4, so the
	// length drops by 12 to 12.
	tlv_set_raw_len(attr, tlv_raw_len(attr) - (cap - used));
	// The caller may have written beyond the final NUL, so the padding is cleared again.
	tlv_fill_pad(attr);
	// Undoes detach_last, but with the shortened length, so the next append follows directly and
	// reuses the spare room.
	tlv_set_raw_len(buf->head, tlv_raw_len(buf->head) + tlv_pad_len(attr));
}
