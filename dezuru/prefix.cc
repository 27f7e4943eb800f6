// IPv6 prefix delegation: delegated and ULA prefixes divided among downstream interfaces, with their addresses, routes and rules.
#include "dezuru/prefix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sys/random.h>
#include <linux/rtnetlink.h>

#include "dezuru/config.h"
#include "dezuru/iface.h"
#include "dezuru/ifip.h"
#include "dezuru/log.h"
#include "dezuru/rule.h"
#include "dezuru/system.h"
#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg.h"

namespace {

// Divides IPv6 prefixes into aligned slots counted in /64 units and gives each slot to a
// downstream interface. A prefix arrives from a protocol or from the ULA option, gets an
// unreachable route, is divided by recompute through prefix_place, and its slots are then
// installed by apply or taken back by withdraw. Ownership lies with proto_prefixes and ula, while
// global holds plain pointers to the prefixes being divided, so a prefix must leave global before
// it is freed. Interface events and configuration changes come in through the hooks set in
// prefix_init.
uint32_t word1(const inet_address &a)
{
	return ntohl(a.w[1]);
}

// Number of /64 networks in a prefix of this length: 1 for a /64, 16 for a /60. The length must be
// 1 to 64, as a shift by 64 is undefined.
uint64_t slot_size(int length)
{
	return 1ull << (64 - length);
}

// Inserts the slot at its place; false when it does not fit.  With a hint
// only the hint is tried.
bool place(std::vector<prefix_slot> &list, prefix_slot s, bool hinted)
{
	// The list is kept sorted by offset, and only the gap in front of an existing entry is looked
	// at. Space after the last entry is therefore never used, which is why prefix_place adds an
	// end marker first.
	uint64_t size = slot_size(s.length), prev_end = 0;
	for (size_t i = 0; i < list.size(); i++) {
		uint64_t next = list[i].offset;
		// Rounds up to a multiple of the slot's own size. With a /64 taken at offset 0 and 16 as
		// the end, a /62 (size 4) finds prev_end 1, moves to 4 and fits, since 7 is below 16.
		uint64_t cand = hinted ? s.offset : (prev_end + size - 1) / size * size;
		if (cand >= prev_end && cand + size - 1 < next) {
			s.offset = (uint32_t)cand;
			list.insert(list.begin() + (long)i, s);
			return true;
		}
		uint64_t end = (uint64_t)list[i].offset + slot_size(list[i].length);
		prev_end = std::max(prev_end, end);
	}
	return false;
}

// The format takes the length first and the name second, the reverse of the parameters here.
void note(std::vector<std::string> *log, const char *fmt, const char *name, int length)
{
	char buf[160];
	snprintf(buf, sizeof(buf), fmt, length, name);
	if (log)
		log->push_back(buf);
	dz_log(L_WARNING, "%s", buf);
}

}  // namespace

// Places hinted requests first, in the order given, then the others by size. Returns -ERANGE for a
// prefix length outside the range and 0 otherwise, even when some or all requests found no room;
// the result is then simply shorter.
int prefix_place(int plen, const inet_address *excl, int excl_len,
		 const std::vector<prefix_request> &reqs, std::vector<prefix_slot> *out, std::vector<std::string> *log)
{
	out->clear();
	if (plen < PREFIX_MIN_LENGTH || plen > 64)
		return -ERANGE;
	std::vector<prefix_slot> list;
	// The end marker: one past the last /64 of the prefix.
	list.push_back({"", (uint32_t)slot_size(plen), 64});
	// The excluded part takes a slot like any other, so nothing is placed over it. Unlike the end
	// marker it stays in the result.
	if (excl && excl_len) {
		uint32_t subnet_mask = (uint32_t)(slot_size(plen) - 1);
		list.insert(list.begin(), {"!excluded", word1(*excl) & subnet_mask, std::max(excl_len, plen)});
	}
	bool any = false;
	std::vector<const prefix_request *> pending;
	for (const prefix_request &r : reqs) {
		if (r.length < 48 || r.length > 64)
			continue;
		if (r.hint >= 0) {
			prefix_slot s{r.name, (uint32_t)r.hint, r.length};
			// A /60 has 16 networks, so hints 0 to 15 pass the range test. A hint that is too
			// large or already taken is not fatal: the request joins the ones placed freely.
			if ((uint64_t)(uint32_t)r.hint < slot_size(plen) && place(list, s, true)) {
				any = true;
				continue;
			}
			note(log, "Failed to assign requested subprefix of size %hhu for %s, trying other\n", r.name.c_str(),
			     r.length);
		}
		pending.push_back(&r);
	}
	// Large slots go first, while wide aligned gaps are still free; small ones would otherwise
	// break them up. Higher weight wins among equals, and the name makes the order the same on
	// each run.
	std::stable_sort(pending.begin(), pending.end(), [](const prefix_request *a, const prefix_request *b) {
		if (a->length != b->length)
			return a->length < b->length;
		if (a->weight != b->weight)
			return a->weight > b->weight;
		return a->name < b->name;
	});
	for (const prefix_request *r : pending) {
		bool done = false;
		// Halves the slot until it fits. A /60 asked of a /62 prefix fails as /60 and /61 and is
		// granted as /62, so a slot's length can differ from the requested one.
		for (int len = r->length; len <= 64 && !done; len++)
			done = place(list, {r->name, 0, len}, false);
		if (done)
			any = true;
		else
			note(log, "Failed to assign subprefix of size %hhu for %s\n", r->name.c_str(), r->length);
	}
	if (!any) {
		const char *m = "You have delegated IPv6-prefixes but haven't assigned them to any interface. "
				"Did you forget to set option ip6assign on your lan-interfaces?";
		if (log)
			log->push_back(m);
		dz_log(L_WARNING, "%s\n", m);
	}
	list.pop_back();
	*out = std::move(list);
	return 0;
}

// ORs the slot number into the second 32-bit word and clears the lower 64 bits: 2001:db8:0:10::/60
// with offset 4 gives 2001:db8:0:14::. The prefix must already be masked, or leftover bits would
// mix with the offset.
inet_address prefix_subnet(const inet_address &prefix, uint32_t offset)
{
	inet_address a = prefix;
	a.w[1] = htonl(word1(prefix) | offset);
	a.w[2] = a.w[3] = 0;
	return a;
}

// Fills only the lower 64 bits and keeps the subnet half. On false the address is untouched.
bool prefix_iface_id(int selection, const inet_address &fixed, const uint8_t *mac, inet_address *addr)
{
	switch (selection) {
	case 1: {
		uint8_t id[8];
		if (getrandom(id, sizeof(id), 0) != (ssize_t)sizeof(id))
			return false;
		memcpy(addr->b + 8, id, 8);
		return true;
	}
	case 2:
		if (!mac)
			return false;
		// Modified EUI-64: the universal/local bit is flipped and ff:fe goes in the middle, so
		// 00:11:22:33:44:55 becomes 0211:22ff:fe33:4455.
		addr->b[8] = mac[0] ^ 0x02;
		addr->b[9] = mac[1];
		addr->b[10] = mac[2];
		addr->b[11] = 0xff;
		addr->b[12] = 0xfe;
		memcpy(addr->b + 13, mac + 3, 3);
		return true;
	default:
		memcpy(addr->b + 8, fixed.b + 8, 8);
		return true;
	}
}

namespace {

// One slot and its state in the kernel. Once local_set is true the address is reused, so a random
// interface id survives a renewal; enabled tells whether address and rules were installed.
struct assignment {
	prefix_slot slot;
	inet_address local = {};
	bool local_set = false;
	bool enabled = false;
};

// The two times are absolute system_rtime() seconds, 0 meaning no limit, and an excl_len of 0
// means nothing is excluded.
struct ip_prefix {
	interface *iface = nullptr;  // upstream; none for the ULA prefix
	inet_address addr = {};
	int length = 0;
	int64_t valid_until = 0, preferred_until = 0;
	inet_address excl = {};
	int excl_len = 0;
	std::string pclass;
	std::vector<assignment> assigned;
};

std::map<interface *, std::vector<std::unique_ptr<ip_prefix>>> proto_prefixes;
std::unique_ptr<ip_prefix> ula;
std::vector<ip_prefix *> global;  // newest first

bool ip_on(interface *iface)
{
	return iface->config_ip.enabled || iface->proto_ip.enabled;
}

// The route covers only the first /64 of a larger slot: a /60 slot still gets a /64 route.
ip_route subnet_route(const assignment &a, const ip_prefix &p, interface *iface)
{
	ip_route r;
	r.flags = DEVADDR_INET6;
	r.mask = (unsigned)std::max(a.slot.length, 64);
	r.addr = prefix_subnet(p.addr, a.slot.offset);
	addr_apply_mask(AF_INET6, &r.addr, r.mask);
	ip_route_apply_defaults(iface, &r);
	return r;
}

// Adding and removing build the same arguments, so a removal matches what was added. The rules
// that need an upstream interface are skipped for the ULA prefix.
void assignment_rules(const assignment &a, const ip_prefix &p, interface *iface, const char *dev, bool add)
{
	inet_address sub = prefix_subnet(p.addr, a.slot.offset);
	unsigned mask = (unsigned)std::max(a.slot.length, 64);
	if (iface->ip6table)
		iprule_source_policy(add, true, 20000, &sub, mask, iface->ip6table, nullptr, nullptr, false);
	if (!p.iface)
		return;
	iprule_source_policy(add, true, 4200000000u, &sub, mask, 0, dev, "unreachable", true);
	if (p.iface->ip6table)
		iprule_source_policy(add, true, 90000, &sub, mask, p.iface->ip6table, dev, nullptr, true);
}

ip_address local_address(const assignment &a, int64_t valid, int64_t pref)
{
	ip_address ad;
	ad.flags = DEVADDR_INET6 | DEVADDR_OFFLINK;
	ad.mask = (unsigned)a.slot.length;
	ad.addr = a.local;
	ad.valid_until = valid;
	ad.preferred_until = pref;
	return ad;
}

// The IPv6 MTU of the upstream device, unless the downstream one has its own.
void follow_upstream_mtu(const ip_prefix &p, interface *iface, device *l3)
{
	device *up = p.iface ? p.iface->l3_dev.dev : nullptr;
	if (!up || (l3->settings.flags & DEV_OPT_MTU6))
		return;
	device_settings theirs = {}, ours = {};
	system_if_get_settings(up->name.c_str(), &theirs, DEV_OPT_MTU6);
	system_if_get_settings(l3->name.c_str(), &ours, DEV_OPT_MTU6);
	if (!(theirs.valid_flags & DEV_OPT_MTU6) || !theirs.mtu6 ||
	    ((ours.valid_flags & DEV_OPT_MTU6) && ours.mtu6 == theirs.mtu6))
		return;
	device_settings s = {};
	s.mtu6 = theirs.mtu6;
	s.flags = DEV_OPT_MTU6;
	// A failure is reported only when the upstream MTU is the smaller one, where keeping the old
	// value would leave packets too large for the upstream.
	if (system_if_apply_settings(l3->name.c_str(), &s, DEV_OPT_MTU6, false) && theirs.mtu6 < ours.mtu6)
		dz_log(L_WARNING, "Failed to set IPv6 mtu to %d on interface '%s'\n", (int)theirs.mtu6,
		       iface->name.c_str());
}

// Installs the address, then rules and route. It may be called again for an enabled assignment to
// send new lifetimes; the rules are added only the first time. With no usable device, or an
// interface going down, it does nothing and the slot stays reserved.
void apply(assignment &a, ip_prefix &p, interface *iface)
{
	device *l3 = iface->l3_dev.dev;
	if (!l3 || l3->ifindex <= 0 || iface->state == IFS_TEARDOWN || iface->state == IFS_DOWN)
		return;
	if (!a.local_set) {
		a.local = prefix_subnet(p.addr, a.slot.offset);
		const uint8_t *mac = nullptr;
		// A configured MAC address wins over the device's original one. With neither, an id
		// derived from the MAC cannot be made and the assignment stays off.
		if (l3->settings.flags & DEV_OPT_MACADDR)
			mac = l3->settings.macaddr;
		else if (l3->orig_settings.valid_flags & DEV_OPT_MACADDR)
			mac = l3->orig_settings.macaddr;
		if (!prefix_iface_id(iface->assignment_iface_id_selection, iface->assignment_fixed_iface_id, mac, &a.local))
			return;
		a.local_set = true;
	}
	ip_address ad = local_address(a, p.valid_until, p.preferred_until);
	if (system_add_address(l3->ifindex, &ad) < 0)
		return;
	if (!a.enabled)
		assignment_rules(a, p, iface, l3->name.c_str(), true);
	ip_route r = subnet_route(a, p, iface);
	(void)system_add_route(l3->ifindex, &r);
	follow_upstream_mtu(p, iface, l3);
	a.enabled = true;
}

// Takes rules and route away but lets the address run out instead of deleting it, so existing
// connections can finish. Without a device only the state is reset, and the next apply chooses the
// address anew.
void withdraw(assignment &a, ip_prefix &p, interface *iface)
{
	if (!a.enabled)
		return;
	device *l3 = iface->l3_dev.dev;
	D(INTERFACE, "Withdraw assignment %s/%d of '%s'\n", addr_format(AF_INET6, a.local).c_str(), a.slot.length,
	  iface->name.c_str());
	a.enabled = false;
	if (l3 && l3->ifindex > 0) {
		int64_t now = system_rtime();
		int64_t valid = now + 7200;
		// The grace time never outlasts the prefix: at now 1000, a valid_until of 5000 gives 5000,
		// while 0 (no limit) gives 8200. A time already past skips the address update below.
		if (p.valid_until && p.valid_until < valid)
			valid = p.valid_until;
		assignment_rules(a, p, iface, l3->name.c_str(), false);
		ip_route r = subnet_route(a, p, iface);
		(void)system_del_route(l3->ifindex, &r);
		// Deprecated, it stays for up to two hours.
		ip_address ad = local_address(a, valid, now);
		if (valid > now && system_add_address(l3->ifindex, &ad) < 0)
			D(INTERFACE, "Failed to deprecate %s\n", addr_format(AF_INET6, a.local).c_str());
	}
	a.local = {};
	a.local_set = false;
}

// An interface that lists no classes takes prefixes of any class.
bool accepts(interface *iface, const std::string &pclass)
{
	auto &c = iface->assignment_classes;
	return c.empty() || std::find(c.begin(), c.end(), pclass) != c.end();
}

// Starts from nothing each time: all assignments are withdrawn before the prefix is divided again,
// so even an unchanged slot loses its local address. With setup false only the withdrawal is done.
void recompute(ip_prefix *p, bool setup)
{
	for (assignment &a : p->assigned)
		if (interface *i = interface_find(a.slot.name))
			withdraw(a, *p, i);
	p->assigned.clear();
	if (!setup)
		return;
	std::vector<prefix_request> reqs;
	for (auto &[n, i] : interfaces)
		if (i->assignment_length >= 48 && i->assignment_length <= 64 && accepts(i, p->pclass))
			reqs.push_back({n, i->assignment_length, i->assignment_hint, i->assignment_weight});
	std::vector<prefix_slot> slots;
	if (prefix_place(p->length, p->excl_len ? &p->excl : nullptr, p->excl_len, reqs, &slots, nullptr) < 0)
		return;
	for (prefix_slot &s : slots)
		p->assigned.push_back({s});
	// Slots of interfaces without enabled IP settings are kept but not installed; assignments_hook
	// applies them later.
	for (assignment &a : p->assigned)
		if (interface *i = interface_find(a.slot.name); i && ip_on(i))
			apply(a, *p, i);
}

// Catches traffic to parts of the prefix that no assignment covers. Without it such packets would
// follow the default route upstream and could loop back. The very high metric lets other routes
// for the same prefix win.
ip_route unreachable_route(const ip_prefix &p)
{
	ip_route r;
	r.flags = DEVADDR_INET6 | DEVROUTE_TYPE | DEVROUTE_METRIC;
	r.type = RTN_UNREACHABLE;
	r.metric = 2147483647u;
	r.addr = p.addr;
	r.mask = (unsigned)p.length;
	return r;
}

bool delegates(const ip_prefix &p)
{
	return !p.iface || !p.iface->proto_ip.no_delegation;
}

// The unreachable route is installed even when delegation is off; only the division and the place
// in global depend on it.
void prefix_added(ip_prefix *p)
{
	ip_route r = unreachable_route(*p);
	(void)system_add_route(0, &r);
	if (!delegates(*p))
		return;
	recompute(p, true);
	global.insert(global.begin(), p);
}

// Must run before the owner frees the prefix, as it clears the pointer from global and still needs
// the assignments to withdraw them.
void prefix_removed(ip_prefix *p)
{
	recompute(p, false);
	ip_route r = unreachable_route(*p);
	(void)system_del_route(0, &r);
	global.erase(std::remove(global.begin(), global.end(), p), global.end());
}

bool refuse_short(const inet_address &a, int len)
{
	if (len >= PREFIX_MIN_LENGTH)
		return false;
	dz_log(L_WARNING, "Prefix %s/%d is shorter than /%d and cannot be divided, ignored\n",
	       addr_format(AF_INET6, a).c_str(), len, PREFIX_MIN_LENGTH);
	return true;
}

// Turns seconds from now into an absolute time. Empty, negative or too large input, such as
// 4294967295, gives 0 for no limit, whereas "0" gives now, which has already run out.
int64_t lifetime(const char *s, int64_t now)
{
	if (!s || !*s)
		return 0;
	long long v = strtoll(s, nullptr, 10);
	if (v < 0 || v > INT32_MAX - now)
		return 0;
	return now + v;
}

// One protocol prefix string; false when it does not parse.
bool parse_prefix(const char *text, ip_prefix *p, int64_t now)
{
	// The form is address/length,preferred,valid,options, as in
	// 2001:db8:10::/56,1800,3600,class=wan. The first three are positional, so an option without
	// lifetimes needs empty fields before it.
	if (strlen(text) >= 128)
		return false;
	std::string t(text);
	std::vector<std::string> parts;
	size_t start = 0;
	for (;;) {
		size_t c = t.find(',', start);
		parts.push_back(t.substr(start, c == std::string::npos ? c : c - start));
		if (c == std::string::npos)
			break;
		start = c + 1;
	}
	size_t slash = parts[0].find('/');
	if (slash == std::string::npos)
		return false;
	char *end;
	long len = strtol(parts[0].c_str() + slash + 1, &end, 10);
	if (*end || len < 1 || len > 64)
		return false;
	if (!addr_parse(AF_INET6, parts[0].substr(0, slash), &p->addr))
		return false;
	p->length = (int)len;
	// Host bits are cleared so that two spellings of one prefix compare equal byte by byte later.
	addr_apply_mask(AF_INET6, &p->addr, (unsigned)len);
	if (parts.size() > 1)
		p->preferred_until = lifetime(parts[1].c_str(), now);
	if (parts.size() > 2)
		p->valid_until = lifetime(parts[2].c_str(), now);
	// Options with an unknown name are passed over.
	for (size_t i = 3; i < parts.size(); i++) {
		const std::string &kv = parts[i];
		if (kv.rfind("excluded=", 0) == 0) {
			std::string v = kv.substr(9);
			size_t s = v.find('/');
			if (s == std::string::npos || !addr_parse(AF_INET6, v.substr(0, s), &p->excl))
				return false;
			p->excl_len = atoi(v.c_str() + s + 1);
		} else if (kv.rfind("class=", 0) == 0) {
			p->pclass = kv.substr(6);
		}
	}
	return true;
}

// A missing or unparsable address removes the current ULA prefix, while an address without a
// length from 1 to 64 leaves it in place.
void ula_globals(qconf_section *s)
{
	const char *v = qconf_lookup_option_string(s->package->ctx, s, "ula_prefix");
	inet_address a = {};
	std::string t = v && strlen(v) < 50 ? v : "";
	size_t slash = t.find('/');
	if (!v || !addr_parse(AF_INET6, t.substr(0, slash), &a)) {
		if (ula) {
			prefix_removed(ula.get());
			ula.reset();
		}
		return;
	}
	if (slash == std::string::npos)
		return;
	long len = strtol(t.c_str() + slash + 1, nullptr, 10);
	if (len < 1 || len > 64)
		return;
	addr_apply_mask(AF_INET6, &a, (unsigned)len);
	// An unchanged prefix is left alone, because dividing it again would withdraw and renew all
	// its addresses.
	if (ula && ula->length == len && !memcmp(&ula->addr, &a, sizeof(a)))
		return;
	if (ula) {
		prefix_removed(ula.get());
		ula.reset();
	}
	if (refuse_short(a, (int)len))
		return;
	ula = std::make_unique<ip_prefix>();
	ula->addr = a;
	ula->length = (int)len;
	ula->pclass = "local";
	prefix_added(ula.get());
}

void refresh_all(void)
{
	for (ip_prefix *p : global)
		recompute(p, true);
}

// Works on the slots already given out and divides nothing, so other interfaces are not disturbed.
void assignments_hook(interface *iface, bool enable)
{
	for (ip_prefix *p : global)
		for (assignment &a : p->assigned)
			if (a.slot.name == iface->name) {
				if (enable)
					apply(a, *p, iface);
				else
					withdraw(a, *p, iface);
			}
}

// `delegate` of an upstream interface changed: its prefixes are divided
// again, or their assignments withdrawn, and join or leave the global list.
void delegation_hook(interface *iface)
{
	auto it = proto_prefixes.find(iface);
	if (it == proto_prefixes.end())
		return;
	bool on = !iface->proto_ip.no_delegation;
	for (auto &p : it->second) {
		recompute(p.get(), on);
		// Erasing before inserting keeps the prefix from standing in the list twice.
		global.erase(std::remove(global.begin(), global.end(), p.get()), global.end());
		if (on)
			global.insert(global.begin(), p.get());
	}
}

void drop_proto(interface *iface)
{
	auto it = proto_prefixes.find(iface);
	if (it == proto_prefixes.end())
		return;
	// Clears the pointers in global first; erasing the map entry then frees the prefixes.
	for (auto &p : it->second)
		prefix_removed(p.get());
	proto_prefixes.erase(it);
}

interface_user listener;
// The map is keyed by the interface pointer, so its entry has to go before the interface does.
void listener_cb(interface_user *, interface *iface, int ev)
{
	if (ev == IFEV_IFDOWN || ev == IFEV_FREE)
		drop_proto(iface);
}

}  // namespace

// Compares the new list with the stored prefixes: new ones are added, repeated ones take over
// their assignments, and the rest are removed unless keep is set. A bad entry ends the parsing and
// makes the result false, but the entries before it are still applied.
bool prefix_update_proto(interface *iface, tlv_attr *list, bool keep)
{
	if (!list && (keep || !proto_prefixes.count(iface)))
		return true;
	std::vector<std::unique_ptr<ip_prefix>> fresh;
	bool ok = true;
	int64_t now = system_rtime();
	if (list) {
		tlv_attr *cur;
		size_t rem;
		tlvmsg_for_each_member(cur, list, rem) {
			auto p = std::make_unique<ip_prefix>();
			if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING || !parse_prefix(tlvmsg_get_string(cur), p.get(), now)) {
				ok = false;
				break;
			}
			if (refuse_short(p->addr, p->length))
				continue;
			p->iface = iface;
			// Without a class of its own a prefix can be selected by the name of its upstream
			// interface.
			if (p->pclass.empty())
				p->pclass = iface->name;
			// A prefix listed twice: the later entry stands.
			std::erase_if(fresh, [&](const std::unique_ptr<ip_prefix> &f) {
				return f->length == p->length && !memcmp(&f->addr, &p->addr, sizeof(p->addr));
			});
			fresh.push_back(std::move(p));
		}
	}
	auto &old = proto_prefixes[iface];
	for (auto &p : fresh) {
		auto same = std::find_if(old.begin(), old.end(), [&](const std::unique_ptr<ip_prefix> &o) {
			return o->length == p->length && !memcmp(&o->addr, &p->addr, sizeof(p->addr));
		});
		if (same == old.end()) {
			prefix_added(p.get());
			iface->updated |= IUF_PREFIX;
			continue;
		}
		// The same prefix again: the assignments move over and are sent
		// again with the new lifetimes.
		ip_prefix *o = same->get();
		if (o->valid_until != p->valid_until || o->preferred_until != p->preferred_until)
			iface->updated |= IUF_PREFIX;
		// Assignments and the place in global move to the new object before the old one is freed,
		// so nothing is withdrawn and no pointer is left dangling. The unreachable route stays as
		// it was.
		p->assigned = std::move(o->assigned);
		std::replace(global.begin(), global.end(), o, p.get());
		old.erase(same);
		for (assignment &a : p->assigned)
			if (interface *i = interface_find(a.slot.name); i && a.enabled)
				apply(a, *p, i);
	}
	if (keep) {
		for (auto &p : fresh)
			old.push_back(std::move(p));
		return ok;
	}
	// What is left in old was not listed again. It goes only after the new prefixes are in place.
	for (auto &o : old) {
		prefix_removed(o.get());
		iface->updated |= IUF_PREFIX;
	}
	old = std::move(fresh);
	return ok;
}

// Times are shown as seconds left, never below 0, and left out when there is no limit. The array
// is written even when the interface has no prefixes.
void prefix_dump(tlv_buf *b, interface *iface)
{
	void *arr = tlvmsg_open_array(b, "ipv6-prefix");
	auto it = proto_prefixes.find(iface);
	if (it != proto_prefixes.end()) {
		int64_t now = system_rtime();
		for (auto &p : it->second) {
			void *t = tlvmsg_open_table(b, nullptr);
			(void)tlvmsg_add_string(b, "address", addr_format(AF_INET6, p->addr).c_str());
			(void)tlvmsg_add_u32(b, "mask", (uint32_t)p->length);
			if (p->preferred_until)
				(void)tlvmsg_add_u32(b, "preferred", (uint32_t)std::max<int64_t>(0, p->preferred_until - now));
			if (p->valid_until)
				(void)tlvmsg_add_u32(b, "valid", (uint32_t)std::max<int64_t>(0, p->valid_until - now));
			(void)tlvmsg_add_string(b, "class", p->pclass.c_str());
			void *as = tlvmsg_open_table(b, "assigned");
			for (assignment &a : p->assigned) {
				void *e = tlvmsg_open_table(b, a.slot.name.c_str());
				inet_address s = prefix_subnet(p->addr, a.slot.offset);
				(void)tlvmsg_add_string(b, "address", addr_format(AF_INET6, s).c_str());
				(void)tlvmsg_add_u32(b, "mask", (uint32_t)a.slot.length);
				tlvmsg_close_table(b, e);
			}
			tlvmsg_close_table(b, as);
			tlvmsg_close_table(b, t);
		}
	}
	tlvmsg_close_array(b, arr);
}

// The downstream view: it searches global, so prefixes whose delegation is off do not appear.
void prefix_dump_assignments(tlv_buf *b, interface *iface)
{
	void *arr = tlvmsg_open_array(b, "ipv6-prefix-assignment");
	int64_t now = system_rtime();
	for (ip_prefix *p : global)
		for (assignment &a : p->assigned) {
			if (a.slot.name != iface->name)
				continue;
			void *t = tlvmsg_open_table(b, nullptr);
			inet_address s = prefix_subnet(p->addr, a.slot.offset);
			(void)tlvmsg_add_string(b, "address", addr_format(AF_INET6, s).c_str());
			(void)tlvmsg_add_u32(b, "mask", (uint32_t)a.slot.length);
			if (p->preferred_until)
				(void)tlvmsg_add_u32(b, "preferred", (uint32_t)std::max<int64_t>(0, p->preferred_until - now));
			if (p->valid_until)
				(void)tlvmsg_add_u32(b, "valid", (uint32_t)std::max<int64_t>(0, p->valid_until - now));
			void *l = tlvmsg_open_table(b, "local-address");
			// The table stays empty while the assignment is not installed.
			if (a.enabled) {
				(void)tlvmsg_add_string(b, "address", addr_format(AF_INET6, a.local).c_str());
				(void)tlvmsg_add_u32(b, "mask", (uint32_t)a.slot.length);
			}
			tlvmsg_close_table(b, l);
			tlvmsg_close_table(b, t);
		}
	tlvmsg_close_array(b, arr);
}

// Called by main before the configuration is loaded, so the hooks are in place for the first load.
void prefix_init(void)
{
	config_hook.globals = ula_globals;
	config_hook.prefixes_refresh = refresh_all;
	config_hook.delegation_changed = delegation_hook;
	ip_hook.prefix_assignments = assignments_hook;
	listener.cb = listener_cb;
	interface_add_user(&listener, nullptr);
}
