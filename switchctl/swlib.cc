// swlib: requests of the "switch" generic-netlink family and the records they fill.
#include "swlib.h"

#include <netlink/genl/ctrl.h>
#include <netlink/genl/family.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// Attribute and command numbers of the family.
enum {
	A_ID = 2, A_DEV_NAME = 3, A_ALIAS = 4, A_NAME = 5, A_VLANS = 6, A_PORTS = 7,
	A_PORTMAP = 8, A_CPU_PORT = 9, A_OP_ID = 10, A_OP_TYPE = 11, A_OP_NAME = 12,
	A_OP_PORT = 13, A_OP_VLAN = 14, A_OP_VALUE_INT = 15, A_OP_VALUE_STR = 16,
	A_OP_VALUE_PORTS = 17, A_OP_VALUE_LINK = 18, A_OP_DESCRIPTION = 19, A_PORT = 20,
	// Highest number parse_reply stores. Tables are indexed by attribute number starting at 0, so
	// they need A_MAX + 1 slots.
	A_MAX = 21,
};
// Nested entries have numberings of their own: 1 means a port's number here, a segment in a port
// map and "up" in a link.
enum { PORT_ID = 1, PORT_TAGGED = 2 };
enum { PORTMAP_SEGMENT = 1, PORTMAP_VIRT = 2 };
enum {
	LINK_UP = 1, LINK_DUPLEX = 2, LINK_ANEG = 3, LINK_TX_FLOW = 4, LINK_RX_FLOW = 5,
	LINK_SPEED = 6, LINK_EEE_100 = 7, LINK_EEE_1000 = 8,
};
enum {
	CMD_GET_SWITCH = 1,
	CMD_LIST_GLOBAL = 3, CMD_GET_GLOBAL = 4, CMD_SET_GLOBAL = 5,
	CMD_LIST_PORT = 6, CMD_GET_PORT = 7, CMD_SET_PORT = 8,
	CMD_LIST_VLAN = 9, CMD_GET_VLAN = 10, CMD_SET_VLAN = 11,
};

// The process-wide connection, alive while any switch record is.
struct netlink_state {
	nl_sock *sock = nullptr;
	nl_cache *cache = nullptr;
	genl_family *family = nullptr;
	// Number of live swlib_switch objects, kept by their constructor and destructor; the
	// connection is released when it falls to 0.
	int records = 0;
};
netlink_state nl;

void nl_release()
{
	// Each member is checked because nl_open also calls this after a partial failure. The reset at
	// the end lets a later nl_open start afresh.
	if (nl.family)
		genl_family_put(nl.family);
	if (nl.cache)
		nl_cache_free(nl.cache);
	if (nl.sock)
		nl_socket_free(nl.sock);
	nl = netlink_state{};
}

[[nodiscard]] bool nl_open()
{
	// The family is the last thing opened, so having it means that the socket and cache are there
	// too.
	if (nl.family)
		return true;
	nl.sock = nl_socket_alloc();
	if (!nl.sock || genl_connect(nl.sock) < 0 || genl_ctrl_alloc_cache(nl.sock, &nl.cache) < 0 ||
	    !(nl.family = genl_ctrl_search_by_name(nl.cache, "switch"))) {
		nl_release();
		return false;
	}
	return true;
}

struct nl_msg_free_t {
	void operator()(nl_msg *m) const { nlmsg_free(m); }
};
struct nl_cb_free_t {
	void operator()(nl_cb *c) const { nl_cb_put(c); }
};

using add_fn = std::function<int(nl_msg *)>;
using reply_fn = std::function<int(nl_msg *)>;

struct request_ctx {
	// Points to the caller's function, which has to outlive the receive loop in swlib_request.
	const reply_fn *reply;
	bool finished = false;
};

int on_valid(nl_msg *msg, void *arg)
{
	auto *ctx = static_cast<request_ctx *>(arg);
	// The reply function's result goes straight back to libnl, so it must be a libnl verdict such
	// as NL_SKIP.
	return (*ctx->reply)(msg);
}

int on_finish(nl_msg *, void *arg)
{
	static_cast<request_ctx *>(arg)->finished = true;
	return NL_STOP;
}

// Sends one request (a dump when it adds no attributes) and hands every
// reply to `reply`; 0 or a negative libnl error.
[[nodiscard]] int swlib_request(int cmd, const add_fn &add, const reply_fn &reply)
{
	std::unique_ptr<nl_msg, nl_msg_free_t> msg(nlmsg_alloc());
	if (!msg) {
		fputs("Out of memory!\n", stderr);
		exit(1);
	}
	// Passing nullptr for `add` makes an empty function, which tests false and so selects a dump.
	genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, genl_family_get_id(nl.family), 0,
		    add ? 0 : NLM_F_DUMP, cmd, 0);
	if (add) {
		if (int err = add(msg.get()); err < 0)
			return err;
	}
	std::unique_ptr<nl_cb, nl_cb_free_t> cb(nl_cb_alloc(NL_CB_CUSTOM));
	if (!cb) {
		fputs("nl_cb_alloc failed.\n", stderr);
		exit(1);
	}
	request_ctx ctx{&reply};
	nl_cb_set(cb.get(), NL_CB_VALID, NL_CB_CUSTOM, on_valid, &ctx);
	// A dump ends with a finish message, a single request with an acknowledgement, which
	// nl_send_auto_complete asks for by default. Waiting for the wrong one would leave the loop
	// below without its end signal.
	nl_cb_set(cb.get(), add ? NL_CB_ACK : NL_CB_FINISH, NL_CB_CUSTOM, on_finish, &ctx);
	int err = nl_send_auto_complete(nl.sock, msg.get());
	if (err < 0) {
		fprintf(stderr, "nl_send_auto_complete failed: %d\n", err);
		return err;
	}
	// Replies and the end marker can arrive in separate reads, so reading goes on until on_finish
	// has run. An error reported by the kernel comes back as a negative result and ends the loop
	// too.
	while (!ctx.finished) {
		err = nl_recvmsgs(nl.sock, cb.get());
		if (err < 0)
			return err;
	}
	return 0;
}

// Parses a reply into a table of the family's attributes; false when malformed.
[[nodiscard]] bool parse_reply(nl_msg *msg, nlattr **tb)
{
	return genlmsg_parse(nlmsg_hdr(msg), 0, tb, A_MAX, nullptr) >= 0;
}

std::optional<std::string> get_string(nlattr *a)
{
	if (!a)
		return std::nullopt;
	// The length is bounded by the payload, since the text need not end in a NUL.
	return std::string(static_cast<const char *>(nla_data(a)), strnlen(static_cast<const char *>(nla_data(a)), nla_len(a)));
}

int get_u32(nlattr *a)
{
	// A missing or too short attribute reads as 0, so callers can pass table slots unchecked.
	return a && nla_len(a) >= 4 ? static_cast<int>(nla_get_u32(a)) : 0;
}

void read_portmap(swlib_switch *dev, nlattr *map)
{
	if (!map || dev->ports <= 0)
		return;
	// One default entry per port; ports the reply does not mention keep it.
	dev->portmap.assign(dev->ports, swlib_portmap_entry{});
	nlattr *entry;
	int rem, n = 0;
	nla_for_each_nested(entry, map, rem) {
		if (n >= dev->ports)
			break;
		nlattr *seg = nullptr, *virt = nullptr, *f;
		int frem;
		nla_for_each_nested(f, entry, frem) {
			if (nla_type(f) == PORTMAP_SEGMENT)
				seg = f;
			else if (nla_type(f) == PORTMAP_VIRT)
				virt = f;
		}
		if (seg && virt) {
			dev->portmap[n].segment = get_string(seg);
			dev->portmap[n].virt = get_u32(virt);
		}
		// Counts incomplete entries too, because the position in the list is the port number: if
		// entry 1 lacks a segment, entry 2 still lands at index 2.
		n++;
	}
}

int cmd_for(int group, int base_global, int base_port, int base_vlan)
{
	switch (group) {
	case SWLIB_GROUP_PORT: return base_port;
	case SWLIB_GROUP_VLAN: return base_vlan;
	default: return base_global;
	}
}

int scan_group(swlib_switch *dev, int cmd, int group, std::list<swlib_attr> *list)
{
	// Adding the switch id makes this a plain request, not a dump. Each well-formed reply appends
	// one attribute to the list, and a malformed one is skipped.
	return swlib_request(
		cmd, [dev](nl_msg *m) { return nla_put_u32(m, A_ID, dev->id); },
		[dev, group, list](nl_msg *m) {
			nlattr *tb[A_MAX + 1];
			if (!parse_reply(m, tb))
				return NL_SKIP;
			swlib_attr &a = list->emplace_back();
			a.dev = dev;
			a.group = group;
			a.id = get_u32(tb[A_OP_ID]);
			a.type = get_u32(tb[A_OP_TYPE]);
			a.name = get_string(tb[A_OP_NAME]);
			a.description = get_string(tb[A_OP_DESCRIPTION]).value_or("");
			return NL_SKIP;
		});
}

// Request attributes naming the switch, the attribute and its port or VLAN.
int put_target(nl_msg *m, swlib_switch *dev, swlib_attr *attr, int port_vlan)
{
	if (nla_put_u32(m, A_ID, dev->id) < 0 || nla_put_u32(m, A_OP_ID, attr->id) < 0)
		return -NLE_NOMEM;
	// The index is sent only for port and VLAN attributes; for a global one port_vlan is ignored.
	if (attr->group == SWLIB_GROUP_PORT && nla_put_u32(m, A_OP_PORT, port_vlan) < 0)
		return -NLE_NOMEM;
	if (attr->group == SWLIB_GROUP_VLAN && nla_put_u32(m, A_OP_VLAN, port_vlan) < 0)
		return -NLE_NOMEM;
	return 0;
}

void read_ports(swlib_val *val, nlattr *list, int max)
{
	val->ports.clear();
	nlattr *entry;
	int rem;
	nla_for_each_nested(entry, list, rem) {
		// `max` is the switch's port count, so a longer list in the reply is cut off there.
		if (static_cast<int>(val->ports.size()) >= max)
			break;
		if (nla_type(entry) != A_PORT)
			continue;
		swlib_port_entry p;
		nlattr *f;
		int frem;
		nla_for_each_nested(f, entry, frem) {
			if (nla_type(f) == PORT_ID)
				p.id = get_u32(f);
			else if (nla_type(f) == PORT_TAGGED)
				p.flags |= SWLIB_PORT_TAGGED;
		}
		val->ports.push_back(p);
	}
	val->len = static_cast<int>(val->ports.size());
}

void read_link(swlib_val *val, nlattr *nest)
{
	// Starts from a fresh state, so flags missing from the reply do not linger from an earlier
	// read into the same value.
	swlib_link_state l;
	nlattr *f;
	int rem;
	nla_for_each_nested(f, nest, rem) {
		switch (nla_type(f)) {
		case LINK_UP: l.flags |= SWLIB_LINK_UP; break;
		case LINK_DUPLEX: l.flags |= SWLIB_LINK_DUPLEX; break;
		case LINK_ANEG: l.flags |= SWLIB_LINK_ANEG; break;
		case LINK_TX_FLOW: l.flags |= SWLIB_LINK_TX_FLOW; break;
		case LINK_RX_FLOW: l.flags |= SWLIB_LINK_RX_FLOW; break;
		case LINK_SPEED: l.speed = get_u32(f); break;
		case LINK_EEE_100: l.eee |= SWLIB_EEE_100; break;
		case LINK_EEE_1000: l.eee |= SWLIB_EEE_1000; break;
		}
	}
	val->link = l;
}

int put_value(nl_msg *m, swlib_attr *attr, const swlib_val *val)
{
	switch (attr->type) {
	case SWLIB_TYPE_INT:
		return nla_put_u32(m, A_OP_VALUE_INT, static_cast<uint32_t>(val->i));
	case SWLIB_TYPE_STRING:
		return nla_put_string(m, A_OP_VALUE_STR, val->s ? val->s->c_str() : "");
	case SWLIB_TYPE_PORTS: {
		// An empty list adds no value attribute; the request then carries only its target.
		if (val->ports.empty())
			return 0;
		nlattr *list = nla_nest_start(m, A_OP_VALUE_PORTS);
		if (!list)
			return -NLE_NOMEM;
		for (const swlib_port_entry &p : val->ports) {
			nlattr *e = nla_nest_start(m, A_PORT);
			// A nest left open by a failure does no harm, as swlib_request drops the message
			// unsent.
			if (!e || nla_put_u32(m, PORT_ID, p.id) < 0 ||
			    ((p.flags & SWLIB_PORT_TAGGED) && nla_put_flag(m, PORT_TAGGED) < 0))
				return -NLE_NOMEM;
			nla_nest_end(m, e);
		}
		nla_nest_end(m, list);
		return 0;
	}
	case SWLIB_TYPE_LINK: {
		nlattr *n = nla_nest_start(m, A_OP_VALUE_LINK);
		// Only duplex, autonegotiation and speed are sent. The up, flow-control and EEE fields are
		// filled when reading but not written.
		if (!n || ((val->link.flags & SWLIB_LINK_DUPLEX) && nla_put_flag(m, LINK_DUPLEX) < 0) ||
		    ((val->link.flags & SWLIB_LINK_ANEG) && nla_put_flag(m, LINK_ANEG) < 0) ||
		    nla_put_u32(m, LINK_SPEED, val->link.speed) < 0)
			return -NLE_NOMEM;
		nla_nest_end(m, n);
		return 0;
	}
	case SWLIB_TYPE_NONE:
		return 0;
	default:
		return -NLE_INVAL;
	}
}

} // namespace

const early_setting early_settings[2] = {
	{"reset", "1"},
	{"enable_vlan", "1"},
};

swlib_switch::swlib_switch() { nl.records++; }

swlib_switch::~swlib_switch()
{
	// The last record to go takes the shared connection with it, so the order in which records are
	// freed does not matter.
	if (--nl.records == 0)
		nl_release();
}

void swlib_list(void)
{
	if (!nl_open())
		return;
	(void)swlib_request(CMD_GET_SWITCH, nullptr, [](nl_msg *m) {
		nlattr *tb[A_MAX + 1];
		if (!parse_reply(m, tb) || !tb[A_DEV_NAME] || !tb[A_NAME])
			return NL_SKIP;
		printf("Found: %s - %s\n", get_string(tb[A_DEV_NAME])->c_str(),
		       get_string(tb[A_ALIAS]).value_or("").c_str());
		return NL_SKIP;
	});
	// Listing creates no records, so no destructor would close the connection. It stays open if
	// other records still use it.
	if (nl.records == 0)
		nl_release();
}

swlib_switch *swlib_connect(const char *name)
{
	if (!nl_open())
		return nullptr;
	// `tail` points at the link to fill next, which keeps the records in reply order without a
	// special case for the first.
	swlib_switch *first = nullptr, **tail = &first;
	(void)swlib_request(CMD_GET_SWITCH, nullptr, [&](nl_msg *m) {
		nlattr *tb[A_MAX + 1];
		if (!parse_reply(m, tb) || !tb[A_DEV_NAME])
			return NL_SKIP;
		std::string dev_name = *get_string(tb[A_DEV_NAME]);
		std::optional<std::string> alias = get_string(tb[A_ALIAS]);
		// A null name matches each switch; otherwise either the device name or the alias has to be
		// equal.
		if (name && dev_name != name && (!alias || *alias != name))
			return NL_SKIP;
		auto *dev = new swlib_switch;
		snprintf(dev->dev_name, sizeof(dev->dev_name), "%s", dev_name.c_str());
		dev->id = get_u32(tb[A_ID]);
		dev->alias = alias.value_or("");
		dev->name = get_string(tb[A_NAME]).value_or("");
		dev->vlans = get_u32(tb[A_VLANS]);
		dev->ports = get_u32(tb[A_PORTS]);
		dev->cpu_port = get_u32(tb[A_CPU_PORT]);
		// Must follow the assignment of dev->ports, which sizes the map.
		read_portmap(dev, tb[A_PORTMAP]);
		*tail = dev;
		tail = &dev->next;
		return NL_SKIP;
	});
	// With no match there is no record whose destructor would release the connection.
	if (!first && nl.records == 0)
		nl_release();
	return first;
}

int swlib_scan(swlib_switch *dev)
{
	// A switch with attributes already listed is not asked again; a second scan would append them
	// twice.
	if (!dev->ops.empty() || !dev->port_ops.empty() || !dev->vlan_ops.empty())
		return 0;
	if (int err = scan_group(dev, CMD_LIST_GLOBAL, SWLIB_GROUP_GLOBAL, &dev->ops); err < 0)
		return err;
	if (int err = scan_group(dev, CMD_LIST_PORT, SWLIB_GROUP_PORT, &dev->port_ops); err < 0)
		return err;
	return scan_group(dev, CMD_LIST_VLAN, SWLIB_GROUP_VLAN, &dev->vlan_ops);
}

swlib_attr *swlib_lookup_attr(swlib_switch *dev, int group, std::string_view name)
{
	// A group other than port or VLAN selects the global list. The result points into that list
	// and is valid as long as the switch record.
	std::list<swlib_attr> *list = group == SWLIB_GROUP_PORT   ? &dev->port_ops
				      : group == SWLIB_GROUP_VLAN ? &dev->vlan_ops
								  : &dev->ops;
	for (swlib_attr &a : *list)
		if (a.name && *a.name == name)
			return &a;
	return nullptr;
}

int swlib_get_attr(swlib_switch *dev, swlib_attr *attr, swlib_val *val)
{
	val->attr = attr;
	// Stays in place unless a reply brings a value, so an acknowledged request without one still
	// returns an error.
	val->err = -22;
	int max = dev->ports;
	int err = swlib_request(
		cmd_for(attr->group, CMD_GET_GLOBAL, CMD_GET_PORT, CMD_GET_VLAN),
		[&](nl_msg *m) { return put_target(m, dev, attr, val->port_vlan); },
		[val, max](nl_msg *m) {
			nlattr *tb[A_MAX + 1];
			if (!parse_reply(m, tb))
				return NL_SKIP;
			// The attribute present in the reply decides which member is filled, not attr->type.
			if (tb[A_OP_VALUE_INT]) {
				val->i = get_u32(tb[A_OP_VALUE_INT]);
				val->err = 0;
			} else if (tb[A_OP_VALUE_STR]) {
				val->s = get_string(tb[A_OP_VALUE_STR]);
				val->err = 0;
			} else if (tb[A_OP_VALUE_PORTS]) {
				read_ports(val, tb[A_OP_VALUE_PORTS], max);
				val->err = 0;
			} else if (tb[A_OP_VALUE_LINK]) {
				read_link(val, tb[A_OP_VALUE_LINK]);
				val->err = 0;
			}
			return NL_SKIP;
		});
	return err < 0 ? err : val->err;
}

int swlib_set_attr(swlib_switch *dev, swlib_attr *attr, swlib_val *val)
{
	return swlib_request(
		cmd_for(attr->group, CMD_SET_GLOBAL, CMD_SET_PORT, CMD_SET_VLAN),
		[&](nl_msg *m) {
			int err = put_target(m, dev, attr, val->port_vlan);
			if (err < 0)
				return err;
			err = put_value(m, attr, val);
			// A type that cannot be sent keeps its own error; other failures mean that the message
			// had no room left.
			return err < 0 ? (err == -NLE_INVAL ? err : -NLE_NOMEM) : 0;
		},
		[](nl_msg *) { return NL_SKIP; });
}

int swlib_set_attr_string(swlib_switch *dev, swlib_attr *attr, int port_vlan, const char *text)
{
	// Text is converted by the attribute's type before anything is sent, so a number or port list
	// that does not parse returns -1 and leaves the switch untouched.
	swlib_val val;
	val.attr = attr;
	val.port_vlan = port_vlan;
	switch (attr->type) {
	case SWLIB_TYPE_INT:
		if (!text || swlib_parse_int(text, &val.i) < 0)
			return -1;
		break;
	case SWLIB_TYPE_STRING:
		val.s = text ? text : "";
		break;
	case SWLIB_TYPE_PORTS:
		if (swlib_parse_ports(text ? text : "", dev->ports, &val.ports) < 0)
			return -1;
		val.len = static_cast<int>(val.ports.size());
		break;
	case SWLIB_TYPE_LINK:
		swlib_parse_link(text ? text : "", &val.link);
		break;
	case SWLIB_TYPE_NONE:
		// These attributes act by being set, so "0" means leave it: success is returned without a
		// request. Null or other text sends one.
		if (text && strcmp(text, "0") == 0)
			return 0;
		break;
	default:
		return -1;
	}
	return swlib_set_attr(dev, attr, &val);
}

void swlib_free(swlib_switch *dev)
{
	delete dev;
}

void swlib_free_all(swlib_switch *dev)
{
	while (dev) {
		// Read before the record is deleted, since the link lives inside it. A null list is a
		// no-op.
		swlib_switch *next = dev->next;
		swlib_free(dev);
		dev = next;
	}
}
