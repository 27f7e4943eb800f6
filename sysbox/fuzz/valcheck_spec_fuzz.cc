// Fuzzes valcheck's option specifications: the split keeps every byte but
// the separating colons, and the datatype and default go through the engine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "sysbox/validate.h"
#include "sysbox/validate_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text((const char *)data, size);
	text = text.substr(0, text.find('\0'));
	dt_spec sp = dt_split_spec(text.c_str());
	if (sp.has_datatype == sp.datatype.empty())
		abort();
	if (sp.option.size() + sp.datatype.size() + sp.def.size() > text.size())
		abort();
	if (text.compare(0, sp.option.size(), sp.option))
		abort();
	// Datatypes come from the init scripts, and the C library's regex
	// compiler takes memory without bound for some patterns: the engine's
	// own fuzzer covers regex.
	if (sp.has_datatype && sp.datatype.find("regex") == std::string::npos) {
		FILE *saved = stdout;
		stdout = fopen("/dev/null", "w");
		int r = dt_eval(sp.datatype.c_str(), sp.def.empty() ? "x" : sp.def.c_str(), nullptr);
		fclose(stdout);
		stdout = saved;
		if (r < 0 || r > 3)
			abort();
	}
	return 0;
}
