// Fuzzes shjson load: any text gives the assignments of its tree or a reason, never both.
#include <cstdint>
#include <cstdlib>
#include <string>
#include "vazavuz/tools/shjson_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size), out, error;
	int status = shjson_load("P", text, out, error);
	if (status == 0) {
		const std::string tail = "P_CUR=1\n";
		if (!error.empty() || out.compare(0, 2, "P_") != 0 || out.size() < tail.size() ||
		    out.compare(out.size() - tail.size(), tail.size(), tail) || out.find('\0') != std::string::npos)
			abort();
	} else if (status != SHJSON_EXIT_BADJSON && status != SHJSON_EXIT_READ) {
		abort();
	} else if (error.empty() || error.find('\n') != std::string::npos) {
		abort();
	}
	return 0;
}
