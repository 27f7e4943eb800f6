// image_test: layout of the built boot images and the image tools' limits
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma.h>

#include "loader/tools/bootimg.h"
#include "loader/unpack.h"

namespace {

// Checks the built boot images byte by byte and the image tools at their limits. The BootImage
// tests run once for each image directory and load its files from the build tree: the ELF wrapper,
// the patched kernel, its compressed stream and the root archive. The BootImageTools tests call
// the tools and the decoder directly with altered inputs and compare the exact error texts. Small
// readers for little-endian words, cpio archives and LZMA files serve both groups, so layouts are
// checked without the code that wrote them.
bootimg_bytes load(const std::string &rel)
{
	bootimg_bytes b;
	std::string err;
	EXPECT_TRUE(bootimg_read_file(std::string(QV_LOADER_BUILD) + "/" + rel, b, err)) << err;
	return b;
}

// Copying the bytes allows any alignment of off. The value comes out in host byte order, so the
// expected numbers hold on a little-endian host.
uint32_t le32(const bootimg_bytes &b, size_t off)
{
	uint32_t v;
	std::memcpy(&v, &b[off], 4);
	return v;
}

uint16_t le16(const bootimg_bytes &b, size_t off)
{
	return uint16_t(b[off] | b[off + 1] << 8);
}

std::string cstr(const bootimg_bytes &b, size_t off)
{
	return std::string(reinterpret_cast<const char *>(&b[off]));
}

// The length test comes first, so the comparison does not run past the end of hay.
bool contains_at(const bootimg_bytes &hay, size_t off, const bootimg_bytes &needle)
{
	return off + needle.size() <= hay.size() &&
	       std::equal(needle.begin(), needle.end(), hay.begin() + off);
}

struct cpio_member {
	std::string name;
	uint32_t mode, uid, gid, mtime, rmajor, rminor;
};

// Parses a newc archive; returns the members before the trailer and sets end
// to the first byte behind the trailer's padding.
std::vector<cpio_member> parse_cpio(const bootimg_bytes &a, size_t &end)
{
	std::vector<cpio_member> out;
	size_t off = 0;
	// A newc header is six magic characters and then fields of eight hex digits. Field 6, the file
	// size, starts at 6 + 48 = 54, and field 11, the name size, at 94.
	auto hex = [&](size_t o, int i) {
		return uint32_t(std::stoul(std::string(&a[o + 6 + 8 * i], &a[o + 14 + 8 * i]), nullptr, 16));
	};
	while (off + 110 <= a.size()) {
		EXPECT_EQ(std::string(&a[off], &a[off + 6]), "070701") << off;
		uint32_t fsize = hex(off, 6), nsize = hex(off, 11);
		cpio_member m{cstr(a, off + 110), hex(off, 1), hex(off, 2), hex(off, 3), hex(off, 5),
			      hex(off, 9), hex(off, 10)};
		// The stored name size includes the terminating NUL.
		EXPECT_EQ(m.name.size() + 1, nsize);
		// Name and data are each padded to four bytes, counted from the archive start. For "dev"
		// at offset 0 the name ends at 110 + 4 = 114, so the data starts at 116.
		off = (off + 110 + nsize + 3) / 4 * 4;
		off = (off + fsize + 3) / 4 * 4;
		if (m.name == "TRAILER!!!") {
			end = off;
			return out;
		}
		out.push_back(m);
	}
	ADD_FAILURE() << "archive without trailer";
	end = a.size();
	return out;
}

bootimg_bytes lzma_alone_decode(const bootimg_bytes &in, size_t expect)
{
	lzma_stream s = LZMA_STREAM_INIT;
	EXPECT_EQ(lzma_alone_decoder(&s, UINT64_MAX), LZMA_OK);
	// The spare byte lets a stream that decodes to more than expected show up as a longer result
	// instead of stopping exactly at the expected size.
	bootimg_bytes out(expect + 1);
	s.next_in = in.data();
	s.avail_in = in.size();
	s.next_out = out.data();
	s.avail_out = out.size();
	EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
	// Input left here would mean bytes behind the end of the stream.
	EXPECT_EQ(s.avail_in, 0u);
	out.resize(out.size() - s.avail_out);
	lzma_end(&s);
	return out;
}

class BootImage : public ::testing::TestWithParam<const char *> {};

TEST_P(BootImage, ElfWrapper)
{
	const std::string dir = GetParam();
	const bootimg_bytes elf = load(dir + "/boot.img"), ldr = load(dir + "/loader.bin");
	const uint32_t len = uint32_t(ldr.size());

	// Fatal on failure, because the checks below index the file at fixed offsets.
	ASSERT_GT(elf.size(), 0x1000 + ldr.size());
	const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	EXPECT_EQ(std::memcmp(elf.data(), ident, sizeof ident), 0);
	EXPECT_EQ(le16(elf, 0x10), 2);
	EXPECT_EQ(le16(elf, 0x12), 8);
	EXPECT_EQ(le32(elf, 0x14), 1u);
	EXPECT_EQ(le32(elf, 0x18), 0x80001000u);
	EXPECT_EQ(le32(elf, 0x1c), 0x34u);
	EXPECT_EQ(le32(elf, 0x24), 0u);
	EXPECT_EQ(le16(elf, 0x2a), 32);
	EXPECT_EQ(le16(elf, 0x2c), 1);
	EXPECT_EQ(le16(elf, 0x2e), 40);
	EXPECT_EQ(le16(elf, 0x30), 5);
	EXPECT_EQ(le16(elf, 0x32), 4);
	const uint32_t shoff = le32(elf, 0x20);
	// Five section headers of 40 bytes each end the file.
	EXPECT_EQ(shoff + 200, elf.size());
	EXPECT_EQ(shoff % 4, 0u);

	// In order: loadable type, file offset, virtual and physical address, file and memory size,
	// read and execute flags, alignment. Offset and address agree modulo 0x1000, as ELF requires
	// of a loadable segment.
	const uint32_t phdr[8] = {1, 0x1000, 0x80001000, 0x80001000, len, len, 5, 0x1000};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(le32(elf, 0x34 + 4 * i), phdr[i]) << "program header word " << i;
	for (size_t i = 0x54; i < 0x1000; i++)
		ASSERT_EQ(elf[i], 0) << i;
	EXPECT_TRUE(contains_at(elf, 0x1000, ldr));

	// Reads word w of section header i: 0 name, 1 type, 2 flags, 3 address, 4 offset, 5 size, 6
	// link, 7 info, 8 alignment, 9 entry size.
	auto sh = [&](int i, int w) { return le32(elf, shoff + 40 * i + 4 * w); };
	for (int w = 0; w < 10; w++)
		EXPECT_EQ(sh(0, w), 0u);
	const uint32_t shstr = sh(4, 4);
	const char *names[5] = {"", ".text", ".symtab", ".strtab", ".shstrtab"};
	const uint32_t types[5] = {0, 1, 2, 3, 3};
	for (int i = 1; i < 5; i++) {
		EXPECT_EQ(cstr(elf, shstr + sh(i, 0)), names[i]);
		EXPECT_EQ(sh(i, 1), types[i]) << names[i];
	}
	EXPECT_EQ(cstr(elf, shstr), "");
	EXPECT_EQ(sh(1, 2), 6u);
	EXPECT_EQ(sh(1, 3), 0x80001000u);
	EXPECT_EQ(sh(1, 4), 0x1000u);
	EXPECT_EQ(sh(1, 5), len);
	EXPECT_EQ(sh(1, 8), 1u);
	const uint32_t symoff = sh(2, 4);
	// The symbol table starts at the next word boundary: a loader of 5 bytes ends at 0x1005, which
	// puts the table at 0x1008.
	EXPECT_EQ(symoff, (0x1000 + len + 3) / 4 * 4);
	EXPECT_EQ(sh(2, 5), 6u * 16);
	// Link names the string table's section index. Info is the index of the first global symbol,
	// 2, since the null and section symbols are local.
	EXPECT_EQ(sh(2, 6), 3u);
	EXPECT_EQ(sh(2, 7), 2u);
	EXPECT_EQ(sh(2, 8), 4u);
	EXPECT_EQ(sh(2, 9), 16u);
	EXPECT_EQ(sh(3, 4), symoff + 96);
	EXPECT_EQ(sh(4, 4), sh(3, 4) + sh(3, 5));
	EXPECT_EQ(sh(4, 5), 33u);

	// The size symbol carries the absolute section index 0xfff1, because its value is a length
	// that must not move with the text section.
	struct {
		const char *name;
		uint32_t value;
		uint8_t info;
		uint16_t shndx;
	} syms[6] = {{"", 0, 0, 0},
		     {"", 0x80001000, 3, 1},
		     {"startup", 0x80001000, 0x10, 1},
		     {"_binary_loader_bin_size", len, 0x10, 0xfff1},
		     {"_binary_loader_bin_start", 0x80001000, 0x10, 1},
		     {"_binary_loader_bin_end", 0x80001000 + len, 0x10, 1}};
	for (int i = 0; i < 6; i++) {
		size_t s = symoff + 16 * i;
		EXPECT_EQ(cstr(elf, sh(3, 4) + le32(elf, s)), syms[i].name) << i;
		EXPECT_EQ(le32(elf, s + 4), syms[i].value) << i;
		EXPECT_EQ(elf[s + 12], syms[i].info) << i;
		EXPECT_EQ(le16(elf, s + 14), syms[i].shndx) << i;
	}
}

TEST_P(BootImage, KernelHeadAndSlot)
{
	const std::string dir = GetParam();
	const bootimg_bytes k = load(dir + "/kernel.img"), raw = load(dir + "/kernel.raw"),
			    dtb = load("board.dtb");
	ASSERT_EQ(k.size(), raw.size());
	ASSERT_GT(k.size(), 0x4410u);
	// The loader enters at the image's first byte. Zero words are no-operations on MIPS, so
	// execution runs through this area to the jump at 0x400.
	for (size_t i = 0; i < 0x400; i++)
		ASSERT_EQ(k[i], 0) << i;
	EXPECT_EQ(le32(k, 0x400) >> 26, 2u) << "jump at 0x400";
	// A MIPS jump holds a word address in its low 26 bits. The target 0x80005410 is the load
	// address 0x80001000 plus 0x4410, the first byte behind the slot, so the jump skips marker and
	// blob.
	EXPECT_EQ((le32(k, 0x400) & 0x3ffffff) << 2 | 0x80000000, 0x80005410u);
	// The word after a jump is its delay slot and runs before the target does, so it has to be a
	// no-operation.
	EXPECT_EQ(le32(k, 0x404), 0u);

	const std::string marker = "QRVLDTB:";
	std::string ks(k.begin(), k.end());
	EXPECT_EQ(ks.find(marker), 0x408u);
	// Searching on from one byte past the hit proves that the marker occurs once.
	EXPECT_EQ(ks.find(marker, 0x409), std::string::npos);

	EXPECT_TRUE(contains_at(k, 0x410, dtb));
	// The blob is big-endian: its magic bytes d0 0d fe ed read as 0xedfe0dd0 here, and the fields
	// below are swapped before comparing.
	EXPECT_EQ(le32(dtb, 0), 0xedfe0dd0u);
	EXPECT_EQ(__builtin_bswap32(le32(dtb, 4)), dtb.size());
	EXPECT_EQ(__builtin_bswap32(le32(dtb, 20)), 17u);
	EXPECT_EQ(__builtin_bswap32(le32(dtb, 24)), 16u);
	for (size_t i = 0x410 + dtb.size(); i < 0x4410; i++)
		ASSERT_EQ(k[i], 0) << i;
	// Behind the slot the image must equal the raw kernel, so the patching touched nothing there.
	EXPECT_TRUE(std::equal(k.begin() + 0x4410, k.end(), raw.begin() + 0x4410));
}

TEST_P(BootImage, KernelStream)
{
	const std::string dir = GetParam();
	const bootimg_bytes k = load(dir + "/kernel.img"), s = load(dir + "/kernel.lzma"),
			    ldr = load(dir + "/loader.bin");
	ASSERT_GT(s.size(), BOOTIMG_LZMA_HEADER);
	EXPECT_EQ(s[0], 0x6D);
	EXPECT_EQ(le32(s, 1), 2u << 20);
	EXPECT_EQ(le32(s, 5), k.size());
	EXPECT_EQ(le32(s, 9), 0u);

	// The stream ends the loader image, at a word boundary behind the strings.
	EXPECT_EQ((ldr.size() - s.size()) % 4, 0u);
	EXPECT_TRUE(contains_at(ldr, ldr.size() - s.size(), s));

	uint32_t lc, lp, pb;
	ASSERT_EQ(unpack_props(s[0], &lc, &lp, &pb), 0);
	EXPECT_EQ(lc, 1u);
	EXPECT_EQ(lp, 2u);
	EXPECT_EQ(pb, 2u);
	std::vector<uint8_t> probs(unpack_probs_size(lc, lp));
	// The table has 1846 + (768 << (lc + lp)) entries of four bytes; with lc 1 and lp 2 that is
	// 1846 + 6144 = 7990.
	EXPECT_EQ(probs.size(), 7990u * 4);
	bootimg_bytes out(k.size());
	uint32_t used = 0;
	// Compressed data starts behind the 13-byte header, while the properties are read from the
	// header's start.
	ASSERT_EQ(unpack_kernel(out.data(), uint32_t(out.size()), &s[13], uint32_t(s.size() - 13), s.data(),
				probs.data(), &used),
		  UNPACK_OK);
	EXPECT_EQ(out, k);
	EXPECT_EQ(used, s.size() - 13) << "input left over: an end marker behind the kernel?";
}

TEST_P(BootImage, RootArchive)
{
	const std::string dir = GetParam();
	const bootimg_bytes s = load(dir + "/root.lzma"), cpio = load(dir + "/root.cpio"),
			    k = load(dir + "/kernel.img");
	EXPECT_EQ(s[0], 0x6D);
	EXPECT_EQ(s[1] | s[2] << 8 | s[3] << 16 | uint32_t(s[4]) << 24, 1u << 20);
	// All ones mean an unknown size, so the decoder depends on the end marker to find where the
	// archive stops.
	for (int i = 5; i < 13; i++)
		EXPECT_EQ(s[i], 0xff);
	EXPECT_EQ(lzma_alone_decode(s, cpio.size()), cpio);

	// built into the kernel, followed by its length at the next word
	std::string ks(k.begin(), k.end());
	size_t at = ks.find(std::string(s.begin(), s.end()));
	ASSERT_NE(at, std::string::npos);
	// The length word sits at the next multiple of four: a stream ending at 0x5003 has it at
	// 0x5004.
	EXPECT_EQ(le32(k, (at + s.size() + 3) / 4 * 4), s.size());

	size_t end;
	std::vector<cpio_member> m = parse_cpio(cpio, end);
	ASSERT_GE(m.size(), 2u);
	// These two lead the archive whatever the root directory holds: a directory and the character
	// device 5:1.
	EXPECT_EQ(m[0].name, "dev");
	EXPECT_EQ(m[0].mode, 040755u);
	EXPECT_EQ(m[1].name, "dev/console");
	EXPECT_EQ(m[1].mode, 020600u);
	EXPECT_EQ(m[1].rmajor, 5u);
	EXPECT_EQ(m[1].rminor, 1u);
	// Owner and time must not depend on the build host's files.
	for (const cpio_member &e : m) {
		EXPECT_EQ(e.uid, 0u) << e.name;
		EXPECT_EQ(e.gid, 0u) << e.name;
		EXPECT_EQ(e.mtime, m[0].mtime) << e.name;
	}
	EXPECT_EQ(cpio.size() % 512, 0u);
	// Padding to 512 bytes adds less than one full block.
	EXPECT_LT(cpio.size() - end, 512u);
	for (size_t i = end; i < cpio.size(); i++)
		ASSERT_EQ(cpio[i], 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Images, BootImage, ::testing::Values("image", "test-image"));

TEST(BootImageTools, TinyRootOrder)
{
	bootimg_bytes cpio;
	std::string err;
	ASSERT_TRUE(bootimg_cpio(QV_LOADER_ROOT, 1234, cpio, err)) << err;
	size_t end;
	std::vector<std::string> names;
	for (const cpio_member &e : parse_cpio(cpio, end)) {
		names.push_back(e.name);
		EXPECT_EQ(e.mtime, 1234u);
	}
	// Within a directory names are sorted, and a directory comes directly before its contents, so
	// bin/sh precedes etc.
	const std::vector<std::string> want = {"dev", "dev/console", "bin", "bin/busybox", "bin/sh",
					       "etc", "etc/hostname", "init", "sbin", "sbin/init"};
	EXPECT_EQ(names, want);
}

TEST(BootImageTools, DeviceTreeSlot)
{
	const bootimg_bytes raw = load("test-image/kernel.raw");
	const bootimg_bytes dtb = load("board.dtb");
	std::string err;

	bootimg_bytes full(BOOTIMG_SLOT_SIZE, 0x5a);
	// Taking the first eight bytes from the real blob gives a valid magic and a stated size that
	// fits; the filler then shows that the whole slot is copied.
	std::memcpy(full.data(), dtb.data(), 8);
	bootimg_bytes k = raw;
	ASSERT_TRUE(bootimg_put_dtb(k, full, err)) << err;
	EXPECT_TRUE(contains_at(k, 0x410, full));
	EXPECT_TRUE(std::equal(k.begin() + 0x4410, k.end(), raw.begin() + 0x4410));

	full.push_back(0);
	k = raw;
	EXPECT_FALSE(bootimg_put_dtb(k, full, err));
	EXPECT_EQ(err, "device tree of 16385 bytes does not fit the 16384-byte slot");
	// A refused blob must leave the kernel image unchanged.
	EXPECT_EQ(k, raw);

	bootimg_bytes junk(64, 1);
	EXPECT_FALSE(bootimg_put_dtb(k, junk, err));
	EXPECT_EQ(err, "not a flattened device tree blob");

	bootimg_bytes twice = raw;
	std::memcpy(&twice[twice.size() - 16], "QRVLDTB:", 8);
	EXPECT_FALSE(bootimg_put_dtb(twice, dtb, err));
	EXPECT_EQ(err, "kernel image holds the device-tree marker 2 times");
	bootimg_bytes none = raw;
	// The marker's fixed place is checked before the occurrences are counted, so this gives the
	// missing-marker message and not a count of 0.
	none[0x408] = 'X';
	EXPECT_FALSE(bootimg_put_dtb(none, dtb, err));
	EXPECT_EQ(err, "kernel image has no device-tree marker at 0x408");
}

TEST(BootImageTools, KernelLimits)
{
	bootimg_bytes out;
	std::string err;
	EXPECT_FALSE(bootimg_kernel_stream({}, out, err));
	EXPECT_EQ(err, "kernel image is empty");
	// One byte above the limit, which is 0x82000000 - 0x80001000 = 33550336.
	bootimg_bytes big(BOOTIMG_KERNEL_MAX + 1);
	EXPECT_FALSE(bootimg_kernel_stream(big, out, err));
	EXPECT_EQ(err, "kernel image of 33550337 bytes would reach the loader's link base (at most 33550336)");
}

// The first call withholds the last 51 bytes: s.size() - 13 are there behind the header and
// s.size() - 64 are offered.
TEST(BootImageTools, DecoderErrors)
{
	const bootimg_bytes k = load("test-image/kernel.img"), s = load("test-image/kernel.lzma");
	std::vector<uint8_t> probs(unpack_probs_size(1, 2));
	bootimg_bytes out(k.size() + 4096);
	uint32_t used;
	// cut short
	EXPECT_EQ(unpack_kernel(out.data(), uint32_t(k.size()), &s[13], uint32_t(s.size() - 64), s.data(),
				probs.data(), &used),
		  UNPACK_DATA_ERROR);
	// an end marker before the stated size
	bootimg_bytes eopm;
	std::string err;
	// With the size declared unknown the encoder ends the stream with a marker. Asking for 4096
	// bytes more than the kernel makes the decoder meet that marker too early.
	ASSERT_TRUE(bootimg_lzma(k, BOOTIMG_KERNEL_DICT, false, eopm, err)) << err;
	EXPECT_EQ(unpack_kernel(out.data(), uint32_t(k.size() + 4096), &eopm[13], uint32_t(eopm.size() - 13),
				eopm.data(), probs.data(), &used),
		  UNPACK_DATA_ERROR);
	// the same stream read only up to its size is fine
	EXPECT_EQ(unpack_kernel(out.data(), uint32_t(k.size()), &eopm[13], uint32_t(eopm.size() - 13),
				eopm.data(), probs.data(), &used),
		  UNPACK_OK);
	EXPECT_TRUE(std::equal(k.begin(), k.end(), out.begin()));

	uint32_t lc, lp, pb;
	// 224 is the largest valid properties byte: 224 % 9 = 8, 224 % 45 / 9 = 4 and 224 / 45 = 4,
	// which add up to 16.
	EXPECT_EQ(unpack_props(224, &lc, &lp, &pb), 0);
	EXPECT_EQ(lc + lp + pb, 16u);
	EXPECT_EQ(unpack_probs_size(lc, lp), 3147574u * 4);
	EXPECT_EQ(unpack_props(225, &lc, &lp, &pb), -1);
}

} // namespace
