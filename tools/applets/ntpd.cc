// ntpd [-nNlqw] [-S PROG] [-I IFACE] -p PEER...: the board's time client, as its BusyBox applet is called.
//
// Asks each PEER (NTP over UDP port 123) for the time, takes the answer of
// the lowest stratum and delay, and sets the clock by the offset: a step
// (clock_settime) from 128 ms on, a slew (adjtime) below. Without the
// right to set the clock (a sandbox) the step or slew fails; it is logged
// with what would have been set, and the client goes on as if it had.
// -S PROG runs after each sync with the event word ("stratum" when the
// stratum changed, "step" after a step, "periodic" every 11 minutes,
// "unsync" when no peer answers any more) and stratum, offset,
// freq_drift_ppm and poll_interval in the environment. -l answers clients on
// port 123 too; -q quits after the first sync; -w only queries; -n stays in
// the foreground; -N raises the priority; -I binds to IFACE.
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tools/guard/guard_fd.h"

namespace {

constexpr uint64_t ntp_epoch = 2208988800u; // 1900 to 1970
constexpr unsigned unsynced = 16;

struct options {
	bool foreground = false, nice = false, serve = false, once = false, query_only = false;
	std::string script, iface;
	std::vector<std::string> peers;
};

struct packet {
	uint8_t li_vn_mode, stratum;
	int8_t poll, precision;
	uint32_t root_delay, root_dispersion, refid;
	uint64_t ref, orig, recv, xmit;
} __attribute__((packed));
static_assert(sizeof(packet) == 48);

uint64_t to_ntp(const timespec &t)
{
	return ((uint64_t)t.tv_sec + ntp_epoch) << 32 | (uint64_t)(((uint64_t)t.tv_nsec << 32) / 1000000000u);
}

double ntp_seconds(uint64_t v)
{
	return (double)(v >> 32) - (double)ntp_epoch + (double)(v & 0xffffffffu) / 4294967296.0;
}

timespec now()
{
	timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t;
}

double seconds(const timespec &t) { return (double)t.tv_sec + t.tv_nsec / 1e9; }

uint64_t be64(uint64_t v) { return ((uint64_t)htonl((uint32_t)v) << 32) | htonl((uint32_t)(v >> 32)); }

struct sample {
	bool ok = false;
	unsigned stratum = unsynced;
	double offset = 0, delay = 0;
};

// One exchange with the peer at ADDR.
sample ask(const addrinfo *ai, const std::string &iface)
{
	sample s;
	guard_fd fd(socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd.ok())
		return s;
	if (!iface.empty())
		setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), (socklen_t)iface.size());
	packet q{};
	q.li_vn_mode = 4 << 3 | 3; // version 4, client
	timespec t1 = now();
	uint64_t sent = to_ntp(t1);
	q.xmit = be64(sent);
	if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) || send(fd.get(), &q, sizeof(q), 0) != sizeof(q))
		return s;
	pollfd p{fd.get(), POLLIN, 0};
	if (poll(&p, 1, 2000) != 1)
		return s;
	packet a{};
	ssize_t n = recv(fd.get(), &a, sizeof(a), 0);
	timespec t4 = now();
	// A server's answer to this very request, from a synchronized server.
	if (n < (ssize_t)sizeof(a) || (a.li_vn_mode & 7) != 4 || (a.li_vn_mode >> 6) == 3 ||
	    a.stratum == 0 || a.stratum >= unsynced || be64(a.orig) != sent || !a.xmit)
		return s;
	double T1 = seconds(t1), T2 = ntp_seconds(be64(a.recv)), T3 = ntp_seconds(be64(a.xmit)), T4 = seconds(t4);
	s.ok = true;
	s.stratum = a.stratum;
	s.offset = ((T2 - T1) + (T3 - T4)) / 2;
	s.delay = (T4 - T1) - (T3 - T2);
	return s;
}

sample best_of(const options &o)
{
	sample best;
	for (const std::string &peer : o.peers) {
		addrinfo hints{}, *res = nullptr;
		hints.ai_socktype = SOCK_DGRAM;
		if (getaddrinfo(peer.c_str(), "123", &hints, &res)) {
			fprintf(stderr, "ntpd: cannot resolve %s\n", peer.c_str());
			continue;
		}
		for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
			sample s = ask(ai, o.iface);
			if (s.ok && (!best.ok || s.stratum < best.stratum ||
				     (s.stratum == best.stratum && s.delay < best.delay)))
				best = s;
		}
		freeaddrinfo(res);
	}
	return best;
}

// Sets the clock by OFFSET; on failure says what it would have set.
bool set_clock(double offset)
{
	if (std::fabs(offset) >= 0.128) {
		timespec t = now();
		double target = seconds(t) + offset;
		timespec to{(time_t)std::floor(target), (long)((target - std::floor(target)) * 1e9)};
		if (clock_settime(CLOCK_REALTIME, &to) == 0)
			return true;
		char when[64];
		time_t sec = to.tv_sec;
		strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", gmtime(&sec));
		fprintf(stderr, "ntpd: cannot step the clock by %+.6f s to %s.%06ld UTC: %s\n", offset, when,
			to.tv_nsec / 1000, strerror(errno));
		return true;
	}
	timeval delta{(time_t)std::floor(offset), (suseconds_t)((offset - std::floor(offset)) * 1e6)};
	if (adjtime(&delta, nullptr))
		fprintf(stderr, "ntpd: cannot slew the clock by %+.6f s: %s\n", offset, strerror(errno));
	return false;
}

void run_script(const options &o, const char *event, unsigned stratum, double offset, unsigned poll_s)
{
	if (o.script.empty())
		return;
	pid_t pid = fork();
	if (pid == 0) {
		setenv("stratum", std::to_string(stratum).c_str(), 1);
		char buf[32];
		snprintf(buf, sizeof(buf), "%f", offset);
		setenv("offset", buf, 1);
		setenv("freq_drift_ppm", "0", 1);
		setenv("poll_interval", std::to_string(poll_s).c_str(), 1);
		execl(o.script.c_str(), o.script.c_str(), event, (char *)nullptr);
		_exit(127);
	}
	if (pid > 0)
		while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
		}
}

// Answers waiting client requests on FD with our time and STRATUM.
void serve(int fd, unsigned stratum)
{
	for (;;) {
		packet q{};
		sockaddr_storage from{};
		socklen_t len = sizeof(from);
		ssize_t n = recvfrom(fd, &q, sizeof(q), MSG_DONTWAIT, (sockaddr *)&from, &len);
		if (n < 0)
			return;
		if (n < (ssize_t)sizeof(q) || (q.li_vn_mode & 7) != 3)
			continue;
		timespec t = now();
		packet a{};
		a.li_vn_mode = (uint8_t)((stratum >= unsynced ? 3 : 0) << 6 | 4 << 3 | 4);
		a.stratum = (uint8_t)(stratum >= unsynced ? 0 : stratum);
		a.poll = q.poll;
		a.precision = -20;
		a.orig = q.xmit;
		a.recv = a.xmit = a.ref = be64(to_ntp(t));
		sendto(fd, &a, sizeof(a), 0, (sockaddr *)&from, len);
	}
}

guard_fd server_socket(const options &o)
{
	guard_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(123);
	if (fd.ok() && !o.iface.empty())
		setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, o.iface.c_str(), (socklen_t)o.iface.size());
	if (!fd.ok() || bind(fd.get(), (const sockaddr *)&a, sizeof(a))) {
		fprintf(stderr, "ntpd: cannot serve on port 123: %s\n", strerror(errno));
		return guard_fd();
	}
	return fd;
}

int usage()
{
	fprintf(stderr, "usage: ntpd [-nNlqw] [-S PROG] [-I IFACE] -p PEER...\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	options o;
	int opt;
	while ((opt = getopt(argc, argv, "nNlqwdS:p:I:")) != -1) {
		switch (opt) {
		case 'n': o.foreground = true; break;
		case 'N': o.nice = true; break;
		case 'l': o.serve = true; break;
		case 'q': o.once = true; break;
		case 'w': o.query_only = true; break;
		case 'd': break;
		case 'S': o.script = optarg; break;
		case 'p': o.peers.emplace_back(optarg); break;
		case 'I': o.iface = optarg; break;
		default: return usage();
		}
	}
	if (optind != argc || (o.peers.empty() && !o.serve))
		return usage();
	if (o.nice)
		setpriority(PRIO_PROCESS, 0, -15);
	if (!o.foreground && daemon(0, 1))
		return 1;
	signal(SIGPIPE, SIG_IGN);
	guard_fd srv;
	if (o.serve && !(srv = server_socket(o)).ok())
		return 1;
	unsigned stratum = unsynced;
	unsigned poll_s = 2;
	time_t last_periodic = time(nullptr);
	timespec next{};
	for (;;) {
		if (!o.peers.empty() && seconds(now()) >= seconds(next)) {
			sample s = best_of(o);
			if (s.ok) {
				unsigned was = stratum;
				stratum = s.stratum + 1;
				bool stepped = o.query_only ? false : set_clock(s.offset);
				fprintf(stderr, "ntpd: offset %+.6f s, delay %.6f s, stratum %u\n", s.offset, s.delay, stratum);
				if (was != stratum)
					run_script(o, "stratum", stratum, s.offset, poll_s);
				if (stepped)
					run_script(o, "step", stratum, s.offset, poll_s);
				if (time(nullptr) - last_periodic >= 11 * 60) {
					last_periodic = time(nullptr);
					run_script(o, "periodic", stratum, s.offset, poll_s);
				}
				if (o.once)
					return 0;
				poll_s = 64;
			} else if (stratum != unsynced) {
				stratum = unsynced;
				run_script(o, "unsync", stratum, 0, poll_s);
				poll_s = 2;
			}
			next = now();
			next.tv_sec += poll_s;
		}
		pollfd p{srv.get(), POLLIN, 0};
		int wait_ms = o.peers.empty() ? -1 : (int)std::max(0.0, (seconds(next) - seconds(now())) * 1000);
		if (poll(&p, srv.ok() ? 1 : 0, wait_ms) > 0)
			serve(srv.get(), stratum);
	}
}
