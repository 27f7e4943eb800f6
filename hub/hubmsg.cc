// Bus wire format: framing, checks, descriptor-carrying reads and writes.
#include "hub/hubmsg.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "vazavuz/tlvmsg.h"

namespace {

// Finds, checks and writes bus messages on a byte stream. hub_rx_read appends bytes and
// descriptors to a buffer, hub_rx_next cuts the next complete frame from it and has hub_msg_parse
// check its attributes, and hub_rx_consume then drops the handled bytes. Parsed messages point
// into the buffer, so they must be done with before it is read into, consumed or freed. Each held
// descriptor has a buffer position, which tells the message it belongs to.
enum class attr_kind { skip, u32, u8, string, table };

// Indexed by attribute id, so the order must follow hub_attr_id. An id missing at the end would
// become `skip`, which accepts any length.
constexpr attr_kind attr_kinds[HUB_ATTR_LAST] = {
	attr_kind::skip,    // unspec
	attr_kind::u32,     // STATUS
	attr_kind::string,  // OBJPATH
	attr_kind::u32,     // OBJID
	attr_kind::string,  // METHOD
	attr_kind::u32,     // OBJTYPE
	attr_kind::table,   // SIGNATURE
	attr_kind::table,   // DATA
	attr_kind::u32,     // TARGET
	attr_kind::u8,      // ACTIVE
	attr_kind::u8,      // NO_REPLY
	attr_kind::string,  // PATTERN
	attr_kind::u32,     // UID
	attr_kind::u32,     // GID
};

bool check_table(const tlv_attr *attr)
{
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_member(pos, attr, rem) {
		if (!tlvmsg_check_attr(pos, true))
			return false;
	}
	return rem == 0;
}

bool check_attr(const tlv_attr *attr, attr_kind kind)
{
	if (tlv_is_extended(attr))
		return false;
	unsigned len = tlv_len(attr);
	const char *data = (const char *)tlv_data(attr);
	switch (kind) {
	case attr_kind::skip:
		return true;
	case attr_kind::u32:
		return len == 4;
	case attr_kind::u8:
		return len == 1;
	case attr_kind::string:
		// The first zero byte must be the last byte: `abc` plus a zero passes with length 4, but a
		// zero in the middle fails. Readers can then use the data as a C string.
		return len > 0 && memchr(data, 0, len) == data + len - 1;
	case attr_kind::table:
		return check_table(attr);
	}
	return false;
}

}  // namespace

uint32_t hub_msg_frame_len(const uint8_t *data)
{
	if (data[0] != 0)
		return 0;
	const tlv_attr *body = (const tlv_attr *)(data + HUB_MSG_HDR_LEN);
	if (tlv_is_extended(body) || tlv_id(body) != 0)
		return 0;
	uint32_t raw = tlv_raw_len(body);
	// The length includes the attribute header, so a valid result is above 0, and 0 can mean
	// failure.
	if (raw < TLV_ATTR_HDR_LEN || raw % TLV_ATTR_ALIGN)
		return 0;
	if (raw + HUB_MSG_HDR_LEN > HUB_MAX_MSGLEN)
		return 0;
	return raw + HUB_MSG_HDR_LEN;
}

bool hub_msg_parse(uint8_t *data, uint32_t len, struct hub_msg *m)
{
	struct hub_msghdr h;
	memcpy(&h, data, sizeof(h));
	memset(m, 0, sizeof(*m));
	m->type = h.type;
	m->seq = be16_to_cpu(h.seq);
	m->peer = be32_to_cpu(h.peer);
	m->len = len;
	m->fd = -1;
	m->body = (tlv_attr *)(data + HUB_MSG_HDR_LEN);
	if (m->type >= HUB_MSG_LAST)
		return false;

	tlv_attr *pos;
	size_t rem;
	tlv_for_each_member(pos, m->body, rem) {
		unsigned id = tlv_id(pos);
		if (id >= HUB_ATTR_LAST || id == HUB_ATTR_UNSPEC)
			continue;
		// The first of several equal ids counts; later ones are not even checked.
		if (m->tb[id])
			continue;
		if (!check_attr(pos, attr_kinds[id]))
			return false;
		m->tb[id] = pos;
	}
	return rem == 0;
}

void hub_msghdr_fill(struct hub_msghdr *h, int type, uint16_t seq, uint32_t peer)
{
	h->version = 0;
	h->type = (uint8_t)type;
	h->seq = cpu_to_be16(seq);
	h->peer = cpu_to_be32(peer);
}

int hub_rx_read(int fd, struct hub_rxbuf *rx, uint32_t max)
{
	uint32_t want = max;
	if (rx->len >= HUB_MSG_PREFIX_LEN) {
		// A started message larger than `max`: read the rest in one go.
		uint32_t flen = hub_msg_frame_len(rx->buf);
		// With `max` 16384, 10000 bytes held and a 40000-byte frame, the remaining 30000 are asked
		// for.
		if (flen > rx->len && flen - rx->len > want)
			want = flen - rx->len;
	}
	if (rx->size - rx->len < want) {
		uint32_t nsize = rx->len + want;
		uint8_t *nbuf = (uint8_t *)realloc(rx->buf, nsize);
		if (!nbuf) {
			errno = ENOMEM;
			return -1;
		}
		rx->buf = nbuf;
		rx->size = nsize;
	}

	struct iovec iov = { rx->buf + rx->len, rx->size - rx->len };
	union {
		struct cmsghdr h;
		char buf[CMSG_SPACE(sizeof(int) * 4)];
	} ctl;
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	mh.msg_control = ctl.buf;
	mh.msg_controllen = sizeof(ctl.buf);

	ssize_t n;
	do {
		n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
	} while (n < 0 && errno == EINTR);
	if (n < 0)
		return -1;

	for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		int nfd = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (int i = 0; i < nfd; i++) {
			int rfd;
			memcpy(&rfd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
			// A descriptor that came with no bytes or finds the table full is closed, or it would
			// leak.
			if (n == 0 || rx->n_fds >= (int)ARRAY_SIZE(rx->fds)) {
				close(rfd);
				continue;
			}
			rx->fds[rx->n_fds] = rfd;
			// Tied to the last byte read: 100 bytes held plus 50 new give position 149. This must
			// come before `len` grows.
			rx->fd_pos[rx->n_fds] = rx->len + n - 1;
			rx->n_fds++;
		}
	}
	rx->len += n;
	return n;
}

// Moves the last entry into the gap, so callers look at index `i` again instead of advancing.
static void rx_drop_fd(struct hub_rxbuf *rx, int i)
{
	rx->n_fds--;
	rx->fds[i] = rx->fds[rx->n_fds];
	rx->fd_pos[i] = rx->fd_pos[rx->n_fds];
}

bool hub_rx_next(struct hub_rxbuf *rx, uint32_t *off, struct hub_msg *m, bool *bad)
{
	*bad = false;
	uint32_t avail = rx->len - *off;
	if (avail < HUB_MSG_PREFIX_LEN)
		return false;
	uint8_t *data = rx->buf + *off;
	uint32_t flen = hub_msg_frame_len(data);
	if (!flen) {
		*bad = true;
		return false;
	}
	if (avail < flen)
		return false;
	if (!hub_msg_parse(data, flen, m)) {
		*bad = true;
		return false;
	}
	for (int i = 0; i < rx->n_fds;) {
		// For a 48-byte frame at offset 0, positions 0 to 47 match. The first match goes to the
		// caller, further ones are closed.
		if (rx->fd_pos[i] < *off || rx->fd_pos[i] >= *off + flen) {
			i++;
			continue;
		}
		if (m->fd < 0)
			m->fd = rx->fds[i];
		else
			close(rx->fds[i]);
		rx_drop_fd(rx, i);
	}
	*off += flen;
	return true;
}

void hub_rx_consume(struct hub_rxbuf *rx, uint32_t off)
{
	if (!off)
		return;
	for (int i = 0; i < rx->n_fds;) {
		if (rx->fd_pos[i] < off) {
			close(rx->fds[i]);
			rx_drop_fd(rx, i);
			continue;
		}
		// The bytes move to the front, so positions shift too: 149 becomes 49 when 100 are
		// dropped.
		rx->fd_pos[i] -= off;
		i++;
	}
	rx->len -= off;
	if (rx->len)
		memmove(rx->buf, rx->buf + off, rx->len);
	else if (rx->size > 65536) {
		free(rx->buf);
		rx->buf = nullptr;
		rx->size = 0;
	}
}

void hub_rx_free(struct hub_rxbuf *rx)
{
	for (int i = 0; i < rx->n_fds; i++)
		close(rx->fds[i]);
	free(rx->buf);
	memset(rx, 0, sizeof(*rx));
}

int hub_sendmsg(int fd, const struct iovec *iov, int n_iov, int pass_fd)
{
	union {
		struct cmsghdr h;
		char buf[CMSG_SPACE(sizeof(int))];
	} ctl;
	struct msghdr mh = {};
	mh.msg_iov = (struct iovec *)iov;
	mh.msg_iovlen = n_iov;
	if (pass_fd >= 0) {
		memset(&ctl, 0, sizeof(ctl));
		mh.msg_control = ctl.buf;
		mh.msg_controllen = sizeof(ctl.buf);
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &pass_fd, sizeof(int));
	}
	ssize_t n;
	do {
		// A closed peer gives an EPIPE error here instead of a signal that would by default end
		// the process.
		n = sendmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
	} while (n < 0 && errno == EINTR);
	return (int)n;
}
