// Fuzzes the conversion of a kernel uevent message into the event table and
// the check of the names it carries.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "svcd/hotplug.h"
#include "vazavuz/applog.h"
#include "vazavuz/tlvmsg_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool quiet = (applog_threshold(-1), true);
	(void)quiet;
	std::vector<char> msg(data, data + size);
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) == 0 && hotplug_uevent_table({msg.data(), msg.size()}, &b) == 0) {
		// What the rules then read: named strings, every one well formed.
		const tlv_attr *pos;
		size_t rem;
		tlv_for_each_attr(pos, tlv_data(b.head), tlv_len(b.head), rem)
			if (!tlvmsg_check_attr(pos, true) || tlvmsg_type(pos) != TLVMSG_TYPE_STRING)
				__builtin_trap();
		hotplug_event_acceptable(b.head);
		free(tlvmsg_format_json(b.head, true));
	}
	tlv_buf_free(&b);
	return 0;
}
