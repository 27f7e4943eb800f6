// Tests of the attribute wire format and the message buffer.
#include "vazavuz/tlv.h"
#include "vazavuz/tlvmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Checks the encoded bytes of attributes and the growing buffer that holds them. An attribute is a
// 4-byte big-endian header (one flag bit, a 7-bit id, a 24-bit length that includes the header),
// then the payload and zero padding to a multiple of 4. Tests build members inside the outer
// attribute at head, then compare raw bytes, header fields or a walk over the members. bytes
// copies an attribute without its trailing padding, because the length field does not count it.
std::vector<uint8_t> bytes(const tlv_attr *a)
{
	auto *p = (const uint8_t *)a;
	return {p, p + tlv_raw_len(a)};
}

// Frees the buffer at the end of the scope, also when a failed ASSERT returns early. The
// constructor uses EXPECT because gtest's ASSERT macros cannot be used in one.
struct buf_owner {
	tlv_buf b = {};
	buf_owner(int id = 0) { EXPECT_EQ(tlv_buf_init(&b, id), 0); }
	~buf_owner() { tlv_buf_free(&b); }
};

TEST(Tlv, ExactBytesOfSmallMessage)
{
	buf_owner o;
	ASSERT_EQ(tlvmsg_add_string(&o.b, "a", "hi"), 0);
	ASSERT_EQ(tlvmsg_add_u32(&o.b, "n", 0x01020304), 0);
	std::vector<uint8_t> want = {
		0x00, 0x00, 0x00, 0x1c,				// outer, 28 bytes
		0x83, 0x00, 0x00, 0x0b, 0x00, 0x01, 'a', 0x00,	// string "a", raw 11
		'h', 'i', 0x00, 0x00,				// "hi", NUL, pad
		0x85, 0x00, 0x00, 0x0c, 0x00, 0x01, 'n', 0x00,	// int32 "n"
		0x01, 0x02, 0x03, 0x04,
	};
	// The outer length adds up as 4 for its header, 12 for the string (raw 11 plus one pad byte)
	// and 12 for the integer: 28, or 0x1c.
	EXPECT_EQ(bytes(o.b.head), want);
}

TEST(Tlv, HeaderFields)
{
	uint8_t raw[8] = {};
	auto *a = (tlv_attr *)raw;
	// The largest id and length together with the flag set every bit of the header, which shows
	// that the three fields neither overlap nor leave a gap.
	tlv_set_hdr(a, 0x7f, 0xffffff, true);
	EXPECT_EQ(raw[0], 0xff);
	EXPECT_EQ(raw[1], 0xff);
	EXPECT_EQ(raw[3], 0xff);
	EXPECT_TRUE(tlv_is_extended(a));
	EXPECT_EQ(tlv_id(a), 0x7fu);
	EXPECT_EQ(tlv_raw_len(a), 0xffffffu);

	tlv_set_hdr(a, 0x85, 6, false);	// ids are 7 bits
	EXPECT_FALSE(tlv_is_extended(a));
	EXPECT_EQ(tlv_id(a), 0x05u);
	// Raw 6 less the 4-byte header leaves 2 bytes of payload; rounded up to a multiple of 4 it
	// takes 8, which is where tlv_next lands.
	EXPECT_EQ(tlv_len(a), 2u);
	EXPECT_EQ(tlv_pad_len(a), 8u);
	EXPECT_EQ((uint8_t *)tlv_next(a), raw + 8);
	// A header whose length is below its own size reads as empty.
	tlv_set_hdr(a, 1, 2, false);
	// The lengths are unsigned, so a plain 2 - 4 would wrap to a huge payload.
	EXPECT_EQ(tlv_len(a), 0u);
}

TEST(Tlv, PaddingIsZeroedAndCounted)
{
	// Lengths 0 to 9 cover every remainder modulo 4. With 5, the raw length is 9 and the padded
	// one 12, so three bytes must be zero.
	for (unsigned len = 0; len <= 9; len++) {
		buf_owner o(3);
		// Dirty the buffer first so that stale bytes would show.
		memset(o.b.buf, 0xee, o.b.buflen);
		// The second init writes the outer header anew, which the memset has just overwritten.
		ASSERT_EQ(tlv_buf_init(&o.b, 3), 0);
		uint8_t data[9];
		memset(data, 0x5a, sizeof(data));
		tlv_attr *a = tlv_put(&o.b, 9, data, len);
		ASSERT_TRUE(a);
		EXPECT_EQ(tlv_raw_len(a), 4 + len);
		EXPECT_EQ(tlv_pad_len(a) % 4, 0u);
		for (unsigned i = tlv_raw_len(a); i < tlv_pad_len(a); i++)
			EXPECT_EQ(((uint8_t *)a)[i], 0) << "len " << len;
		EXPECT_EQ(tlv_raw_len(o.b.head), 4 + tlv_pad_len(a));
		EXPECT_EQ(tlv_id(o.b.head), 3u);
	}
}

TEST(Tlv, NestingByCookie)
{
	buf_owner o;
	tlv_put_u8(&o.b, 1, 7);
	// Nests are closed by cookie, innermost first. The cookies stay usable when the buffer moves,
	// which a tlv_attr pointer taken here would not.
	void *c1 = tlv_nest_start(&o.b, 2);
	ASSERT_TRUE(c1);
	void *c2 = tlv_nest_start(&o.b, 3);
	ASSERT_TRUE(c2);
	tlv_put_u16(&o.b, 4, 0x0102);
	// Enough members to make the buffer move while nested.
	for (int i = 0; i < 200; i++)
		tlv_put_u32(&o.b, 5, i);
	tlv_nest_end(&o.b, c2);
	tlv_put_u64(&o.b, 6, 1);
	tlv_nest_end(&o.b, c1);
	tlv_put_u8(&o.b, 7, 9);

	std::vector<unsigned> ids;
	tlv_attr *pos, *inner = nullptr;
	size_t rem;
	tlv_for_each_member(pos, o.b.head, rem) {
		ids.push_back(tlv_id(pos));
		if (tlv_id(pos) == 2)
			inner = pos;
	}
	// A remainder of zero means that the walk ended exactly at the end of the outer payload and
	// did not stop at a bad header.
	EXPECT_EQ(rem, 0u);
	EXPECT_EQ(ids, (std::vector<unsigned>{1, 2, 7}));
	ASSERT_TRUE(inner);
	// inner: nest 3 (4 + 8 + 200 * 8) then the u64 (12).
	EXPECT_EQ(tlv_raw_len(inner), 4u + 4 + 8 + 200 * 8 + 12);
	auto *third = (tlv_attr *)tlv_data(inner);
	EXPECT_EQ(tlv_id(third), 3u);
	EXPECT_EQ(tlv_get_u16((tlv_attr *)tlv_data(third)), 0x0102);
	tlv_nest_end(&o.b, nullptr);	// a failed open closes nothing
	EXPECT_EQ(o.b.head, o.b.buf);
}

TEST(Tlv, IntegersAreBigEndian)
{
	buf_owner o;
	tlvmsg_add_u64(&o.b, "", 0x0102030405060708ull);
	tlvmsg_add_double(&o.b, "", 1.0);
	tlvmsg_add_u16(&o.b, "", 0xa1b2);
	auto *a = (tlv_attr *)tlv_data(o.b.head);
	auto *d = (uint8_t *)tlvmsg_data(a);
	EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
	EXPECT_EQ(tlvmsg_get_u64(a), 0x0102030405060708ull);
	a = tlv_next(a);
	d = (uint8_t *)tlvmsg_data(a);
	// 1.0 is 0x3ff0000000000000 as an IEEE 754 double, and its bytes are stored highest first like
	// those of the integers.
	EXPECT_EQ(std::vector<uint8_t>(d, d + 8), (std::vector<uint8_t>{0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(tlvmsg_get_double(a), 1.0);
	a = tlv_next(a);
	d = (uint8_t *)tlvmsg_data(a);
	EXPECT_EQ(d[0], 0xa1);
	EXPECT_EQ(tlvmsg_get_u16(a), 0xa1b2);
}

TEST(Tlv, PutRawCopiesWholeAttributesOnly)
{
	buf_owner src, dst;
	tlv_attr *a = tlv_put(&src.b, 4, "xyz", 3);
	EXPECT_FALSE(tlv_put_raw(&dst.b, a, 3));
	// The attribute has raw length 7 and takes 8 bytes with padding. The caller must pass the raw
	// length; 3 would not even cover the header.
	EXPECT_FALSE(tlv_put_raw(&dst.b, a, 8));	// length disagrees with header
	tlv_attr *c = tlv_put_raw(&dst.b, a, tlv_raw_len(a));
	ASSERT_TRUE(c);
	EXPECT_TRUE(tlv_attr_equal(a, c));
	EXPECT_EQ(tlv_raw_len(dst.b.head), 12u);
}

TEST(Tlv, MemdupAndEqual)
{
	buf_owner o;
	tlv_attr *a = tlv_put(&o.b, 1, "abcd", 4);
	tlv_attr *b = tlv_put(&o.b, 2, "abcd", 4);
	tlv_attr *c = tlv_put(&o.b, 1, "abc", 3);
	tlv_attr *copy = tlv_memdup(a);
	ASSERT_TRUE(copy);
	EXPECT_NE(copy, a);
	EXPECT_TRUE(tlv_attr_equal(a, copy));
	EXPECT_FALSE(tlv_attr_equal(a, b));	// header differs
	EXPECT_FALSE(tlv_attr_equal(a, c));	// length differs
	EXPECT_TRUE(tlv_attr_equal(nullptr, nullptr));
	EXPECT_FALSE(tlv_attr_equal(a, nullptr));
	EXPECT_FALSE(tlv_attr_equal(nullptr, a));
	EXPECT_EQ(tlv_memdup(nullptr), nullptr);
	free(copy);
}

TEST(Tlv, ReusableAfterFree)
{
	tlv_buf b = {};
	ASSERT_EQ(tlv_buf_init(&b, 1), 0);
	tlv_put_u32(&b, 1, 1);
	tlv_buf_free(&b);
	// The null pointer matters for the second init, which starts from a buffer without memory.
	EXPECT_EQ(b.buf, nullptr);
	ASSERT_EQ(tlv_buf_init(&b, 2), 0);
	EXPECT_EQ(tlv_raw_len(b.head), 4u);
	EXPECT_EQ(tlv_id(b.head), 2u);
	tlv_buf_free(&b);
}

bool no_growth(tlv_buf *, int)
{
	return false;
}

TEST(Tlv, GrowthFailureIsReported)
{
	tlv_buf b = {};
	// With growth refused from the start, not even the 4-byte outer header finds room.
	b.grow = no_growth;
	EXPECT_LT(tlv_buf_init(&b, 0), 0);

	buf_owner o;
	// This buffer got its memory through the normal init, so the refusal freezes it at its present
	// size.
	o.b.grow = no_growth;
	unsigned room = o.b.buflen - 4;
	EXPECT_FALSE(tlv_new(&o.b, 1, room));	// header does not fit
	// A payload of room - 4 plus its own header uses the space up to the last byte, so the empty
	// attribute that follows fails as well.
	EXPECT_TRUE(tlv_new(&o.b, 1, room - 4));
	EXPECT_FALSE(tlv_put(&o.b, 1, "", 0));
	EXPECT_EQ(tlvmsg_add_string(&o.b, "x", "y"), -ENOMEM);
	EXPECT_EQ(tlv_buf_error(&o.b), -ENOMEM);
	EXPECT_FALSE(tlv_nest_start(&o.b, 1));
	EXPECT_FALSE(tlvmsg_open_table(&o.b, "t"));
	EXPECT_FALSE(tlvmsg_alloc_string_buffer(&o.b, "s", 10));
	// The length is still that of the full buffer: the failed calls added nothing to the message.
	EXPECT_EQ(tlv_raw_len(o.b.head), (unsigned)o.b.buflen);
}

TEST(Tlv, MessageCannotOutgrowTheLengthField)
{
	buf_owner o;
	EXPECT_FALSE(tlv_new(&o.b, 1, 1u << 24));
	EXPECT_FALSE(tlv_new(&o.b, 1, TLV_ATTR_LEN_MASK - 4));
	// The limit covers header, padding and outer header. This payload of 0xffffef ends the message
	// at 0xfffff8, and the 8 bytes of the u32 below would bring it to 0x1000000, one more than 24
	// bits hold.
	EXPECT_TRUE(tlv_new(&o.b, 1, TLV_ATTR_LEN_MASK - 16));
	EXPECT_FALSE(tlv_put_u32(&o.b, 1, 1));
}

TEST(Tlv, WalkStopsAtTruncatedOrOverlongHeaders)
{
	uint8_t raw[16] = {};
	auto *a = (tlv_attr *)raw;
	tlv_set_hdr(a, 1, 8, false);
	tlv_set_hdr((tlv_attr *)(raw + 8), 1, 12, false);	// claims 4 bytes too many
	tlv_attr *pos;
	size_t rem;
	int n = 0;
	tlv_for_each_attr(pos, raw, 16, rem)
		n++;
	EXPECT_EQ(n, 1);
	// The first attribute uses 8 of the 16 bytes. The second claims 12 with 8 left, so the walk
	// stops in front of it and leaves those 8 uncounted.
	EXPECT_EQ(rem, 8u);
	n = 0;
	tlv_for_each_attr(pos, raw, 6, rem)	// the first one cut short
		n++;
	EXPECT_EQ(n, 0);
	tlv_set_hdr(a, 1, 0, false);		// a zero length never loops
	tlv_for_each_attr(pos, raw, 16, rem)
		n++;
	EXPECT_EQ(n, 0);
}

} // namespace
