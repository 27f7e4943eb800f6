// Loads a running hubd the way a hostile local user would and prints its memory.
// Usage: hub_load SOCKET HUBD_PID [-u UID] MODE [N]
//   idle N      N connections that only take their greeting
//   pinged N    N connections idle after one request each
//   objects N   N objects without a path with ~1 MiB signatures each
//   partial N   N connections each holding 1 MiB minus one byte of a message
//   fds N       N calls with a descriptor to an owner that never reads
//   oversize    an object whose lookup answer and an event whose forwarded
//               form would exceed the limit
// Prints the daemon's resident memory before and with the load, and what the
// daemon answered.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/hubmsg.h"
#include "hub/tests/procstat.h"
#include "vazavuz/tlvmsg.h"

namespace {

const char *sock_path;
pid_t hubd_pid;

// A connection that has its greeting; its peer id in *id. -1 when refused.
int connect_bus(uint32_t *id = nullptr)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sock_path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0 || connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	struct pollfd p = { fd, POLLIN, 0 };
	uint8_t hello[12];
	if (poll(&p, 1, 2000) != 1 || read(fd, hello, sizeof(hello)) != 12) {
		close(fd);
		return -1;
	}
	if (id) {
		uint32_t v;
		memcpy(&v, hello + 4, 4);
		*id = be32_to_cpu(v);
	}
	return fd;
}

bool send_msg(int fd, int type, uint16_t seq, const tlv_builder &b, int pass_fd = -1)
{
	if (b.error())
		return false;
	hub_msghdr h;
	hub_msghdr_fill(&h, type, seq, 0);
	struct iovec iov[2] = { { &h, sizeof(h) }, { (void *)b.head(), tlv_raw_len(b.head()) } };
	size_t total = sizeof(h) + tlv_raw_len(b.head());
	size_t done = 0;
	while (done < total) {
		int n = hub_sendmsg(fd, iov, 2, done ? -1 : pass_fd);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			struct pollfd p = { fd, POLLOUT, 0 };
			if (poll(&p, 1, 5000) == 1)
				continue;
		}
		if (n <= 0)
			return false;
		done += n;
		// Skip what went out.
		size_t skip = n;
		for (auto &v : iov) {
			size_t k = skip < v.iov_len ? skip : v.iov_len;
			v.iov_base = (char *)v.iov_base + k;
			v.iov_len -= k;
			skip -= k;
		}
	}
	return true;
}

// Reads messages until the STATUS for `seq`; its status, or -1 when the
// connection ends. DATA bodies before it go to *data when given.
int wait_status(int fd, uint16_t seq, std::vector<uint8_t> *data = nullptr)
{
	hub_rxbuf rx = {};
	for (;;) {
		uint32_t off = 0;
		hub_msg m;
		bool bad = false;
		while (hub_rx_next(&rx, &off, &m, &bad)) {
			if (m.type == HUB_MSG_DATA && m.seq == seq && data)
				data->assign((uint8_t *)m.body, (uint8_t *)m.body + tlv_raw_len(m.body));
			if (m.type == HUB_MSG_STATUS && m.seq == seq && m.tb[HUB_ATTR_STATUS]) {
				int st = (int)tlv_get_u32(m.tb[HUB_ATTR_STATUS]);
				hub_rx_free(&rx);
				return st;
			}
		}
		if (bad)
			break;
		hub_rx_consume(&rx, off);
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, 5000) != 1 || hub_rx_read(fd, &rx, 1 << 20) <= 0)
			break;
	}
	hub_rx_free(&rx);
	return -1;
}

// Round trip on a fresh connection: the daemon has handled all before it.
void settle()
{
	int fd = connect_bus();
	if (fd < 0)
		return;
	tlv_builder b;
	if (send_msg(fd, HUB_MSG_PING, 1, b))
		(void)wait_status(fd, 1);
	close(fd);
}

uint32_t add_object(int fd, uint16_t seq, const char *path, unsigned sig_bytes, int *status)
{
	tlv_builder b;
	if (path)
		tlv_put_string(b.buf(), HUB_ATTR_OBJPATH, path);
	if (sig_bytes) {
		std::string filler(sig_bytes, 's');
		void *sig = tlv_nest_start(b.buf(), HUB_ATTR_SIGNATURE);
		tlvmsg_add_string(b.buf(), "m", filler.c_str());
		tlv_nest_end(b.buf(), sig);
	}
	std::vector<uint8_t> data;
	if (!send_msg(fd, HUB_MSG_ADD_OBJECT, seq, b)) {
		*status = -1;
		return 0;
	}
	*status = wait_status(fd, seq, &data);
	if (*status != 0 || data.size() < 12)
		return 0;
	hub_msg m;
	std::vector<uint8_t> w(8, 0);
	w[0] = 0;
	w[1] = HUB_MSG_DATA;
	w.insert(w.end(), data.begin(), data.end());
	if (!hub_msg_parse(w.data(), w.size(), &m) || !m.tb[HUB_ATTR_OBJID])
		return 0;
	return tlv_get_u32(m.tb[HUB_ATTR_OBJID]);
}

void report(const char *what, long before, long after, const std::string &answers)
{
	printf("%s: hubd RSS %ld KiB before, %ld KiB with the load (%+ld KiB); %s\n", what, before, after,
	       after - before, answers.c_str());
}

int run(const std::string &mode, int n)
{
	std::vector<int> held;
	long before = proc_rss_kib(hubd_pid);
	char answers[256] = "";
	if (mode == "idle" || mode == "pinged") {
		for (int i = 0; i < n; i++) {
			int fd = connect_bus();
			if (fd < 0)
				break;
			// A client that made one request and then waits.
			tlv_builder b;
			if (mode == "pinged" && (!send_msg(fd, HUB_MSG_PING, 1, b) || wait_status(fd, 1) != 0)) {
				close(fd);
				break;
			}
			held.push_back(fd);
		}
		settle();
		long after = proc_rss_kib(hubd_pid);
		// While clients still knock, the daemon should sleep.
		std::vector<int> knocking;
		for (int i = 0; i < 8; i++) {
			struct sockaddr_un sun = {};
			sun.sun_family = AF_UNIX;
			snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", sock_path);
			int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
			if (fd >= 0 && connect(fd, (struct sockaddr *)&sun, sizeof(sun)) == 0)
				knocking.push_back(fd);
			else if (fd >= 0)
				close(fd);
		}
		long t0 = proc_cpu_ticks(hubd_pid);
		usleep(1000000);
		long busy = proc_cpu_ticks(hubd_pid) - t0;
		for (int fd : knocking)
			close(fd);
		snprintf(answers, sizeof(answers),
			 "%zu connections, %.2f KiB each; %ld%% CPU over 1 s with %zu more waiting",
			 held.size(), held.empty() ? 0.0 : (double)(after - before) / held.size(), busy,
			 knocking.size());
		report(mode == "idle" ? "idle connections" : "connections idle after one request", before,
		       after, answers);
	} else if (mode == "objects") {
		int fd = connect_bus(), added = 0, st = 0;
		for (int i = 0; i < n && fd >= 0; i++) {
			if (!add_object(fd, (uint16_t)(i + 1), nullptr, (1u << 20) - 128, &st))
				break;
			added++;
		}
		held.push_back(fd);
		snprintf(answers, sizeof(answers), "%d of %d objects added, then status %d", added, n, st);
		report("1 MiB signatures", before, proc_rss_kib(hubd_pid), answers);
	} else if (mode == "partial") {
		int sent = 0, dropped = 0;
		std::string part(HUB_MAX_MSGLEN - 1, 'p');
		hub_msghdr h;
		hub_msghdr_fill(&h, HUB_MSG_PING, 1, 0);
		memcpy(&part[0], &h, sizeof(h));
		uint32_t hdr = cpu_to_be32(HUB_MAX_MSGLEN - HUB_MSG_HDR_LEN);
		memcpy(&part[8], &hdr, 4);
		for (int i = 0; i < n; i++) {
			int fd = connect_bus();
			if (fd < 0)
				break;
			size_t off = 0;
			while (off < part.size()) {
				ssize_t k = write(fd, part.data() + off, part.size() - off);
				if (k <= 0)
					break;
				off += k;
			}
			sent++;
			held.push_back(fd);
		}
		settle();
		for (int fd : held) {
			char c;
			struct pollfd p = { fd, POLLIN, 0 };
			if (poll(&p, 1, 0) == 1 && read(fd, &c, 1) == 0)
				dropped++;
		}
		snprintf(answers, sizeof(answers), "%d connections sent a partial message, %d dropped", sent, dropped);
		report("partial messages", before, proc_rss_kib(hubd_pid), answers);
	} else if (mode == "fds") {
		int owner = connect_bus(), caller = connect_bus(), st = 0;
		uint32_t obj = add_object(owner, 1, "load.sink", 0, &st);
		int ok = 0, refused = 0;
		for (int i = 0; i < n && obj; i++) {
			tlv_builder b;
			tlv_put_u32(b.buf(), HUB_ATTR_OBJID, obj);
			tlv_put_string(b.buf(), HUB_ATTR_METHOD, "take");
			int pfd[2];
			if (pipe(pfd) < 0)
				break;
			bool sent = send_msg(caller, HUB_MSG_INVOKE, (uint16_t)(i + 1), b, pfd[0]);
			close(pfd[0]);
			close(pfd[1]);
			if (!sent) {
				perror("hub_load: call");
				break;
			}
			ok++;
		}
		// Refusals come back as statuses; count them without waiting for
		// answers the owner will never give.
		hub_rxbuf rx = {};
		struct pollfd p = { caller, POLLIN, 0 };
		while (poll(&p, 1, 500) == 1 && hub_rx_read(caller, &rx, 1 << 20) > 0) {
			uint32_t off = 0;
			hub_msg m;
			bool bad = false;
			while (hub_rx_next(&rx, &off, &m, &bad))
				refused += m.type == HUB_MSG_STATUS;
			hub_rx_consume(&rx, off);
		}
		hub_rx_free(&rx);
		held.push_back(owner);
		held.push_back(caller);
		settle();
		snprintf(answers, sizeof(answers), "%d calls with a descriptor sent, %d refused", ok, refused);
		report("descriptors to a stuck owner", before, proc_rss_kib(hubd_pid), answers);
	} else if (mode == "oversize") {
		int fd = connect_bus(), st = 0;
		// A request of just under 1 MiB; its answer would be 12 bytes over.
		add_object(fd, 1, "load.big", HUB_MAX_MSGLEN - 48, &st);
		std::string filler(HUB_MAX_MSGLEN - 33, 'e');
		tlv_builder b;
		tlv_put_string(b.buf(), HUB_ATTR_METHOD, "ev");
		void *d = tlv_nest_start(b.buf(), HUB_ATTR_DATA);
		tlvmsg_add_string(b.buf(), "x", filler.c_str());
		tlv_nest_end(b.buf(), d);
		int ev = send_msg(fd, HUB_MSG_SEND_EVENT, 2, b) ? wait_status(fd, 2) : -1;
		held.push_back(fd);
		snprintf(answers, sizeof(answers), "1 MiB object: status %d, maximal event: status %d", st, ev);
		report("oversized forwards", before, proc_rss_kib(hubd_pid), answers);
	} else {
		fprintf(stderr, "unknown mode %s\n", mode.c_str());
		return 2;
	}
	for (int fd : held)
		if (fd >= 0)
			close(fd);
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "Usage: %s SOCKET HUBD_PID [-u UID] MODE [N]\n", argv[0]);
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	sock_path = argv[1];
	hubd_pid = atoi(argv[2]);
	int i = 3;
	if (!strcmp(argv[i], "-u") && i + 2 < argc) {
		uid_t uid = atoi(argv[i + 1]);
		if (setgid(uid) || setuid(uid)) {
			perror("setuid");
			return 1;
		}
		i += 2;
	}
	std::string mode = argv[i];
	int n = i + 1 < argc ? atoi(argv[i + 1]) : 1;
	return run(mode, n);
}
