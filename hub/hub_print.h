// Text the hub tool prints for replies, events and notifications.
#pragma once

#include <string>

#include "vazavuz/tlv.h"

// A reply table as JSON (indented, or on one line with `compact`); false
// when the message is malformed or memory runs out.
[[nodiscard]] bool hub_print_table(const tlv_attr *msg, bool compact, std::string &out);
// `{ "TYPE": {...} }` for an event or notification of that type.
[[nodiscard]] bool hub_print_named(const char *type, const tlv_attr *msg, bool compact, std::string &out);
