// Bus wire format shared by the daemon and the client library.
#pragma once

#include <sys/uio.h>
#include <cstdint>

#include "hub/libhub.h"
#include "vazavuz/tlv.h"

enum hub_msg_type {
	HUB_MSG_HELLO = 0,
	HUB_MSG_STATUS = 1,
	HUB_MSG_DATA = 2,
	HUB_MSG_PING = 3,
	HUB_MSG_LOOKUP = 4,
	HUB_MSG_INVOKE = 5,
	HUB_MSG_ADD_OBJECT = 6,
	HUB_MSG_REMOVE_OBJECT = 7,
	HUB_MSG_SUBSCRIBE = 8,
	HUB_MSG_UNSUBSCRIBE = 9,
	HUB_MSG_NOTIFY = 10,
	HUB_MSG_REGISTER_EVENT = 11,
	HUB_MSG_SEND_EVENT = 12,
	HUB_MSG_EVENT = 13,
	HUB_MSG_SUBSCRIBERS = 14,
	HUB_MSG_LAST,
};

enum hub_attr_id {
	HUB_ATTR_UNSPEC = 0,
	HUB_ATTR_STATUS = 1,
	HUB_ATTR_OBJPATH = 2,
	HUB_ATTR_OBJID = 3,
	HUB_ATTR_METHOD = 4,
	HUB_ATTR_OBJTYPE = 5,
	HUB_ATTR_SIGNATURE = 6,
	HUB_ATTR_DATA = 7,
	HUB_ATTR_TARGET = 8,
	HUB_ATTR_ACTIVE = 9,
	HUB_ATTR_NO_REPLY = 10,
	HUB_ATTR_PATTERN = 11,
	HUB_ATTR_UID = 12,
	HUB_ATTR_GID = 13,
	HUB_ATTR_LAST,
};

#define HUB_MSG_HDR_LEN 8
// Header plus the body's attribute header: enough to know the length.
#define HUB_MSG_PREFIX_LEN (HUB_MSG_HDR_LEN + TLV_ATTR_HDR_LEN)

struct hub_msghdr {
	uint8_t version;
	uint8_t type;
	uint16_t seq;   // big-endian on the wire
	uint32_t peer;  // big-endian on the wire
} __attribute__((packed));

// A received message, checked, with pointers into its bytes.
struct hub_msg {
	uint8_t type;
	uint16_t seq;
	uint32_t peer;
	struct tlv_attr *body;
	struct tlv_attr *tb[HUB_ATTR_LAST];
	uint32_t len;   // header and body
	int fd;         // descriptor that came with it, or -1
};

// The length of the message starting with these HUB_MSG_PREFIX_LEN bytes, or
// 0 when the header is invalid or the length is out of bounds.
uint32_t hub_msg_frame_len(const uint8_t *data);
// Checks a complete message (frame length already known good) and fills `m`;
// false when it is malformed.
bool hub_msg_parse(uint8_t *data, uint32_t len, struct hub_msg *m);

static inline uint32_t hub_msg_u32(const struct hub_msg *m, int id)
{
	return tlv_get_u32(m->tb[id]);
}

static inline const char *hub_msg_str(const struct hub_msg *m, int id)
{
	return m->tb[id] ? (const char *)tlv_data(m->tb[id]) : nullptr;
}

static inline bool hub_msg_flag(const struct hub_msg *m, int id)
{
	return m->tb[id] && tlv_get_u8(m->tb[id]);
}

void hub_msghdr_fill(struct hub_msghdr *h, int type, uint16_t seq, uint32_t peer);

// Receiving: appends what the socket has to rx (at most `max` bytes at once),
// taking descriptors along. Bytes read; 0 at end of file; -1 with errno.
int hub_rx_read(int fd, struct hub_rxbuf *rx, uint32_t max);
// The next complete message at offset *off of rx, or false when none is
// complete yet. *bad is set when the data cannot be a valid message.
bool hub_rx_next(struct hub_rxbuf *rx, uint32_t *off, struct hub_msg *m, bool *bad);
// Drops the first `off` bytes (and closes descriptors left behind in them).
void hub_rx_consume(struct hub_rxbuf *rx, uint32_t off);
void hub_rx_free(struct hub_rxbuf *rx);

// Sends the iovec with sendmsg, passing `pass_fd` when >= 0. Bytes written,
// or -1 with errno.
int hub_sendmsg(int fd, const struct iovec *iov, int n_iov, int pass_fd);
