// Conversion between typed attribute messages and JSON (json-c).
#pragma once

#include "vazavuz/tlvmsg.h"

struct json_object;

// Add one JSON value as a member named `name`: integer as int32 (clamped),
// boolean as int8, double, string, null as unspecified, object as table,
// array as array.  False on failure.
[[nodiscard]] bool tlvmsg_add_json_element(tlv_buf *buf, const char *name, json_object *obj);
// Add every member of a JSON object; false at the first failure (also when
// `obj` is not an object).
[[nodiscard]] bool tlvmsg_add_object(tlv_buf *buf, json_object *obj);
// Parse `text` as a JSON object and add its members; false when the text is
// not a JSON object or a member cannot be added.
[[nodiscard]] bool tlvmsg_add_json_from_string(tlv_buf *buf, const char *text);

// Supplies the text of a value in place of the default, or none for the
// default.  The text is copied; the formatter does not free it.
typedef const char *(*tlvmsg_json_format_t)(void *priv, const tlv_attr *attr);

// A newly allocated (malloc) JSON text of `attr`, freed by the caller; none
// when the attribute is malformed or memory runs out.  With `list` the
// members of a table, an array or a plain outer attribute form an object (an
// array for an array attribute); otherwise the attribute's own value is
// formatted.  `indent` -1 gives the
// compact one-line form; 0 or more the indented form (one tab per level,
// starting at that level).
char *tlvmsg_format_json_with_cb(const tlv_attr *attr, bool list,
				 tlvmsg_json_format_t cb, void *priv, int indent);

static inline char *tlvmsg_format_json(const tlv_attr *attr, bool list)
{
	return tlvmsg_format_json_with_cb(attr, list, nullptr, nullptr, -1);
}

static inline char *tlvmsg_format_json_indent(const tlv_attr *attr, bool list, int indent)
{
	return tlvmsg_format_json_with_cb(attr, list, nullptr, nullptr, indent);
}
