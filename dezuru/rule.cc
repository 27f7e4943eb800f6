// Policy routing rules: the configured `rule`/`rule6` sections, the standard set and the generated per-interface rules.
#include "dezuru/rule.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>
#include <linux/fib_rules.h>
#include <netlink/route/rule.h>
#include <netlink/msg.h>
#include <netlink/attr.h>

#include "dezuru/config.h"
#include "dezuru/iface.h"
#include "dezuru/ifip.h"
#include "dezuru/log.h"
#include "dezuru/syslink.h"
#include "dezuru/system.h"
#include "qconf/libqconf.h"

namespace {

using rule_ptr = std::unique_ptr<rtnl_rule, nl_obj_del<rtnl_rule, rtnl_rule_put>>;
using cache_ptr = std::unique_ptr<nl_cache, nl_obj_del<nl_cache, nl_cache_free>>;

// Only the first 4 bytes of the address are read for IPv4 and all 16 for IPv6. The result is null
// when libnl cannot allocate it, so callers test it before use.
nl_addr_ptr build_addr(int af, const inet_address &a, unsigned mask)
{
	nl_addr_ptr p(nl_addr_build(af, &a, af == AF_INET ? 4 : 16));
	if (p)
		nl_addr_set_prefixlen(p.get(), (int)mask);
	return p;
}

}  // namespace

// Fills a libnl rule object from the fields whose flag bit is set, turns it into a netlink
// message, adds what the object cannot hold, then sends it and waits for the kernel's answer. The
// in and out interfaces follow the two strings alone; IPRULE_IN and IPRULE_OUT are not read here.
int system_rule_request(const iprule_sel &r, const std::string &iif, const std::string &oif, bool add)
{
	int af = (r.flags & IPRULE_INET6) ? AF_INET6 : AF_INET;
	rule_ptr rule(rtnl_rule_alloc());
	if (!rule)
		return -ENOMEM;
	rtnl_rule_set_family(rule.get(), af);
	// Without an explicit action or goto the rule is a table lookup. An explicit action takes
	// precedence over goto when both flags are set.
	uint8_t action = FR_ACT_TO_TBL;
	if (r.flags & IPRULE_ACTION)
		action = (uint8_t)r.action;
	else if (r.flags & IPRULE_GOTO)
		action = FR_ACT_GOTO;
	rtnl_rule_set_action(rule.get(), action);
	if (r.flags & IPRULE_PRIORITY)
		rtnl_rule_set_prio(rule.get(), r.priority);
	if (r.flags & IPRULE_TOS)
		rtnl_rule_set_dsfield(rule.get(), (uint8_t)r.tos);
	if (r.flags & IPRULE_FWMARK)
		rtnl_rule_set_mark(rule.get(), r.fwmark);
	if (r.flags & IPRULE_FWMASK)
		rtnl_rule_set_mask(rule.get(), r.fwmask);
	if (r.flags & IPRULE_LOOKUP)
		rtnl_rule_set_table(rule.get(), r.lookup);
	if (r.flags & IPRULE_GOTO)
		rtnl_rule_set_goto(rule.get(), r.gotoprio);
	if (r.flags & IPRULE_SRC) {
		nl_addr_ptr a = build_addr(af, r.src_addr, r.src_mask);
		if (!a || rtnl_rule_set_src(rule.get(), a.get()) < 0)
			return -ENOMEM;
	}
	if (r.flags & IPRULE_DEST) {
		nl_addr_ptr a = build_addr(af, r.dest_addr, r.dest_mask);
		if (!a || rtnl_rule_set_dst(rule.get(), a.get()) < 0)
			return -ENOMEM;
	}
	if (!iif.empty() && rtnl_rule_set_iif(rule.get(), iif.c_str()) < 0)
		return -EINVAL;
	if (!oif.empty() && rtnl_rule_set_oif(rule.get(), oif.c_str()) < 0)
		return -EINVAL;

	nl_msg *raw = nullptr;
	int ret = add ? rtnl_rule_build_add_request(rule.get(), NLM_F_CREATE, &raw)
		      : rtnl_rule_build_delete_request(rule.get(), 0, &raw);
	if (ret < 0)
		return ret;
	// The message is owned from here on, so each later return frees it.
	nl_msg_ptr msg(raw);
	// The rule object has no setter for these two; they go on the built message.
	auto *frh = (fib_rule_hdr *)nlmsg_data(nlmsg_hdr(msg.get()));
	if (r.invert)
		frh->flags |= FIB_RULE_INVERT;
	// The attribute is appended after the ones libnl wrote, so it has to go in before the message
	// is sent.
	if ((r.flags & IPRULE_SUP_PREFIXLEN) && nla_put_u32(msg.get(), FRA_SUPPRESS_PREFIXLEN, r.sup_prefixlen) < 0)
		return -ENOMEM;
	nl_sock *sk = system_rtnl_sock();
	// Counted before sending, so a request that the kernel refuses is counted too.
	system_changes++;
	ret = nl_send_auto_complete(sk, msg.get());
	if (ret < 0)
		return ret;
	return nl_wait_for_ack(sk);
}

// Dumps the rules of one family into a cache, then deletes them one by one. A rule that cannot be
// deleted is logged and the loop goes on, so 0 means the dump worked, not that the family is
// empty.
int system_rule_flush(int af)
{
	// The dump goes over a socket of its own: the request socket checks
	// headers strictly, and the rule dump's short header does not pass.
	std::unique_ptr<nl_sock, nl_obj_del<nl_sock, nl_socket_free>> dump(nl_socket_alloc());
	if (!dump)
		return -ENOMEM;
	int ret = nl_connect(dump.get(), NETLINK_ROUTE);
	if (ret < 0)
		return ret;
	nl_cache *raw = nullptr;
	ret = rtnl_rule_alloc_cache(dump.get(), af, &raw);
	if (ret < 0)
		return ret;
	cache_ptr cache(raw);
	nl_sock *sk = system_rtnl_sock();
	// The cache is a snapshot in user space, so deleting rules in the kernel does not disturb the
	// walk.
	for (nl_object *o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
		system_changes++;
		int r = rtnl_rule_delete(sk, (rtnl_rule *)o, 0);
		if (r < 0)
			DALWAYS("Failed to delete a rule: %s\n", nl_geterror(r));
	}
	return 0;
}

namespace {

// Indexes into both rule_attr and the parsed tb array. The order here must match the order of the
// rows in rule_attr, or an option is read as another one.
enum {
	RULE_INTERFACE_IN,
	RULE_INTERFACE_OUT,
	RULE_INVERT,
	RULE_SRC,
	RULE_DEST,
	RULE_PRIORITY,
	RULE_TOS,
	RULE_FWMARK,
	RULE_LOOKUP,
	RULE_ACTION,
	RULE_GOTO,
	RULE_SUP_PREFIXLEN,
	__RULE_MAX
};

const tlvmsg_policy rule_attr[__RULE_MAX] = {
	{"in", TLVMSG_TYPE_STRING},	  {"out", TLVMSG_TYPE_STRING},	    {"invert", TLVMSG_TYPE_BOOL},
	{"src", TLVMSG_TYPE_STRING},	  {"dest", TLVMSG_TYPE_STRING},	    {"priority", TLVMSG_TYPE_INT32},
	{"tos", TLVMSG_TYPE_INT32},	  {"mark", TLVMSG_TYPE_STRING},	    {"lookup", TLVMSG_TYPE_STRING},
	{"action", TLVMSG_TYPE_STRING}, {"goto", TLVMSG_TYPE_INT32},	    {"suppress_prefixlength", TLVMSG_TYPE_INT32},
};
const qconf_tlv_param_list rule_params = {__RULE_MAX, rule_attr, nullptr, 0, nullptr};

// Accepts a whole string that fits 32 bits, in decimal, hex or octal: "0x10" gives 16 and "010"
// gives 8. The output is written only on success.
bool parse_number(const char *s, uint32_t *v)
{
	// strtoul turns an empty string into 0 with nothing left over, which the checks below would
	// accept.
	if (!*s)
		return false;
	char *end;
	// strtoul reports overflow through errno and never clears it, so an old value would make a
	// good number fail.
	errno = 0;
	unsigned long n = strtoul(s, &end, 0);
	if (*end || errno || n > UINT32_MAX)
		return false;
	*v = (uint32_t)n;
	return true;
}

// "MARK" or "MARK/MASK", each a number with base detection.
bool parse_mark(const char *s, iprule_sel *r)
{
	// "0x10/0xff" gives mark 16 and mask 255. Without a slash the whole string is the mark and no
	// mask flag is set; "0x10/" fails because the mask part is empty.
	std::string t(s);
	size_t slash = t.find('/');
	if (!parse_number(t.substr(0, slash).c_str(), &r->fwmark))
		return false;
	r->flags |= IPRULE_FWMARK;
	if (slash == std::string::npos)
		return true;
	if (!parse_number(t.c_str() + slash + 1, &r->fwmask))
		return false;
	r->flags |= IPRULE_FWMASK;
	return true;
}

// Next position for rules without a priority, indexed by family: 0 for IPv4, 1 for IPv6.
unsigned order_counter[2];
// Number of the current load. Rules still carrying an older number when the load ends are dropped.
int rule_version;
bool load_open;  // a load's first rule section has been seen
bool first_load_done;

// One configured rule. in_iface and out_iface are the configured interface names; in_dev and
// out_dev are the layer 3 device names behind them, empty while the interface is not up. The
// interface users point back to this object through priv, so it must stay at one address while
// they are attached.
struct iprule {
	iprule_sel sel = {};
	std::string in_iface, out_iface;
	std::string in_dev, out_dev;
	interface_user in_user, out_user;
	unsigned order = 0;
	int version = 0;
	bool installed = false;
};

// Ordered by the interface names, then the selector bytes; a rule without
// priority also by the priority its position gives it, so that a rule that
// moves is replaced rather than kept at its old priority.
struct rule_key {
	std::string in, out, sel;
	bool operator<(const rule_key &o) const
	{
		return std::tie(in, out, sel) < std::tie(o.in, o.out, o.sel);
	}
};

// Holding the rules by pointer keeps their addresses fixed when the key and the pointer are moved
// into the map.
std::map<rule_key, std::unique_ptr<iprule>> rules;

// The selector as sent to the kernel. A rule without a priority takes its position: the third such
// rule, when it is also the third IPv4 section parsed, gets priority 3.
iprule_sel effective(const iprule &r)
{
	iprule_sel s = r.sel;
	if (!(s.flags & IPRULE_PRIORITY)) {
		s.flags |= IPRULE_PRIORITY;
		s.priority = r.order;
	}
	return s;
}

rule_key key_of(const iprule &r)
{
	iprule_sel s = effective(r);
	// The length is given explicitly because the selector contains zero bytes, at which a plain C
	// string would end.
	return {r.in_iface, r.out_iface, std::string((const char *)&s, sizeof(s))};
}

// A rule that names an interface waits until that side has a device name; a rule that names none
// is ready at once.
bool rule_ready(const iprule &r)
{
	return (!(r.sel.flags & IPRULE_IN) || !r.in_dev.empty()) && (!(r.sel.flags & IPRULE_OUT) || !r.out_dev.empty());
}

// Sends a request only when readiness differs from the installed state, so repeated calls for the
// same state send nothing.
void rule_sync(iprule *r)
{
	bool want = rule_ready(*r);
	if (want == r->installed)
		return;
	(void)system_rule_request(effective(*r), r->in_dev, r->out_dev, want);
	r->installed = want;
}

void rule_user_cb(interface_user *u, interface *iface, int ev)
{
	auto *r = (iprule *)u->priv;
	// Both users of a rule share this callback and the same priv, so the address of the user tells
	// which side the event is for.
	std::string &dev = u == &r->in_user ? r->in_dev : r->out_dev;
	switch (ev) {
	case IFEV_IFUP: {
		const char *n = interface_l3_name(iface);
		// An interface without a layer 3 name leaves the device empty, which keeps the rule not
		// ready.
		dev = n ? n : "";
		break;
	}
	case IFEV_IFDOWN:
	case IFEV_IFUP_FAILED:
		dev.clear();
		break;
	case IFEV_FREE:
		dev.clear();
		interface_remove_user(u);
		break;
	default:
		// Other events leave the device names alone, so there is nothing to sync.
		return;
	}
	rule_sync(r);
}

// Attaches the sides whose interface already exists. A side that finds none stays detached until
// create_cb sees an interface of that name. The iface test keeps a side from being attached twice.
void attach_users(iprule *r)
{
	if ((r->sel.flags & IPRULE_IN) && !r->in_user.iface)
		if (interface *i = interface_find(r->in_iface))
			interface_add_user(&r->in_user, i);
	if ((r->sel.flags & IPRULE_OUT) && !r->out_user.iface)
		if (interface *i = interface_find(r->out_iface))
			interface_add_user(&r->out_user, i);
}

// Withdraws the rule from the kernel and detaches both users. It has to run before the rule is
// erased, since the attached users are members of the rule.
void rule_drop(iprule *r)
{
	if (r->installed)
		(void)system_rule_request(effective(*r), r->in_dev, r->out_dev, false);
	r->installed = false;
	if (r->in_user.iface)
		interface_remove_user(&r->in_user);
	if (r->out_user.iface)
		interface_remove_user(&r->out_user);
}

// A new interface: the rules that wait for it attach.
interface_user create_listener;
void create_cb(interface_user *, interface *iface, int ev)
{
	if (ev != IFEV_CREATE)
		return;
	// An installed rule already had the device names it needs. Both sides are tested separately
	// because a rule may name the same interface for in and out.
	for (auto &[k, r] : rules) {
		if (r->installed)
			continue;
		if ((r->sel.flags & IPRULE_IN) && r->in_iface == iface->name && !r->in_user.iface)
			interface_add_user(&r->in_user, iface);
		if ((r->sel.flags & IPRULE_OUT) && r->out_iface == iface->name && !r->out_user.iface)
			interface_add_user(&r->out_user, iface);
	}
}

// Starts from a known state: the flush takes out the standard rules along with the rest, so they
// are put back right after it. A failed flush is only logged.
void rules_first_load(void)
{
	for (int af : {AF_INET, AF_INET6})
		if (system_rule_flush(af) < 0)
			DALWAYS("Failed to flush the %s rules\n", af == AF_INET ? "IPv4" : "IPv6");
	struct std_rule {
		bool v6;
		uint32_t prio, table;
	};
	// Family, priority and table of each rule. IPv6 has no row for priority 32767.
	const std_rule std_rules[] = {
		{false, 0, 255}, {false, 32766, 254}, {false, 32767, 253}, {true, 0, 255}, {true, 32766, 254},
	};
	for (const std_rule &s : std_rules) {
		iprule_sel r = {};
		r.flags = (s.v6 ? IPRULE_INET6 : 0) | IPRULE_PRIORITY | IPRULE_LOOKUP;
		r.priority = s.prio;
		r.lookup = s.table;
		(void)system_rule_request(r, "", "", true);
	}
	first_load_done = true;
}

// Handles one section of a load: parses it, keeps the rule if an equal one exists, else stores and
// tries to install it. Old rules remain until rules_flush, so new rules go in before the outdated
// ones go out.
void rules_section(qconf_section *s, bool v6)
{
	// The first section of a load opens it, even if that section fails to parse. Positions start
	// at 1, behind the standard rule at priority 0.
	if (!load_open) {
		load_open = true;
		rule_version++;
		order_counter[0] = order_counter[1] = 1;
	}
	auto r = std::make_unique<iprule>();
	if (!iprule_parse(s, v6, &r->sel, &r->in_iface, &r->out_iface))
		return;
	// Taken only after a successful parse, so a broken section uses up no position. The order must
	// be set before key_of, which reads it for rules without a priority.
	r->order = order_counter[v6]++;
	rule_key k = key_of(*r);
	auto it = rules.find(k);
	if (it != rules.end()) {
		// Unchanged since the last load: stays in the kernel as it is.
		it->second->version = rule_version;
		// This cannot change the priority of an installed rule: without a configured priority the
		// order is part of the key and so already equal, and with one it is not used.
		it->second->order = r->order;
		return;
	}
	r->version = rule_version;
	r->in_user.cb = r->out_user.cb = rule_user_cb;
	r->in_user.priv = r->out_user.priv = r.get();
	// Taken before the move into the map, which leaves r empty.
	iprule *p = r.get();
	rules.emplace(std::move(k), std::move(r));
	attach_users(p);
	// Installs a rule that names no interface, since no event would do it.
	rule_sync(p);
}

// Ends a load by dropping each rule that this load did not mention. With no sections at all the
// version moves on here, so that every rule counts as outdated.
void rules_flush(void)
{
	if (!load_open)
		rule_version++;  // a load without any rule section
	for (auto it = rules.begin(); it != rules.end();) {
		if (it->second->version != rule_version) {
			rule_drop(it->second.get());
			it = rules.erase(it);
		} else {
			++it;
		}
	}
	load_open = false;
}

// Adds or removes the rules generated for one interface. The priorities come from the ifindex, so
// removal must see the same ifindex as the add did. Without a device or with an ifindex of 0 or
// less, nothing is sent.
void iface_rules(interface *iface, bool add)
{
	device *l3 = iface->l3_dev.dev;
	if (!l3 || l3->ifindex <= 0)
		return;
	for (bool v6 : {false, true}) {
		unsigned table = v6 ? iface->ip6table : iface->ip4table;
		if (!table)
			continue;
		iprule_sel r = {};
		r.flags = (v6 ? IPRULE_INET6 : 0) | IPRULE_IN | IPRULE_PRIORITY | IPRULE_LOOKUP;
		// Each device gets its own priority: ifindex 7 gives 90007 here and 4200000007 for the
		// failed_policy rule below, which still fits 32 bits.
		r.priority = 90000 + (uint32_t)l3->ifindex;
		r.lookup = table;
		(void)system_rule_request(r, "lo", "", add);
	}
	iprule_sel r = {};
	r.flags = IPRULE_INET6 | IPRULE_IN | IPRULE_PRIORITY | IPRULE_ACTION;
	r.priority = 4200000000u + (uint32_t)l3->ifindex;
	unsigned type = 0;
	r.action = system_resolve_rt_type("failed_policy", &type) ? type : 0;
	(void)system_rule_request(r, l3->name, "", add);
}

void address_rules(interface *, const ip_address *a, bool add)
{
	bool v6 = a->flags & DEVADDR_INET6;
	iprule_source_policy(add, v6, 10000, &a->addr, v6 ? 128 : 32, a->policy_table, nullptr, nullptr, true);
	iprule_source_policy(add, v6, 20000, &a->addr, a->mask, a->policy_table, nullptr, nullptr, false);
}

}  // namespace

// Converts the section to typed attributes and copies each option present into the selector,
// setting its flag. On failure the outputs may be partly filled, so the caller must discard them.
bool iprule_parse(qconf_section *s, bool v6, iprule_sel *r, std::string *in, std::string *out)
{
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		return false;
	// Frees the buffer on every return. The tb entries point into it, so the interface names are
	// copied into the strings.
	std::unique_ptr<tlv_buf, void (*)(tlv_buf *)> owner(&b, tlv_buf_free);
	if (qconf_to_tlv(&b, s, &rule_params) < 0)
		return false;
	tlv_attr *tb[__RULE_MAX];
	if (tlvmsg_parse_attr(rule_attr, __RULE_MAX, tb, b.head) < 0)
		return false;
	int af = v6 ? AF_INET6 : AF_INET;
	*r = {};
	r->flags = v6 ? IPRULE_INET6 : 0;
	if (tb[RULE_INVERT])
		r->invert = tlvmsg_get_bool(tb[RULE_INVERT]);
	if (tb[RULE_INTERFACE_IN]) {
		*in = tlvmsg_get_string(tb[RULE_INTERFACE_IN]);
		r->flags |= IPRULE_IN;
	}
	if (tb[RULE_INTERFACE_OUT]) {
		*out = tlvmsg_get_string(tb[RULE_INTERFACE_OUT]);
		r->flags |= IPRULE_OUT;
	}
	if (tb[RULE_SRC]) {
		const char *t = tlvmsg_get_string(tb[RULE_SRC]);
		// An address written without a mask matches that single host.
		r->src_mask = v6 ? 128 : 32;
		if (!addr_parse_with_mask(af, t, &r->src_addr, &r->src_mask)) {
			DALWAYS("Failed to parse rule source: %s\n", t);
			return false;
		}
		addr_apply_mask(af, &r->src_addr, r->src_mask);
		r->flags |= IPRULE_SRC;
	}
	if (tb[RULE_DEST]) {
		const char *t = tlvmsg_get_string(tb[RULE_DEST]);
		r->dest_mask = v6 ? 128 : 32;
		if (!addr_parse_with_mask(af, t, &r->dest_addr, &r->dest_mask)) {
			DALWAYS("Failed to parse rule destination: %s\n", t);
			return false;
		}
		addr_apply_mask(af, &r->dest_addr, r->dest_mask);
		r->flags |= IPRULE_DEST;
	}
	if (tb[RULE_PRIORITY]) {
		r->priority = tlvmsg_get_u32(tb[RULE_PRIORITY]);
		r->flags |= IPRULE_PRIORITY;
	}
	if (tb[RULE_TOS]) {
		r->tos = tlvmsg_get_u32(tb[RULE_TOS]);
		// The request narrows the value to 8 bits, where 256 would silently become 0.
		if (r->tos > 255) {
			DALWAYS("Invalid TOS value: %u\n", r->tos);
			return false;
		}
		r->flags |= IPRULE_TOS;
	}
	if (tb[RULE_FWMARK]) {
		const char *t = tlvmsg_get_string(tb[RULE_FWMARK]);
		if (!parse_mark(t, r)) {
			DALWAYS("Failed to parse rule fwmark: %s\n", t);
			return false;
		}
	}
	if (tb[RULE_LOOKUP]) {
		const char *t = tlvmsg_get_string(tb[RULE_LOOKUP]);
		if (!system_resolve_rt_table(t, &r->lookup)) {
			DALWAYS("Failed to parse rule lookup table: %s\n", t);
			return false;
		}
		r->flags |= IPRULE_LOOKUP;
	}
	if (tb[RULE_SUP_PREFIXLEN]) {
		r->sup_prefixlen = tlvmsg_get_u32(tb[RULE_SUP_PREFIXLEN]);
		r->flags |= IPRULE_SUP_PREFIXLEN;
	}
	if (tb[RULE_ACTION]) {
		const char *t = tlvmsg_get_string(tb[RULE_ACTION]);
		if (!system_resolve_rt_type(t, &r->action)) {
			DALWAYS("Failed to parse rule action: %s\n", t);
			return false;
		}
		r->flags |= IPRULE_ACTION;
	}
	if (tb[RULE_GOTO]) {
		r->gotoprio = tlvmsg_get_u32(tb[RULE_GOTO]);
		r->flags |= IPRULE_GOTO;
	}
	return true;
}

// Builds a selector from the arguments and sends it straight away; the rule is not stored in the
// map, so the caller must remove it with the same arguments.
void iprule_source_policy(bool add, bool v6, uint32_t priority, const inet_address *addr, unsigned mask,
			  unsigned table, const char *iif, const char *action, bool src)
{
	iprule_sel r = {};
	r.flags = (v6 ? IPRULE_INET6 : 0) | IPRULE_PRIORITY;
	r.priority = priority;
	if (addr) {
		// The mask is applied to a copy, leaving the caller's address with its host bits.
		inet_address a = *addr;
		addr_apply_mask(v6 ? AF_INET6 : AF_INET, &a, mask);
		if (src) {
			r.flags |= IPRULE_SRC;
			r.src_addr = a;
			r.src_mask = mask;
		} else {
			r.flags |= IPRULE_DEST;
			r.dest_addr = a;
			r.dest_mask = mask;
		}
	}
	if (table) {
		r.flags |= IPRULE_LOOKUP;
		r.lookup = table;
	}
	if (action) {
		// An action name that does not resolve sends nothing, rather than a rule that would act as
		// a plain lookup.
		if (!system_resolve_rt_type(action, &r.action))
			return;
		r.flags |= IPRULE_ACTION;
	}
	if (iif)
		r.flags |= IPRULE_IN;
	(void)system_rule_request(r, iif ? iif : "", "", add);
}

size_t iprule_count(bool installed)
{
	size_t n = 0;
	for (auto &[k, r] : rules)
		n += !installed || r->installed;
	return n;
}

void iprule_init(void)
{
	config_hook.rules_first_load = rules_first_load;
	config_hook.rules_section = rules_section;
	config_hook.rules_flush = rules_flush;
	ip_hook.iface_rules = iface_rules;
	ip_hook.address_rules = address_rules;
	// The callback is set before the listener is registered, so no event can find it empty.
	create_listener.cb = create_cb;
	interface_add_user(&create_listener, nullptr);
}
