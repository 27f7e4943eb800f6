// Fuzz target: framing and checks of received bus messages.
#include <cstdlib>
#include <cstring>

#include "hub/hubmsg.h"
#include "vazavuz/tlvmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct hub_rxbuf rx = {};
	rx.buf = (uint8_t *)malloc(size ? size : 1);
	memcpy(rx.buf, data, size);
	rx.len = rx.size = size;
	uint32_t off = 0;
	struct hub_msg m;
	bool bad;
	while (hub_rx_next(&rx, &off, &m, &bad)) {
		// Touch what a receiver reads of a checked message.
		for (int i = 1; i < HUB_ATTR_LAST; i++) {
			if (!m.tb[i])
				continue;
			if (i == HUB_ATTR_DATA || i == HUB_ATTR_SIGNATURE) {
				tlv_attr *pos;
				size_t rem;
				tlv_for_each_member(pos, m.tb[i], rem)
					(void)tlvmsg_name(pos);
			}
		}
	}
	hub_rx_consume(&rx, off);
	hub_rx_free(&rx);
	return 0;
}
