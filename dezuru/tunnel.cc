// Tunnel devices: IP-in-IP, 6in4 with 6rd, IPv4-in-IPv6, GRE and GRE-TAP, VTI and VXLAN, created from a tunnel table while claimed.
#include "dezuru/tunnel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <linux/if_tunnel.h>
#include <linux/ip6_tunnel.h>
#include <linux/ip.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netlink/route/link.h>
#include <netlink/route/link/ip6gre.h>
#include <netlink/route/link/ip6tnl.h>
#include <netlink/route/link/ip6vti.h>
#include <netlink/route/link/ipgre.h>
#include <netlink/route/link/ipip.h>
#include <netlink/route/link/ipvti.h>
#include <netlink/route/link/sit.h>
#include <netlink/route/link/vxlan.h>

#include "dezuru/addr.h"
#include "dezuru/device.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/syslink.h"
#include "dezuru/system.h"

namespace {

// Turns a tunnel table into a kernel link while the device is up and deletes the link when it goes
// down. tunnel_create only sets up the device object and puts tunnel_set_state in front of the
// generic state handler. On the way up, the stored table is parsed into tunnel_params,
// tunnel_create_kernel picks the builder for the mode, and the generic handler runs once the link
// exists. Addresses are kept in network byte order throughout, while keys stay in host order until
// they are handed to the link.
enum {
	TUN_MODE,
	TUN_REMOTE,
	TUN_LOCAL,
	TUN_MTU,
	TUN_DF,
	TUN_TTL,
	TUN_TOS,
	TUN_LINK,
	TUN_DATA,
	__TUN_MAX
};
// Entries are found by position: their order must match the enum above, or an option would be read
// from another one's slot.
const tlvmsg_policy tunnel_attrs[__TUN_MAX] = {
	{"mode", TLVMSG_TYPE_STRING}, {"remote", TLVMSG_TYPE_STRING}, {"local", TLVMSG_TYPE_STRING},
	{"mtu", TLVMSG_TYPE_INT32},   {"df", TLVMSG_TYPE_BOOL},	      {"ttl", TLVMSG_TYPE_INT32},
	{"tos", TLVMSG_TYPE_STRING},  {"link", TLVMSG_TYPE_STRING},   {"data", TLVMSG_TYPE_TABLE},
};
const qconf_tlv_param_list tunnel_list = {__TUN_MAX, tunnel_attrs, nullptr, 0, nullptr};

enum {
	TD_IKEY,
	TD_OKEY,
	TD_ICSUM,
	TD_OCSUM,
	TD_ISEQNO,
	TD_OSEQNO,
	TD_ENCAPLIMIT,
	TD_ID,
	TD_PORT,
	TD_MACADDR,
	TD_RXCSUM,
	TD_TXCSUM,
	TD_PREFIX,
	TD_RELAY_PREFIX,
	__TD_MAX
};
// Bound by position to the TD_ values in the same way.
const tlvmsg_policy data_attrs[__TD_MAX] = {
	{"ikey", TLVMSG_TYPE_INT32},	   {"okey", TLVMSG_TYPE_INT32},		{"icsum", TLVMSG_TYPE_BOOL},
	{"ocsum", TLVMSG_TYPE_BOOL},	   {"iseqno", TLVMSG_TYPE_BOOL},	{"oseqno", TLVMSG_TYPE_BOOL},
	{"encaplimit", TLVMSG_TYPE_STRING}, {"id", TLVMSG_TYPE_INT32},		{"port", TLVMSG_TYPE_INT32},
	{"macaddr", TLVMSG_TYPE_STRING},   {"rxcsum", TLVMSG_TYPE_BOOL},	{"txcsum", TLVMSG_TYPE_BOOL},
	{"prefix", TLVMSG_TYPE_STRING},	   {"relay-prefix", TLVMSG_TYPE_STRING},
};


struct tunnel_dev : device {
	// The handler that device_init installed; tunnel_set_state calls it for the part common to all
	// devices.
	int (*generic_set_state)(device *dev, bool up) = nullptr;
};

// The parsed tunnel table.
struct tunnel_params {
	std::string mode;
	bool v6 = false;
	// Stays all zero when not configured, which is the unspecified address.
	inet_address local = {}, remote = {};
	bool has_local = false, has_remote = false;
	bool df = true;
	unsigned ttl = 0;
	// Tells an explicit ttl of 0 from an absent one; several builders use 64 for the latter.
	bool has_ttl = false;
	bool tos_inherit = false;
	int tos = -1;  // -1: none
	unsigned mtu = 0;
	// Index of the underlying device, 0 for a tunnel that is not bound to one.
	int link = 0;
	// Points into the configuration table, so the parameters must not outlive it. Slots of absent
	// options are null.
	tlv_attr *data[__TD_MAX] = {};
	bool has_data = false;
};

bool is_mode(const std::string &m, std::initializer_list<const char *> l)
{
	for (const char *x : l)
		if (m == x)
			return true;
	return false;
}

// Modes whose endpoints are IPv6.
bool mode_v6(const std::string &m)
{
	// An unknown mode counts as IPv4 here and is refused later by tunnel_create_kernel.
	return is_mode(m, {"ipip6", "greip6", "gretapip6", "vtiip6", "vxlan6"});
}

// Expects freshly constructed parameters, since absent options keep their defaults. Stops at the
// first bad value with -EINVAL, leaving p partly filled.
int parse(tlv_attr *config, tunnel_params *p)
{
	tlv_attr *tb[__TUN_MAX];
	if (tlvmsg_parse_attr(tunnel_attrs, __TUN_MAX, tb, config) < 0 || !tb[TUN_MODE])
		return -EINVAL;
	p->mode = tlvmsg_get_string(tb[TUN_MODE]);
	// The family must be known before the endpoints are read: an IPv4 text is an error for an IPv6
	// mode and the reverse.
	p->v6 = mode_v6(p->mode);
	int af = p->v6 ? AF_INET6 : AF_INET;
	if (tb[TUN_LOCAL]) {
		if (!addr_parse(af, tlvmsg_get_string(tb[TUN_LOCAL]), &p->local))
			return -EINVAL;
		p->has_local = true;
	}
	if (tb[TUN_REMOTE]) {
		if (!addr_parse(af, tlvmsg_get_string(tb[TUN_REMOTE]), &p->remote))
			return -EINVAL;
		p->has_remote = true;
	}
	if (tb[TUN_DF])
		p->df = tlvmsg_get_bool(tb[TUN_DF]);
	if (tb[TUN_TTL]) {
		p->ttl = tlvmsg_get_u32(tb[TUN_TTL]);
		p->has_ttl = true;
		// The field is one byte in the IP header. A negative number is caught too: -1 reads as
		// 4294967295.
		if (p->ttl > 255)
			return -EINVAL;
	}
	if (tb[TUN_TOS]) {
		const char *t = tlvmsg_get_string(tb[TUN_TOS]);
		if (!strcmp(t, "inherit")) {
			p->tos_inherit = true;
		} else {
			char *end;
			// Read as hexadecimal with or without 0x: "10" gives 16.
			unsigned long v = strtoul(t, &end, 16);
			// The test for an empty text is needed because strtoul returns 0 for it and leaves end
			// at the terminator.
			if (*end || !*t || v > 255)
				return -EINVAL;
			p->tos = (int)v;
		}
	}
	if (tb[TUN_MTU])
		p->mtu = tlvmsg_get_u32(tb[TUN_MTU]);
	if (tb[TUN_LINK]) {
		// The named interface must exist, but it may be without a layer 3 device; the tunnel is
		// then created unbound.
		interface *i = interface_find(tlvmsg_get_string(tb[TUN_LINK]));
		if (!i)
			return -EINVAL;
		p->link = i->l3_dev.dev ? i->l3_dev.dev->ifindex : 0;
	}
	if (tb[TUN_DATA]) {
		if (tlvmsg_parse_attr(data_attrs, __TD_MAX, p->data, tb[TUN_DATA]) < 0)
			return -EINVAL;
		p->has_data = true;
	}
	return 0;
}

uint32_t u32_of(tlv_attr *a)
{
	// An absent option and an explicit 0 look the same to the caller, so key 0 means no key.
	return a ? tlvmsg_get_u32(a) : 0;
}
bool bool_of(tlv_attr *a)
{
	return a && tlvmsg_get_bool(a);
}

// "ignore" or absent: -1; a number 0..255; -2 for anything else.
int encaplimit(tlv_attr *a)
{
	if (!a)
		return -1;
	const char *s = tlvmsg_get_string(a);
	if (!strcmp(s, "ignore"))
		return -1;
	char *end;
	unsigned long v = strtoul(s, &end, 10);
	// "4" gives 4 and "0" is a valid limit of 0, whereas "", "4x" and "300" give -2.
	return (*end || !*s || v > 255) ? -2 : (int)v;
}

// What an IPv6 GRE link carries beyond its endpoints.
struct gre6_fields {
	// Index of the underlying device; 0 is not sent.
	uint32_t link = 0;
	uint16_t iflags = 0, oflags = 0;  // network byte order
	uint32_t ikey = 0, okey = 0;	  // network byte order
	int limit = -1;			  // -1: not sent
	// The flow information is in network byte order, the flags are in host order.
	uint32_t flowinfo = 0, flags = 0;
	uint8_t ttl = 64;
};

// An IPv6 GRE-TAP link: the library has no such link type, so the request
// is built with its message builder.
int create_ip6gretap(const char *name, const tunnel_params &p, const gre6_fields &g)
{
	// NLM_F_EXCL makes the kernel refuse a name that is already in use instead of changing that
	// device.
	nl_msg_ptr msg(nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL));
	if (!msg)
		return -ENOMEM;
	nl_msg *m = msg.get();
	ifinfomsg ifi = {};
	ifi.ifi_family = AF_UNSPEC;
	if (nlmsg_append(m, &ifi, sizeof(ifi), NLMSG_ALIGNTO) < 0 || nla_put_string(m, IFLA_IFNAME, name) < 0)
		return -ENOMEM;
	// Link attributes are nested twice: the kind lies in IFLA_LINKINFO, and the kind's own options
	// lie in IFLA_INFO_DATA within it.
	nlattr *info = nla_nest_start(m, IFLA_LINKINFO);
	if (!info || nla_put_string(m, IFLA_INFO_KIND, "ip6gretap") < 0)
		return -ENOMEM;
	nlattr *data = nla_nest_start(m, IFLA_INFO_DATA);
	if (!data)
		return -ENOMEM;
	// Collects the result of each put. Or-ing negative codes yields no meaningful code, so any
	// failure is reported as -ENOMEM.
	int err = 0;
	if (g.link)
		err |= nla_put_u32(m, IFLA_GRE_LINK, g.link);
	err |= nla_put(m, IFLA_GRE_LOCAL, sizeof(p.local.in6), &p.local.in6);
	err |= nla_put(m, IFLA_GRE_REMOTE, sizeof(p.remote.in6), &p.remote.in6);
	if (g.limit >= 0)
		err |= nla_put_u8(m, IFLA_GRE_ENCAP_LIMIT, (uint8_t)g.limit);
	if (g.flowinfo)
		err |= nla_put_u32(m, IFLA_GRE_FLOWINFO, g.flowinfo);
	if (g.flags)
		err |= nla_put_u32(m, IFLA_GRE_FLAGS, g.flags);
	err |= nla_put_u8(m, IFLA_GRE_TTL, g.ttl);
	if (g.oflags)
		err |= nla_put_u16(m, IFLA_GRE_OFLAGS, g.oflags);
	if (g.iflags)
		err |= nla_put_u16(m, IFLA_GRE_IFLAGS, g.iflags);
	if (g.okey)
		err |= nla_put_u32(m, IFLA_GRE_OKEY, g.okey);
	if (g.ikey)
		err |= nla_put_u32(m, IFLA_GRE_IKEY, g.ikey);
	if (err)
		return -ENOMEM;
	// Closed from the inside out: each call sets its nest's length from the current end of the
	// message, so the outer one must come last.
	nla_nest_end(m, data);
	nla_nest_end(m, info);
	nl_sock *sk = system_rtnl_sock();
	system_changes++;
	int ret = nl_send_auto_complete(sk, m);
	// The kernel's verdict arrives in the acknowledgement; a successful send alone does not mean
	// that the link exists.
	return ret < 0 ? ret : nl_wait_for_ack(sk);
}

int create_ip6gre(const char *name, const tunnel_params &p, const gre6_fields &g)
{
	nl_link_ptr l(rtnl_link_ip6gre_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link *k = l.get();
	rtnl_link_set_name(k, name);
	if (g.link)
		rtnl_link_ip6gre_set_link(k, g.link);
	// The library's setters take a pointer to non-const, hence the casts here.
	rtnl_link_ip6gre_set_local(k, (in6_addr *)&p.local.in6);
	rtnl_link_ip6gre_set_remote(k, (in6_addr *)&p.remote.in6);
	if (g.limit >= 0)
		rtnl_link_ip6gre_set_encaplimit(k, (uint8_t)g.limit);
	if (g.flowinfo)
		rtnl_link_ip6gre_set_flowinfo(k, g.flowinfo);
	if (g.flags)
		rtnl_link_ip6gre_set_flags(k, g.flags);
	rtnl_link_ip6gre_set_ttl(k, g.ttl);
	if (g.iflags)
		rtnl_link_ip6gre_set_iflags(k, g.iflags);
	if (g.oflags)
		rtnl_link_ip6gre_set_oflags(k, g.oflags);
	if (g.ikey)
		rtnl_link_ip6gre_set_ikey(k, g.ikey);
	if (g.okey)
		rtnl_link_ip6gre_set_okey(k, g.okey);
	return system_link_create(k);
}

// Prepares keys and header flags for the four GRE modes, then hands IPv6 on to its own builders
// and finishes IPv4 itself.
int create_gre(const char *name, tunnel_params &p)
{
	bool tap = is_mode(p.mode, {"gretapip", "gretapip6"});
	// GRE header flags: the kernel header defines them in network byte order.
	uint16_t iflags = 0, oflags = 0;
	uint32_t ikey = u32_of(p.data[TD_IKEY]), okey = u32_of(p.data[TD_OKEY]);
	if (bool_of(p.data[TD_ICSUM]))
		iflags |= GRE_CSUM;
	if (bool_of(p.data[TD_OCSUM]))
		oflags |= GRE_CSUM;
	if (bool_of(p.data[TD_ISEQNO]))
		iflags |= GRE_SEQ;
	if (bool_of(p.data[TD_OSEQNO]))
		oflags |= GRE_SEQ;
	// Checked for IPv4 as well, where the limit is otherwise not used.
	int limit = encaplimit(p.data[TD_ENCAPLIMIT]);
	if (limit == -2)
		return -EINVAL;
	if (!p.v6) {
		// A multicast remote is the key where none is given.
		if (p.has_remote && (ntohl(p.remote.in.s_addr) >> 28) == 0xe) {
			if (!ikey)
				ikey = ntohl(p.remote.in.s_addr);
			if (!okey)
				okey = ntohl(p.remote.in.s_addr);
		}
		// A fixed TTL goes together with path MTU discovery, so df off with a nonzero ttl is
		// refused. An explicit ttl of 0 passes.
		if (!p.df && p.ttl)
			return -EINVAL;
	}
	// Must follow the multicast rule above, so that a key taken from the remote address also sets
	// its flag.
	if (ikey)
		iflags |= GRE_KEY;
	if (okey)
		oflags |= GRE_KEY;
	if (p.v6) {
		gre6_fields g;
		g.link = (uint32_t)p.link;
		// The encapsulation limit is ignored unless a number was configured, which clears this
		// flag again below.
		g.flags = IP6_TNL_F_IGN_ENCAP_LIMIT;
		// Inheriting wins over a fixed value. A tos of 0x10 shifted by 20 gives 0x01000000; 0xff
		// fills the mask exactly.
		if (p.tos_inherit)
			g.flags |= IP6_TNL_F_USE_ORIG_TCLASS;
		else if (p.tos >= 0)
			g.flowinfo = htonl(((uint32_t)p.tos << 20) & 0x0ff00000u);  // the traffic-class bits
		if (limit >= 0) {
			g.flags &= ~IP6_TNL_F_IGN_ENCAP_LIMIT;
			g.limit = limit;
		}
		g.ttl = (uint8_t)(p.has_ttl ? p.ttl : 64);
		g.iflags = iflags;
		g.oflags = oflags;
		g.ikey = htonl(ikey);
		g.okey = htonl(okey);
		return tap ? create_ip6gretap(name, p, g) : create_ip6gre(name, p, g);
	}
	nl_link_ptr l(tap ? rtnl_link_ipgretap_alloc() : rtnl_link_ipgre_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link_set_name(l.get(), name);
	rtnl_link *k = l.get();
	if (p.link)
		rtnl_link_ipgre_set_link(k, (uint32_t)p.link);
	rtnl_link_ipgre_set_local(k, p.local.in.s_addr);
	rtnl_link_ipgre_set_remote(k, p.remote.in.s_addr);
	rtnl_link_ipgre_set_pmtudisc(k, p.df);
	// The lowest bit of the value tells the kernel to copy the inner packet's TOS, so 1 stands for
	// inherit.
	rtnl_link_ipgre_set_tos(k, p.tos_inherit ? 1 : p.tos > 0 ? (uint8_t)p.tos : 0);
	// Without df the default must be 0, since a nonzero TTL would break the rule checked above. A
	// 0 is not sent.
	unsigned ttl = p.has_ttl ? p.ttl : (p.df ? 64 : 0);
	if (ttl)
		rtnl_link_ipgre_set_ttl(k, (uint8_t)ttl);
	if (iflags)
		rtnl_link_ipgre_set_iflags(k, iflags);
	if (oflags)
		rtnl_link_ipgre_set_oflags(k, oflags);
	if (ikey)
		rtnl_link_ipgre_set_ikey(k, htonl(ikey));
	if (okey)
		rtnl_link_ipgre_set_okey(k, htonl(okey));
	return system_link_create(k);
}

// The keys are set without the GRE flag words, which these links do not have. The two families
// need separate setters: IPv4 endpoints go by value, IPv6 ones by pointer.
int create_vti(const char *name, tunnel_params &p)
{
	nl_link_ptr l(p.v6 ? rtnl_link_ip6vti_alloc() : rtnl_link_ipvti_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link *k = l.get();
	rtnl_link_set_name(k, name);
	uint32_t ikey = u32_of(p.data[TD_IKEY]), okey = u32_of(p.data[TD_OKEY]);
	if (!p.v6) {
		if (p.link)
			rtnl_link_ipvti_set_link(k, (uint32_t)p.link);
		rtnl_link_ipvti_set_local(k, p.local.in.s_addr);
		rtnl_link_ipvti_set_remote(k, p.remote.in.s_addr);
		if (ikey)
			rtnl_link_ipvti_set_ikey(k, htonl(ikey));
		if (okey)
			rtnl_link_ipvti_set_okey(k, htonl(okey));
	} else {
		if (p.link)
			rtnl_link_ip6vti_set_link(k, (uint32_t)p.link);
		rtnl_link_ip6vti_set_local(k, &p.local.in6);
		rtnl_link_ip6vti_set_remote(k, &p.remote.in6);
		if (ikey)
			rtnl_link_ip6vti_set_ikey(k, htonl(ikey));
		if (okey)
			rtnl_link_ip6vti_set_okey(k, htonl(okey));
	}
	return system_link_create(k);
}

int create_ipip6(const char *name, tunnel_params &p)
{
	nl_link_ptr l(rtnl_link_ip6_tnl_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link *k = l.get();
	rtnl_link_set_name(k, name);
	if (p.link)
		rtnl_link_ip6_tnl_set_link(k, (uint32_t)p.link);
	// Restricts the link to IPv4 inside IPv6.
	rtnl_link_ip6_tnl_set_proto(k, IPPROTO_IPIP);
	rtnl_link_ip6_tnl_set_ttl(k, (uint8_t)(p.has_ttl ? p.ttl : 64));
	rtnl_link_ip6_tnl_set_local(k, &p.local.in6);
	rtnl_link_ip6_tnl_set_remote(k, &p.remote.in6);
	int limit = encaplimit(p.data[TD_ENCAPLIMIT]);
	if (limit == -2)
		return -EINVAL;
	// Either the flag or a number is set: "ignore" and an absent option both arrive as -1.
	if (limit < 0)
		rtnl_link_ip6_tnl_set_flags(k, IP6_TNL_F_IGN_ENCAP_LIMIT);
	else
		rtnl_link_ip6_tnl_set_encaplimit(k, (uint8_t)limit);
	return system_link_create(k);
}

// Adds the 6rd prefixes to a sit link that already exists under this name. Without either option
// it does nothing and succeeds; with only one of them the other stays all zero with length 0.
int sit_6rd(const char *name, tunnel_params &p)
{
	inet_address pfx = {}, relay = {};
	unsigned plen = 0, rlen = 0;
	if (p.data[TD_PREFIX] && !addr_parse_with_mask(AF_INET6, tlvmsg_get_string(p.data[TD_PREFIX]), &pfx, &plen))
		return -EINVAL;
	if (p.data[TD_RELAY_PREFIX] &&
	    !addr_parse_with_mask(AF_INET, tlvmsg_get_string(p.data[TD_RELAY_PREFIX]), &relay, &rlen))
		return -EINVAL;
	if (!p.data[TD_PREFIX] && !p.data[TD_RELAY_PREFIX])
		return 0;
	// The library has no 6rd attributes: the tunnel ioctl carries them.
	ip_tunnel_6rd rd = {};
	rd.prefix = pfx.in6;
	rd.relay_prefix = relay.in.s_addr;
	rd.prefixlen = (uint16_t)plen;
	rd.relay_prefixlen = (uint16_t)rlen;
	ifreq ifr = {};
	// The structure was cleared and one byte is left out of the copy, so the name is terminated
	// even if it is cut.
	strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
	ifr.ifr_data = (char *)&rd;
	// The socket only serves as a handle for the ioctl and carries no traffic.
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -errno;
	system_changes++;
	int ret = ioctl(fd, SIOCADD6RD, &ifr) < 0 ? -1 : 0;
	close(fd);
	return ret;
}

int create_classic(const char *name, tunnel_params &p)
{
	// The same rule as for GRE over IPv4: a fixed TTL excludes df off.
	if (p.ttl && !p.df)
		return -EINVAL;
	bool sit = p.mode == "sit";
	nl_link_ptr l(sit ? rtnl_link_sit_alloc() : rtnl_link_ipip_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link *k = l.get();
	rtnl_link_set_name(k, name);
	uint8_t tos = p.tos_inherit ? 1 : p.tos > 0 ? (uint8_t)p.tos : 0;
	if (sit) {
		if (p.link)
			rtnl_link_sit_set_link(k, (uint32_t)p.link);
		rtnl_link_sit_set_local(k, p.local.in.s_addr);
		rtnl_link_sit_set_remote(k, p.remote.in.s_addr);
		// An absent ttl is passed as 0 here, not as 64; the kernel then takes the value from the
		// inner packet.
		rtnl_link_sit_set_ttl(k, (uint8_t)p.ttl);
		rtnl_link_sit_set_tos(k, tos);
		rtnl_link_sit_set_pmtudisc(k, p.df);
	} else {
		if (p.link)
			rtnl_link_ipip_set_link(k, (uint32_t)p.link);
		rtnl_link_ipip_set_local(k, p.local.in.s_addr);
		rtnl_link_ipip_set_remote(k, p.remote.in.s_addr);
		rtnl_link_ipip_set_ttl(k, (uint8_t)p.ttl);
		rtnl_link_ipip_set_tos(k, tos);
		rtnl_link_ipip_set_pmtudisc(k, p.df);
	}
	int ret = system_link_create(k);
	// The 6rd step finds the link by name, so it can run only after the creation succeeded.
	if (ret < 0 || !sit || !p.has_data)
		return ret;
	ret = sit_6rd(name, p);
	// Removes the link again, so that a failed 6rd setup leaves no half-configured tunnel behind.
	if (ret < 0) {
		(void)system_link_delete(name);
		return ret == -EINVAL ? ret : -1;
	}
	return 0;
}

// Checks all options before anything is allocated or sent. Without a data table it fails, although
// id and port have defaults inside it (0 and 4789).
int create_vxlan(const char *name, tunnel_params &p)
{
	if (!p.has_data)
		return -EINVAL;
	uint32_t id = u32_of(p.data[TD_ID]);
	// The identifier has 24 bits; the limit leaves out the topmost value, 16777215.
	if (id > 16777214)
		return -EINVAL;
	uint8_t mac[6];
	bool has_mac = p.data[TD_MACADDR];
	if (has_mac && !mac_parse(tlvmsg_get_string(p.data[TD_MACADDR]), mac))
		return -EINVAL;
	uint32_t port = p.data[TD_PORT] ? u32_of(p.data[TD_PORT]) : 4789;
	if (port < 1 || port > 65535)
		return -EINVAL;
	// An explicit 0 is refused, while an absent ttl is simply not sent.
	if (p.has_ttl && p.ttl < 1)
		return -EINVAL;
	nl_link_ptr l(rtnl_link_vxlan_alloc());
	if (!l)
		return -ENOMEM;
	rtnl_link *k = l.get();
	rtnl_link_set_name(k, name);
	if (has_mac) {
		// AF_LLC is the family that the library uses for link-layer addresses.
		nl_addr_ptr a(nl_addr_build(AF_LLC, mac, 6));
		if (!a)
			return -ENOMEM;
		rtnl_link_set_addr(k, a.get());
	}
	// Only this builder sends the MTU with the creation; for every mode it is also kept as a
	// device setting by tunnel_create.
	if (p.mtu)
		rtnl_link_set_mtu(k, p.mtu);
	if (p.link)
		rtnl_link_vxlan_set_link(k, (uint32_t)p.link);
	rtnl_link_vxlan_set_id(k, id);
	int af = p.v6 ? AF_INET6 : AF_INET;
	unsigned alen = p.v6 ? 16 : 4;
	if (p.has_local) {
		nl_addr_ptr a(nl_addr_build(af, &p.local, alen));
		if (!a || rtnl_link_vxlan_set_local(k, a.get()) < 0)
			return -ENOMEM;
	}
	// The remote goes into the group attribute whether it is a multicast or a unicast address.
	if (p.has_remote) {
		nl_addr_ptr a(nl_addr_build(af, &p.remote, alen));
		if (!a || rtnl_link_vxlan_set_group(k, a.get()) < 0)
			return -ENOMEM;
	}
	rtnl_link_vxlan_set_port(k, port);
	// The kernel option has the opposite sense: it allows zero checksums, so rxcsum on turns it
	// off. An absent option leaves the kernel's default.
	if (p.data[TD_RXCSUM])
		rtnl_link_vxlan_set_udp_zero_csum6_rx(k, !bool_of(p.data[TD_RXCSUM]));
	// One option drives two attributes: the checksum switch for IPv4 and the inverted
	// zero-checksum switch for IPv6.
	if (p.data[TD_TXCSUM]) {
		rtnl_link_vxlan_set_udp_csum(k, bool_of(p.data[TD_TXCSUM]));
		rtnl_link_vxlan_set_udp_zero_csum6_tx(k, !bool_of(p.data[TD_TXCSUM]));
	}
	// Unlike in the other builders, an explicit tos of 0 is sent.
	if (p.tos_inherit || p.tos >= 0)
		rtnl_link_vxlan_set_tos(k, p.tos_inherit ? 1 : (uint8_t)p.tos);
	if (p.has_ttl)
		rtnl_link_vxlan_set_ttl(k, (uint8_t)p.ttl);
	int ret = system_link_create(k);
	if (ret)
		D(SYSTEM, "Error adding vxlan '%s': %d\n", name, ret);
	return ret;
}

int tunnel_create_kernel(const char *name, tunnel_params &p)
{
	const std::string &m = p.mode;
	if (is_mode(m, {"greip", "gretapip", "greip6", "gretapip6"}))
		return create_gre(name, p);
	if (is_mode(m, {"vtiip", "vtiip6"}))
		return create_vti(name, p);
	if (m == "ipip6")
		return create_ipip6(name, p);
	if (is_mode(m, {"ipip", "sit"}))
		return create_classic(name, p);
	if (is_mode(m, {"vxlan", "vxlan6"}))
		return create_vxlan(name, p);
	return -EINVAL;
}

int tunnel_set_state(device *dev, bool up)
{
	// The cast holds because only tunnel_create installs this handler, on objects that it
	// allocated as tunnel_dev.
	auto *t = static_cast<tunnel_dev *>(dev);
	const char *n = dev->name.c_str();
	// The generic handler runs first, while the link still exists. Errors are ignored, so going
	// down always succeeds.
	if (!up) {
		(void)t->generic_set_state(dev, false);
		(void)system_link_delete(n);
		return 0;
	}
	tunnel_params p;
	// Parsed anew each time, so a reloaded table takes effect at the next start. It also comes
	// before the deletion below: a bad table leaves an existing device alone.
	int ret = parse(dev->config.get(), &p);
	if (ret < 0)
		return ret;
	// A device left over under this name would make an exclusive creation fail.
	if (system_if_resolve(n) > 0)
		(void)system_link_delete(n);
	ret = tunnel_create_kernel(n, p);
	if (ret < 0)
		return ret;
	ret = t->generic_set_state(dev, true);
	// Undoes the creation, so a failed start leaves no link behind.
	if (ret)
		(void)system_link_delete(n);
	return ret;
}

device *tunnel_create(const char *name, device_type *type, tlv_attr *config)
{
	auto t = std::make_unique<tunnel_dev>();
	if (device_init(t.get(), type, name) < 0)
		return nullptr;
	// Saved after device_init has set it and before it is replaced; in another order the generic
	// handler would be lost.
	t->generic_set_state = t->set_state;
	t->set_state = tunnel_set_state;
	tlv_attr *tb[__TUN_MAX];
	if (config && tlvmsg_parse_attr(tunnel_attrs, __TUN_MAX, tb, config) >= 0 && tb[TUN_MTU]) {
		t->settings.mtu = tlvmsg_get_u32(tb[TUN_MTU]);
		t->settings.flags |= DEV_OPT_MTU;
	}
	// The device counts as present at once: its link is created only when it is brought up, so
	// waiting for the kernel to show it would never end.
	device_set_present(t.get(), true);
	return t.release();
}

device_config_result tunnel_reload(device *dev, tlv_attr *config)
{
	if (qconf_tlv_check_equal(dev->config.get(), config, &tunnel_list))
		return DEV_CONFIG_NO_CHANGE;
	tlv_attr *tb[__TUN_MAX];
	// Cleared first, so that an mtu removed from the table does not stay in force.
	dev->settings.flags &= ~DEV_OPT_MTU;
	if (config && tlvmsg_parse_attr(tunnel_attrs, __TUN_MAX, tb, config) >= 0 && tb[TUN_MTU]) {
		dev->settings.mtu = tlvmsg_get_u32(tb[TUN_MTU]);
		dev->settings.flags |= DEV_OPT_MTU;
	}
	// Tunnel parameters reach the kernel only when the link is created, so any difference needs a
	// restart.
	return DEV_CONFIG_RESTART;
}

void tunnel_free(device *dev)
{
	device_cleanup(dev);
	// Deleted as the type it was allocated as, after device_cleanup has finished with the object.
	delete static_cast<tunnel_dev *>(dev);
}

}  // namespace

device_type tunnel_device_type = {
	"tunnel", false, nullptr, &tunnel_list, tunnel_create, nullptr, tunnel_reload, nullptr, nullptr, nullptr,
	tunnel_free,
};

int tunnel_init(void)
{
	return device_type_add(&tunnel_device_type);
}
