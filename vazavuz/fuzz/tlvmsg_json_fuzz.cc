// Fuzz target: JSON text -> typed message -> JSON text, which must be stable.
#include "vazavuz/tlvmsg_json.h"

#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Text of the JSON object for the text, through a message; empty on failure.
static std::string through_message(const char *text, size_t len)
{
	// Deeper than the parser's default of 32, so deep messages are reached.
	json_tokener *tok = json_tokener_new_ex(4096);
	json_object *obj = json_tokener_parse_ex(tok, text, (int)len);
	json_tokener_free(tok);
	std::string out;
	tlv_buf b = {};
	if (obj && tlv_buf_init(&b, 0) == 0 && tlvmsg_add_object(&b, obj)) {
		char *s = tlvmsg_format_json(b.head, true);
		if (!s)
			abort();	// a message we built must format
		out = s;
		free(s);
		free(tlvmsg_format_json_indent(b.head, true, 1));
	}
	tlv_buf_free(&b);
	json_object_put(obj);
	return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string first = through_message((const char *)data, size);
	if (first.empty())
		return 0;
	// Integers are clamped and doubles printed exactly once converted, so
	// a second pass gives the same text.
	std::string second = through_message(first.data(), first.size());
	if (second != first) {
		fprintf(stderr, "unstable:\n%s\n%s\n", first.c_str(), second.c_str());
		abort();
	}
	return 0;
}
