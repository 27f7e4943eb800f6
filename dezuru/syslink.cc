// Kernel side of the stacked and virtual devices: link creation by kind, bridge ports, sysfs knobs.
#include "dezuru/syslink.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <net/if.h>
#include <netlink/route/link.h>
#include <linux/if_link.h>
#include <netlink/attr.h>
#include <netlink/msg.h>
#include <netlink/route/link/bridge.h>

#include "dezuru/system.h"

// Creates links, moves devices in and out of bridges, and writes per-device sysfs files. Link and
// bridge changes go through the shared rtnetlink socket and raise system_changes before they are
// sent, while sysfs writes do not count. Netlink failures come back as negative libnl codes and
// sysfs failures as negative errno values, so the two must not be decoded alike. Creation is
// exclusive: an existing link of that name makes it fail.
int system_link_create(rtnl_link *link)
{
	system_changes++;
	return rtnl_link_add(system_rtnl_sock(), link, NLM_F_CREATE | NLM_F_EXCL);
}

int system_bridge_create(const char *name, const std::vector<bridge_opt> &opts)
{
	// The bridge link type of the library carries no bridge options: the
	// request is built with its message builder.
	nl_msg_ptr msg(nlmsg_alloc_simple(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL));
	if (!msg)
		return -NLE_NOMEM;
	ifinfomsg ifi = {};
	ifi.ifi_family = AF_UNSPEC;
	if (nlmsg_append(msg.get(), &ifi, sizeof(ifi), NLMSG_ALIGNTO) < 0 ||
	    nla_put_string(msg.get(), IFLA_IFNAME, name) < 0)
		return -NLE_NOMEM;
	nlattr *info = nla_nest_start(msg.get(), IFLA_LINKINFO);
	if (!info || nla_put_string(msg.get(), IFLA_INFO_KIND, "bridge") < 0)
		return -NLE_NOMEM;
	nlattr *data = nla_nest_start(msg.get(), IFLA_INFO_DATA);
	if (!data)
		return -NLE_NOMEM;
	for (const bridge_opt &o : opts) {
		// The width has to be the one the kernel expects for the attribute; any size other than 1,
		// 2 or 4 is sent as 64 bits.
		int r = o.bytes == 1   ? nla_put_u8(msg.get(), o.attr, (uint8_t)o.value)
			: o.bytes == 2 ? nla_put_u16(msg.get(), o.attr, (uint16_t)o.value)
			: o.bytes == 4 ? nla_put_u32(msg.get(), o.attr, (uint32_t)o.value)
				       : nla_put_u64(msg.get(), o.attr, o.value);
		if (r < 0)
			return -NLE_NOMEM;
	}
	// Nests close from the inside out, because closing one fixes its length from the current end
	// of the message.
	nla_nest_end(msg.get(), data);
	nla_nest_end(msg.get(), info);
	nl_sock *sk = system_rtnl_sock();
	system_changes++;
	int ret = nl_send_auto_complete(sk, msg.get());
	return ret < 0 ? ret : nl_wait_for_ack(sk);
}

// Returns the last part of the link target, so "../../br0" gives "br0". A device that is in no
// bridge has no such link and gives an empty string.
std::string system_bridge_master(const char *ifname)
{
	std::string p = std::string("/sys/class/net/") + ifname + "/brport/bridge";
	char buf[PATH_MAX];
	ssize_t n = readlink(p.c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return {};
	// readlink does not terminate its result; the size passed above leaves room for this byte.
	buf[n] = 0;
	const char *slash = strrchr(buf, '/');
	return slash ? slash + 1 : buf;
}

int system_bridge_addif(const char *bridge, const char *ifname)
{
	// A device already in this bridge needs no request and does not count as a change.
	if (system_bridge_master(ifname) == bridge)
		return 0;
	int br = system_if_resolve(bridge), dev = system_if_resolve(ifname);
	if (br <= 0 || dev <= 0)
		return -NLE_NODEV;
	system_changes++;
	return rtnl_link_enslave_ifindex(system_rtnl_sock(), br, dev);
}

int system_bridge_delif(const char *ifname)
{
	int dev = system_if_resolve(ifname);
	if (dev <= 0)
		return -NLE_NODEV;
	system_changes++;
	return rtnl_link_release_ifindex(system_rtnl_sock(), dev);
}

int system_sysfs_write(const char *ifname, const char *file, const char *value)
{
	std::string p = std::string("/sys/class/net/") + ifname + "/" + file;
	int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	ssize_t n = write(fd, value, strlen(value));
	// errno is saved before close, which may overwrite it.
	int err = n < 0 ? -errno : 0;
	close(fd);
	return err;
}

int system_sysfs_write_u(const char *ifname, const char *file, unsigned long value)
{
	// A 64-bit value has at most 20 digits, so it fits with its terminator.
	char buf[24];
	snprintf(buf, sizeof(buf), "%lu", value);
	return system_sysfs_write(ifname, file, buf);
}
