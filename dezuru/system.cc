// Kernel network interface: rtnetlink requests and events, uevents, ioctls, /proc/sys/net and /sys/class/net.
#include "dezuru/system.h"
#include "dezuru/syslink.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <vector>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/ethtool.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_vlan.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include <netlink/attr.h>
#include <netlink/cache.h>
#include <netlink/object.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/neighbour.h>
#include <netlink/route/route.h>
#include <netlink/route/rtnl.h>

#include "dezuru/log.h"
#include "vazavuz/evloop.h"

#ifndef IFF_LOWER_UP
// The <net/if.h> flags stop at 16 bits, so the carrier bit, which system_if_check tests in netlink
// link flags, is defined here when the headers lack it.
#define IFF_LOWER_UP 0x10000
#endif

// Hooks are tested before each call here, so an unset one means that its events are dropped.
system_event_hooks system_events;
// Counts the link, address, route and neighbour requests sent from here, failed ones included.
// Values written through write_sysctl do not add to it.
unsigned long system_changes;

namespace {

struct nl_sock_del {
	void operator()(nl_sock *s) const { nl_socket_free(s); }
};
struct nl_addr_del {
	void operator()(nl_addr *a) const { nl_addr_put(a); }
};
// The release function is a template argument, so the deleter is an empty type and the smart
// pointer stays as small as a raw one. For libnl objects, release drops one reference, and the
// object lives on while another holder has its own.
template <class T, void (*F)(T *)> struct obj_del {
	void operator()(T *p) const { F(p); }
};
using sock_ptr = std::unique_ptr<nl_sock, nl_sock_del>;
using addr_ptr = std::unique_ptr<nl_addr, nl_addr_del>;
using raddr_ptr = std::unique_ptr<rtnl_addr, obj_del<rtnl_addr, rtnl_addr_put>>;
using route_ptr = std::unique_ptr<rtnl_route, obj_del<rtnl_route, rtnl_route_put>>;
using neigh_ptr = std::unique_ptr<rtnl_neigh, obj_del<rtnl_neigh, rtnl_neigh_put>>;
using link_ptr = std::unique_ptr<rtnl_link, obj_del<rtnl_link, rtnl_link_put>>;

// Carries the interface, bridge, VLAN and ethtool ioctls. It is -1 until system_init opens it.
int ioctl_sock = -1;
// The socket for requests that wait for their answer. It is kept apart from the link event socket
// so that multicast events cannot arrive between a request and its reply.
sock_ptr rtnl_req;

// Bringing a hundred devices up queues a few hundred link messages of some
// kilobytes each while the daemon is busy applying the configuration.
constexpr int LINK_EVENT_BUFSIZE = 1 << 20;

// One watched event socket with its receive buffer size.
struct event_sock {
	evloop_fd fd = {};
	int bufsize = 65535;
	sock_ptr nl;          // link events (libnl)
	bool uevent = false;  // plain kernel uevent socket
};
// The two sockets that the event loop watches. event_cb tells them apart by the address of their
// fd member, so they must stay in place while registered.
event_sock link_ev, uev;

// Declared early because the calls form a ring: open_event_sock installs event_cb, which reaches
// event_overrun, which may call open_event_sock again.
void event_cb(evloop_fd *fd, unsigned int events);

// A receive buffer beyond the system's limit for sockets where the daemon
// may set one (it runs with CAP_NET_ADMIN), up to that limit otherwise.
int set_rcvbuf(int fd, int size)
{
	// SO_RCVBUFFORCE ignores the system limit but needs the privilege. SO_RCVBUF succeeds without
	// it, with the size silently capped, so a return of 0 does not prove that the full size was
	// granted.
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0)
		return 0;
	return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

addr_ptr make_addr(int af, const inet_address &a, unsigned prefixlen)
{
	addr_ptr p(nl_addr_build(af, &a, af == AF_INET ? 4 : 16));
	if (p)
		nl_addr_set_prefixlen(p.get(), prefixlen);
	return p;
}

void copy_ifname(ifreq *ifr, const char *name)
{
	// Zeroing the whole request also clears the value union, and with the copy limited to 15
	// characters it leaves the name terminated. A longer name is cut.
	memset(ifr, 0, sizeof(*ifr));
	strncpy(ifr->ifr_name, name, sizeof(ifr->ifr_name) - 1);
}

int write_sysctl(const char *path, const char *val)
{
	// There is no O_CREAT, so a knob that the kernel does not have, such as an IPv6 one with IPv6
	// absent, fails here instead of being created.
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	// The kernel checks a value when it is written, so a rejected one shows up in this result and
	// not at open.
	ssize_t n = write(fd, val, strlen(val));
	close(fd);
	return n < 0 ? -1 : 0;
}

bool read_sysctl(const char *path, long *out)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[10];
	ssize_t n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	char *end;
	*out = strtol(buf, &end, 0);
	return end != buf;
}

// Builds the path of a per-device knob: "ipv6", "conf", "eth0", "mtu" gives
// /proc/sys/net/ipv6/conf/eth0/mtu.
std::string conf_path(const char *fam, const char *kind, const char *dev, const char *key)
{
	return std::string("/proc/sys/net/") + fam + "/" + kind + "/" + dev + "/" + key;
}

int set_conf_u(const char *fam, const char *kind, const char *dev, const char *key, unsigned v)
{
	char b[16];
	snprintf(b, sizeof(b), "%u", v);
	return write_sysctl(conf_path(fam, kind, dev, key).c_str(), b);
}

bool get_conf(const char *fam, const char *kind, const char *dev, const char *key, long *v)
{
	return read_sysctl(conf_path(fam, kind, dev, key).c_str(), v);
}

// Runs for each valid message on the link event socket, both multicast events and the replies to
// request_link_dump. Only the name is passed on, so the hook has to query the state it needs.
// Removals (RTM_DELLINK) are skipped here.
int link_msg_cb(nl_msg *msg, void *)
{
	nlmsghdr *h = nlmsg_hdr(msg);
	if (h->nlmsg_type != RTM_NEWLINK)
		return NL_SKIP;
	// nlmsg_parse fills this table by attribute type, up to and including IFLA_MAX, hence the
	// extra slot. Absent attributes are null, so the name is checked before use.
	nlattr *tb[IFLA_MAX + 1];
	if (nlmsg_parse(h, sizeof(ifinfomsg), tb, IFLA_MAX, nullptr) < 0 || !tb[IFLA_IFNAME])
		return NL_SKIP;
	char name[IFNAMSIZ] = {};
	nla_strlcpy(name, tb[IFLA_IFNAME], sizeof(name));
	if (system_events.link_changed)
		system_events.link_changed(name);
	return NL_OK;
}

// Builds the socket in a local owner and hands it to the event_sock only at the end, so a failure
// at any step frees it and leaves the event_sock untouched.
int open_link_sock(event_sock *es)
{
	sock_ptr s(nl_socket_alloc());
	if (!s)
		return -1;
	// Multicast events do not carry the sequence numbers that libnl expects of replies to its own
	// requests, and would be refused with the check on.
	nl_socket_disable_seq_check(s.get());
	if (nl_socket_modify_cb(s.get(), NL_CB_VALID, NL_CB_CUSTOM, link_msg_cb, nullptr) < 0)
		return -1;
	if (nl_connect(s.get(), NETLINK_ROUTE) < 0)
		return -1;
	if (nl_socket_add_membership(s.get(), RTNLGRP_LINK) < 0)
		return -1;
	// libnl's call also sets the send buffer (0 picks its default) but is bound by the system
	// limit for the receive side. set_rcvbuf comes second so that it can go beyond that limit.
	if (nl_socket_set_buffer_size(s.get(), es->bufsize, 0) < 0 ||
	    set_rcvbuf(nl_socket_get_fd(s.get()), es->bufsize) < 0)
		return -1;
	// event_cb reads until the socket reports that nothing is left. On a blocking socket that loop
	// would stall the daemon.
	if (nl_socket_set_nonblocking(s.get()) < 0)
		return -1;
	es->nl = std::move(s);
	es->fd.fd = nl_socket_get_fd(es->nl.get());
	return 0;
}

int open_uevent_sock(event_sock *es)
{
	int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
	if (fd < 0)
		return -1;
	sockaddr_nl sa = {};
	sa.nl_family = AF_NETLINK;
	// Multicast group 1 is the one on which the kernel sends its uevents.
	sa.nl_groups = 1;
	if (bind(fd, (sockaddr *)&sa, sizeof(sa)) < 0 || set_rcvbuf(fd, es->bufsize) < 0) {
		close(fd);
		return -1;
	}
	es->fd.fd = fd;
	return 0;
}

// Opens by kind and registers with the loop. Both openers use es->bufsize, so a socket opened
// again starts with the size that earlier growth reached.
int open_event_sock(event_sock *es)
{
	int ret = es->uevent ? open_uevent_sock(es) : open_link_sock(es);
	if (ret)
		return ret;
	es->fd.cb = event_cb;
	return evloop_fd_add(&es->fd, EVLOOP_READ | EVLOOP_ERROR_CB);
}

void close_event_sock(event_sock *es)
{
	// The watch goes first, while the descriptor is still open. Closing it before that would leave
	// the loop with a number that the next open may reuse.
	if (es->fd.registered)
		(void)evloop_fd_delete(&es->fd);
	// A libnl socket owns its descriptor and closes it when freed, so the explicit close is for
	// the plain uevent socket. Doing both would close the same number twice.
	if (es->nl)
		es->nl.reset();
	else if (es->fd.fd >= 0)
		close(es->fd.fd);
	es->fd.fd = -1;
}

// Doubles the receive buffer, for instance from 1048576 to 2097152 bytes for link events. The new
// size is recorded only when the kernel took it, so a later reopening does not ask for one that
// failed.
int grow_buffer(event_sock *es)
{
	int size = es->bufsize * 2;
	if (set_rcvbuf(es->fd.fd, size) < 0)
		return -1;
	es->bufsize = size;
	return 0;
}

void request_link_dump(event_sock *es)
{
	// Just sends the request. The replies arrive as RTM_NEWLINK messages in later reads and pass
	// through link_msg_cb, so existing links are announced as if they had changed.
	if (nl_rtgen_request(es->nl.get(), RTM_GETLINK, AF_UNSPEC, NLM_F_DUMP) < 0)
		dz_log(L_WARNING, "Failed to request a link dump\n");
}

// Events may have been lost: a larger buffer, and the state read again. A
// socket that cannot be enlarged or has another error is opened afresh, so
// the daemon never stops hearing the kernel.
void event_overrun(event_sock *es, int err)
{
	if (err == ENOBUFS && grow_buffer(es) == 0) {
		D(SYSTEM, "Event socket overrun, receive buffer now %d bytes\n", es->bufsize);
	} else {
		dz_log(L_WARNING, "Event socket error (%s), reopening it\n", strerror(err));
		close_event_sock(es);
		if (open_event_sock(es) < 0) {
			dz_log(L_CRIT, "Failed to reopen an event socket\n");
			return;
		}
	}
	// The dump lists links that exist now, so a removal that was lost cannot show up in it. The
	// resync hook is called for both kinds of socket, as uevents have no dump to ask for.
	if (!es->uevent)
		request_link_dump(es);
	if (system_events.resync)
		system_events.resync();
}

void handle_uevents(event_sock *es)
{
	char buf[8192];
	for (;;) {
		sockaddr_nl sa = {};
		// One byte is held back so that the terminator written at buf[n] fits even when a message
		// fills the buffer.
		iovec iov = {buf, sizeof(buf) - 1};
		msghdr mh = {};
		mh.msg_name = &sa;
		mh.msg_namelen = sizeof(sa);
		mh.msg_iov = &iov;
		mh.msg_iovlen = 1;
		ssize_t n = recvmsg(es->fd.fd, &mh, 0);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			// EAGAIN means that the queue is drained. Any other error goes to event_overrun, which
			// may close and replace the socket, so the loop must end after it.
			if (errno != EAGAIN)
				event_overrun(es, errno);
			return;
		}
		// Messages from the kernel carry port id 0. Those sent by other processes on the same
		// group are ignored.
		if (sa.nl_pid != 0)
			continue;
		buf[n] = 0;
		uevent_info ui;
		if (!uevent_parse(buf, (size_t)n, &ui) || !system_events.uevent)
			continue;
		// The hook takes C strings, and a null old name tells it that the message gave no previous
		// name.
		std::string ifn(ui.interface), old(ui.oldname);
		system_events.uevent(ui.action, ifn.c_str(), old.empty() ? nullptr : old.c_str());
	}
}

void event_cb(evloop_fd *fd, unsigned int)
{
	event_sock *es = fd == &link_ev.fd ? &link_ev : &uev;
	if (fd->error) {
		int err = 0;
		socklen_t l = sizeof(err);
		// Reading SO_ERROR also clears the pending error. If it reports none, EIO is passed, which
		// makes event_overrun reopen the socket instead of growing its buffer.
		getsockopt(fd->fd, SOL_SOCKET, SO_ERROR, &err, &l);
		fd->error = false;
		event_overrun(es, err ? err : EIO);
		return;
	}
	if (es->uevent) {
		handle_uevents(es);
		return;
	}
	for (;;) {
		// Handles what is queued until the nonblocking socket runs dry. A result of zero or more
		// means that messages were processed and more may wait.
		int ret = nl_recvmsgs_default(es->nl.get());
		if (ret >= 0)
			continue;
		if (ret == -NLE_AGAIN)
			return;
		// libnl reports the kernel's ENOBUFS as NLE_NOMEM, so it is turned back into the code for
		// which event_overrun enlarges the buffer. Other failures lead to a reopened socket.
		event_overrun(es, ret == -NLE_NOMEM ? ENOBUFS : EIO);
		return;
	}
}

// The ioctl holds flags in a signed short. The cast to unsigned short keeps a set top bit from
// spreading: 0x8000 stays 0x8000 instead of 0xffff8000. Bits above 16, such as IFF_LOWER_UP,
// cannot be seen this way, which is why system_if_check asks over netlink.
int if_get_flags(const char *ifname, unsigned *flags)
{
	ifreq ifr;
	copy_ifname(&ifr, ifname);
	if (ioctl(ioctl_sock, SIOCGIFFLAGS, &ifr) < 0)
		return -1;
	*flags = (unsigned short)ifr.ifr_flags;
	return 0;
}

// The argument is evaluated first, so this counts a request that was made and passes its result
// through, success or not.
int mark_change(int ret)
{
	system_changes++;
	return ret;
}

}  // namespace

// The message is a head such as "move@/devices/virtual/net/br1" followed by NUL-separated
// KEY=value fields. The result is true only for an add, remove or move that has SUBSYSTEM=net and
// a nonempty INTERFACE. On false, *out may be partly filled and must not be used.
bool uevent_parse(const char *buf, size_t len, uevent_info *out)
{
	*out = {};
	std::string_view all(buf, len);
	size_t end = all.find('\0');
	std::string_view head = all.substr(0, end);
	if (head.starts_with("add@"))
		out->action = UEVENT_ADD;
	else if (head.starts_with("remove@"))
		out->action = UEVENT_REMOVE;
	else if (head.starts_with("move@"))
		out->action = UEVENT_MOVE;
	else
		return false;
	bool have_if = false, have_sub = false;
	// Here end is the position of the NUL before the next field. A message that ends in a NUL
	// yields one last empty field, which has no '=' and is skipped.
	while (end != std::string_view::npos && end < len) {
		size_t next = all.find('\0', end + 1);
		// The last field may lack its NUL and then runs to the end: with len 20 and end 12 it has
		// 20 - 12 - 1 = 7 bytes, positions 13 to 19.
		std::string_view kv = all.substr(end + 1, next == std::string_view::npos ? len - end - 1 : next - end - 1);
		end = next;
		size_t eq = kv.find('=');
		if (eq == std::string_view::npos)
			continue;
		std::string_view k = kv.substr(0, eq), v = kv.substr(eq + 1);
		if (k == "INTERFACE") {
			out->interface = v;
			have_if = true;
		} else if (k == "SUBSYSTEM") {
			if (v != "net")
				return false;
			out->subsystem = v;
			have_sub = true;
		} else if (k == "DEVPATH_OLD") {
			// The old name is the last path component: /devices/virtual/net/br0 gives br0.
			size_t sl = v.rfind('/');
			out->oldname = sl == std::string_view::npos ? v : v.substr(sl + 1);
		}
	}
	return have_if && have_sub && !out->interface.empty();
}

// Must succeed before the other calls that use the sockets. The request socket is ready before the
// event sockets are opened, because a hook run by an event may want to query the kernel.
int system_init(void)
{
	// Interface ioctls are handled by the kernel's device layer and work on a socket of any
	// family, so a UNIX one serves even without IP support.
	ioctl_sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (ioctl_sock < 0)
		return -1;
	rtnl_req.reset(nl_socket_alloc());
	if (!rtnl_req || nl_connect(rtnl_req.get(), NETLINK_ROUTE) < 0)
		return -1;
	(void)fcntl(nl_socket_get_fd(rtnl_req.get()), F_SETFD, FD_CLOEXEC);
	// Replies are read whole into one buffer instead of peeked at first.
	nl_socket_disable_msg_peek(rtnl_req.get());
	if (nl_socket_set_msg_buf_size(rtnl_req.get(), 32768) < 0)
		return -1;
	// Where the kernel supports it, dumps are filtered by device there.
	int one = 1;
	(void)setsockopt(nl_socket_get_fd(rtnl_req.get()), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof(one));
	// A zeroed descriptor would name a real one, number 0. With -1, close_event_sock finds nothing
	// to close.
	link_ev.fd.fd = -1;
	link_ev.bufsize = LINK_EVENT_BUFSIZE;
	uev.fd.fd = -1;
	uev.uevent = true;
	if (open_event_sock(&link_ev) < 0 || open_event_sock(&uev) < 0)
		return -1;
	(void)fcntl(link_ev.fd.fd, F_SETFD, FD_CLOEXEC);
	return 0;
}

nl_sock *system_rtnl_sock(void)
{
	return rtnl_req.get();
}

// Monotonic seconds, so a step of the wall clock does not change lifetimes. address_request
// subtracts this value from valid_until and preferred_until, which therefore have to be on the
// same clock.
int64_t system_rtime(void)
{
	timespec ts;
	if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
		return ts.tv_sec;
	if (clock_gettime(CLOCK_REALTIME, &ts) == 0)
		return ts.tv_sec;
	return 0;
}

int system_if_flags(const char *ifname, unsigned set, unsigned clr)
{
	unsigned flags;
	if (if_get_flags(ifname, &flags) < 0)
		return -1;
	ifreq ifr;
	copy_ifname(&ifr, ifname);
	// The ioctl replaces the whole flag word, so the current flags are read first and merged.
	// Clearing wins for a bit in both masks. For example, 0x1003 with clr 0x1 (IFF_UP) becomes
	// 0x1002, leaving broadcast and multicast set.
	ifr.ifr_flags = (short)((flags | set) & ~clr);
	return mark_change(ioctl(ioctl_sock, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0);
}

int system_if_up(const char *ifname)
{
	return system_if_flags(ifname, IFF_UP, 0);
}

int system_if_down(const char *ifname)
{
	return system_if_flags(ifname, 0, IFF_UP);
}

// Returns 0 when there is no such device. Kernel indices start at 1, so 0 cannot be mistaken for a
// device.
int system_if_resolve(const char *ifname)
{
	ifreq ifr;
	copy_ifname(&ifr, ifname);
	if (ioctl(ioctl_sock, SIOCGIFINDEX, &ifr) < 0)
		return 0;
	return ifr.ifr_ifindex;
}

// The caller's buffer must hold IFNAMSIZ bytes, as all of them are copied.
bool system_if_name(int ifindex, char *name)
{
	ifreq ifr = {};
	ifr.ifr_ifindex = ifindex;
	if (ioctl(ioctl_sock, SIOCGIFNAME, &ifr) < 0)
		return false;
	memcpy(name, ifr.ifr_name, IFNAMSIZ);
	name[IFNAMSIZ - 1] = 0;
	return true;
}

int system_if_check(const char *ifname, bool *present, bool *carrier)
{
	rtnl_link *l = nullptr;
	// Index 0 makes the kernel look the link up by name. Both outputs are set to false on failure,
	// so they can be read whatever the result.
	int ret = rtnl_link_get_kernel(rtnl_req.get(), 0, ifname, &l);
	link_ptr link(l);
	if (ret < 0 || !link) {
		*present = *carrier = false;
		return ret < 0 ? ret : -1;
	}
	*present = rtnl_link_get_ifindex(link.get()) > 0;
	*carrier = *present && (rtnl_link_get_flags(link.get()) & IFF_LOWER_UP);
	return 0;
}

int system_link_delete(const char *ifname)
{
	link_ptr link(rtnl_link_alloc());
	if (!link)
		return -1;
	// The name alone identifies the link, so no index has to be resolved first.
	rtnl_link_set_name(link.get(), ifname);
	return mark_change(rtnl_link_delete(rtnl_req.get(), link.get()));
}

namespace {

// The naming type is kept per network namespace by the kernel: it is set
// before every request so that nothing else's choice names our devices.
int vlan_ioctl(vlan_ioctl_args *req)
{
	vlan_ioctl_args nt = {};
	nt.cmd = SET_VLAN_NAME_TYPE_CMD;
	// Names a VLAN device by parent, dot and unpadded id: eth0 with id 5 gives eth0.5.
	nt.u.name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
	if (ioctl(ioctl_sock, SIOCSIFVLAN, &nt) < 0)
		return -errno;
	system_changes++;
	return ioctl(ioctl_sock, SIOCSIFVLAN, req) < 0 ? -errno : 0;
}

}  // namespace

int system_vlan_add(const char *parent, int vid)
{
	vlan_ioctl_args req = {};
	req.cmd = ADD_VLAN_CMD;
	strncpy(req.device1, parent, sizeof(req.device1) - 1);
	req.u.VID = vid;
	return vlan_ioctl(&req);
}

int system_vlan_del(const char *name)
{
	// Deletion takes the name of the VLAN device itself in device1, where system_vlan_add puts the
	// parent.
	vlan_ioctl_args req = {};
	req.cmd = DEL_VLAN_CMD;
	strncpy(req.device1, name, sizeof(req.device1) - 1);
	return vlan_ioctl(&req);
}

namespace {

// Filter and result of one dump. Each pointer in found holds a reference that clear_entries has to
// drop.
struct dump_ctx {
	int ifindex;
	bool routes;
	std::vector<nl_object *> found;
};

// Keeps the entries of the wanted device. The family test is needed since the dump request leaves
// the family unspecified and other families may answer. A route with several nexthops is judged by
// its first one.
void collect_cb(nl_object *o, void *arg)
{
	auto *c = (dump_ctx *)arg;
	auto ip = [](int af) { return af == AF_INET || af == AF_INET6; };
	if (c->routes) {
		auto *r = (rtnl_route *)o;
		int af = rtnl_route_get_family(r);
		if (!ip(af) || rtnl_route_get_nnexthops(r) < 1 ||
		    rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(r, 0)) != c->ifindex)
			return;
		// The kernel's own IPv6 routes (link-local, multicast) stay.
		if (af == AF_INET6 && rtnl_route_get_protocol(r) == RTPROT_KERNEL)
			return;
	} else {
		auto *a = (rtnl_addr *)o;
		if (!ip(rtnl_addr_get_family(a)) || rtnl_addr_get_ifindex(a) != c->ifindex)
			return;
	}
	// The parser drops its own reference after this callback, so one is taken to keep the object
	// for the deletion that follows the dump.
	nl_object_get(o);
	c->found.push_back(o);
}

int dump_msg_cb(nl_msg *msg, void *arg)
{
	(void)nl_msg_parse(msg, collect_cb, arg);
	return NL_OK;
}

// Dumps the device's IPv4 and IPv6 routes or addresses in one request
// (filtered by the kernel where it checks dump requests strictly, and here
// in any case), then deletes each.
void clear_entries(const char *ifname, int ifindex, bool routes)
{
	// Entries are collected first and deleted afterwards, because both use the same socket: a
	// delete sent in the middle of the dump would mix its reply with the remaining entries.
	dump_ctx ctx = {ifindex, routes, {}};
	std::unique_ptr<nl_msg, obj_del<nl_msg, nlmsg_free>> m(nlmsg_alloc_simple(routes ? RTM_GETROUTE : RTM_GETADDR, NLM_F_DUMP));
	std::unique_ptr<nl_cb, obj_del<nl_cb, nl_cb_put>> cb(nl_cb_alloc(NL_CB_DEFAULT));
	if (!m || !cb)
		return;
	int ret;
	if (routes) {
		rtmsg rtm = {};
		// The fixed header has to precede any attribute, so RTA_OIF is added after it. Addresses
		// need no attribute, as their header has an index field.
		ret = nlmsg_append(m.get(), &rtm, sizeof(rtm), NLMSG_ALIGNTO);
		if (ret >= 0)
			ret = nla_put_u32(m.get(), RTA_OIF, (uint32_t)ifindex);
	} else {
		ifaddrmsg ifa = {};
		ifa.ifa_index = (uint32_t)ifindex;
		ret = nlmsg_append(m.get(), &ifa, sizeof(ifa), NLMSG_ALIGNTO);
	}
	if (ret < 0 || nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, dump_msg_cb, &ctx) < 0)
		return;
	if (nl_send_auto(rtnl_req.get(), m.get()) < 0)
		return;
	(void)nl_recvmsgs(rtnl_req.get(), cb.get());
	const char *what = routes ? "a route" : "an address";
	for (nl_object *o : ctx.found) {
		D(SYSTEM, "Remove %s from device %s\n", what, ifname);
		// A failed deletion is only logged so that the remaining entries still get their turn, and
		// the reference is dropped either way.
		int err = routes ? rtnl_route_delete(rtnl_req.get(), (rtnl_route *)o, 0)
				 : rtnl_addr_delete(rtnl_req.get(), (rtnl_addr *)o, 0);
		system_changes++;
		if (err < 0)
			D(SYSTEM, "Error deleting %s from device '%s': %d\n", what, ifname, err);
		nl_object_put(o);
	}
}

}  // namespace

// Brings a device back to a bare state: down, outside any bridge, without routes or addresses, and
// with IPv6 enabled. Steps that fail do not stop the later ones. An index of 0 means that there is
// no device.
void system_if_clear_state(const char *ifname, int ifindex)
{
	if (!ifindex)
		return;
	// This comes first because the kernel refuses to delete a bridge that is still up.
	if (system_if_down(ifname) < 0)
		D(SYSTEM, "Failed to set device '%s' down\n", ifname);
	struct stat st;
	if (stat((std::string("/sys/devices/virtual/net/") + ifname + "/bridge").c_str(), &st) == 0) {
		D(SYSTEM, "Delete existing bridge named '%s'\n", ifname);
		if (ioctl(ioctl_sock, SIOCBRDELBR, ifname) < 0)
			D(SYSTEM, "Failed to delete bridge '%s': %s\n", ifname, strerror(errno));
		system_changes++;
		// The device is gone together with its addresses and routes, so nothing is left to clear.
		return;
	}
	std::string br = system_bridge_master(ifname);
	if (!br.empty()) {
		D(SYSTEM, "Remove device '%s' from bridge '%s'\n", ifname, br.c_str());
		ifreq ifr;
		// The request is addressed to the bridge by name and carries the port's index, so ifr_name
		// is not the device being cleared.
		copy_ifname(&ifr, br.c_str());
		ifr.ifr_ifindex = ifindex;
		if (ioctl(ioctl_sock, SIOCBRDELIF, &ifr) < 0)
			D(SYSTEM, "Failed to remove '%s' from bridge '%s': %s\n", ifname, br.c_str(), strerror(errno));
		system_changes++;
	}
	clear_entries(ifname, ifindex, true);
	clear_entries(ifname, ifindex, false);
	write_sysctl(conf_path("ipv6", "conf", ifname, "disable_ipv6").c_str(), "0");
}

bool system_if_is_wireless(const char *ifname)
{
	struct stat st;
	return stat((std::string("/sys/class/net/") + ifname + "/phy80211").c_str(), &st) == 0;
}

// Reads a decimal attribute. The number must start the text, and what follows it, such as the
// newline, is ignored.
bool system_if_sysfs_u64(const char *ifname, const char *file, uint64_t *out)
{
	std::string p = std::string("/sys/class/net/") + ifname + "/" + file;
	int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char buf[32];
	ssize_t n;
	do
		n = read(fd, buf, sizeof(buf) - 1);
	while (n < 0 && errno == EINTR);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = 0;
	char *end;
	*out = strtoull(buf, &end, 10);
	return end != buf;
}

int system_if_carrier(const char *ifname)
{
	uint64_t v;
	// The kernel fails a read of carrier while the interface is down, and that counts as no
	// carrier.
	return system_if_sysfs_u64(ifname, "carrier", &v) ? (int)v : 0;
}

// Fills the fields that mask asks for and marks those it could read in valid_flags. A field
// without its bit was not filled by this call, so callers have to test the bit first.
void system_if_get_settings(const char *ifname, device_settings *s, uint32_t mask)
{
	ifreq ifr;
	long v;
	s->valid_flags = 0;
	auto want = [mask](uint32_t f) { return (mask & f) != 0; };
	copy_ifname(&ifr, ifname);
	if (want(DEV_OPT_MTU) && ioctl(ioctl_sock, SIOCGIFMTU, &ifr) == 0) {
		s->mtu = ifr.ifr_mtu;
		s->valid_flags |= DEV_OPT_MTU;
	}
	if (want(DEV_OPT_MTU6) && get_conf("ipv6", "conf", ifname, "mtu", &v) && v > 0) {
		s->mtu6 = (unsigned)v;
		s->valid_flags |= DEV_OPT_MTU6;
	}
	// The ioctl arguments share one union in ifreq, so the request is rebuilt to keep the previous
	// answer out of the next query.
	copy_ifname(&ifr, ifname);
	if (want(DEV_OPT_TXQUEUELEN) && ioctl(ioctl_sock, SIOCGIFTXQLEN, &ifr) == 0) {
		s->txqueuelen = ifr.ifr_qlen;
		s->valid_flags |= DEV_OPT_TXQUEUELEN;
	}
	copy_ifname(&ifr, ifname);
	if (want(DEV_OPT_MACADDR) && ioctl(ioctl_sock, SIOCGIFHWADDR, &ifr) == 0) {
		memcpy(s->macaddr, ifr.ifr_hwaddr.sa_data, 6);
		s->valid_flags |= DEV_OPT_MACADDR;
	}
	if (want(DEV_OPT_IPV6) && get_conf("ipv6", "conf", ifname, "disable_ipv6", &v)) {
		s->ipv6 = !v;
		s->valid_flags |= DEV_OPT_IPV6;
	}
	unsigned fl;
	// One flags query answers both settings, so asking for either marks both as valid.
	if (want(DEV_OPT_PROMISC | DEV_OPT_MULTICAST) && if_get_flags(ifname, &fl) == 0) {
		s->promisc = fl & IFF_PROMISC;
		s->multicast = fl & IFF_MULTICAST;
		s->valid_flags |= DEV_OPT_PROMISC | DEV_OPT_MULTICAST;
	}
	if (want(DEV_OPT_RPFILTER) && get_conf("ipv4", "conf", ifname, "rp_filter", &v)) {
		s->rpfilter = (unsigned)v;
		s->valid_flags |= DEV_OPT_RPFILTER;
	}
	if (want(DEV_OPT_ACCEPTLOCAL) && get_conf("ipv4", "conf", ifname, "accept_local", &v)) {
		s->acceptlocal = v;
		s->valid_flags |= DEV_OPT_ACCEPTLOCAL;
	}
	if (want(DEV_OPT_IGMPVERSION) && get_conf("ipv4", "conf", ifname, "force_igmp_version", &v)) {
		s->igmpversion = (unsigned)v;
		s->valid_flags |= DEV_OPT_IGMPVERSION;
	}
	if (want(DEV_OPT_MLDVERSION) && get_conf("ipv6", "conf", ifname, "force_mld_version", &v)) {
		s->mldversion = (unsigned)v;
		s->valid_flags |= DEV_OPT_MLDVERSION;
	}
	long v6;
	// The IPv4 and IPv6 values share one bit, so both must be readable. If IPv6 is missing,
	// neither is reported.
	if (want(DEV_OPT_NEIGHREACHABLETIME) && get_conf("ipv4", "neigh", ifname, "base_reachable_time_ms", &v) &&
	    get_conf("ipv6", "neigh", ifname, "base_reachable_time_ms", &v6)) {
		s->neigh4reachabletime = (unsigned)v;
		s->neigh6reachabletime = (unsigned)v6;
		s->valid_flags |= DEV_OPT_NEIGHREACHABLETIME;
	}
	if (want(DEV_OPT_NEIGHLOCKTIME) && get_conf("ipv4", "neigh", ifname, "locktime", &v)) {
		s->neigh4locktime = (int)v;
		s->valid_flags |= DEV_OPT_NEIGHLOCKTIME;
	}
	if (want(DEV_OPT_NEIGHGCSTALETIME) && get_conf("ipv4", "neigh", ifname, "gc_stale_time", &v) &&
	    get_conf("ipv6", "neigh", ifname, "gc_stale_time", &v6)) {
		s->neigh4gcstaletime = (unsigned)v;
		s->neigh6gcstaletime = (unsigned)v6;
		s->valid_flags |= DEV_OPT_NEIGHGCSTALETIME;
	}
	if (want(DEV_OPT_DADTRANSMITS) && get_conf("ipv6", "conf", ifname, "dad_transmits", &v)) {
		s->dadtransmits = (unsigned)v;
		s->valid_flags |= DEV_OPT_DADTRANSMITS;
	}
	if (want(DEV_OPT_SENDREDIRECTS) && get_conf("ipv4", "conf", ifname, "send_redirects", &v)) {
		s->sendredirects = v;
		s->valid_flags |= DEV_OPT_SENDREDIRECTS;
	}
}

// Applies the settings that are both present in s->flags and selected by mask. The result has the
// bits of failed MTU, IPv6 MTU, queue length, MAC, promiscuous and multicast changes. The other
// knobs are written without their outcome being reported.
uint32_t system_if_apply_settings(const char *ifname, const device_settings *s, uint32_t mask, bool external)
{
	uint32_t apply = s->flags & mask, failed = 0;
	ifreq ifr;
	if (apply & DEV_OPT_MTU) {
		copy_ifname(&ifr, ifname);
		ifr.ifr_mtu = (int)s->mtu;
		if (mark_change(ioctl(ioctl_sock, SIOCSIFMTU, &ifr)) < 0)
			failed |= DEV_OPT_MTU;
	}
	// Follows the device MTU because the kernel limits the IPv6 MTU by it and resets it when the
	// device MTU changes.
	if ((apply & DEV_OPT_MTU6) && set_conf_u("ipv6", "conf", ifname, "mtu", s->mtu6) < 0)
		failed |= DEV_OPT_MTU6;
	if (apply & DEV_OPT_TXQUEUELEN) {
		copy_ifname(&ifr, ifname);
		ifr.ifr_qlen = (int)s->txqueuelen;
		if (mark_change(ioctl(ioctl_sock, SIOCSIFTXQLEN, &ifr)) < 0)
			failed |= DEV_OPT_TXQUEUELEN;
	}
	// An external device keeps its own MAC address, and skipping the change is not reported as a
	// failure.
	if ((apply & DEV_OPT_MACADDR) && !external) {
		copy_ifname(&ifr, ifname);
		ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
		memcpy(ifr.ifr_hwaddr.sa_data, s->macaddr, 6);
		if (mark_change(ioctl(ioctl_sock, SIOCSIFHWADDR, &ifr)) < 0)
			failed |= DEV_OPT_MACADDR;
	}
	if (apply & DEV_OPT_IPV6)
		write_sysctl(conf_path("ipv6", "conf", ifname, "disable_ipv6").c_str(), s->ipv6 ? "0" : "1");
	// The wanted state picks which mask gets the bit: true sets it, false clears it, and the other
	// flags are kept.
	if ((apply & DEV_OPT_PROMISC) &&
	    system_if_flags(ifname, s->promisc ? IFF_PROMISC : 0, s->promisc ? 0 : IFF_PROMISC) < 0)
		failed |= DEV_OPT_PROMISC;
	if (apply & DEV_OPT_RPFILTER)
		set_conf_u("ipv4", "conf", ifname, "rp_filter", s->rpfilter);
	if (apply & DEV_OPT_ACCEPTLOCAL)
		write_sysctl(conf_path("ipv4", "conf", ifname, "accept_local").c_str(), s->acceptlocal ? "1" : "0");
	if (apply & DEV_OPT_IGMPVERSION)
		set_conf_u("ipv4", "conf", ifname, "force_igmp_version", s->igmpversion);
	if (apply & DEV_OPT_MLDVERSION)
		set_conf_u("ipv6", "conf", ifname, "force_mld_version", s->mldversion);
	if (apply & DEV_OPT_NEIGHREACHABLETIME) {
		set_conf_u("ipv4", "neigh", ifname, "base_reachable_time_ms", s->neigh4reachabletime);
		set_conf_u("ipv6", "neigh", ifname, "base_reachable_time_ms", s->neigh6reachabletime);
	}
	if (apply & DEV_OPT_NEIGHLOCKTIME) {
		// The lock time is signed, so it is formatted here and not by set_conf_u, which would
		// print -1 as 4294967295.
		char b[16];
		snprintf(b, sizeof(b), "%d", s->neigh4locktime);
		write_sysctl(conf_path("ipv4", "neigh", ifname, "locktime").c_str(), b);
	}
	if (apply & DEV_OPT_NEIGHGCSTALETIME) {
		set_conf_u("ipv4", "neigh", ifname, "gc_stale_time", s->neigh4gcstaletime);
		set_conf_u("ipv6", "neigh", ifname, "gc_stale_time", s->neigh6gcstaletime);
	}
	if (apply & DEV_OPT_DADTRANSMITS)
		set_conf_u("ipv6", "conf", ifname, "dad_transmits", s->dadtransmits);
	if ((apply & DEV_OPT_MULTICAST) &&
	    system_if_flags(ifname, s->multicast ? IFF_MULTICAST : 0, s->multicast ? 0 : IFF_MULTICAST) < 0)
		failed |= DEV_OPT_MULTICAST;
	if (apply & DEV_OPT_SENDREDIRECTS)
		write_sysctl(conf_path("ipv4", "conf", ifname, "send_redirects").c_str(), s->sendredirects ? "1" : "0");
	return failed;
}

bool system_if_link_settings(const char *ifname, link_settings *ls)
{
	// The request header followed by three masks of up to 127 words.
	std::vector<uint32_t> buf(sizeof(ethtool_link_settings) / 4 + 3 * 127);
	auto *req = (ethtool_link_settings *)buf.data();
	const uint32_t *masks = buf.data() + sizeof(ethtool_link_settings) / 4;
	ifreq ifr;
	copy_ifname(&ifr, ifname);
	req->cmd = ETHTOOL_GLINKSETTINGS;
	ifr.ifr_data = (char *)req;
	// The first call tells the size of the masks (as a negative number).
	if (ioctl(ioctl_sock, SIOCETHTOOL, &ifr) < 0 || req->link_mode_masks_nwords >= 0)
		return false;
	// The kernel answers the first call with the negated word count and no masks. The second call
	// repeats that count as a positive number and gets the data.
	int nwords = -req->link_mode_masks_nwords;
	req->cmd = ETHTOOL_GLINKSETTINGS;
	req->link_mode_masks_nwords = (int8_t)nwords;
	if (ioctl(ioctl_sock, SIOCETHTOOL, &ifr) < 0)
		return false;
	*ls = {};
	// The masks lie one after another, nwords each. With nwords 3, supported starts at word 0,
	// advertising at 3 and partner at 6. At most four words of each are kept, and words that the
	// kernel did not supply stay zero.
	for (int i = 0; i < nwords && i < 4; i++) {
		ls->supported[i] = masks[i];
		ls->advertising[i] = masks[nwords + i];
		ls->partner[i] = masks[2 * nwords + i];
	}
	ls->speed = req->speed;
	ls->duplex = req->duplex;
	ls->autoneg = req->autoneg;
	return true;
}

// Shared by adding and deleting, so that both describe an address alike. Returns -1 if the request
// cannot be built, otherwise libnl's result.
static int address_request(int ifindex, const ip_address *a, bool add)
{
	int af = entry_af(a->flags);
	raddr_ptr ra(rtnl_addr_alloc());
	addr_ptr local = make_addr(af, a->addr, a->mask);
	if (!ra || !local)
		return -1;
	rtnl_addr_set_family(ra.get(), af);
	rtnl_addr_set_ifindex(ra.get(), ifindex);
	if (rtnl_addr_set_local(ra.get(), local.get()) < 0)
		return -1;
	rtnl_addr_set_prefixlen(ra.get(), (int)a->mask);
	if (af == AF_INET) {
		if (!addr_is_zero(a->broadcast)) {
			addr_ptr b = make_addr(af, a->broadcast, 32);
			if (!b || rtnl_addr_set_broadcast(ra.get(), b.get()) < 0)
				return -1;
		}
		if (!addr_is_zero(a->point_to_point)) {
			addr_ptr p = make_addr(af, a->point_to_point, a->mask);
			if (!p || rtnl_addr_set_peer(ra.get(), p.get()) < 0)
				return -1;
		}
	} else if (add) {
		int64_t now = system_rtime();
		// All ones means an unlimited lifetime, which a stored expiry of 0 also selects.
		uint32_t valid = 0xffffffffu, pref = 0xffffffffu;
		if (a->valid_until) {
			// The stored times are absolute and the kernel wants what remains: valid_until 1600 at
			// time 1000 gives 600. An address that has already expired is refused and nothing is
			// sent.
			int64_t v = a->valid_until - now;
			if (v <= 0)
				return -1;
			valid = (uint32_t)v;
		}
		if (a->preferred_until) {
			int64_t p = a->preferred_until - now;
			// A preferred time in the past becomes 0, so the address is added as deprecated: still
			// valid, but not favoured for new connections.
			pref = p < 0 ? 0 : (uint32_t)p;
		}
		rtnl_addr_set_valid_lifetime(ra.get(), valid);
		rtnl_addr_set_preferred_lifetime(ra.get(), pref);
		// Keeps the kernel from adding its own route for the address's prefix.
		if (a->flags & DEVADDR_OFFLINK)
			rtnl_addr_set_flags(ra.get(), IFA_F_NOPREFIXROUTE);
	}
	system_changes++;
	// With NLM_F_REPLACE, adding an address that is already there updates it, for example with new
	// lifetimes, instead of failing.
	return add ? rtnl_addr_add(rtnl_req.get(), ra.get(), NLM_F_REPLACE)
		   : rtnl_addr_delete(rtnl_req.get(), ra.get(), 0);
}

int system_add_address(int ifindex, const ip_address *a)
{
	return address_request(ifindex, a, true);
}

int system_del_address(int ifindex, const ip_address *a)
{
	return address_request(ifindex, a, false);
}

static int route_request(int ifindex, const ip_route *r, bool add)
{
	int af = entry_af(r->flags);
	route_ptr rt(rtnl_route_alloc());
	addr_ptr dst = make_addr(af, r->addr, r->mask);
	if (!rt || !dst)
		return -1;
	unsigned table = (r->flags & (DEVROUTE_TABLE | DEVROUTE_SRCTABLE)) ? r->table : RT_TABLE_MAIN;
	bool have_dev = ifindex > 0;
	unsigned scope, type;
	if (r->flags & DEVROUTE_TYPE) {
		type = r->type;
		switch (type) {
		case RTN_LOCAL:
		case RTN_NAT:
			scope = RT_SCOPE_HOST;
			break;
		case RTN_BROADCAST:
		case RTN_ANYCAST:
		case RTN_MULTICAST:
			scope = RT_SCOPE_LINK;
			break;
		case RTN_BLACKHOLE:
		case RTN_UNREACHABLE:
		case RTN_PROHIBIT:
		case RTN_THROW:
		case 12:  // failed_policy
			scope = RT_SCOPE_UNIVERSE;
			// These types discard or refuse packets, or end the lookup, so the device is left out
			// even if the caller gave one.
			have_dev = false;
			break;
		default:
			scope = addr_is_zero(r->nexthop) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
		}
		// Such routes belong in the local table unless a table was set explicitly.
		// DEVROUTE_SRCTABLE alone does not prevent the move.
		if (!(r->flags & DEVROUTE_TABLE) &&
		    (type == RTN_LOCAL || type == RTN_BROADCAST || type == RTN_ANYCAST || type == RTN_NAT))
			table = RT_TABLE_LOCAL;
	} else if (add && !have_dev) {
		// Adding a route with neither type nor device makes it unreachable, so matching traffic is
		// refused instead of falling through to a wider route.
		scope = RT_SCOPE_UNIVERSE;
		type = RTN_UNREACHABLE;
	} else {
		scope = addr_is_zero(r->nexthop) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
		// Type 0 in a delete request matches a route of any type.
		type = add ? RTN_UNICAST : 0;
	}
	// IPv6 routing makes no use of link scope, so a scope that was merely derived from a missing
	// gateway is set back to universe. One that follows from an explicit type is kept.
	if (af == AF_INET6 && scope == RT_SCOPE_LINK && !(r->flags & DEVROUTE_TYPE))
		scope = RT_SCOPE_UNIVERSE;
	rtnl_route_set_family(rt.get(), (uint8_t)af);
	if (rtnl_route_set_dst(rt.get(), dst.get()) < 0)
		return -1;
	rtnl_route_set_table(rt.get(), table);
	rtnl_route_set_protocol(rt.get(), (r->flags & DEVROUTE_PROTO) ? (uint8_t)r->proto : RTPROT_STATIC);
	rtnl_route_set_scope(rt.get(), (uint8_t)scope);
	rtnl_route_set_type(rt.get(), (uint8_t)type);
	if (r->metric > 0)
		rtnl_route_set_priority(rt.get(), r->metric);
	if (r->sourcemask > 0) {
		// The source means different things by family: for IPv4 it is the preferred source address
		// of outgoing packets, for IPv6 a source prefix that packets must match.
		addr_ptr src = make_addr(af, r->source, r->sourcemask);
		if (!src)
			return -1;
		if (af == AF_INET ? rtnl_route_set_pref_src(rt.get(), src.get()) < 0
				  : rtnl_route_set_src(rt.get(), src.get()) < 0)
			return -1;
	}
	if ((r->flags & DEVROUTE_MTU) && r->mtu)
		rtnl_route_set_metric(rt.get(), RTAX_MTU, r->mtu);
	// A nexthop is added when there is a device or a gateway. A blackhole route without a gateway
	// therefore has none.
	if (have_dev || !addr_is_zero(r->nexthop)) {
		rtnl_nexthop *nh = rtnl_route_nh_alloc();
		if (!nh)
			return -1;
		if (have_dev)
			rtnl_route_nh_set_ifindex(nh, ifindex);
		if (!addr_is_zero(r->nexthop)) {
			addr_ptr gw = make_addr(af, r->nexthop, af == AF_INET ? 32 : 128);
			if (!gw) {
				// Until it is added to the route, the nexthop is a plain pointer that belongs to
				// this function, so an early return has to free it.
				rtnl_route_nh_free(nh);
				return -1;
			}
			rtnl_route_nh_set_gateway(nh, gw.get());
		}
		if (r->flags & DEVROUTE_ONLINK)
			rtnl_route_nh_set_flags(nh, RTNH_F_ONLINK);
		// From here the route owns the nexthop and frees it with itself.
		rtnl_route_add_nexthop(rt.get(), nh);
	}
	system_changes++;
	return add ? rtnl_route_add(rtnl_req.get(), rt.get(), NLM_F_REPLACE)
		   : rtnl_route_delete(rtnl_req.get(), rt.get(), 0);
}

int system_add_route(int ifindex, const ip_route *r)
{
	return route_request(ifindex, r, true);
}

int system_del_route(int ifindex, const ip_route *r)
{
	return route_request(ifindex, r, false);
}

static int neigh_request(int ifindex, const ip_neighbor *n, bool add)
{
	int af = entry_af(n->flags);
	neigh_ptr ne(rtnl_neigh_alloc());
	addr_ptr dst = make_addr(af, n->addr, af == AF_INET ? 32 : 128);
	if (!ne || !dst)
		return -1;
	rtnl_neigh_set_family(ne.get(), af);
	rtnl_neigh_set_ifindex(ne.get(), ifindex);
	rtnl_neigh_set_dst(ne.get(), dst.get());
	// A permanent entry is neither aged out nor probed by the kernel.
	rtnl_neigh_set_state(ne.get(), NUD_PERMANENT);
	unsigned fl = (n->proxy ? NTF_PROXY : 0) | (n->router ? NTF_ROUTER : 0);
	if (fl)
		rtnl_neigh_set_flags(ne.get(), fl);
	// Without this flag no link-layer address is sent. A proxy entry, for one, needs none.
	if (n->flags & DEVNEIGH_MAC) {
		addr_ptr ll(nl_addr_build(AF_LLC, n->macaddr, 6));
		if (!ll)
			return -1;
		rtnl_neigh_set_lladdr(ne.get(), ll.get());
	}
	system_changes++;
	return add ? rtnl_neigh_add(rtnl_req.get(), ne.get(), NLM_F_CREATE | NLM_F_REPLACE)
		   : rtnl_neigh_delete(rtnl_req.get(), ne.get(), 0);
}

int system_add_neighbor(int ifindex, const ip_neighbor *n)
{
	return neigh_request(ifindex, n, true);
}

int system_del_neighbor(int ifindex, const ip_neighbor *n)
{
	return neigh_request(ifindex, n, false);
}

static void flush_routes_cb(evloop_timeout *)
{
	write_sysctl("/proc/sys/net/ipv4/route/flush", "-1");
	write_sysctl("/proc/sys/net/ipv6/route/flush", "-1");
}

// One flush serves every interface that changed in the same turn of the
// loop (a configuration load brings them all up at once).
void system_flush_routes(void)
{
	// Static because the loop keeps a pointer to the timer until it fires. A delay of 0 runs it
	// from the loop and not inside this call, and the pending test lets further requests share
	// that run.
	static evloop_timeout flush_timer = {{}, false, flush_routes_cb, {}};
	if (!flush_timer.pending)
		(void)evloop_timeout_set(&flush_timer, 0);
}

// Accepts a number only if it spans the whole string. Base 0 takes 254, 0xfe and 0376 as the same
// value. On false, *v may have been overwritten.
static bool parse_num(const char *s, unsigned long *v)
{
	// strtoul turns an empty string into 0 with nothing left over, which would pass the final
	// test.
	if (!*s)
		return false;
	char *end;
	// strtoul sets errno on overflow but does not clear it on success, so an old error would
	// otherwise reject a good number.
	errno = 0;
	*v = strtoul(s, &end, 0);
	return !*end && !errno;
}

// Looks a name up in an iproute2 name file ("NUMBER NAME" lines).
static bool lookup_name_file(const char *file, const char *name, unsigned long *v)
{
	FILE *f = fopen(file, "re");
	if (!f)
		return false;
	char line[128];
	bool found = false;
	while (fgets(line, sizeof(line), f)) {
		if (line[0] == '#')
			continue;
		// strtok_r cuts the line in place. "254 main" gives num "254" and nm "main", and any
		// further words are ignored.
		char *save, *num = strtok_r(line, " \t\n", &save), *nm = strtok_r(nullptr, " \t\n", &save);
		if (!num || !nm || strcmp(nm, name))
			continue;
		// The first line with the name decides. If its number is malformed, the lookup fails
		// without trying later lines.
		found = parse_num(num, v);
		break;
	}
	fclose(f);
	return found;
}

// Tries a number, then the three built-in names, then the iproute2 file, so the built-in names
// work without that file and cannot be redefined by it. Table 0 is refused from either source.
bool system_resolve_rt_table(const char *name, unsigned *id)
{
	unsigned long v;
	if (parse_num(name, &v)) {
		if (!v || v > 0xffffffffUL)
			return false;
	} else if (!strcmp(name, "default")) {
		v = RT_TABLE_DEFAULT;
	} else if (!strcmp(name, "main")) {
		v = RT_TABLE_MAIN;
	} else if (!strcmp(name, "local")) {
		v = RT_TABLE_LOCAL;
	} else if (!lookup_name_file("/etc/iproute2/rt_tables", name, &v) || !v) {
		return false;
	}
	*id = (unsigned)v;
	return true;
}

bool system_resolve_rt_proto(const char *name, unsigned *id)
{
	// Fixed names come before the file, so they resolve on systems without iproute2's tables.
	static const struct { const char *n; unsigned v; } names[] = {
		{"unspec", 0}, {"kernel", 2}, {"boot", 3}, {"static", 4}};
	unsigned long v = 0;
	bool ok = parse_num(name, &v);
	for (auto &e : names)
		if (!ok && !strcmp(name, e.n)) {
			v = e.v;
			ok = true;
		}
	if (!ok)
		ok = lookup_name_file("/etc/iproute2/rt_protos", name, &v);
	// The protocol is a single byte in a route message, and route_request casts it to one. The
	// limit keeps 256 from turning into 0.
	if (!ok || v > 255)
		return false;
	*id = (unsigned)v;
	return true;
}

bool system_resolve_rt_type(const char *name, unsigned *id)
{
	// Value 12 is the same one that route_request lists among the types without a device.
	static const struct { const char *n; unsigned v; } names[] = {
		{"local", RTN_LOCAL}, {"nat", RTN_NAT}, {"broadcast", RTN_BROADCAST},
		{"anycast", RTN_ANYCAST}, {"multicast", RTN_MULTICAST}, {"prohibit", RTN_PROHIBIT},
		{"unreachable", RTN_UNREACHABLE}, {"blackhole", RTN_BLACKHOLE}, {"xresolve", RTN_XRESOLVE},
		{"unicast", RTN_UNICAST}, {"throw", RTN_THROW}, {"failed_policy", 12}};
	for (auto &e : names)
		if (!strcmp(name, e.n)) {
			*id = e.v;
			return true;
		}
	unsigned long v;
	// Numbers are tried after the names and limited to the one byte that a route message has for
	// the type.
	if (!parse_num(name, &v) || v > 255)
		return false;
	*id = (unsigned)v;
	return true;
}
