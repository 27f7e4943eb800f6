// The bus daemon's connections: accepting, reading, output queues and their quotas.
#include "hub/hubd_peer.h"

#include <sys/socket.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "hub/hubd_bus.h"
#include "vazavuz/evloop.h"

namespace {

// Accepts clients on the bus socket and carries framed messages between their sockets and the
// registry. Input goes from peer_cb through hub_rx_next to hubd_bus_handle; the registry answers
// through the hubd_send hook, which is peer_send here. Messages without a descriptor produced
// while an input chunk is handled are gathered per peer and written together, and what a socket
// does not take waits in a queue. peer_kill just marks and lists a failing peer; the reaper frees
// it later, so callers up the stack may go on using the pointer.
constexpr uint32_t read_chunk = 16384;
// Retry interval while descriptors are short and none was freed.
constexpr int accept_retry_ms = 1000;

// Zeroed at creation, so `rx` and the batch start empty. `dead_list` and `dirty_list` link to
// themselves while unused, which lets list_empty tell whether the peer is listed.
struct peer {
	hubd_client *client;
	struct evloop_fd sock;
	struct hub_rxbuf rx;
	size_t in_charged;           // rx bytes counted against the uid
	struct list_head out;        // out_chunk
	size_t out_bytes;
	unsigned out_fds;            // descriptors waiting in `out`
	bool dead;
	struct list_head dead_list;
	// Output gathered while one input chunk is handled, written in one go.
	uint8_t *bat;
	size_t bat_len;
	size_t bat_size;
	struct list_head dirty_list;
	struct list_head all_list;
};

// Output still to be written: the bytes from `off` to `len`. The chunk owns `fd`, which leaves
// with its first bytes and is -1 afterwards.
struct out_chunk {
	struct list_head list;
	uint32_t len;
	uint32_t off;
	int fd;
	uint8_t data[];
};

LIST_HEAD(dead_peers);
LIST_HEAD(dirty_peers);
LIST_HEAD(all_peers);
struct evloop_fd listen_fd;
struct evloop_timeout reaper;
struct evloop_timeout accept_retry;
bool accept_paused;
bool accept_warned;  // once per shortage
bool batching;

peer *peer_of(const hubd_client *c)
{
	return (peer *)c->io;
}

const hubd_limits &limits(const peer *p)
{
	return hubd_limits_for(p->client->cred.uid);
}

// Called after descriptors are closed and by the retry timer; it returns at once unless accepting
// is paused. If the listener cannot be watched again, the pause stays and the timer is set for
// another try.
void accept_resume()
{
	if (!accept_paused)
		return;
	accept_paused = false;
	evloop_timeout_cancel(&accept_retry);
	if (evloop_fd_add(&listen_fd, EVLOOP_READ) < 0) {
		syslog(LOG_ERR, "cannot watch the bus socket again: %m");
		accept_paused = true;
		evloop_timeout_set(&accept_retry, accept_retry_ms);
	}
}

// Descriptors are short: stop watching the listener until one is freed
// (a level-triggered listener would otherwise fire for ever).
void accept_pause()
{
	if (accept_paused)
		return;
	if (!accept_warned)
		syslog(LOG_WARNING, "out of descriptors, not accepting clients for now");
	accept_warned = true;
	accept_paused = true;
	evloop_fd_delete(&listen_fd);
	evloop_timeout_set(&accept_retry, accept_retry_ms);
}

void close_fd(int fd)
{
	if (fd >= 0) {
		close(fd);
		accept_resume();
	}
}

// The first call wins: later ones return, so a peer is listed and logged once at most. The socket
// stays open and the memory valid until peer_free.
void peer_kill(peer *p, const char *why)
{
	if (p->dead)
		return;
	if (why)
		syslog(LOG_NOTICE, "dropping client %08x: %s", p->client->id, why);
	p->dead = true;
	if (p->sock.registered)
		evloop_fd_delete(&p->sock);
	list_add_tail(&p->dead_list, &dead_peers);
	evloop_timeout_set(&reaper, 0);
}

void peer_update_poll(peer *p)
{
	if (p->dead)
		return;
	unsigned flags = EVLOOP_READ | EVLOOP_ERROR_CB | (list_empty(&p->out) ? 0 : EVLOOP_WRITE);
	if (evloop_fd_add(&p->sock, flags) < 0)
		peer_kill(p, "cannot watch its socket");
}

// Counts the partial input held for the peer against its uid.
bool charge_input(peer *p)
{
	hubd_usage *u = p->client->usage;
	// Replaces this peer's old share with the new one: with 1000 bytes for the uid, 100 of them
	// charged here and 300 now held, the total becomes 1200.
	u->in_bytes = u->in_bytes - p->in_charged + p->rx.len;
	p->in_charged = p->rx.len;
	if (u->in_bytes > limits(p).in_bytes) {
		peer_kill(p, "input quota reached");
		return false;
	}
	return true;
}

// Copies what is left after the first `skip` bytes of the iovec into a new chunk. On success the
// chunk owns `fd`; on false the peer is dead and `fd` is still the caller's.
bool queue_out(peer *p, const struct iovec *iov, int n_iov, size_t skip, int fd)
{
	size_t total = 0;
	for (int i = 0; i < n_iov; i++)
		total += iov[i].iov_len;
	total -= skip;
	if (p->out_bytes + total > limits(p).out_bytes) {
		peer_kill(p, "output queue full");
		return false;
	}
	out_chunk *c = (out_chunk *)malloc(sizeof(*c) + total);
	if (!c) {
		peer_kill(p, "out of memory");
		return false;
	}
	c->len = total;
	c->off = 0;
	c->fd = fd;
	size_t pos = 0;
	for (int i = 0; i < n_iov; i++) {
		size_t l = iov[i].iov_len;
		const char *b = (const char *)iov[i].iov_base;
		// With an 8-byte header, a 20-byte body and `skip` 10, the header is passed over, `skip`
		// becomes 2, and the last 18 bytes of the body are copied.
		if (skip >= l) {
			skip -= l;
			continue;
		}
		memcpy(c->data + pos, b + skip, l - skip);
		pos += l - skip;
		skip = 0;
	}
	bool was_empty = list_empty(&p->out);
	list_add_tail(&c->list, &p->out);
	p->out_bytes += total;
	if (fd >= 0)
		p->out_fds++;
	if (was_empty)
		peer_update_poll(p);
	return true;
}

void peer_flush_batch(peer *p)
{
	if (!list_empty(&p->dirty_list))
		list_del_init(&p->dirty_list);
	if (!p->bat_len || p->dead) {
		p->bat_len = 0;
		return;
	}
	struct iovec iov = { p->bat, p->bat_len };
	size_t len = p->bat_len;
	p->bat_len = 0;
	// With output already queued nothing is written directly: `n` stays 0 and the whole batch goes
	// behind it, keeping the order.
	int n = 0;
	if (list_empty(&p->out))
		n = hub_sendmsg(p->sock.fd, &iov, 1, -1);
	if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
		peer_kill(p, nullptr);
	else if (n != (int)len)
		queue_out(p, &iov, 1, n > 0 ? n : 0, -1);
	// Gathered anew for each input chunk: an idle connection keeps none.
	free(p->bat);
	p->bat = nullptr;
	p->bat_size = 0;
}

void batch_add(peer *p, const hub_msghdr *h, const tlv_attr *body)
{
	size_t blen = tlv_raw_len(body), need = p->bat_len + sizeof(*h) + blen;
	if (need + p->out_bytes > limits(p).out_bytes) {
		peer_kill(p, "output queue full");
		return;
	}
	if (need > p->bat_size) {
		size_t nsize = need < 4096 ? 4096 : need * 2;
		uint8_t *nb = (uint8_t *)realloc(p->bat, nsize);
		if (!nb) {
			peer_kill(p, "out of memory");
			return;
		}
		p->bat = nb;
		p->bat_size = nsize;
	}
	memcpy(p->bat + p->bat_len, h, sizeof(*h));
	memcpy(p->bat + p->bat_len + sizeof(*h), body, blen);
	p->bat_len = need;
	if (list_empty(&p->dirty_list))
		list_add_tail(&p->dirty_list, &dirty_peers);
}

// Header and body to the peer; `fd` (ours, -1: none) goes with it and is
// closed here once sent.
void peer_send(hubd_client *c, int type, uint16_t seq, uint32_t peer_id, const tlv_attr *body, int fd)
{
	peer *p = peer_of(c);
	// Over the descriptor quota the message is dropped whole, but the peer lives on.
	if (p->dead || (fd >= 0 && p->out_fds >= limits(p).fds)) {
		if (fd >= 0 && !p->dead)
			syslog(LOG_NOTICE, "client %08x: descriptor quota reached, one dropped", c->id);
		close_fd(fd);
		return;
	}
	hub_msghdr h;
	hub_msghdr_fill(&h, type, seq, peer_id);
	if (batching && fd < 0) {
		batch_add(p, &h, body);
		return;
	}
	// This message is not batched, so the messages gathered earlier must leave first. The flush
	// can kill the peer, hence the second check.
	peer_flush_batch(p);
	if (p->dead) {
		close_fd(fd);
		return;
	}
	struct iovec iov[2] = { { &h, sizeof(h) }, { (void *)body, tlv_raw_len(body) } };
	int n = 0;
	if (list_empty(&p->out)) {
		size_t total = sizeof(h) + tlv_raw_len(body);
		n = hub_sendmsg(p->sock.fd, iov, 2, fd);
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
			close_fd(fd);
			peer_kill(p, nullptr);
			return;
		}
		// The descriptor went with the first bytes written; a queued rest must not carry it again.
		if (n >= 0 && fd >= 0) {
			close_fd(fd);
			fd = -1;
		}
		if (n == (int)total)
			return;
	}
	if (!queue_out(p, iov, 2, n > 0 ? n : 0, fd))
		close_fd(fd);
}

bool fd_room(const hubd_client *c)
{
	const peer *p = peer_of(c);
	return p->out_fds < limits(p).fds;
}

void peer_flush(peer *p)
{
	while (!list_empty(&p->out)) {
		out_chunk *c = list_first_entry(&p->out, out_chunk, list);
		struct iovec iov = { c->data + c->off, c->len - c->off };
		int n = hub_sendmsg(p->sock.fd, &iov, 1, c->fd);
		if (n < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				peer_kill(p, nullptr);
			return;
		}
		if (c->fd >= 0) {
			close_fd(c->fd);
			c->fd = -1;
			p->out_fds--;
		}
		c->off += n;
		p->out_bytes -= n;
		if (c->off < c->len)
			return;
		list_del(&c->list);
		free(c);
	}
	peer_update_poll(p);
}

// Uses plain close and resumes accepting once at the end, after all is released. The uid's input
// share is given back while the client record still exists.
void peer_free(peer *p)
{
	list_del(&p->dead_list);
	list_del(&p->all_list);
	if (p->sock.registered)
		evloop_fd_delete(&p->sock);
	close(p->sock.fd);
	hub_rx_free(&p->rx);
	p->client->usage->in_bytes -= p->in_charged;
	if (!list_empty(&p->dirty_list))
		list_del(&p->dirty_list);
	free(p->bat);
	while (!list_empty(&p->out)) {
		out_chunk *c = list_first_entry(&p->out, out_chunk, list);
		list_del(&c->list);
		if (c->fd >= 0)
			close(c->fd);
		free(c);
	}
	// Mark the connection gone first: messages to it while the registry
	// drops its objects are discarded.
	p->dead = true;
	hubd_client_free(p->client);
	free(p);
	accept_resume();
}

void reaper_cb(evloop_timeout *)
{
	// Freeing a client can send to others and kill them; testing the list afresh each round frees
	// those as well.
	while (!list_empty(&dead_peers))
		peer_free(list_first_entry(&dead_peers, peer, dead_list));
}

void peer_cb(evloop_fd *fd, unsigned int events)
{
	peer *p = container_of(fd, peer, sock);
	if (p->dead)
		return;
	if (events & EVLOOP_WRITE)
		peer_flush(p);
	if (p->dead)
		return;
	int n = hub_rx_read(fd->fd, &p->rx, read_chunk);
	if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
		peer_kill(p, nullptr);
		return;
	}
	// The new bytes are charged before parsing, and the charge is lowered to the unparsed rest
	// below.
	if (!charge_input(p))
		return;
	uint32_t off = 0;
	hub_msg m;
	bool bad = false;
	batching = true;
	while (!p->dead && hub_rx_next(&p->rx, &off, &m, &bad)) {
		bool ok = hubd_bus_handle(p->client, &m);
		if (m.fd >= 0)
			close_fd(m.fd);
		if (!ok) {
			peer_kill(p, "unexpected message");
			break;
		}
	}
	batching = false;
	if (bad)
		peer_kill(p, "malformed message");
	else if (!p->dead) {
		// Messages point into the buffer, so it is shifted after the loop and not between
		// messages.
		hub_rx_consume(&p->rx, off);
		// An idle connection keeps no read buffer.
		if (!p->rx.len && !p->rx.n_fds)
			hub_rx_free(&p->rx);
		charge_input(p);
	}
	// Also covers other peers that got messages from this input. Each flush unlinks its peer, so
	// the loop ends.
	while (!list_empty(&dirty_peers))
		peer_flush_batch(list_first_entry(&dirty_peers, peer, dirty_list));
}

void accept_one(int cfd)
{
	struct ucred uc;
	socklen_t len = sizeof(uc);
	if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &uc, &len) < 0) {
		close(cfd);
		return;
	}
	peer *p = (peer *)calloc(1, sizeof(*p));
	if (!p) {
		close(cfd);
		return;
	}
	int status;
	p->client = hubd_client_new(hubd_cred{ uc.uid, uc.gid }, &status);
	if (!p->client) {
		// Refused before the greeting: the client sees the connection end.
		free(p);
		close(cfd);
		return;
	}
	p->client->io = p;
	INIT_LIST_HEAD(&p->out);
	INIT_LIST_HEAD(&p->dead_list);
	INIT_LIST_HEAD(&p->dirty_list);
	list_add_tail(&p->all_list, &all_peers);
	p->sock.fd = cfd;
	p->sock.cb = peer_cb;
	peer_update_poll(p);
	tlv_builder b;
	if (b.error()) {
		peer_kill(p, "out of memory");
		return;
	}
	peer_send(p->client, HUB_MSG_HELLO, 0, p->client->id, b.head(), -1);
}

void accept_cb(evloop_fd *fd, unsigned int)
{
	for (;;) {
		int cfd = accept4(fd->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (cfd >= 0) {
			accept_warned = false;
			accept_one(cfd);
			continue;
		}
		// An interrupted call or a connection already gone concerns one attempt, so the loop goes
		// on to the next waiting client.
		if (errno == EINTR || errno == ECONNABORTED)
			continue;
		if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
			accept_pause();
		return;
	}
}

void accept_retry_cb(evloop_timeout *)
{
	accept_resume();
}

}  // namespace

int hubd_peer_listen(int fd)
{
	hubd_send = peer_send;
	hubd_fd_room = fd_room;
	reaper.cb = reaper_cb;
	accept_retry.cb = accept_retry_cb;
	listen_fd.fd = fd;
	listen_fd.cb = accept_cb;
	return evloop_fd_add(&listen_fd, EVLOOP_READ);
}

void hubd_peer_close_all(void)
{
	peer *p, *t;
	list_for_each_entry_safe(p, t, &all_peers, all_list)
		peer_kill(p, nullptr);
	// Reaps directly instead of waiting for the timer. Freeing can set the retry timer again
	// through accept_resume, so that is cancelled last.
	reaper_cb(nullptr);
	evloop_timeout_cancel(&accept_retry);
}
