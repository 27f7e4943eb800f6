// Fuzzes service descriptions: each instance description parsed into a
// record, compared with and merged into the one before, as a `set` does.
#include <cstdint>
#include <cstdlib>

#include "svcd/fuzz/fuzz_msg.h"
#include "svcd/instance.h"
#include "svcd/service.h"
#include "svcd/trigger.h"
#include "vazavuz/applog.h"

// Treats the input as the argument message of a `set` call and walks its instances table. The
// first instance built stays as prev; each later one is compared with it, has its configuration
// moved into it and is freed. One record thus gathers the effects of the whole walk.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The initialiser runs for the first input only, so logging and the service registry are set
	// up once per process.
	static bool ready = [] {
		applog_threshold(-1);
		service_init();
		return true;
	}();
	(void)ready;
	tlv_attr *msg = fuzz_message(data, size);
	if (!msg)
		return 0;
	tlv_attr *tb[__SERVICE_SET_MAX];
	if (tlvmsg_parse_attr(service_set_policy, __SERVICE_SET_MAX, tb, msg) < 0) {
		free(msg);
		return 0;
	}
	if (tb[SERVICE_SET_NAME])
		service_name_valid(tlvmsg_get_string(tb[SERVICE_SET_NAME]));
	struct service srv = {};
	srv.name = "fuzz";
	struct instance *prev = nullptr;
	if (tb[SERVICE_SET_INSTANCES]) {
		const tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, tb[SERVICE_SET_INSTANCES], rem) {
			if (tlvmsg_type(pos) != TLVMSG_TYPE_TABLE)
				continue;
			struct instance *in = instance_new(&srv, tlvmsg_name(pos), pos);
			if (!in)
				break;
			if (!prev) {
				prev = in;
				continue;
			}
			instance_config_changed(prev, in);
			instance_config_move(prev, in);
			instance_free(in);
		}
	}
	if (prev)
		instance_free(prev);
	// Released after prev, since the instances were built from attributes inside msg.
	free(msg);
	return 0;
}
