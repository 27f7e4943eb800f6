// Fuzz target: the hub tool's printing of a reply, event or notification body.
#include <cstdlib>
#include <cstring>
#include <string>

#include "hub/hub_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy: any read past the end trips the sanitizer.
	void *p = malloc(size ? size : 1);
	memcpy(p, data, size);
	auto *msg = (const tlv_attr *)p;
	if (tlv_attr_fits(msg, size)) {
		std::string out;
		for (bool compact : { false, true }) {
			// The text grows at most linearly with the message: escapes,
			// names and a bounded indentation per member.
			if (hub_print_table(msg, compact, out) && out.size() > 64 * (size_t)tlv_raw_len(msg) + 64)
				abort();
			if (hub_print_named("ev\"\n", msg, compact, out) && out.size() > 64 * (size_t)tlv_raw_len(msg) + 96)
				abort();
		}
	}
	free(p);
	return 0;
}
