// Fuzz target: kernel uevent messages as the uevent socket delivers them.
#include "dezuru/system.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy: any read past the end trips the sanitizer.
	char *p = (char *)malloc(size ? size : 1);
	memcpy(p, data, size);
	uevent_info ui;
	if (uevent_parse(p, size, &ui)) {
		// Every view points into the message.
		for (std::string_view v : {ui.interface, ui.subsystem, ui.oldname})
			if (!v.empty() && (v.data() < p || v.data() + v.size() > p + size))
				abort();
	}
	free(p);
	return 0;
}
