// Fuzzes the module-file reader with arbitrary bytes as a module file.
#include "sysbox/modelf.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A private copy, so that any read past the end is caught.
	std::vector<uint8_t> copy(data, data + size);
	modelf_file f;
	if (modelf_open(&f, copy.data(), copy.size()) != MODELF_OK)
		return 0;
	size_t pos = 0, total = 0;
	std::string_view e;
	while (modelf_next(&f, &pos, &e)) {
		total += modelf_value(e, "depends").size() + modelf_value(e, "alias").size();
		if (!e.empty() && e.back() == 0)
			__builtin_trap();
	}
	return total == SIZE_MAX;
}
