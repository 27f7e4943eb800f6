// Reload triggers: event-type matching, rule evaluation and the debounced run_script jobs.
#pragma once

#include "vazavuz/tlvmsg.h"

// Registers each valid trigger of the array `triggers` for `owner` (a
// service or instance record); the newest come first.
void trigger_add(const struct tlv_attr *triggers, void *owner);
// Frees every trigger of that owner; pending jobs are not affected.
void trigger_del(void *owner);
// Hands every trigger of `from` to `to`.
void trigger_reassign(void *from, void *to);
// Runs the rules of every trigger whose type matches `type`.
void trigger_event(const char *type, struct tlv_attr *data);
// Whether a trigger type matches an event type (".*" makes a prefix).
bool trigger_type_match(const char *trigger_type, const char *type);
void trigger_init(void);
