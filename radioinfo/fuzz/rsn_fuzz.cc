// Fuzzes the RSN and WPA element parser with element bodies of any length.
#include "radioinfo/radioinfo.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 255)
		return 0;
	// An exact-size copy, so any read past the body is caught.
	std::vector<uint8_t> body(data, data + size);
	iw_crypto c{};
	radioinfo_parse_rsn(&c, body.data(), static_cast<uint8_t>(size), RADIOINFO_CIPHER_CCMP, RADIOINFO_KMGMT_8021x);
	return 0;
}
