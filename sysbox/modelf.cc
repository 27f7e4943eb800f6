// Module files: a bounds-checked ELF section lookup for either word size and byte order.
#include "sysbox/modelf.h"

#include <elf.h>

#include <cstdint>
#include <cstring>

namespace {

// Reads fixed-width fields of a file in its own byte order.
struct reader {
	const unsigned char *base;
	size_t size;
	bool big;

	bool fits(uint64_t off, uint64_t len) const
	{
		// The subtraction runs only once off is known to be within size, so it cannot wrap; off +
		// len could, for a huge 64-bit offset taken from the file.
		return off <= size && len <= size - off;
	}

	uint64_t get(uint64_t off, unsigned width) const
	{
		uint64_t v = 0;
		for (unsigned i = 0; i < width; i++) {
			// Takes the most significant byte first: a little-endian 4-byte field walks b through
			// 3, 2, 1, 0, so the bytes 78 56 34 12 give 0x12345678. The range must have passed
			// fits before.
			unsigned b = big ? i : width - 1 - i;
			v = v << 8 | base[off + b];
		}
		return v;
	}
};

// Where the fields of the ELF header and a section header sit, per class.
struct layout {
	unsigned word;  // 4 or 8
	unsigned ehsize, shoff, shentsize, shnum, shstrndx;
	unsigned shdr_size, sh_name, sh_type, sh_offset, sh_size, sh_link;
};

template <typename Ehdr, typename Shdr>
constexpr layout layout_of()
{
	return {sizeof(Shdr::sh_offset), sizeof(Ehdr), offsetof(Ehdr, e_shoff),
		offsetof(Ehdr, e_shentsize), offsetof(Ehdr, e_shnum), offsetof(Ehdr, e_shstrndx),
		sizeof(Shdr), offsetof(Shdr, sh_name), offsetof(Shdr, sh_type),
		offsetof(Shdr, sh_offset), offsetof(Shdr, sh_size), offsetof(Shdr, sh_link)};
}

constexpr layout elf32 = layout_of<Elf32_Ehdr, Elf32_Shdr>();
constexpr layout elf64 = layout_of<Elf64_Ehdr, Elf64_Shdr>();

struct section {
	uint64_t name, type, offset, size, link;
};

} // namespace

int modelf_open(struct modelf_file *info, const void *data, size_t size)
{
	*info = modelf_file{};
	const unsigned char *p = (const unsigned char *)data;
	if (size < EI_NIDENT || memcmp(p, ELFMAG, SELFMAG))
		return MODELF_NO_MODINFO;
	// Both bytes are stored before they are judged, so the caller can report the value that was
	// refused.
	info->elf_class = p[EI_CLASS];
	info->endian = p[EI_DATA];
	if (info->endian != ELFDATA2LSB && info->endian != ELFDATA2MSB)
		return MODELF_BAD_ENDIAN;
	if (info->elf_class != ELFCLASS32 && info->elf_class != ELFCLASS64)
		return MODELF_BAD_CLASS;

	const layout &L = info->elf_class == ELFCLASS32 ? elf32 : elf64;
	reader r{p, size, info->endian == ELFDATA2MSB};
	if (!r.fits(0, L.ehsize))
		return MODELF_NO_MODINFO;
	uint64_t shoff = r.get(L.shoff, L.word);
	uint64_t shentsize = r.get(L.shentsize, 2);
	uint64_t shnum = r.get(L.shnum, 2);
	uint64_t shstrndx = r.get(L.shstrndx, 2);
	// An accepted entry size covers a full header and so is not 0, which the division below relies
	// on. Checking one entry here lets header(0) be read before the count is known.
	if (shentsize < L.shdr_size || !r.fits(shoff, shentsize))
		return MODELF_NO_MODINFO;

	auto header = [&](uint64_t i) {
		uint64_t at = shoff + i * shentsize;
		return section{r.get(at + L.sh_name, 4), r.get(at + L.sh_type, 4),
			       r.get(at + L.sh_offset, L.word), r.get(at + L.sh_size, L.word),
			       r.get(at + L.sh_link, 4)};
	};
	// Large tables keep their real count and string-table index in section 0.
	if (shnum == 0)
		shnum = header(0).size;
	if (shstrndx == SHN_XINDEX)
		shstrndx = header(0).link;
	// Dividing the room left avoids the overflow that shnum * shentsize could hit. The index test
	// also refuses an empty table.
	if (shnum > (size - shoff) / shentsize || shstrndx >= shnum)
		return MODELF_NO_MODINFO;

	section strtab = header(shstrndx);
	if (strtab.type == SHT_NOBITS || !r.fits(strtab.offset, strtab.size))
		return MODELF_NO_MODINFO;
	static const char want[] = ".modinfo";
	for (uint64_t i = 0; i < shnum; i++) {
		section s = header(i);
		// want counts its NUL, 9 bytes in all, so the comparison covers the end of the name too
		// and ".modinfo2" does not match.
		if (s.name >= strtab.size || strtab.size - s.name < sizeof(want))
			continue;
		if (memcmp(p + strtab.offset + s.name, want, sizeof(want)))
			continue;
		if (s.type == SHT_NOBITS || !r.fits(s.offset, s.size))
			return MODELF_NO_MODINFO;
		// Points into the caller's bytes, which must outlive info and the views made from it.
		info->modinfo = (const char *)p + s.offset;
		info->modinfo_len = s.size;
		return MODELF_OK;
	}
	return MODELF_NO_MODINFO;
}

bool modelf_next(const struct modelf_file *info, size_t *pos, std::string_view *entry)
{
	size_t i = *pos, n = info->modinfo_len;
	const char *s = info->modinfo;
	while (i < n && s[i] == 0)
		i++;
	if (i >= n)
		return false;
	size_t start = i;
	while (i < n && s[i])
		i++;
	*entry = std::string_view(s + start, i - start);
	*pos = i;
	return true;
}

std::string_view modelf_value(std::string_view entry, std::string_view key)
{
	// The strict size test makes entry[key.size()] exist. For "alias=" the result is empty but its
	// data() is not null, which tells it from a mismatch.
	if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
		return entry.substr(key.size() + 1);
	return std::string_view();
}
