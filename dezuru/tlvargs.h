// Parsing argument and configuration tables: an empty table is a table without members.
#pragma once

#include <cerrno>
#include "vazavuz/tlvmsg.h"

// tlvmsg_parse_attr, with a table that has no data counted as empty (all
// slots cleared) rather than as an error; -1 only for a malformed member.
[[nodiscard]] static inline int parse_table(const tlvmsg_policy *policy, int count, tlv_attr **tb, const tlv_attr *attr)
{
	int ret = tlvmsg_parse_attr(policy, count, tb, attr);
	return ret == -EINVAL ? 0 : ret;
}
