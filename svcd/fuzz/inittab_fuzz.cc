// Fuzzes the inittab parser with arbitrary bytes as the file.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "svcd/inittab.h"
#include "vazavuz/applog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (applog_threshold(-1), true);
	(void)quiet;
	std::vector<char> text(data, data + size);
	FILE *f = fmemopen(text.data(), text.size() ? text.size() : 1, "r");
	if (!f)
		return 0;
	LIST_HEAD(actions);
	inittab_parse(f, &actions);
	fclose(f);
	inittab_action *a;
	list_for_each_entry(a, &actions, list) {
		int n = 0;
		while (n < 8 && a->argv[n])
			n++;
		if (n == 8)
			__builtin_trap();  // the vector must end with none
	}
	inittab_free(&actions);
	return 0;
}
