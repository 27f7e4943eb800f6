// Fuzzes the arguments of the `service` methods that neither start processes
// nor run commands (list, delete, signal, update passes, validate, get_data)
// against a registry holding one stopped service.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hub/libhub.h"
#include "svcd/fuzz/fuzz_msg.h"
#include "svcd/service.h"
#include "svcd/service_object.h"
#include "vazavuz/applog.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Not autostarted, so nothing ever runs; no init script has this name.
const char *const fixture = R"({"name":"fuzz-svc-none","autostart":false,
	"instances":{"a":{"command":["/bin/false"],"data":{"firewall":[{"x":1}]}},
		"b":{"command":["/bin/false","x"],"env":{"A":"1"},"respawn":["1","1","1"]}},
	"data":{"firewall":[{"s":1}],"other":"v"},
	"validate":[{"package":"pk","type":"t","data":{"o":"uinteger"}}]})";

const char *const safe[] = {"list", "delete", "signal", "update_start", "update_complete",
			    "validate", "get_data"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static tlv_buf desc = [] {
		applog_threshold(-1);
		service_init();
		tlv_buf b = {};
		if (tlv_buf_init(&b, 0) || !tlvmsg_add_json_from_string(&b, fixture))
			abort();
		return b;
	}();
	if (size < 1)
		return 0;
	const char *method = safe[data[0] % (sizeof(safe) / sizeof(safe[0]))];
	tlv_attr *msg = fuzz_message(data + 1, size - 1);
	if (!msg)
		return 0;
	if (service_handle_set(desc.head, false))
		abort();
	int n;
	const hub_method *m = service_object_methods(&n);
	for (int i = 0; i < n; i++) {
		if (strcmp(m[i].name, method))
			continue;
		hub_context ctx = {};
		hub_object obj = {};
		hub_request_data req = {};
		req.no_reply = true;
		req.req_fd = req.fd = -1;
		m[i].handler(&ctx, &obj, &req, method, msg);
	}
	free(msg);
	return 0;
}
