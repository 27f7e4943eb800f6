// Fuzz target: the rule engine on arbitrary rule arrays.
#include "vazavuz/json_rules.h"
#include "vazavuz/tlvmsg_json.h"

#include <json-c/json.h>

#include <cstdlib>

namespace {

tlv_buf script;

void command(json_rules_ctx *, const char *, tlv_attr *args, tlv_attr *)
{
	if (!tlvmsg_check_attr_list(args, TLVMSG_TYPE_UNSPEC))
		abort();
}

void error(json_rules_ctx *, const char *msg, tlv_attr *)
{
	if (!msg)
		abort();
}

const char *var(json_rules_ctx *, const char *name, tlv_attr *)
{
	return name[0] == 'c' ? "%cb%" : nullptr;
}

// Two names load the same script, so includes reach it recursively (more
// would only make the fuzzer walk every order of them).
json_rules_file *file(json_rules_ctx *, const char *name)
{
	if (strcmp(name, "main") && strcmp(name, "x"))
		return nullptr;
	tlv_attr *a = (tlv_attr *)tlv_data(script.head);
	return json_rules_file_from_tlvmsg(name, a, tlv_raw_len(a));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Deeper than the parser's default of 32, so deep messages are reached.
	json_tokener *tok = json_tokener_new_ex(4096);
	json_object *obj = json_tokener_parse_ex(tok, (const char *)data, (int)size);
	json_tokener_free(tok);
	if (json_object_get_type(obj) != json_type_array) {
		json_object_put(obj);
		return 0;
	}
	tlv_buf vars = {};
	if (tlv_buf_init(&script, 0) == 0 && tlvmsg_add_json_element(&script, nullptr, obj) &&
	    tlv_buf_init(&vars, 0) == 0) {
		tlvmsg_add_string(&vars, "a", "eth0");
		tlvmsg_add_string(&vars, "b", "%a%");
		tlvmsg_add_string(&vars, "", "empty");
		json_rules_ctx ctx = {};
		ctx.handle_command = command;
		ctx.handle_error = error;
		ctx.handle_var = var;
		ctx.handle_file = file;
		json_rules_init(&ctx);
		json_rules_run(&ctx, "main", vars.head);
		json_rules_run(&ctx, "main", vars.head);
		json_rules_free(&ctx);
	}
	tlv_buf_free(&vars);
	tlv_buf_free(&script);
	json_object_put(obj);
	return 0;
}
