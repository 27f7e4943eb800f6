// nl80211_core: the netlink state of the nl80211 backend and its requests.
#include "nl80211_core.h"

#include "radioinfo.h"
#include "qconf/libqconf.h"

#include <linux/nl80211.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>

#include <dirent.h>
#include <fnmatch.h>
#include <net/if.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// One connection shared by all requests. open_state fills it on first use and nl80211_release
// empties it.
struct state {
	nl_sock *sock = nullptr;
	nl_cache *cache = nullptr;
	genl_family *nl80211 = nullptr;
	genl_family *nlctrl = nullptr;
};
state st;

int open_state()
{
	// The family pointer doubles as the "open" mark: it is set only after the socket, the
	// connection and the cache have succeeded. Later failures release everything, so the next call
	// starts afresh.
	if (st.nl80211)
		return 0;
	st.sock = nl_socket_alloc();
	if (!st.sock)
		return -ENOMEM;
	nl_socket_set_buffer_size(st.sock, 8192 * 4, 8192 * 4);
	if (genl_connect(st.sock) < 0) {
		nl80211_release();
		return -ENOLINK;
	}
	if (genl_ctrl_alloc_cache(st.sock, &st.cache) < 0) {
		nl80211_release();
		return -EINVAL;
	}
	st.nl80211 = genl_ctrl_search_by_name(st.cache, "nl80211");
	st.nlctrl = genl_ctrl_search_by_name(st.cache, "nlctrl");
	if (!st.nl80211 || !st.nlctrl) {
		nl80211_release();
		return -ENOENT;
	}
	return 0;
}

// On failure *out keeps its old value, so callers preset it to -1 and may ignore the result.
bool read_int_file(const std::string &path, int *out)
{
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return false;
	bool ok = fscanf(f, "%d", out) == 1;
	fclose(f);
	return ok;
}

// A missing or empty file gives "". Only the first line counts, up to 255 characters and without
// its newline.
std::string read_line_file(const std::string &path)
{
	char buf[256] = "";
	FILE *f = fopen(path.c_str(), "re");
	if (!f)
		return "";
	if (!fgets(buf, sizeof(buf), f))
		buf[0] = 0;
	fclose(f);
	buf[strcspn(buf, "\n")] = 0;
	return buf;
}

// A directory that cannot be opened simply yields no calls. The callback cannot end the loop, so
// callers that want the first hit must test for it themselves.
template <typename F> void each_dir(const char *dir, F f)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			f(e->d_name);
	closedir(d);
}

// The wiphy of a radio section: by device path, MAC address or phy name.
int radio_phy_index(const char *name)
{
	qconf_section *s = radioinfo_qconf_get_radio(name, "mac80211");
	if (!s)
		return -1;
	int idx = -1;
	// The options are tried in the order path, macaddr, phy, and each later one is used only when
	// those before it gave no index.
	if (const char *path = qconf_lookup_option_string(qconf_ctx, s, "path")) {
		each_dir("/sys/class/ieee80211", [&](const char *phy) {
			if (idx >= 0)
				return;
			char real[PATH_MAX];
			std::string link = std::string("/sys/class/ieee80211/") + phy + "/device";
			if (!realpath(link.c_str(), real))
				return;
			// The option holds only the tail of the device path, so the resolved link is compared
			// from its end: "platform/x" matches "/sys/devices/platform/x".
			size_t rl = strlen(real), pl = strlen(path);
			if (rl >= pl && strcmp(real + rl - pl, path) == 0)
				read_int_file(std::string("/sys/class/ieee80211/") + phy + "/index", &idx);
		});
		if (idx >= 0)
			return idx;
	}
	if (const char *mac = qconf_lookup_option_string(qconf_ctx, s, "macaddr")) {
		each_dir("/sys/class/ieee80211", [&](const char *phy) {
			if (idx >= 0)
				return;
			std::string addr = read_line_file(std::string("/sys/class/ieee80211/") + phy + "/macaddress");
			// The option may be a wildcard pattern and case is ignored. An unreadable address is
			// skipped first, since a pattern such as "*" would match the empty string.
			if (!addr.empty() && fnmatch(mac, addr.c_str(), FNM_CASEFOLD) == 0)
				read_int_file(std::string("/sys/class/ieee80211/") + phy + "/index", &idx);
		});
		if (idx >= 0)
			return idx;
	}
	if (const char *phy = qconf_lookup_option_string(qconf_ctx, s, "phy"))
		read_int_file(std::string("/sys/class/ieee80211/") + phy + "/index", &idx);
	return idx;
}

struct msg_free {
	void operator()(nl_msg *m) const { nlmsg_free(m); }
};
struct cb_free {
	void operator()(nl_cb *c) const { nl_cb_put(c); }
};

struct req_ctx {
	const nl80211_reply_fn *reply;
	// Stays 1 while the request is running. A finished request sets 0 and a kernel error sets its
	// negative code, which ends the loop in nl80211_request.
	int err = 1;
};

int on_valid(nl_msg *msg, void *arg)
{
	auto *ctx = static_cast<req_ctx *>(arg);
	if (!ctx->reply || !*ctx->reply)
		return NL_SKIP;
	nlattr *tb[NL80211_ATTR_MAX + 1];
	genlmsghdr *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	// Fills every slot of tb, with null for attributes the message lacks, so handlers must test a
	// slot before reading it. The pointers lead into msg and are valid only during the callback.
	nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
	return (*ctx->reply)(tb);
}

int on_done(nl_msg *, void *arg)
{
	static_cast<req_ctx *>(arg)->err = 0;
	return NL_STOP;
}

int on_error(sockaddr_nl *, nlmsgerr *e, void *arg)
{
	static_cast<req_ctx *>(arg)->err = e->error;
	return NL_STOP;
}

} // namespace

// Releases the families and the cache before the socket. The reset at the end makes a second call
// harmless and lets open_state connect again.
void nl80211_release(void)
{
	if (st.nl80211)
		genl_family_put(st.nl80211);
	if (st.nlctrl)
		genl_family_put(st.nlctrl);
	if (st.cache)
		nl_cache_free(st.cache);
	if (st.sock)
		nl_socket_free(st.sock);
	st = state{};
}

// Channel 14 lies off the 5 MHz grid and is tested first. Examples: 2412 gives 5 / 5 = 1, 4920
// gives 184, 5180 gives 36, and 58320 gives 2160 / 2160 = 1.
int nl80211_freq2channel(int f)
{
	if (f == 2484)
		return 14;
	if (f < 2484)
		return (f - 2407) / 5;
	if (f >= 4910 && f <= 4980)
		return (f - 4000) / 5;
	if (f >= 58320 && f <= 69120)
		return (f - 56160) / 2160;
	return (f - 5000) / 5;
}

int nl80211_quality(int signal)
{
	if (signal >= 0)
		return signal;
	// Clamps to -110..-40 before shifting, so -60 gives 50, and anything below -110 gives 0.
	int s = signal < -110 ? -110 : signal > -40 ? -40 : signal;
	return s + 110;
}

int nl80211_phy_index(const char *name)
{
	// "phy3" gives 3 straight from the name, without checking that such a device exists. A name
	// with other text after the digits is looked up as an interface below.
	if (strncmp(name, "phy", 3) == 0 && name[3]) {
		char *end;
		long n = strtol(name + 3, &end, 10);
		if (!*end && n >= 0)
			return static_cast<int>(n);
	}
	if (strncmp(name, "radio", 5) == 0)
		return radio_phy_index(name);
	// A monitor name is resolved through its base interface: "mon.wlan0" looks up wlan0.
	if (strncmp(name, "mon.", 4) == 0)
		name += 4;
	int idx = -1;
	read_int_file(std::string("/sys/class/net/") + name + "/phy80211/index", &idx);
	return idx;
}

std::string nl80211_ifname(const char *name)
{
	if (strncmp(name, "phy", 3) != 0 && strncmp(name, "radio", 5) != 0)
		return name;
	int phy = nl80211_phy_index(name);
	// An unknown phy or radio hands back the given name, as does one without interfaces, so
	// callers always get a non-null string.
	if (phy < 0)
		return name;
	std::string best;
	int best_idx = INT_MAX;
	each_dir("/sys/class/net", [&](const char *dev) {
		int p = -1, ifidx = -1;
		std::string base = std::string("/sys/class/net/") + dev;
		if (read_int_file(base + "/phy80211/index", &p) && p == phy && read_int_file(base + "/ifindex", &ifidx) &&
		    ifidx < best_idx) {
			best_idx = ifidx;
			best = dev;
		}
	});
	return best.empty() ? name : best;
}

int nl80211_request(const char *name, int cmd, bool dump, const nl80211_add_fn &add, const nl80211_reply_fn &reply)
{
	if (int err = open_state(); err < 0)
		return err;
	// The owners free both objects on each of the early returns below.
	std::unique_ptr<nl_msg, msg_free> msg(nlmsg_alloc());
	std::unique_ptr<nl_cb, cb_free> cb(nl_cb_alloc(NL_CB_DEFAULT));
	if (!msg || !cb)
		return -ENOMEM;
	// Port and sequence number are left at 0 for nl_send_auto_complete to fill in.
	genlmsg_put(msg.get(), 0, 0, genl_family_get_id(st.nl80211), 0, dump ? NLM_F_DUMP : 0, cmd, 0);
	if (name) {
		if (strncmp(name, "phy", 3) == 0 || strncmp(name, "radio", 5) == 0) {
			int phy = nl80211_phy_index(name);
			if (phy < 0)
				return -ENODEV;
			if (nla_put_u32(msg.get(), NL80211_ATTR_WIPHY, phy) < 0)
				return -ENOMEM;
		} else {
			if (strncmp(name, "mon.", 4) == 0)
				name += 4;
			unsigned idx = if_nametoindex(name);
			if (!idx)
				return -ENODEV;
			if (nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, idx) < 0)
				return -ENOMEM;
		}
	}
	// Whatever negative value the callback returns, the caller sees -ENOMEM.
	if (add && add(msg.get()) < 0)
		return -ENOMEM;
	req_ctx ctx{&reply};
	nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &ctx);
	nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, on_done, &ctx);
	// A dump ends with a finish message and a single command with an acknowledgement, so both lead
	// to on_done.
	nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, on_done, &ctx);
	nl_cb_err(cb.get(), NL_CB_CUSTOM, on_error, &ctx);
	if (nl_send_auto_complete(st.sock, msg.get()) < 0)
		return -ENOMEM;
	// One receive call may bring only part of the replies, so it repeats until a callback settles
	// ctx.err. A receive error counts only while the outcome is still open.
	while (ctx.err > 0)
		if (nl_recvmsgs(st.sock, cb.get()) < 0 && ctx.err > 0)
			return -EIO;
	return ctx.err;
}

namespace {

long now_ms()
{
	// The monotonic clock keeps the scan deadline unaffected by changes to the system time.
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int on_scan_event(nl_msg *msg, void *arg)
{
	auto *gnlh = static_cast<genlmsghdr *>(nlmsg_data(nlmsg_hdr(msg)));
	if (gnlh->cmd == NL80211_CMD_NEW_SCAN_RESULTS)
		*static_cast<int *>(arg) = 0;
	else if (gnlh->cmd == NL80211_CMD_SCAN_ABORTED)
		*static_cast<int *>(arg) = -ECANCELED;
	return NL_SKIP;
}

// Multicast events answer no request, so their sequence numbers match nothing and the usual check
// would reject them.
int no_seq_check(nl_msg *, void *)
{
	return NL_OK;
}

} // namespace

int nl80211_scan(const char *name, int ms)
{
	if (int err = open_state(); err < 0)
		return err;
	int group = genl_ctrl_resolve_grp(st.sock, "nl80211", "scan");
	if (group < 0)
		return group;
	// Events get a socket of their own, so they cannot mix with the replies that nl80211_request
	// reads from the shared one.
	nl_sock *ev = nl_socket_alloc();
	if (!ev)
		return -ENOMEM;
	int result = 1;
	// The group is joined before the scan is triggered; otherwise a quick scan could end before
	// anyone listens.
	if (genl_connect(ev) < 0 || nl_socket_add_membership(ev, group) < 0) {
		nl_socket_free(ev);
		return -ENOLINK;
	}
	nl_socket_disable_seq_check(ev);
	nl_socket_modify_cb(ev, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, no_seq_check, nullptr);
	nl_socket_modify_cb(ev, NL_CB_VALID, NL_CB_CUSTOM, on_scan_event, &result);
	// Keeps a receive after poll from blocking beyond the deadline.
	nl_socket_set_nonblocking(ev);
	if (int err = nl80211_request(name, NL80211_CMD_TRIGGER_SCAN, false, nullptr, nullptr); err < 0) {
		nl_socket_free(ev);
		return err;
	}
	long deadline = now_ms() + ms;
	while (result > 0) {
		// The remaining time is computed afresh on each pass, so unrelated events do not prolong
		// the wait.
		long left = deadline - now_ms();
		if (left <= 0) {
			result = -ETIMEDOUT;
			break;
		}
		pollfd p{nl_socket_get_fd(ev), POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left)) > 0)
			nl_recvmsgs_default(ev);
	}
	nl_socket_free(ev);
	return result;
}
