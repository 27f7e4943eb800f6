// Bridge devices: members from the configuration and at run time, the bridge settings, retries of failed members.
#include "dezuru/bridge.h"

#include <algorithm>
#include <cstring>
#include <linux/if_link.h>
#include <map>
#include <memory>
#include <vector>

#include "dezuru/device.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/syslink.h"
#include "dezuru/system.h"
#include "hub/libhub.h"
#include "vazavuz/evloop.h"

namespace {

// Indexes into bridge_attrs and into the parsed table that apply_config reads, so both lists must
// keep the same order.
enum {
	BR_ATTR_IFNAME,
	BR_ATTR_STP,
	BR_ATTR_FORWARD_DELAY,
	BR_ATTR_PRIORITY,
	BR_ATTR_IGMP_SNOOP,
	BR_ATTR_AGEING_TIME,
	BR_ATTR_HELLO_TIME,
	BR_ATTR_MAX_AGE,
	BR_ATTR_BRIDGE_EMPTY,
	BR_ATTR_MULTICAST_QUERIER,
	BR_ATTR_HASH_MAX,
	BR_ATTR_ROBUSTNESS,
	BR_ATTR_QUERY_INTERVAL,
	BR_ATTR_QUERY_RESPONSE_INTERVAL,
	BR_ATTR_LAST_MEMBER_INTERVAL,
	__BR_ATTR_MAX
};

const tlvmsg_policy bridge_attrs[__BR_ATTR_MAX] = {
	{"ifname", TLVMSG_TYPE_ARRAY},
	{"stp", TLVMSG_TYPE_BOOL},
	{"forward_delay", TLVMSG_TYPE_INT32},
	{"priority", TLVMSG_TYPE_INT32},
	{"igmp_snooping", TLVMSG_TYPE_BOOL},
	{"ageing_time", TLVMSG_TYPE_INT32},
	{"hello_time", TLVMSG_TYPE_INT32},
	{"max_age", TLVMSG_TYPE_INT32},
	{"bridge_empty", TLVMSG_TYPE_BOOL},
	{"multicast_querier", TLVMSG_TYPE_BOOL},
	{"hash_max", TLVMSG_TYPE_INT32},
	{"robustness", TLVMSG_TYPE_INT32},
	{"query_interval", TLVMSG_TYPE_INT32},
	{"query_response_interval", TLVMSG_TYPE_INT32},
	{"last_member_interval", TLVMSG_TYPE_INT32},
};
// Chains the general device options to the bridge's own, as one section holds both; bridge_reload
// parses it once with each list.
const qconf_tlv_param_list *const bridge_next[] = {&device_attr_list};
const qconf_tlv_param_list bridge_attr_list = {__BR_ATTR_MAX, bridge_attrs, nullptr, 1, bridge_next};

// Marks options that the configuration really gave. create_kernel_bridge passes the marked ones on
// and otherwise leaves the kernel's own values alone, except for the intervals it derives.
enum {
	BRF_AGEING_TIME = 0x1,
	BRF_HELLO_TIME = 0x2,
	BRF_MAX_AGE = 0x4,
	BRF_ROBUSTNESS = 0x8,
	BRF_QUERY_INTERVAL = 0x10,
	BRF_QUERY_RESPONSE_INTERVAL = 0x20,
	BRF_LAST_MEMBER_INTERVAL = 0x40,
};

// The parsed bridge options with their defaults. Query times are in hundredths of a second (12500
// is 125 s), while forward_delay, ageing_time, hello_time and max_age are in seconds and
// multiplied by 100 on the way to the kernel.
struct bridge_config {
	unsigned flags = 0;
	bool stp = false;
	bool igmp_snoop = false;
	bool multicast_querier = false;
	int robustness = 2;
	int query_interval = 12500;
	int query_response_interval = 1000;
	int last_member_interval = 100;
	uint16_t priority = 32767;
	int forward_delay = 2;
	bool bridge_empty = false;
	int ageing_time = 0;
	int hello_time = 0;
	int max_age = 0;
	int hash_max = 512;
	std::vector<std::string> ifnames;
};

struct bridge_state;

// One port, tied to its device through `dev`. It stays in the map while its device is absent, so a
// configured port can join again when the device returns.
struct bridge_member {
	bridge_state *bst = nullptr;
	// Its priv pointer leads back to this member, so a member must not move in memory; the map
	// therefore holds it by unique_ptr.
	device_user dev;
	// True while the member counts in n_present. Whoever changes one must change the other.
	bool present = false;
	bool failed = false;  // the last attempt to join failed
	// The configuration round that last named this member, or -1 for one added at run time.
	int version = 0;
	std::string name;
};

// Retries of failed members: 100 ms first, then doubling up to this.
constexpr int RETRY_FIRST_MS = 100;
constexpr int RETRY_MAX_MS = 2000;

// The timer has to stay the first member: retry_cb casts the timer pointer back to this struct.
struct retry_timer {
	evloop_timeout t = {};
	bridge_state *bst = nullptr;
};

// Members report their devices through member_cb, which keeps n_present and makes the bridge
// present with the first one. bridge_set_state then creates the kernel bridge and joins the
// members; those that fail are tried again by retry_cb. A reload changes the member list in place
// through bridge_config_init and asks for a restart only when other settings differ.
struct bridge_state : device {
	// The handler that device_init installed. bridge_set_state replaces it and calls it for the
	// bridge's own link.
	int (*generic_set_state)(device *dev, bool up) = nullptr;
	// The configuration last applied, owned here so that a reload can compare against it. Null
	// until the first one has been read.
	tlv_ptr config_copy;
	bridge_config cfg;
	bool created = false;
	// Lets the bridge be present and up with no member at all, for bridge_empty or while a
	// run-time member is on its way.
	bool force_active = false;
	retry_timer retry;
	int retry_ms = RETRY_FIRST_MS;
	// The member whose address the bridge has taken, or null. It points into `members`, so
	// member_remove clears it before the member goes.
	bridge_member *primary_port = nullptr;
	std::map<std::string, std::unique_ptr<bridge_member>> members;
	int member_version = 0;
	int n_present = 0;
	// Failures in the current pass, not a standing total: each pass over the members starts it at
	// 0 and then checks whether a retry is needed.
	int n_failed = 0;
};

bridge_state *of(device *dev)
{
	return static_cast<bridge_state *>(dev);
}

// The interfaces whose main device is the bridge hear of failed members.
void report_member(bridge_state *bst, const bridge_member *m, bool failed)
{
	for (auto &[n, iface] : interfaces) {
		if (iface->main_dev.dev != bst)
			continue;
		auto &e = iface->errors;
		auto same = [&](const interface_error &x) {
			return x.code == "BRIDGE_MEMBER_FAILED" && x.data.size() == 1 && x.data[0] == m->name;
		};
		// An error is added only when this member has none yet, so repeated retries do not pile up
		// copies.
		bool have = std::any_of(e.begin(), e.end(), same);
		if (failed && !have)
			interface_add_error(iface, "device", "BRIDGE_MEMBER_FAILED", {m->name});
		else if (!failed && have)
			e.erase(std::remove_if(e.begin(), e.end(), same), e.end());
	}
}

void arm_retry(bridge_state *bst)
{
	// A timer already running keeps its expiry, so several failures share one retry.
	if (!bst->retry.t.pending)
		(void)evloop_timeout_set(&bst->retry.t, bst->retry_ms);
}

int create_kernel_bridge(bridge_state *bst)
{
	// Every joining member calls this, and only the first call creates anything. Settings reach
	// the kernel only at creation, which is why changing them needs a restart.
	if (bst->created)
		return 0;
	const char *n = bst->name.c_str();
	const bridge_config &c = bst->cfg;
	// Times in hundredths of a second, as the kernel counts them.
	std::vector<bridge_opt> o = {
		{IFLA_BR_STP_STATE, 4, c.stp},
		{IFLA_BR_FORWARD_DELAY, 4, (uint64_t)c.forward_delay * 100},
		{IFLA_BR_MCAST_SNOOPING, 1, c.igmp_snoop},
		{IFLA_BR_MCAST_QUERIER, 1, c.multicast_querier},
		{IFLA_BR_MCAST_HASH_MAX, 4, (uint64_t)c.hash_max},
		{IFLA_BR_PRIORITY, 2, c.priority},
	};
	if (bst->settings.flags & DEV_OPT_MULTICAST_ROUTER)
		o.push_back({IFLA_BR_MCAST_ROUTER, 1, bst->settings.multicast_router});
	if (c.flags & BRF_ROBUSTNESS) {
		o.push_back({IFLA_BR_MCAST_STARTUP_QUERY_CNT, 4, (uint64_t)c.robustness});
		o.push_back({IFLA_BR_MCAST_LAST_MEMBER_CNT, 4, (uint64_t)c.robustness});
	}
	if (c.flags & BRF_QUERY_INTERVAL)
		o.push_back({IFLA_BR_MCAST_QUERY_INTVL, 8, (uint64_t)c.query_interval});
	if (c.flags & BRF_QUERY_RESPONSE_INTERVAL)
		o.push_back({IFLA_BR_MCAST_QUERY_RESPONSE_INTVL, 8, (uint64_t)c.query_response_interval});
	if (c.flags & BRF_LAST_MEMBER_INTERVAL)
		o.push_back({IFLA_BR_MCAST_LAST_MEMBER_INTVL, 8, (uint64_t)c.last_member_interval});
	// Both intervals depend on all three values, so giving one option recomputes them with the
	// defaults of the others. With 2, 12500 and 1000 the membership interval is 2 * 12500 + 1000 =
	// 26000 and the querier interval 2 * 12500 + 500 = 25500.
	if (c.flags & (BRF_ROBUSTNESS | BRF_QUERY_INTERVAL | BRF_QUERY_RESPONSE_INTERVAL)) {
		o.push_back({IFLA_BR_MCAST_MEMBERSHIP_INTVL, 8,
			     (uint64_t)(c.robustness * c.query_interval + c.query_response_interval)});
		o.push_back({IFLA_BR_MCAST_QUERIER_INTVL, 8,
			     (uint64_t)(c.robustness * c.query_interval + c.query_response_interval / 2)});
	}
	if (c.flags & BRF_QUERY_INTERVAL)
		o.push_back({IFLA_BR_MCAST_STARTUP_QUERY_INTVL, 8, (uint64_t)(c.query_interval / 4)});
	if (c.flags & BRF_AGEING_TIME)
		o.push_back({IFLA_BR_AGEING_TIME, 4, (uint64_t)c.ageing_time * 100});
	if (c.flags & BRF_HELLO_TIME)
		o.push_back({IFLA_BR_HELLO_TIME, 4, (uint64_t)c.hello_time * 100});
	if (c.flags & BRF_MAX_AGE)
		o.push_back({IFLA_BR_MAX_AGE, 4, (uint64_t)c.max_age * 100});
	int ret = system_bridge_create(n, o);
	if (ret < 0) {
		D(SYSTEM, "Failed to create bridge '%s': %d\n", n, ret);
		return ret;
	}
	bst->created = true;
	return 0;
}

void delete_kernel_bridge(bridge_state *bst)
{
	if (!bst->created)
		return;
	(void)system_link_delete(bst->name.c_str());
	bst->created = false;
}

// The brport files exist only while the device is a bridge port, so this must follow
// system_bridge_addif. Apart from multicast_router and the wireless part, it writes only values
// that differ from the kernel's defaults.
void port_settings(device *d)
{
	const device_settings &s = d->settings;
	const char *n = d->name.c_str();
	if (s.flags & DEV_OPT_MULTICAST_ROUTER)
		(void)system_sysfs_write_u(n, "brport/multicast_router", s.multicast_router);
	if ((s.flags & DEV_OPT_MULTICAST_FAST_LEAVE) && s.multicast_fast_leave)
		(void)system_sysfs_write(n, "brport/multicast_fast_leave", "1");
	if ((s.flags & DEV_OPT_LEARNING) && !s.learning)
		(void)system_sysfs_write(n, "brport/learning", "0");
	if ((s.flags & DEV_OPT_UNICAST_FLOOD) && !s.unicast_flood)
		(void)system_sysfs_write(n, "brport/unicast_flood", "0");
	if ((s.flags & DEV_OPT_ISOLATE) && s.isolate)
		(void)system_sysfs_write(n, "brport/isolated", "1");
	// An access point gets multicast_to_unicast unless its option turns it off. Hairpin mode also
	// needs clients that are not isolated from each other. Both files are written either way, so
	// an earlier "1" does not linger.
	if (d->wireless) {
		// Clients of an access point reach each other through the bridge.
		bool m2u = d->wireless_ap && (!(s.flags & DEV_OPT_MULTICAST_TO_UNICAST) || s.multicast_to_unicast);
		(void)system_sysfs_write(n, "brport/multicast_to_unicast", m2u ? "1" : "0");
		(void)system_sysfs_write(n, "brport/hairpin_mode", m2u && !d->wireless_isolate ? "1" : "0");
	}
}

// Takes a member out of the count and releases its device, but leaves it in the map. That
// combination, not present although its device is, is what retry_cb looks for.
void member_fail(bridge_member *m)
{
	bridge_state *bst = m->bst;
	dz_log(L_WARNING, "Bridge device %s could not be added\n", m->name.c_str());
	bst->n_failed++;
	m->failed = true;
	if (m->present) {
		m->present = false;
		bst->n_present--;
	}
	device_release(&m->dev);
	report_member(bst, m, true);
}

// Joins one member: kernel bridge, claim, port, port settings, in that order. Each failing step
// ends in member_fail, which releases the device. An absent member returns 0, so it does not count
// as a failure.
int member_enable(bridge_member *m)
{
	bridge_state *bst = m->bst;
	if (!m->present)
		return 0;
	device *d = m->dev.dev;
	if (create_kernel_bridge(bst) < 0) {
		member_fail(m);
		return -1;
	}
	// A port carries no IPv6 of its own unless its configuration asks for it. The setting is made
	// before the claim and marked as given.
	if (!(d->settings.flags & DEV_OPT_IPV6)) {
		d->settings.flags |= DEV_OPT_IPV6;
		d->settings.ipv6 = false;
	}
	if (device_claim(&m->dev) < 0) {
		member_fail(m);
		return -1;
	}
	int ret = system_bridge_addif(bst->name.c_str(), d->name.c_str());
	if (ret < 0) {
		D(DEVICE, "Adding '%s' to bridge '%s' failed: %d\n", d->name.c_str(), bst->name.c_str(), ret);
		member_fail(m);
		return -1;
	}
	port_settings(d);
	// Only a completed join withdraws the error that an earlier failure reported.
	if (m->failed) {
		m->failed = false;
		report_member(bst, m, false);
	}
	device_set_present(bst, true);
	device_broadcast_event(bst, DEV_EVENT_TOPO_CHANGE);
	return 0;
}

// Leaves `present` alone, so when the bridge goes down and up again the same members join. The
// port is detached before the device is released, and only if it was claimed.
void member_disable(bridge_member *m)
{
	if (!m->dev.dev)
		return;
	if (m->dev.claimed)
		(void)system_bridge_delif(m->dev.dev->name.c_str());
	device_release(&m->dev);
	device_broadcast_event(m->bst, DEV_EVENT_TOPO_CHANGE);
}

// The first present member in name order gives the bridge its address,
// unless the bridge has its own.
void pick_primary(bridge_state *bst)
{
	// An address without a primary port came from the configuration and must stay. With a primary
	// port it was inherited and may be replaced.
	if (!bst->primary_port && (bst->settings.flags & DEV_OPT_MACADDR))
		return;
	bst->primary_port = nullptr;
	for (auto &[n, m] : bst->members) {
		if (!m->present)
			continue;
		bst->primary_port = m.get();
		device *d = m->dev.dev;
		// The address configured for the member comes first, then the one saved in its original
		// settings.
		const uint8_t *mac = (d->settings.flags & DEV_OPT_MACADDR) ? d->settings.macaddr
			: (d->orig_settings.flags & DEV_OPT_MACADDR) ? d->orig_settings.macaddr : nullptr;
		if (mac) {
			memcpy(bst->settings.macaddr, mac, 6);
			bst->settings.flags |= DEV_OPT_MACADDR;
		}
		// Only the first present member is considered, even when it has no known address.
		break;
	}
}

// The caller must already have moved the member out of the map and still own it: pick_primary
// walks the map and could otherwise choose the member that is leaving.
void member_remove(bridge_state *bst, bridge_member *m)
{
	if (m->present) {
		member_disable(m);
		m->present = false;
		bst->n_present--;
	}
	if (bst->primary_port == m) {
		bst->primary_port = nullptr;
		// Without this, pick_primary would take the inherited address for a configured one and
		// keep it.
		bst->settings.flags &= ~DEV_OPT_MACADDR;
		pick_primary(bst);
	}
	if (m->failed)
		report_member(bst, m, false);
	// Unless empty bridges are configured, the forced state ends with any removal, and losing the
	// last present member makes the bridge absent.
	if (!bst->cfg.bridge_empty) {
		bst->force_active = false;
		if (!bst->n_present)
			device_set_present(bst, false);
	}
	device *d = m->dev.dev;
	device_remove_user(&m->dev);
	// Its other users look at the device again, now that it is free.
	if (d && !d->dead && d->present) {
		device_set_present(d, false);
		device_set_present(d, true);
	}
}

void member_cb(device_user *u, device_event ev)
{
	auto *m = (bridge_member *)u->priv;
	bridge_state *bst = m->bst;
	switch (ev) {
	case DEV_EVENT_ADD:
		if (m->present)
			return;
		m->present = true;
		// The first present member makes the bridge present, so that its users can bring it up.
		if (++bst->n_present == 1)
			device_set_present(bst, true);
		// An active bridge takes the member at once. Otherwise the member waits, counted, for
		// bridge_set_state.
		if (bst->active && !member_enable(m)) {
			// The kernel lowers a bridge's MTU to its smallest port's.
			(void)system_if_apply_settings(bst->name.c_str(), &bst->settings, DEV_OPT_MTU | DEV_OPT_MTU6, false);
		} else if (bst->active) {
			arm_retry(bst);
		}
		break;
	case DEV_EVENT_REMOVE:
		// A run-time member is gone for good with its device. `own` keeps it alive until
		// member_remove has finished.
		if (u->hotplug) {
			auto it = bst->members.find(m->name);
			// The entry may be missing, because bridge_hotplug_del and bridge_free empty it first,
			// or may hold another member of that name.
			if (it != bst->members.end() && it->second.get() == m) {
				std::unique_ptr<bridge_member> own = std::move(it->second);
				bst->members.erase(it);
				member_remove(bst, m);
			}
			return;
		}
		// A configured member only leaves the port and the count; it stays in the map for the
		// device's return.
		if (m->present) {
			member_disable(m);
			m->present = false;
			bst->n_present--;
			if (!bst->n_present && !bst->force_active)
				device_set_present(bst, false);
		}
		break;
	default:
		break;
	}
}

// Adds a member for the device unless one of that name exists; the
// existing one takes the current version.
bridge_member *member_add(bridge_state *bst, device *d, bool hotplug)
{
	auto it = bst->members.find(d->name);
	if (it != bst->members.end()) {
		if (!it->second->dev.hotplug || hotplug)
			it->second->version = bst->member_version;
		return it->second.get();
	}
	auto m = std::make_unique<bridge_member>();
	m->bst = bst;
	m->name = d->name;
	// Run-time members survive configuration flushes.
	m->version = hotplug ? -1 : bst->member_version;
	m->dev.cb = member_cb;
	m->dev.priv = m.get();
	m->dev.hotplug = hotplug;
	bridge_member *p = m.get();
	// Stored before device_add_user, so a callback from within that call already finds the member
	// in the map.
	bst->members.emplace(d->name, std::move(m));
	device_add_user(&p->dev, d);
	return p;
}

void retry_cb(evloop_timeout *t)
{
	bridge_state *bst = reinterpret_cast<retry_timer *>(t)->bst;
	bst->n_failed = 0;
	// The candidates are collected first because joining sends device events, which should not run
	// in the middle of the walk over the map.
	std::vector<bridge_member *> todo;
	for (auto &[n, m] : bst->members)
		if (!m->present && m->dev.dev && m->dev.dev->present)
			todo.push_back(m.get());
	for (bridge_member *m : todo) {
		// member_fail took the member out of the count, and member_enable skips members that are
		// not present, so both are restored first.
		m->present = true;
		bst->n_present++;
		if (bst->active)
			(void)member_enable(m);
	}
	// After the first 100 ms the delays are 200, 400, 800 and 1600, then 2000, as 3200 is cut to
	// the maximum. A pass without failures returns to 100.
	if (bst->n_failed && bst->active) {
		// Keeps trying, less often, for as long as a member fails.
		bst->retry_ms = std::min(bst->retry_ms * 2, RETRY_MAX_MS);
		(void)evloop_timeout_set(&bst->retry.t, bst->retry_ms);
	} else {
		bst->retry_ms = RETRY_FIRST_MS;
	}
}

int bridge_set_state(device *dev, bool up)
{
	bridge_state *bst = of(dev);
	if (!up) {
		(void)bst->generic_set_state(dev, false);
		// Ports are detached before the kernel bridge is deleted. The members stay present, ready
		// for the next start.
		for (auto &[n, m] : bst->members)
			if (m->present)
				member_disable(m.get());
		delete_kernel_bridge(bst);
		evloop_timeout_cancel(&bst->retry.t);
		bst->retry_ms = RETRY_FIRST_MS;
		return 0;
	}
	// With no member present only a forced bridge may come up. It is created here, since otherwise
	// the first member_enable does that.
	if (!bst->n_present) {
		if (!bst->force_active)
			return -2;
		if (create_kernel_bridge(bst) < 0)
			return -1;
	}
	bst->n_failed = 0;
	std::vector<bridge_member *> ms;
	for (auto &[n, m] : bst->members)
		ms.push_back(m.get());
	for (bridge_member *m : ms)
		(void)member_enable(m);
	if (bst->n_failed)
		arm_retry(bst);
	// The loop may have failed every member and brought the count to 0. Unless it is forced, the
	// bridge is then taken down again and reported absent.
	if (!bst->n_present && !bst->force_active) {
		delete_kernel_bridge(bst);
		device_set_present(bst, false);
		return -2;
	}
	// Chosen before the generic handler runs, so the inherited address is already in the settings
	// when the link comes up.
	pick_primary(bst);
	int ret = bst->generic_set_state(dev, true);
	if (ret < 0) {
		// Undoes the joins and the kernel bridge through the normal way down; the first error is
		// still the one returned.
		bridge_set_state(dev, false);
		return ret;
	}
	return 0;
}

void apply_config(bridge_state *bst, tlv_attr **tb)
{
	bridge_config &c = bst->cfg;
	// Starts from the defaults, so an option dropped from the configuration returns to its
	// default.
	c = {};
	tlv_attr *a;
	if ((a = tb[BR_ATTR_IFNAME])) {
		tlv_attr *cur;
		unsigned rem;
		tlvmsg_for_each_member(cur, a, rem)
			if (tlvmsg_type(cur) == TLVMSG_TYPE_STRING)
				c.ifnames.push_back(tlvmsg_get_string(cur));
	}
	if ((a = tb[BR_ATTR_STP]))
		c.stp = tlvmsg_get_bool(a);
	if ((a = tb[BR_ATTR_FORWARD_DELAY]))
		c.forward_delay = (int)tlvmsg_get_u32(a);
	if ((a = tb[BR_ATTR_PRIORITY]))
		c.priority = (uint16_t)tlvmsg_get_u32(a);
	// Snooping switches the querier with it, and the querier's own option is read afterwards so
	// that it can override. Snooping 1 with querier 0 gives snooping alone.
	if ((a = tb[BR_ATTR_IGMP_SNOOP]))
		c.multicast_querier = c.igmp_snoop = tlvmsg_get_bool(a);
	if ((a = tb[BR_ATTR_MULTICAST_QUERIER]))
		c.multicast_querier = tlvmsg_get_bool(a);
	if ((a = tb[BR_ATTR_HASH_MAX]))
		c.hash_max = (int)tlvmsg_get_u32(a);
	// These options share one treatment: store the value and mark it as given.
	struct {
		int attr;
		unsigned flag;
		int *val;
	} const timers[] = {
		{BR_ATTR_ROBUSTNESS, BRF_ROBUSTNESS, &c.robustness},
		{BR_ATTR_QUERY_INTERVAL, BRF_QUERY_INTERVAL, &c.query_interval},
		{BR_ATTR_QUERY_RESPONSE_INTERVAL, BRF_QUERY_RESPONSE_INTERVAL, &c.query_response_interval},
		{BR_ATTR_LAST_MEMBER_INTERVAL, BRF_LAST_MEMBER_INTERVAL, &c.last_member_interval},
		{BR_ATTR_AGEING_TIME, BRF_AGEING_TIME, &c.ageing_time},
		{BR_ATTR_HELLO_TIME, BRF_HELLO_TIME, &c.hello_time},
		{BR_ATTR_MAX_AGE, BRF_MAX_AGE, &c.max_age},
	};
	for (auto &t : timers)
		if ((a = tb[t.attr])) {
			*t.val = (int)tlvmsg_get_u32(a);
			c.flags |= t.flag;
		}
	c.bridge_empty = (a = tb[BR_ATTR_BRIDGE_EMPTY]) && tlvmsg_get_bool(a);
}

// Brings the members in line with the configured names by version. If round 3 had lan1 and lan2
// and round 4 names lan2 and lan3, then lan2 moves to 4, lan3 is added with 4, and lan1 still has
// 3 and is removed. Run-time members at -1 are passed over.
void bridge_config_init(device *dev)
{
	bridge_state *bst = of(dev);
	if (bst->cfg.bridge_empty) {
		bst->force_active = true;
		device_set_present(bst, true);
	}
	bst->n_failed = 0;
	bst->member_version++;
	for (const std::string &n : bst->cfg.ifnames)
		if (device *d = device_get(n.c_str(), 1))
			(void)member_add(bst, d, false);
	for (auto it = bst->members.begin(); it != bst->members.end();) {
		bridge_member *m = it->second.get();
		if (m->version >= 0 && m->version != bst->member_version) {
			std::unique_ptr<bridge_member> own = std::move(it->second);
			// The entry is erased before member_remove as that function requires, and erase
			// supplies the next position.
			it = bst->members.erase(it);
			member_remove(bst, m);
		} else {
			++it;
		}
	}
	if (bst->n_failed)
		arm_retry(bst);
}

device_config_result bridge_reload(device *dev, tlv_attr *config)
{
	bridge_state *bst = of(dev);
	// The parsed tables point into this copy, which later becomes config_copy for the next
	// comparison.
	tlv_ptr copy(config ? tlv_memdup(config) : nullptr);
	std::vector<tlv_attr *> dtb(device_attr_list.n_params);
	tlv_attr *btb[__BR_ATTR_MAX];
	// Nothing has been changed up to here, so a configuration that does not parse leaves the old
	// one in force.
	if (tlvmsg_parse_attr(device_attr_list.params, device_attr_list.n_params, dtb.data(), copy.get()) < 0 ||
	    tlvmsg_parse_attr(bridge_attrs, __BR_ATTR_MAX, btb, copy.get()) < 0)
		return DEV_CONFIG_NO_CHANGE;
	bool had_mac = bst->settings.flags & DEV_OPT_MACADDR;
	device_init_settings(dev, dtb.data());
	// A configured address ends the inheritance from a member. If the bridge had inherited one,
	// the fresh settings have lost it and it is picked again.
	if (bst->settings.flags & DEV_OPT_MACADDR)
		bst->primary_port = nullptr;
	else if (had_mac && bst->primary_port)
		pick_primary(bst);
	bridge_config old = bst->cfg;
	apply_config(bst, btb);
	device_config_result ret = DEV_CONFIG_APPLIED;
	// The first load has nothing to compare with and adds no members; bridge_config_init does that
	// later.
	if (bst->config_copy) {
		old.ifnames = bst->cfg.ifnames;
		bool same_dev = qconf_tlv_check_equal(bst->config_copy.get(), copy.get(), &device_attr_list);
		// Everything but the member list (members never restart the bridge).
		bool same_br = old.flags == bst->cfg.flags && old.stp == bst->cfg.stp &&
			       old.igmp_snoop == bst->cfg.igmp_snoop &&
			       old.multicast_querier == bst->cfg.multicast_querier &&
			       old.robustness == bst->cfg.robustness && old.query_interval == bst->cfg.query_interval &&
			       old.query_response_interval == bst->cfg.query_response_interval &&
			       old.last_member_interval == bst->cfg.last_member_interval &&
			       old.priority == bst->cfg.priority && old.forward_delay == bst->cfg.forward_delay &&
			       old.bridge_empty == bst->cfg.bridge_empty && old.ageing_time == bst->cfg.ageing_time &&
			       old.hello_time == bst->cfg.hello_time && old.max_age == bst->cfg.max_age &&
			       old.hash_max == bst->cfg.hash_max;
		if (!same_dev || !same_br) {
			D(DEVICE, "Bridge '%s': configuration changed, restart\n", bst->name.c_str());
			ret = DEV_CONFIG_RESTART;
		}
		// Runs whether or not a restart is needed, so a change to the member list alone takes
		// effect at once and still returns "applied".
		bridge_config_init(dev);
	}
	// Replaced last, since the comparison above still needed the previous copy.
	bst->config_copy = std::move(copy);
	return ret;
}

device *bridge_create(const char *name, device_type *type, tlv_attr *config)
{
	auto bst = std::make_unique<bridge_state>();
	if (device_init(bst.get(), type, name) < 0)
		return nullptr;
	// device_init has filled in the generic handler, so it must be saved after that call and
	// before it is replaced.
	bst->generic_set_state = bst->set_state;
	bst->set_state = bridge_set_state;
	static const device_hotplug_ops ops = {bridge_hotplug_prepare, bridge_hotplug_add, bridge_hotplug_del};
	bst->hotplug_ops = &ops;
	// Marks the member setup as still to be done, because the bridge_reload below only reads the
	// options on this first call.
	bst->config_pending = true;
	bst->retry.t.cb = retry_cb;
	bst->retry.bst = bst.get();
	(void)bridge_reload(bst.get(), config);
	// Ownership passes to the caller; bridge_free deletes the object later.
	return bst.release();
}

void bridge_dump_info(device *dev, tlv_buf *b)
{
	bridge_state *bst = of(dev);
	void *a = tlvmsg_open_array(b, "bridge-members");
	// Lists members that have a device, joined or not, and leaves out hidden ones.
	for (auto &[n, m] : bst->members)
		if (m->dev.dev && !m->dev.dev->hidden)
			(void)tlvmsg_add_string(b, nullptr, m->name.c_str());
	tlvmsg_close_array(b, a);
}

void bridge_free(device *dev)
{
	bridge_state *bst = of(dev);
	// The timer is part of the bridge, so it must not fire after the delete.
	evloop_timeout_cancel(&bst->retry.t);
	std::map<std::string, std::unique_ptr<bridge_member>> ms;
	// With the map emptied first, a removal callback for a run-time member finds no entry and does
	// not work on a bridge being torn down.
	ms.swap(bst->members);
	for (auto &[n, m] : ms)
		device_remove_user(&m->dev);
	device_cleanup(dev);
	delete bst;
}

}  // namespace

int bridge_hotplug_prepare(device *dev)
{
	bridge_state *bst = of(dev);
	// Makes the bridge available before its first run-time member arrives. member_remove ends this
	// state again unless bridge_empty is set.
	bst->force_active = true;
	device_set_present(bst, true);
	return 0;
}

int bridge_hotplug_add(device *dev, device *member)
{
	(void)member_add(of(dev), member, true);
	return 0;
}

int bridge_hotplug_del(device *dev, device *member)
{
	bridge_state *bst = of(dev);
	// Found by name, so this also removes a configured member, until the next configuration round
	// names it again.
	auto it = bst->members.find(member->name);
	if (it == bst->members.end())
		return HUB_STATUS_NOT_FOUND;
	std::unique_ptr<bridge_member> own = std::move(it->second);
	bst->members.erase(it);
	member_remove(bst, own.get());
	return 0;
}

device_type bridge_device_type = {
	"bridge", true, "br", &bridge_attr_list, bridge_create, bridge_config_init, bridge_reload,
	bridge_dump_info, nullptr, nullptr, bridge_free,
};

int bridge_init(void)
{
	return device_type_add(&bridge_device_type);
}
