// Text the hub tool prints for replies, events and notifications.
#include "hub/hub_print.h"

#include <json-c/json.h>
#include <cstdlib>

#include "vazavuz/tlvmsg_json.h"

namespace {

// Formats a message through one helper, which copies the library's heap string into `out` and
// frees it, and wraps that text by hand when a type name must stand in front.
bool format(const tlv_attr *msg, int indent, std::string &out)
{
	char *s = tlvmsg_format_json_with_cb(msg, true, nullptr, nullptr, indent);
	if (!s)
		return false;
	out = s;
	free(s);
	return true;
}

}  // namespace

bool hub_print_table(const tlv_attr *msg, bool compact, std::string &out)
{
	return format(msg, compact ? -1 : 0, out);
}

bool hub_print_named(const char *type, const tlv_attr *msg, bool compact, std::string &out)
{
	std::string body;
	if (!format(msg, compact ? -1 : 1, body))
		return false;
	// A JSON string object escapes quotes and backslashes in the type. `out` is written only after
	// this has succeeded too.
	json_object *name = json_object_new_string(type);
	if (!name)
		return false;
	out = "{ ";
	out += json_object_to_json_string_ext(name, JSON_C_TO_STRING_PLAIN);
	out += ": ";
	out += body;
	out += compact ? " }" : "\n}";
	json_object_put(name);
	return true;
}
