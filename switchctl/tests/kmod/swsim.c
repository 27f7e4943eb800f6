// SPDX-License-Identifier: GPL-2.0
/*
 * swsim: a simulated Ethernet switch behind the "switch" generic-netlink
 * family, for testing switchctl in a throw-away guest.
 *
 * One switch, "switch0" (alias "mt7530"): seven ports with the CPU on port 6,
 * sixteen VLAN entries, and the attributes the board's switch offers:
 * global enable_vlan, mib, apply and reset; per port pvid, link and mib; per
 * VLAN vid and ports. Writes go to a staged copy that `apply` makes current;
 * reads show the staged copy. Link states are fixed per port and can be
 * changed by a write to `link`.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/string.h>
#include <net/genetlink.h>

// Answers generic-netlink requests from tables of attributes, one table each for the switch, its
// ports and its VLAN entries. A client dumps the switch, lists a group to learn attribute ids,
// then gets or sets by id. Get and set requests go through lookup, which checks the switch, the id
// and the index, so the handlers can use the index on the arrays directly. The handlers run under
// one mutex and work on the staged state, the applied state and the link table. The same reset
// values are loaded at module start and by a write to `reset`.
#define SW_PORTS 7
#define SW_CPU_PORT 6
#define SW_VLANS 16

// The order is the numbering used in messages, so a name inserted in the middle would shift the
// ones after it. A_MAX sizes the policy table and is the family's highest accepted attribute.
enum {
	A_UNSPEC, A_TYPE, A_ID, A_DEV_NAME, A_ALIAS, A_NAME, A_VLANS, A_PORTS,
	A_PORTMAP, A_CPU_PORT, A_OP_ID, A_OP_TYPE, A_OP_NAME, A_OP_PORT,
	A_OP_VLAN, A_OP_VALUE_INT, A_OP_VALUE_STR, A_OP_VALUE_PORTS,
	A_OP_VALUE_LINK, A_OP_DESCRIPTION, A_PORT, A_MAX = 21,
};

// Each group has its list, get and set commands in a row; group_of maps them back to the attribute
// table.
enum {
	C_UNSPEC, C_GET_SWITCH, C_NEW_ATTR, C_LIST_GLOBAL, C_GET_GLOBAL,
	C_SET_GLOBAL, C_LIST_PORT, C_GET_PORT, C_SET_PORT, C_LIST_VLAN,
	C_GET_VLAN, C_SET_VLAN,
};

// Sent to the client as A_OP_TYPE. The values 1 to 5 match swlib_type in swlib.h and must stay in
// step with it.
enum { T_UNSPEC, T_INT, T_STRING, T_PORTS, T_LINK, T_NOVAL };

enum { G_GLOBAL, G_VLAN, G_PORT };

struct sw_link {
	bool up, duplex, aneg, tx_flow, rx_flow, eee100, eee1000;
	u32 speed;
};

// One VLAN table entry. Its index in the table is what requests name; vid is a separate value that
// merely starts out equal to the index.
struct sw_vlan {
	u32 vid;
	u32 members;	/* bit n: port n */
	u32 tagged;
};

struct sw_state {
	u32 enable_vlan;
	u32 pvid[SW_PORTS];
	struct sw_vlan vlan[SW_VLANS];
};

// Held by sw_get_attr and sw_set_attr around the handler call, so handlers touch the state below
// without locking. Listing and dumping do without it because they read only constant data.
static DEFINE_MUTEX(sw_lock);
static struct sw_state staged, current_state;
// Kept outside sw_state: a write to `link` takes effect at once, and `apply` does not copy it.
static struct sw_link links[SW_PORTS];
// Counts the writes to `apply` since the module was loaded; `reset` leaves it as it is.
static u32 applies;

// A port that is down has no speed in its reply, so ports 0 and 5 start with every field zero.
static const struct sw_link initial_links[SW_PORTS] = {
	[0] = { },
	[1] = { .up = true, .duplex = true, .aneg = true, .tx_flow = true, .rx_flow = true, .speed = 1000 },
	[2] = { .up = true, .speed = 100 },
	[3] = { .up = true, .duplex = true, .aneg = true, .eee100 = true, .eee1000 = true, .speed = 1000 },
	[4] = { .up = true, .duplex = true, .speed = 10 },
	[5] = { },
	[6] = { .up = true, .duplex = true, .speed = 1000 },
};

/* Segment and virtual port of each port; none for port 5 and the CPU. */
static const struct { const char *segment; u32 virt; } portmap[SW_PORTS] = {
	{ "lan", 1 }, { "lan", 2 }, { "lan", 3 }, { "lan", 4 }, { "wan", 1 },
	{ NULL, 0 }, { NULL, 0 },
};

// Clears everything, then gives each VLAN entry its own index as vid, so entry 3 starts with vid 3
// and no members.
static void sw_reset(struct sw_state *s)
{
	int i;

	memset(s, 0, sizeof(*s));
	for (i = 0; i < SW_VLANS; i++)
		s->vlan[i].vid = i;
}

struct sw_attr;
typedef int (*sw_get_fn)(const struct sw_attr *a, u32 index, struct sk_buff *msg);
typedef int (*sw_set_fn)(const struct sw_attr *a, u32 index, struct genl_info *info);

// One row of an attribute table. The row's position is the id that sw_list_attrs announces and
// lookup accepts, and a null get or set makes that direction fail with -EOPNOTSUPP.
struct sw_attr {
	int type;
	const char *name;
	const char *description;
	sw_get_fn get;
	sw_set_fn set;
};

// Fetches the integer of a set request. The value is optional in the message, so its absence has
// to be caught here before it is read.
static int need_int(struct genl_info *info, u32 *v)
{
	if (!info->attrs[A_OP_VALUE_INT])
		return -EINVAL;
	*v = nla_get_u32(info->attrs[A_OP_VALUE_INT]);
	return 0;
}

static int get_enable_vlan(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	return nla_put_u32(m, A_OP_VALUE_INT, staged.enable_vlan);
}

static int set_enable_vlan(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	u32 v;
	int err = need_int(info, &v);

	if (err)
		return err;
	// Any nonzero value is stored as 1, so writing 5 reads back as 1.
	staged.enable_vlan = !!v;
	return 0;
}

// Reports the applied state, unlike get_enable_vlan. After a write of 1 to enable_vlan the text
// still ends in `vlan 0` until `apply`, and then becomes `applied 1 vlan 1` if that was the first
// one.
static int get_global_mib(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "applied %u vlan %u", applies, current_state.enable_vlan);
	return nla_put_string(m, A_OP_VALUE_STR, buf);
}

// Resets the staged and the applied state together, so the defaults hold without a following
// `apply`. Link settings return to their initial values too.
static int set_reset(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	sw_reset(&staged);
	sw_reset(&current_state);
	memcpy(links, initial_links, sizeof(links));
	return 0;
}

static int set_apply(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	current_state = staged;
	applies++;
	return 0;
}

static int get_pvid(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	return nla_put_u32(m, A_OP_VALUE_INT, staged.pvid[i]);
}

static int set_pvid(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	u32 v;
	int err = need_int(info, &v);

	if (err)
		return err;
	// A pvid must be below the number of VLAN entries, so 15 is the highest accepted value here,
	// although a vid can be larger.
	if (v >= SW_VLANS)
		return -EINVAL;
	staged.pvid[i] = v;
	return 0;
}

// Sends each true property as a flag and leaves out the false ones, so absence means off. The
// speed is included only for a port that is up. On a full message the nest is left open, which is
// fine because sw_get_attr frees the whole message on an error.
static int get_link(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	const struct sw_link *l = &links[i];
	struct nlattr *n = nla_nest_start(m, A_OP_VALUE_LINK);

	if (!n)
		return -EMSGSIZE;
	if ((l->up && nla_put_flag(m, 1)) ||
	    (l->duplex && nla_put_flag(m, 2)) ||
	    (l->aneg && nla_put_flag(m, 3)) ||
	    (l->tx_flow && nla_put_flag(m, 4)) ||
	    (l->rx_flow && nla_put_flag(m, 5)) ||
	    (l->up && nla_put_u32(m, 6, l->speed)) ||
	    (l->eee100 && nla_put_flag(m, 7)) ||
	    (l->eee1000 && nla_put_flag(m, 8)))
		return -EMSGSIZE;
	nla_nest_end(m, n);
	return 0;
}

// Replaces duplex, autonegotiation and speed as a set: a flag missing from the request turns that
// property off, and a missing speed becomes 0. The up state, flow control and EEE fields keep
// their values.
static int set_link(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	struct nlattr *tb[9] = { };
	struct nlattr *nla, *pos;
	int rem;

	nla = info->attrs[A_OP_VALUE_LINK];
	if (!nla)
		return -EINVAL;
	// Types beyond the array are ignored. When a type occurs twice, the last one counts.
	nla_for_each_nested(pos, nla, rem)
		if (nla_type(pos) < ARRAY_SIZE(tb))
			tb[nla_type(pos)] = pos;
	// The policy only says that the link value is nested, so the length of the speed is checked
	// here before four bytes are read from it. It happens before the first assignment, so a
	// rejected request changes nothing.
	if (tb[6] && nla_len(tb[6]) < 4)
		return -EINVAL;
	links[i].duplex = !!tb[2];
	links[i].aneg = !!tb[3];
	links[i].speed = tb[6] ? nla_get_u32(tb[6]) : 0;
	return 0;
}

static int get_port_mib(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	char buf[64];

	snprintf(buf, sizeof(buf), "port %u tx 0 rx 0", i);
	return nla_put_string(m, A_OP_VALUE_STR, buf);
}

static int get_vid(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	return nla_put_u32(m, A_OP_VALUE_INT, staged.vlan[i].vid);
}

static int set_vid(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	u32 v;
	int err = need_int(info, &v);

	if (err)
		return err;
	if (v > 4095)
		return -EINVAL;
	staged.vlan[i].vid = v;
	return 0;
}

// Builds one nested A_PORT per member, in ascending port order, with the number as type 1 and a
// flag of type 2 when tagged. An entry without members yields an empty list, not an error.
static int get_vlan_ports(const struct sw_attr *a, u32 i, struct sk_buff *m)
{
	const struct sw_vlan *v = &staged.vlan[i];
	struct nlattr *list, *p;
	u32 port;

	list = nla_nest_start(m, A_OP_VALUE_PORTS);
	if (!list)
		return -EMSGSIZE;
	for (port = 0; port < SW_PORTS; port++) {
		if (!(v->members & BIT(port)))
			continue;
		p = nla_nest_start(m, A_PORT);
		if (!p || nla_put_u32(m, 1, port) ||
		    ((v->tagged & BIT(port)) && nla_put_flag(m, 2)))
			return -EMSGSIZE;
		nla_nest_end(m, p);
	}
	nla_nest_end(m, list);
	return 0;
}

// Replaces the whole membership of the entry. Ports 0 and 6 with 6 tagged give members 0x41 and
// tagged 0x40; a request without a port list empties the entry.
static int set_vlan_ports(const struct sw_attr *a, u32 i, struct genl_info *info)
{
	struct nlattr *nla = info->attrs[A_OP_VALUE_PORTS];
	struct nlattr *pos, *f;
	// Collected in locals and stored only after the loop, so a bad port late in the list leaves
	// the staged entry unchanged.
	u32 members = 0, tagged = 0, port;
	int rem, frem;
	bool have;

	if (nla) {
		nla_for_each_nested(pos, nla, rem) {
			if (nla_type(pos) != A_PORT)
				return -EINVAL;
			// Tells a real port 0 from an entry that carries no port number.
			have = false;
			port = 0;
			nla_for_each_nested(f, pos, frem) {
				if (nla_type(f) == 1 && nla_len(f) >= 4) {
					port = nla_get_u32(f);
					have = true;
				}
			}
			if (!have || port >= SW_PORTS)
				return -EINVAL;
			members |= BIT(port);
			// A second pass, because the tagged flag may come before the number and the bit can be
			// set only once the port is known and in range.
			nla_for_each_nested(f, pos, frem)
				if (nla_type(f) == 2)
					tagged |= BIT(port);
		}
	}
	staged.vlan[i].members = members;
	staged.vlan[i].tagged = tagged;
	return 0;
}

// Table order defines the attribute ids, here 0 for enable_vlan to 3 for reset, so reordering rows
// changes what a listed id refers to.
static const struct sw_attr global_attrs[] = {
	{ T_INT, "enable_vlan", "Enable VLAN mode", get_enable_vlan, set_enable_vlan },
	{ T_STRING, "mib", "Get switch counters", get_global_mib, NULL },
	{ T_NOVAL, "apply", "Activate changes in the hardware", NULL, set_apply },
	{ T_NOVAL, "reset", "Reset the switch", NULL, set_reset },
};

static const struct sw_attr port_attrs[] = {
	{ T_INT, "pvid", "Primary VLAN ID", get_pvid, set_pvid },
	{ T_LINK, "link", "Get port link information", get_link, set_link },
	{ T_STRING, "mib", "Get port counters", get_port_mib, NULL },
};

static const struct sw_attr vlan_attrs[] = {
	{ T_INT, "vid", "VLAN ID (0-4094)", get_vid, set_vid },
	{ T_PORTS, "ports", "VLAN port mapping", get_vlan_ports, set_vlan_ports },
};

// Declared ahead of its definition because the message builders need the family, while the family
// needs the operations table that points to those builders.
static struct genl_family sw_family;

static const struct nla_policy sw_policy[A_MAX + 1] = {
	[A_TYPE] = { .type = NLA_U32 },
	[A_ID] = { .type = NLA_U32 },
	[A_OP_ID] = { .type = NLA_U32 },
	[A_OP_PORT] = { .type = NLA_U32 },
	[A_OP_VLAN] = { .type = NLA_U32 },
	[A_OP_VALUE_INT] = { .type = NLA_U32 },
	[A_OP_VALUE_STR] = { .type = NLA_NUL_STRING },
	[A_OP_VALUE_PORTS] = { .type = NLA_NESTED },
	[A_OP_VALUE_LINK] = { .type = NLA_NESTED },
};

// Writes the complete description of the switch as one message, or cancels it and returns
// -EMSGSIZE when it does not fit.
static int put_switch(struct sk_buff *msg, u32 portid, u32 seq, int flags)
{
	struct nlattr *map, *e;
	void *hdr;
	int i;

	hdr = genlmsg_put(msg, portid, seq, &sw_family, flags, C_NEW_ATTR);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_u32(msg, A_ID, 0) ||
	    nla_put_string(msg, A_DEV_NAME, "switch0") ||
	    nla_put_string(msg, A_ALIAS, "mt7530") ||
	    nla_put_string(msg, A_NAME, "mt7530") ||
	    nla_put_u32(msg, A_VLANS, SW_VLANS) ||
	    nla_put_u32(msg, A_PORTS, SW_PORTS) ||
	    nla_put_u32(msg, A_CPU_PORT, SW_CPU_PORT))
		goto fail;
	map = nla_nest_start(msg, A_PORTMAP);
	if (!map)
		goto fail;
	// Ports are identified by position alone, so an unmapped port still gets an empty entry;
	// skipping port 5 would make port 6 look like port 5.
	for (i = 0; i < SW_PORTS; i++) {
		e = nla_nest_start(msg, A_PORT);
		if (!e)
			goto fail;
		if (portmap[i].segment &&
		    (nla_put_string(msg, 1, portmap[i].segment) ||
		     nla_put_u32(msg, 2, portmap[i].virt)))
			goto fail;
		nla_nest_end(msg, e);
	}
	nla_nest_end(msg, map);
	genlmsg_end(msg, hdr);
	return 0;
fail:
	genlmsg_cancel(msg, hdr);
	return -EMSGSIZE;
}

// The kernel calls this again until it returns 0. args[0] remembers between calls that the single
// switch has been sent: the first call returns the message length, the second ends the dump.
static int sw_dump_switches(struct sk_buff *skb, struct netlink_callback *cb)
{
	if (cb->args[0])
		return 0;
	if (put_switch(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI))
		return -EMSGSIZE;
	cb->args[0] = 1;
	return skb->len;
}

// Selects the table for a command and returns its group. The VLAN commands are the default case,
// so a command added for another group needs its own case.
static int group_of(u8 cmd, const struct sw_attr **attrs, int *n)
{
	switch (cmd) {
	case C_LIST_GLOBAL: case C_GET_GLOBAL: case C_SET_GLOBAL:
		*attrs = global_attrs;
		*n = ARRAY_SIZE(global_attrs);
		return G_GLOBAL;
	case C_LIST_PORT: case C_GET_PORT: case C_SET_PORT:
		*attrs = port_attrs;
		*n = ARRAY_SIZE(port_attrs);
		return G_PORT;
	default:
		*attrs = vlan_attrs;
		*n = ARRAY_SIZE(vlan_attrs);
		return G_VLAN;
	}
}

// The id is required even though 0 is the only switch there is.
static int check_switch(struct genl_info *info)
{
	if (!info->attrs[A_ID] || nla_get_u32(info->attrs[A_ID]) != 0)
		return -EINVAL;
	return 0;
}

// Sends a separate message for each attribute, numbered by its row. An error midway ends the
// listing, with the earlier messages already sent.
static int sw_list_attrs(struct sk_buff *skb, struct genl_info *info)
{
	const struct sw_attr *attrs;
	struct sk_buff *msg;
	void *hdr;
	int i, n, err;

	err = check_switch(info);
	if (err)
		return err;
	group_of(info->genlhdr->cmd, &attrs, &n);
	for (i = 0; i < n; i++) {
		msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
		if (!msg)
			return -ENOMEM;
		hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &sw_family,
				  NLM_F_MULTI, info->genlhdr->cmd);
		if (!hdr ||
		    nla_put_u32(msg, A_OP_ID, i) ||
		    nla_put_u32(msg, A_OP_TYPE, attrs[i].type) ||
		    nla_put_string(msg, A_OP_NAME, attrs[i].name) ||
		    nla_put_string(msg, A_OP_DESCRIPTION, attrs[i].description)) {
			nlmsg_free(msg);
			return -EMSGSIZE;
		}
		genlmsg_end(msg, hdr);
		// The send takes over the message whether or not it succeeds, so it must not be freed
		// after this call.
		err = genlmsg_unicast(genl_info_net(info), msg, info->snd_portid);
		if (err)
			return err;
	}
	return 0;
}

/* The attribute and the port or VLAN index a get or set request names. */
static int lookup(struct genl_info *info, const struct sw_attr **a, u32 *index)
{
	const struct sw_attr *attrs;
	int n, group, err;
	u32 id;

	err = check_switch(info);
	if (err)
		return err;
	// Ids are relative to the group: id 0 is enable_vlan in a global request, pvid in a port
	// request and vid in a VLAN request.
	group = group_of(info->genlhdr->cmd, &attrs, &n);
	if (!info->attrs[A_OP_ID])
		return -EINVAL;
	id = nla_get_u32(info->attrs[A_OP_ID]);
	if (id >= n)
		return -EINVAL;
	*a = &attrs[id];
	*index = 0;
	// Global attributes keep index 0, and their handlers ignore it.
	if (group == G_PORT) {
		if (!info->attrs[A_OP_PORT])
			return -EINVAL;
		*index = nla_get_u32(info->attrs[A_OP_PORT]);
		if (*index >= SW_PORTS)
			return -EINVAL;
	} else if (group == G_VLAN) {
		if (!info->attrs[A_OP_VLAN])
			return -EINVAL;
		*index = nla_get_u32(info->attrs[A_OP_VLAN]);
		if (*index >= SW_VLANS)
			return -EINVAL;
	}
	return 0;
}

// Builds the reply under the lock, so the values in it belong to one state. The error code is set
// ahead of each step that jumps to `out`, which is the single place where the lock is released.
static int sw_get_attr(struct sk_buff *skb, struct genl_info *info)
{
	const struct sw_attr *a;
	struct sk_buff *msg;
	void *hdr;
	u32 index;
	int err;

	mutex_lock(&sw_lock);
	err = lookup(info, &a, &index);
	if (err)
		goto out;
	err = -EOPNOTSUPP;
	if (!a->get)
		goto out;
	err = -ENOMEM;
	msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		goto out;
	hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &sw_family, 0,
			  info->genlhdr->cmd);
	err = hdr ? a->get(a, index, msg) : -EMSGSIZE;
	if (err) {
		// Still owned here because it was not sent; a handler may have left it half filled.
		nlmsg_free(msg);
		goto out;
	}
	genlmsg_end(msg, hdr);
	err = genlmsg_unicast(genl_info_net(info), msg, info->snd_portid);
out:
	mutex_unlock(&sw_lock);
	return err;
}

// Sends no reply of its own; the returned code is the result of the request.
static int sw_set_attr(struct sk_buff *skb, struct genl_info *info)
{
	const struct sw_attr *a;
	u32 index;
	int err;

	mutex_lock(&sw_lock);
	err = lookup(info, &a, &index);
	if (!err)
		err = a->set ? a->set(a, index, info) : -EOPNOTSUPP;
	mutex_unlock(&sw_lock);
	return err;
}

#define LIST_OP(c) { .cmd = c, .doit = sw_list_attrs, \
	.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP }
#define GET_OP(c) { .cmd = c, .doit = sw_get_attr, \
	.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP }
// Writing needs administrative rights (CAP_NET_ADMIN), while listing and reading are open to other
// users.
#define SET_OP(c) { .cmd = c, .doit = sw_set_attr, .flags = GENL_ADMIN_PERM, \
	.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP }

static const struct genl_ops sw_ops[] = {
	{ .cmd = C_GET_SWITCH, .dumpit = sw_dump_switches,
	  .validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP },
	LIST_OP(C_LIST_GLOBAL), GET_OP(C_GET_GLOBAL), SET_OP(C_SET_GLOBAL),
	LIST_OP(C_LIST_PORT), GET_OP(C_GET_PORT), SET_OP(C_SET_PORT),
	LIST_OP(C_LIST_VLAN), GET_OP(C_GET_VLAN), SET_OP(C_SET_VLAN),
};

static struct genl_family sw_family = {
	.name = "switch",
	.version = 1,
	.maxattr = A_MAX,
	.policy = sw_policy,
	.module = THIS_MODULE,
	.ops = sw_ops,
	.n_ops = ARRAY_SIZE(sw_ops),
	.resv_start_op = C_SET_VLAN + 1,
	/* Reachable from every network namespace: the firmware booted in a
	 * sandbox of the guest finds its switch as on the board. */
	.netnsok = true,
};

// The state is filled before the family is registered, because requests can arrive as soon as
// registration succeeds.
static int __init swsim_init(void)
{
	sw_reset(&staged);
	sw_reset(&current_state);
	memcpy(links, initial_links, sizeof(links));
	return genl_register_family(&sw_family);
}

static void __exit swsim_exit(void)
{
	genl_unregister_family(&sw_family);
}

module_init(swsim_init);
module_exit(swsim_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Simulated switch for the switch generic-netlink family");
