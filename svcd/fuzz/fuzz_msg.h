// Fuzz input as the bus hands a call's arguments to a handler: the payload of
// one plain attribute whose members are all well formed and named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vazavuz/tlvmsg.h"

// The message (malloc, exactly its size, for the caller to free), or none
// when a receiver would have refused the bytes.
static inline tlv_attr *fuzz_message(const uint8_t *data, size_t size)
{
	if (size > (1u << 20))
		return nullptr;
	auto *attr = (tlv_attr *)malloc(TLV_ATTR_HDR_LEN + size);
	if (!attr)
		return nullptr;
	uint32_t hdr = cpu_to_be32((uint32_t)(TLV_ATTR_HDR_LEN + size));
	memcpy(&attr->id_len, &hdr, sizeof(hdr));
	memcpy(attr->data, data, size);
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_attr(pos, tlv_data(attr), tlv_len(attr), rem)
		if (!tlvmsg_check_attr(pos, true))
			break;
	if (rem) {
		free(attr);
		return nullptr;
	}
	return attr;
}
