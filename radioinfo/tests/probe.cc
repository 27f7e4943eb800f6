// radioinfo_probe: prints one operation of the serving backend for the tests: OP NAME.
#include "radioinfo/radioinfo.h"

#include <cstdio>
#include <cstring>
#include <vector>

// Runs one lookup of the library and prints its answer as plain text for a test to compare. The
// first argument picks the operation and the second is the name or ID it works on. The exit status
// is 0 for an answer, 1 when the lookup has none, and 2 for bad usage, a malformed ID or an
// unknown operation.
int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: radioinfo_probe survey|lookup_phy|type NAME, or hardware V:D:SV:SD\n", stderr);
		return 2;
	}
	const char *op = argv[1], *name = argv[2];
	if (!strcmp(op, "type")) {
		const char *t = radioinfo_type(name);
		puts(t ? t : "none");
		return t ? 0 : 1;
	}
	if (!strcmp(op, "hardware")) {
		iw_hardware_id id{};
		if (sscanf(name, "%hx:%hx:%hx:%hx", &id.vendor_id, &id.device_id, &id.subsystem_vendor_id,
			   &id.subsystem_device_id) != 4)
			return 2;
		iw_hardware_entry *e = radioinfo_hardware(&id);
		if (!e)
			return 1;
		printf("%s|%s|%d|%d\n", e->vendor_name, e->device_name, e->txpower_offset, e->frequency_offset);
		return 0;
	}
	std::vector<char> buf(RADIOINFO_BUFSIZE);
	int len = 0;
	if (!strcmp(op, "lookup_phy")) {
		if (nl80211_ops.lookup_phy(name, buf.data()) < 0)
			return 1;
		puts(buf.data());
		return 0;
	}
	if (!strcmp(op, "survey")) {
		if (nl80211_ops.survey(name, buf.data(), &len) < 0)
			return 1;
		// len counts bytes, not records, so off advances by the size of one record.
		for (int off = 0; off < len; off += sizeof(iw_survey)) {
			iw_survey s;
			memcpy(&s, buf.data() + off, sizeof(s));
			printf("%u %d\n", s.mhz, s.noise);
		}
		return 0;
	}
	return 2;
}
