// Fuzzes the value parsers of swlib: integers, port lists and link settings.
#include "switchctl/swlib.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	int v;
	(void)swlib_parse_int(text.c_str(), &v);
	std::vector<swlib_port_entry> ports;
	if (swlib_parse_ports(text.c_str(), 7, &ports) == 0 && ports.size() > 7)
		__builtin_trap();
	swlib_link_state link;
	swlib_parse_link(text.c_str(), &link);
	return 0;
}
