// Protocol handlers: the registry, the handler contract and the built-in "static" and "none" handlers.
#include "dezuru/proto.h"
#include "dezuru/prefix.h"

#include "dezuru/addr.h"
#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "dezuru/tlvargs.h"
#include "dezuru/system.h"

namespace {

// Keeps a table of protocol handlers by name and turns interface commands into protocol events. A
// handler's attach builds a proto_state; proto_attach_interface binds it to the interface, and
// interface_proto_event_cmd then sends it commands and, for immediate handlers, reports the
// matching event through the state's callback. The static handler keeps a copy of its options and
// fills the interface's proto_ip from them at each set-up. The table is a function-local static
// built on first use, so registering works even from another file's static initialiser.
std::map<std::string, proto_handler *> &registry()
{
	static std::map<std::string, proto_handler *> r;
	return r;
}

int none_cmd(proto_state *, proto_cmd, bool)
{
	return 0;
}

// Used when a handler's attach gave no state: the command fails, so interface_proto_event_cmd
// sends no event.
int failing_cmd(proto_state *, proto_cmd, bool)
{
	return -1;
}

void plain_free(proto_state *s)
{
	delete s;
}

proto_state *none_attach(const proto_handler *h, interface *, tlv_attr *)
{
	auto *s = new proto_state;
	s->handler = h;
	s->cmd = none_cmd;
	s->free = plain_free;
	return s;
}

enum {
	OPT_IPADDR,
	OPT_IP6ADDR,
	OPT_NETMASK,
	OPT_BROADCAST,
	OPT_PTPADDR,
	OPT_GATEWAY,
	OPT_IP6GW,
	OPT_IP6PREFIX,
	OPT_IP6DEPRECATED,
	__OPT_MAX,
};

const tlvmsg_policy static_attrs[__OPT_MAX] = {
	{"ipaddr", TLVMSG_TYPE_ARRAY}, {"ip6addr", TLVMSG_TYPE_ARRAY},
	{"netmask", TLVMSG_TYPE_STRING}, {"broadcast", TLVMSG_TYPE_STRING},
	{"ptpaddr", TLVMSG_TYPE_STRING}, {"gateway", TLVMSG_TYPE_STRING},
	{"ip6gw", TLVMSG_TYPE_STRING}, {"ip6prefix", TLVMSG_TYPE_ARRAY},
	{"ip6deprecated", TLVMSG_TYPE_BOOL},
};
// Runs parallel to the enum and static_attrs, so the three must keep one order. The null for
// ip6deprecated makes proto_datatype fall back to the option's type and answer "bool".
const char *const static_types[__OPT_MAX] = {
	"ip4addr", "ip6addr", "netmask", "ipaddr", "ip4addr", "ip4addr", "ip6addr", "ip6addr", nullptr,
};
const qconf_tlv_param_list static_params = {__OPT_MAX, static_attrs, nullptr, 0, nullptr};

// base must stay the first member: static_cmd and static_free cast the proto_state pointer back to
// this type.
struct static_state {
	proto_state base;
	tlv_ptr config;
};

void static_free(proto_state *s)
{
	delete (static_state *)s;
}

// The result is false in every case, so a caller can record the error and fail in one expression.
bool fail(interface *iface, const char *code, const char *data = nullptr)
{
	std::vector<std::string> d;
	if (data)
		d.push_back(data);
	interface_add_error(iface, "proto", code, d);
	return false;
}

// Adds each address of the list; -1 on failure, else the count.
int add_addresses(interface *iface, tlv_attr *list, bool v6, unsigned mask, const inet_address &bcast,
		  const inet_address &ptp, bool deprecated)
{
	int n = 0;
	tlv_attr *cur;
	size_t rem;
	tlvmsg_for_each_member(cur, list, rem) {
		// A wrong type ends the list without recording an interface error, unlike a bad address
		// below.
		if (tlvmsg_type(cur) != TLVMSG_TYPE_STRING)
			return -1;
		const char *str = tlvmsg_get_string(cur);
		ip_address a;
		a.flags = v6 ? DEVADDR_INET6 : 0;
		// The default goes in first and the parser gets a pointer to it, so an element can bring
		// its own mask.
		a.mask = mask;
		int af = v6 ? AF_INET6 : AF_INET;
		// A first byte of 0xff marks IPv6 multicast (ff00::/8), which cannot be an interface's own
		// address.
		if (!addr_parse_with_mask(af, str, &a.addr, &a.mask) || (v6 && a.addr.b[0] == 0xff)) {
			fail(iface, "INVALID_ADDRESS", str);
			return -1;
		}
		if (!v6) {
			a.broadcast = bcast;
			a.point_to_point = ptp;
		} else if (deprecated) {
			a.preferred_until = system_rtime();
		}
		ip_set_add_address(&iface->proto_ip, a);
		n++;
	}
	return n;
}

bool add_gateway(interface *iface, const char *gw, bool v6)
{
	return proto_add_default_route(iface, gw, v6) || fail(iface, "INVALID_GATEWAY", gw);
}

// Netmask, broadcast and peer address are checked before the first address is added, so a mistake
// there leaves proto_ip untouched. Later failures return with the earlier additions still in it.
bool static_setup(interface *iface, tlv_attr *config)
{
	tlv_attr *tb[__OPT_MAX];
	if (parse_table(static_attrs, __OPT_MAX, tb, config) < 0)
		return false;
	interface_set_l3_dev(iface, iface->main_dev.dev);
	unsigned mask = 32;
	if (tb[OPT_NETMASK]) {
		int m = addr_parse_mask(AF_INET, tlvmsg_get_string(tb[OPT_NETMASK]));
		if (m < 0)
			return fail(iface, "INVALID_NETMASK");
		mask = (unsigned)m;
	}
	inet_address bcast = {}, ptp = {};
	if (tb[OPT_BROADCAST] && !addr_parse(AF_INET, tlvmsg_get_string(tb[OPT_BROADCAST]), &bcast))
		return fail(iface, "INVALID_BROADCAST");
	if (tb[OPT_PTPADDR] && !addr_parse(AF_INET, tlvmsg_get_string(tb[OPT_PTPADDR]), &ptp))
		return fail(iface, "INVALID_PTPADDR");
	int n4 = 0, n6 = 0;
	if (tb[OPT_IPADDR] && (n4 = add_addresses(iface, tb[OPT_IPADDR], false, mask, bcast, ptp, false)) < 0)
		return false;
	bool dep = tb[OPT_IP6DEPRECATED] && tlvmsg_get_bool(tb[OPT_IP6DEPRECATED]);
	if (tb[OPT_IP6ADDR] && (n6 = add_addresses(iface, tb[OPT_IP6ADDR], true, 128, bcast, ptp, dep)) < 0)
		return false;
	// A bad element ends the list (the ones before it stay); the rest of
	// the set-up goes on.
	if (tb[OPT_IP6PREFIX] && !prefix_update_proto(iface, tb[OPT_IP6PREFIX]))
		dz_log(L_WARNING, "Interface '%s': invalid ip6prefix entry\n", iface->name.c_str());
	// A gateway counts only when an address of its family was added; otherwise it is skipped
	// without an error, even a malformed one.
	if (n4 && tb[OPT_GATEWAY] && !add_gateway(iface, tlvmsg_get_string(tb[OPT_GATEWAY]), false))
		return false;
	if (n6 && tb[OPT_IP6GW] && !add_gateway(iface, tlvmsg_get_string(tb[OPT_IP6GW]), true))
		return false;
	return true;
}

// Teardown and renew need no work and return 0, which lets interface_proto_event_cmd report them
// as done.
int static_cmd(proto_state *s, proto_cmd cmd, bool)
{
	if (cmd != PROTO_CMD_SETUP)
		return 0;
	auto *st = (static_state *)s;
	return static_setup(s->iface, st->config.get()) ? 0 : -1;
}

proto_state *static_attach(const proto_handler *h, interface *, tlv_attr *config)
{
	auto *s = new static_state;
	s->base.handler = h;
	s->base.cmd = static_cmd;
	s->base.free = static_free;
	s->config.reset(config ? tlv_memdup(config) : nullptr);
	if (config && !s->config) {
		delete s;
		return nullptr;
	}
	return &s->base;
}

}  // namespace

// Null before any constructor runs, so a static registrar in another file can set it and keep its
// value.
void (*proto_script_scan)(int dirfd);

bool proto_add_default_route(interface *iface, const char *gw, bool v6)
{
	ip_route r;
	r.flags = v6 ? DEVADDR_INET6 : 0;
	if (!addr_parse(v6 ? AF_INET6 : AF_INET, gw, &r.nexthop))
		return false;
	r.mask = 0;
	r.metric = (unsigned)iface->metric;
	unsigned t = v6 ? iface->ip6table : iface->ip4table;
	if (t) {
		r.table = t;
		r.flags |= DEVROUTE_TABLE;
	}
	ip_set_add_route(&iface->proto_ip, r);
	return true;
}

proto_handler no_proto = {"none", PROTO_FLAG_IMMEDIATE, nullptr, nullptr, none_attach};
proto_handler static_proto = {"static", PROTO_FLAG_IMMEDIATE | PROTO_FLAG_FORCE_LINK_DEFAULT, &static_params,
			      static_types, static_attach};

// Stores the pointer, not a copy, so the handler must live as long as the table is used.
void add_proto_handler(proto_handler *h)
{
	registry().emplace(h->name, h);
}

const proto_handler *get_proto_handler(const char *name)
{
	auto &r = registry();
	auto it = r.find(name);
	return it == r.end() ? nullptr : it->second;
}

const std::map<std::string, proto_handler *> &proto_handlers(void)
{
	return registry();
}

// i is not range-checked, and config_params must be set when the handler has no string for the
// option.
const char *proto_datatype(const proto_handler *h, int i)
{
	if (h->datatypes && h->datatypes[i])
		return h->datatypes[i];
	switch (h->config_params->params[i].type) {
	case TLVMSG_TYPE_ARRAY:
		return "list(string)";
	case TLVMSG_TYPE_INT32:
		return "uinteger";
	case TLVMSG_TYPE_BOOL:
		return "bool";
	default:
		return "string";
	}
}

static void state_cb(proto_state *s, proto_event ev)
{
	interface_proto_event(s->iface, ev);
}

// The new state is built before the old one is freed. iface and cb are filled in only after attach
// returns, so an attach function must not rely on them or raise events.
void proto_attach_interface(interface *iface, tlv_attr *config)
{
	const proto_handler *h = iface->handler ? iface->handler : &no_proto;
	proto_state *s = h->attach(h, iface, config);
	if (!s) {
		s = new proto_state;
		s->handler = h;
		s->cmd = failing_cmd;
		s->free = plain_free;
	}
	if (iface->proto)
		iface->proto->free(iface->proto);
	iface->state = IFS_DOWN;
	iface->proto = s;
	s->iface = iface;
	s->cb = state_cb;
}

int interface_proto_event_cmd(proto_state *s, proto_cmd cmd, bool force)
{
	int ret = s->cmd(s, cmd, force);
	if (ret == 0 && (s->handler->flags & PROTO_FLAG_IMMEDIATE)) {
		// Indexed by command, because the two enums differ: PROTO_CMD_RENEW is 2, but event 2 is
		// PROTO_EVENT_LINK_LOST and PROTO_EVENT_RENEW is 3.
		static const proto_event ev[] = {PROTO_EVENT_UP, PROTO_EVENT_DOWN, PROTO_EVENT_RENEW};
		s->cb(s, ev[cmd]);
	}
	return ret;
}
