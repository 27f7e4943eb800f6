// Module files: finding the ".modinfo" section of an ELF object and walking its strings.
#pragma once

#include <cstddef>
#include <string_view>

enum {
	MODELF_OK = 0,
	MODELF_BAD_ENDIAN = -1,  // e_ident byte 5 is neither 1 nor 2
	MODELF_BAD_CLASS = -2,   // e_ident byte 4 is neither 1 nor 2
	MODELF_NO_MODINFO = -3,  // not an ELF file, truncated, or no usable ".modinfo"
};

struct modelf_file {
	int elf_class;     // e_ident byte 4: 1 32-bit, 2 64-bit
	int endian;        // e_ident byte 5: 1 little, 2 big
	const char *modinfo;
	size_t modinfo_len;
};

// Looks up ".modinfo" in the size bytes at data, checking every offset and
// length against the file. MODELF_OK fills info; the other results still
// set elf_class and endian when the identification bytes were there.
int modelf_open(struct modelf_file *info, const void *data, size_t size);

// Iterates the key=value strings of ".modinfo", skipping the NULs between
// them: pos starts at 0; false at the end. A string cut off by the end of
// the section is returned up to that end.
bool modelf_next(const struct modelf_file *info, size_t *pos, std::string_view *entry);

// The value of "key=value" for a matching key, else an empty view with a null data().
std::string_view modelf_value(std::string_view entry, std::string_view key);
