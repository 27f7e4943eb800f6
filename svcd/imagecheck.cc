// The image validator's output: streaming JSON parse, then members into a table.
#include "svcd/imagecheck.h"

#include <json-c/json.h>
#include <cstdio>

#include "vazavuz/tlvmsg_json.h"

// Feeds the validator's output piece by piece into one json-c tokener, holds on to the first
// complete value, and finally copies that value's members into the caller's table.
imagecheck_reader::imagecheck_reader() : tok_(json_tokener_new()) {}

imagecheck_reader::~imagecheck_reader()
{
	json_object_put(obj_);
	if (tok_)
		json_tokener_free(tok_);
}

void imagecheck_reader::feed(std::span<const char> piece)
{
	if (!tok_ || obj_ || piece.empty())
		return;
	obj_ = json_tokener_parse_ex(tok_, piece.data(), (int)piece.size());
	json_tokener_error err = json_tokener_get_error(tok_);
	// A null object with json_tokener_continue means the value is still incomplete; the tokener
	// must keep its state for the next piece.
	if (!obj_ && err != json_tokener_continue) {
		fprintf(stderr, "Failed to parse JSON: %d\n", (int)err);
		json_tokener_reset(tok_);
	}
}

int imagecheck_reader::finish(tlv_buf *b)
{
	if (!tok_)
		return -12;
	if (!obj_ || !json_object_is_type(obj_, json_type_object))
		return -2;
	return tlvmsg_add_object(b, obj_) ? 0 : -12;
}
