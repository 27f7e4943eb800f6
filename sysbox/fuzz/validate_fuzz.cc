// Fuzzes the datatype engine: the input is an expression, a NUL, then the value.
#include "sysbox/validate.h"

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string in((const char *)data, size);
	size_t nul = in.find('\0');
	std::string expr = in.substr(0, nul);
	std::string value = nul == std::string::npos ? std::string("1") : in.substr(nul + 1);
	// Expressions come from the init scripts, and the C library's regex
	// compiler takes memory without bound for repetitions: short patterns
	// without bounded repetition only.
	if (expr.find("regex") != std::string::npos &&
	    (expr.find('{') != std::string::npos || expr.size() > 48))
		return 0;
	// Keep syntax messages out of the fuzzer's output.
	FILE *saved = stdout;
	stdout = fopen("/dev/null", "w");
	int r = dt_eval(expr.c_str(), value.c_str(), nullptr);
	fclose(stdout);
	stdout = saved;
	return r < 0 || r > 3 ? -1 : 0;
}
