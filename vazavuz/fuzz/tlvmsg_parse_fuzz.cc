// Fuzz target: typed-message parsing and checking on raw bytes.
#include "vazavuz/tlvmsg.h"
#include "vazavuz/tlvmsg_json.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy: any read past the end trips the sanitizer.
	void *p = malloc(size ? size : 1);
	memcpy(p, data, size);
	static const tlvmsg_policy policy[] = {
		{"name", TLVMSG_TYPE_STRING}, {"id", TLVMSG_TYPE_INT32},
		{"", TLVMSG_TYPE_UNSPEC},     {"data", TLVMSG_TYPE_TABLE},
		{"list", TLVMSG_TYPE_ARRAY},  {nullptr, TLVMSG_TYPE_INT8},
	};
	constexpr int n = sizeof(policy) / sizeof(policy[0]);
	tlv_attr *tb[n];
	if (tlvmsg_parse(policy, n, tb, p, size) == 0) {
		for (auto *a : tb) {
			if (!a)
				continue;
			tlvmsg_check_attr_list(a, TLVMSG_TYPE_UNSPEC);
			tlvmsg_check_attr_list(a, TLVMSG_TYPE_STRING);
			free(tlvmsg_format_json(a, true));
			tlv_attr *inner[n];
			if (tlvmsg_type(a) == TLVMSG_TYPE_ARRAY &&
			    tlvmsg_parse_array(policy, n, inner, tlvmsg_data(a), tlvmsg_data_len(a)) == 0)
				for (auto *m : inner)
					if (m)
						free(tlvmsg_format_json(m, false));
		}
	}
	if (tlvmsg_parse_array(policy, n, tb, p, size) == 0)
		for (auto *a : tb)
			if (a)
				tlvmsg_check_attr_list(a, TLVMSG_TYPE_UNSPEC);
	// As one attribute: check it the way a receiver does, then use it.
	auto *attr = (tlv_attr *)p;
	if (tlv_attr_fits(attr, size)) {
		if (tlvmsg_check_attr_list(attr, TLVMSG_TYPE_UNSPEC))
			free(tlvmsg_format_json_indent(attr, true, 0));
		if (tlvmsg_check_attr(attr, true))
			free(tlvmsg_format_json(attr, false));
		if (!tlv_is_extended(attr))
			free(tlvmsg_format_json(attr, true));
	}
	free(p);
	return 0;
}
