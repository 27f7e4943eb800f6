// Module files: ".modinfo" lookup in both word sizes and byte orders, and hostile headers.
#include "sysbox/modelf.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds a small relocatable object: ELF header, the section bodies, then the
// section header table (null, .shstrtab, .text, .modinfo).
struct elf_builder {
	// Word size and byte order of the image; the tests set them by position, so their order
	// matters.
	bool is64, big;
	std::vector<unsigned char> out;

	// Writes the low width bytes of v at offset at, growing the image with zeros if needed. The
	// value 0x0102 in two bytes becomes 01 02 when big is set and 02 01 otherwise, whatever the
	// host's own order.
	void put(size_t at, uint64_t v, unsigned width)
	{
		if (out.size() < at + width)
			out.resize(at + width);
		for (unsigned i = 0; i < width; i++) {
			unsigned b = big ? width - 1 - i : i;
			out[at + b] = (unsigned char)(v >> (8 * i));
		}
	}

	std::vector<unsigned char> build(const std::string &modinfo)
	{
		// The length is given because the text starts with a NUL and would otherwise be empty. The
		// names begin at offsets 1, 11 and 17, which the sec table below repeats; changing a name
		// means changing those numbers and the 26.
		const std::string names = std::string("\0.shstrtab\0.text\0.modinfo\0", 26);
		unsigned word = is64 ? 8 : 4;
		size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
		size_t shsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
		out.assign(ehsize, 0);
		memcpy(out.data(), ELFMAG, SELFMAG);
		out[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
		out[EI_DATA] = big ? ELFDATA2MSB : ELFDATA2LSB;
		out[EI_VERSION] = EV_CURRENT;
		size_t names_at = out.size();
		out.insert(out.end(), names.begin(), names.end());
		size_t text_at = out.size();
		out.insert(out.end(), 4, 0);
		size_t info_at = out.size();
		out.insert(out.end(), modinfo.begin(), modinfo.end());
		// Pads so that the section header table starts on a multiple of 8, enough for either word
		// size.
		while (out.size() % 8)
			out.push_back(0);
		size_t shoff = out.size();
		struct {
			uint64_t name, type, offset, size;
		} sec[4] = {{0, SHT_NULL, 0, 0},
			    {1, SHT_STRTAB, names_at, names.size()},
			    {11, SHT_PROGBITS, text_at, 4},
			    {17, SHT_PROGBITS, info_at, modinfo.size()}};
		for (int i = 0; i < 4; i++) {
			size_t at = shoff + i * shsize;
			out.resize(at + shsize);
			// Name and type take 4 bytes in both classes, while offset and size follow the word
			// size. The field positions differ as well, hence the two offsetof forms.
			put(at + (is64 ? offsetof(Elf64_Shdr, sh_name) : offsetof(Elf32_Shdr, sh_name)), sec[i].name, 4);
			put(at + (is64 ? offsetof(Elf64_Shdr, sh_type) : offsetof(Elf32_Shdr, sh_type)), sec[i].type, 4);
			put(at + (is64 ? offsetof(Elf64_Shdr, sh_offset) : offsetof(Elf32_Shdr, sh_offset)), sec[i].offset, word);
			put(at + (is64 ? offsetof(Elf64_Shdr, sh_size) : offsetof(Elf32_Shdr, sh_size)), sec[i].size, word);
		}
		put(is64 ? offsetof(Elf64_Ehdr, e_shoff) : offsetof(Elf32_Ehdr, e_shoff), shoff, word);
		put(is64 ? offsetof(Elf64_Ehdr, e_shentsize) : offsetof(Elf32_Ehdr, e_shentsize), shsize, 2);
		put(is64 ? offsetof(Elf64_Ehdr, e_shnum) : offsetof(Elf32_Ehdr, e_shnum), 4, 2);
		// Index 1 is the .shstrtab entry of sec, where section names are looked up.
		put(is64 ? offsetof(Elf64_Ehdr, e_shstrndx) : offsetof(Elf32_Ehdr, e_shstrndx), 1, 2);
		return out;
	}
};

std::vector<std::string> entries(const modelf_file &f)
{
	std::vector<std::string> out;
	size_t pos = 0;
	std::string_view e;
	// pos is the cursor that modelf_next moves on; the views are copied into strings so the result
	// does not depend on the image.
	while (modelf_next(&f, &pos, &e))
		out.emplace_back(e);
	return out;
}

// 42 bytes exactly, so the literal's own closing NUL is left out and "name=m" ends with the
// section. The three NULs after the first entry check that empty strings are skipped.
const std::string info = std::string("license=GPL\0\0\0depends=a,b\0alias=foo\0name=m", 42);

TEST(ModElf, EveryClassAndByteOrder)
{
	for (bool is64 : {false, true})
		for (bool big : {false, true}) {
			auto img = elf_builder{is64, big, {}}.build(info);
			modelf_file f;
			ASSERT_EQ(modelf_open(&f, img.data(), img.size()), MODELF_OK) << is64 << big;
			EXPECT_EQ(f.elf_class, is64 ? 2 : 1);
			EXPECT_EQ(f.endian, big ? 2 : 1);
			// The last string runs to the end of the section without a NUL.
			EXPECT_EQ(entries(f), (std::vector<std::string>{"license=GPL", "depends=a,b", "alias=foo", "name=m"}));
		}
}

TEST(ModElf, ValueOfKey)
{
	EXPECT_EQ(modelf_value("depends=a,b", "depends"), "a,b");
	// A key with an empty value gives a non-null pointer, which sets it apart from a key that is
	// absent.
	EXPECT_NE(modelf_value("depends=", "depends").data(), nullptr);
	EXPECT_EQ(modelf_value("dependsx=a", "depends").data(), nullptr);
	EXPECT_EQ(modelf_value("depends", "depends").data(), nullptr);
}

TEST(ModElf, Identification)
{
	auto img = elf_builder{false, false, {}}.build(info);
	modelf_file f;
	img[EI_DATA] = 3;
	EXPECT_EQ(modelf_open(&f, img.data(), img.size()), MODELF_BAD_ENDIAN);
	EXPECT_EQ(f.endian, 3);
	img[EI_DATA] = 1;
	img[EI_CLASS] = 7;
	EXPECT_EQ(modelf_open(&f, img.data(), img.size()), MODELF_BAD_CLASS);
	EXPECT_EQ(f.elf_class, 7);
	// The class byte is still 7 here, so the result also shows that the magic is checked before
	// the class.
	img[0] = 'X';
	EXPECT_EQ(modelf_open(&f, img.data(), img.size()), MODELF_NO_MODINFO);
}

// Every truncation and every single-byte corruption of the headers either
// finds a section inside the file or fails; none reads outside (ASan builds).
TEST(ModElf, TruncatedAndCorrupted)
{
	for (bool is64 : {false, true}) {
		auto img = elf_builder{is64, false, {}}.build(info);
		for (size_t n = 0; n < img.size(); n++) {
			// A separate vector of exactly n bytes, so that a read past the cut leaves the
			// allocation.
			std::vector<unsigned char> cut(img.begin(), img.begin() + n);
			modelf_file f;
			if (modelf_open(&f, cut.data(), cut.size()) == MODELF_OK) {
				EXPECT_LE((const unsigned char *)f.modinfo + f.modinfo_len, cut.data() + cut.size());
				// Walks the found section so that its contents are read too, not just its bounds.
				entries(f);
			}
		}
		// build puts the four section headers last, so the table starts that far from the end.
		size_t shoff = img.size() - 4 * (is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr));
		std::vector<size_t> spots;
		// Starts after the identification bytes, which the Identification test covers in part.
		for (size_t i = EI_NIDENT; i < (is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)); i++)
			spots.push_back(i);
		for (size_t i = shoff; i < img.size(); i++)
			spots.push_back(i);
		for (size_t at : spots)
			for (unsigned char v : {0x00, 0x01, 0x7f, 0x80, 0xff}) {
				// A fresh copy each time, so just one byte differs from the good image.
				auto bad = img;
				bad[at] = v;
				modelf_file f;
				if (modelf_open(&f, bad.data(), bad.size()) == MODELF_OK) {
					EXPECT_LE((const unsigned char *)f.modinfo + f.modinfo_len, bad.data() + bad.size());
					entries(f);
				}
			}
	}
}

TEST(ModElf, NoModinfoSection)
{
	auto img = elf_builder{false, false, {}}.build(info);
	// Rename ".modinfo" in the string table to ".modinfx".
	auto at = std::search(img.begin(), img.end(), std::begin(".modinfo"), std::end(".modinfo") - 1);
	ASSERT_NE(at, img.end());
	// Index 7 is the final 'o'. Keeping the length leaves the other name offsets valid.
	at[7] = 'x';
	modelf_file f;
	EXPECT_EQ(modelf_open(&f, img.data(), img.size()), MODELF_NO_MODINFO);
}

} // namespace
