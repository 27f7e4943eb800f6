// Times a command until the kernel holds the addresses and routes it is to make, from netlink events.
// Usage: nlsettle [-o FILE] [-p PIDFILE] [-w] [-t SECONDS] ADDRS ROUTES CMD ARGS...
//   Counts the IPv4 addresses in 10.0.0.0/8 and the main-table IPv4 routes
//   into 100.0.0.0/8, starts CMD, and prints the milliseconds from its start
//   to the moment both counts reach ADDRS and ROUTES (to within half a
//   millisecond). The counts follow the kernel's events, not queries of its
//   tables; after an overrun they are read again from a dump.
//   -o FILE     CMD's output goes to FILE (appended)
//   -p PIDFILE  CMD's pid is written there
//   -w          waits for CMD to exit and prints its CPU time (user and
//               system, ms) after the elapsed time; CMD is left running
//               otherwise
//   -t SECONDS  the limit (60)
//   Exit 0 when settled, 1 on a timeout, an error or (-w) a failed CMD, 2 on usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <tuple>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/rtnetlink.h>

#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/rtnl.h>

namespace {

struct sock_del {
	void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using sock_ptr = std::unique_ptr<nl_sock, sock_del>;

// The entries of the configuration under test, by identity.
struct kernel_state {
	std::set<std::tuple<int, uint32_t, int>> addrs;   // device, local, prefix length
	std::set<std::tuple<uint32_t, int, int>> routes;  // destination, length, device
};

bool in_net(uint32_t be, uint8_t first)
{
	return (ntohl(be) >> 24) == first;
}

int state_cb(nl_msg *msg, void *arg)
{
	auto *st = (kernel_state *)arg;
	nlmsghdr *h = nlmsg_hdr(msg);
	bool add = h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_NEWROUTE;
	if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_DELADDR) {
		auto *ifa = (ifaddrmsg *)nlmsg_data(h);
		nlattr *tb[IFA_MAX + 1];
		if (ifa->ifa_family != AF_INET || nlmsg_parse(h, sizeof(*ifa), tb, IFA_MAX, nullptr) < 0)
			return NL_OK;
		nlattr *a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
		if (!a || nla_len(a) != 4 || !in_net(nla_get_u32(a), 10))
			return NL_OK;
		auto key = std::make_tuple((int)ifa->ifa_index, nla_get_u32(a), (int)ifa->ifa_prefixlen);
		add ? (void)st->addrs.insert(key) : (void)st->addrs.erase(key);
	} else if (h->nlmsg_type == RTM_NEWROUTE || h->nlmsg_type == RTM_DELROUTE) {
		auto *rtm = (rtmsg *)nlmsg_data(h);
		nlattr *tb[RTA_MAX + 1];
		if (rtm->rtm_family != AF_INET || nlmsg_parse(h, sizeof(*rtm), tb, RTA_MAX, nullptr) < 0)
			return NL_OK;
		uint32_t table = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
		if (table != RT_TABLE_MAIN || !tb[RTA_DST] || nla_len(tb[RTA_DST]) != 4 ||
		    !in_net(nla_get_u32(tb[RTA_DST]), 100))
			return NL_OK;
		int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
		auto key = std::make_tuple(nla_get_u32(tb[RTA_DST]), (int)rtm->rtm_dst_len, oif);
		add ? (void)st->routes.insert(key) : (void)st->routes.erase(key);
	}
	return NL_OK;
}

// Reads both tables afresh through a socket of its own. 0 or a libnl error.
int dump_state(kernel_state *st)
{
	sock_ptr s(nl_socket_alloc());
	if (!s)
		return -NLE_NOMEM;
	int ret = nl_connect(s.get(), NETLINK_ROUTE);
	if (ret < 0)
		return ret;
	if ((ret = nl_socket_modify_cb(s.get(), NL_CB_VALID, NL_CB_CUSTOM, state_cb, st)) < 0)
		return ret;
	st->addrs.clear();
	st->routes.clear();
	for (int type : {RTM_GETADDR, RTM_GETROUTE}) {
		if ((ret = nl_rtgen_request(s.get(), type, AF_INET, NLM_F_DUMP)) < 0 ||
		    (ret = nl_recvmsgs_default(s.get())) < 0)
			return ret;
	}
	return 0;
}

double now_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e3 + (double)ts.tv_nsec / 1e6;
}

int usage()
{
	fprintf(stderr, "usage: nlsettle [-o FILE] [-p PIDFILE] [-w] [-t SECONDS] ADDRS ROUTES CMD ARGS...\n");
	return 2;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *pidfile = nullptr, *outfile = nullptr;
	bool wait_cmd = false;
	int limit_s = 60, opt;
	while ((opt = getopt(argc, argv, "+o:p:wt:")) != -1) {
		switch (opt) {
		case 'o':
			outfile = optarg;
			break;
		case 'p':
			pidfile = optarg;
			break;
		case 'w':
			wait_cmd = true;
			break;
		case 't':
			limit_s = atoi(optarg);
			break;
		default:
			return usage();
		}
	}
	if (argc - optind < 3)
		return usage();
	size_t want_addrs = strtoul(argv[optind], nullptr, 10), want_routes = strtoul(argv[optind + 1], nullptr, 10);
	char **cmd = argv + optind + 2;

	kernel_state st;
	sock_ptr ev(nl_socket_alloc());
	if (!ev || nl_connect(ev.get(), NETLINK_ROUTE) < 0 ||
	    nl_socket_add_memberships(ev.get(), RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE, 0) < 0) {
		fprintf(stderr, "nlsettle: cannot open the event socket\n");
		return 1;
	}
	nl_socket_disable_seq_check(ev.get());
	int size = 16 << 20;
	(void)setsockopt(nl_socket_get_fd(ev.get()), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
	if (nl_socket_set_nonblocking(ev.get()) < 0 ||
	    nl_socket_modify_cb(ev.get(), NL_CB_VALID, NL_CB_CUSTOM, state_cb, &st) < 0 || dump_state(&st) < 0) {
		fprintf(stderr, "nlsettle: cannot read the kernel's state\n");
		return 1;
	}

	int out = -1;
	if (outfile && (out = open(outfile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
		fprintf(stderr, "nlsettle: cannot open %s: %s\n", outfile, strerror(errno));
		return 1;
	}
	double t0 = now_ms();
	pid_t pid = fork();
	if (pid < 0) {
		perror("nlsettle: fork");
		return 1;
	}
	if (pid == 0) {
		if (out >= 0 && (dup2(out, 1) < 0 || dup2(out, 2) < 0))
			_exit(127);
		execvp(cmd[0], cmd);
		fprintf(stderr, "nlsettle: cannot run %s: %s\n", cmd[0], strerror(errno));
		_exit(127);
	}
	if (out >= 0)
		close(out);
	if (pidfile) {
		FILE *f = fopen(pidfile, "w");
		if (!f || fprintf(f, "%d\n", (int)pid) < 0 || fclose(f) != 0) {
			fprintf(stderr, "nlsettle: cannot write %s\n", pidfile);
			return 1;
		}
	}

	double deadline = t0 + limit_s * 1e3;
	while (st.addrs.size() != want_addrs || st.routes.size() != want_routes) {
		double left = deadline - now_ms();
		if (left <= 0) {
			fprintf(stderr, "nlsettle: timed out with %zu addresses and %zu routes\n", st.addrs.size(),
				st.routes.size());
			return 1;
		}
		// The events are read in turns of half a millisecond: a reader
		// blocked on the socket would be woken by every one of them, and
		// those wake-ups would cost the measured side more than the reading.
		timespec turn = {0, 500000};
		nanosleep(&turn, nullptr);
		int ret;
		while ((ret = nl_recvmsgs_default(ev.get())) >= 0) {
		}
		if (ret != -NLE_AGAIN && dump_state(&st) < 0) {
			fprintf(stderr, "nlsettle: cannot read the kernel's state after an overrun\n");
			return 1;
		}
	}
	double settled = now_ms() - t0;
	if (!wait_cmd) {
		printf("%.1f\n", settled);
		return 0;
	}
	int status;
	rusage ru;
	if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "nlsettle: %s failed\n", cmd[0]);
		return 1;
	}
	auto ms = [](const timeval &tv) { return (double)tv.tv_sec * 1e3 + (double)tv.tv_usec / 1e3; };
	printf("%.1f %.1f\n", settled, ms(ru.ru_utime) + ms(ru.ru_stime));
	return 0;
}
