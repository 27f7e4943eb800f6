// radioinfo_hub: a configuration value of a wireless interface from network.wireless's status on the bus.
#include "radioinfo.h"

#include "hub/libhub.h"
#include "vazavuz/tlvmsg.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Fetches one string option of an interface by asking network.wireless for its status and
// searching the reply for a matching ifname. The query struct carries the request and the caller's
// buffer into the callback through hub_request's priv, and found carries the outcome back.
struct query {
	const char *ifname;
	const char *field;
	char *buf;
	size_t len;
	bool found = false;
};

tlv_attr *member(tlv_attr *table, const char *name, int type)
{
	tlv_attr *cur;
	int rem;
	tlvmsg_for_each_member(cur, table, rem)
		if (tlvmsg_type(cur) == type && strcmp(tlvmsg_name(cur), name) == 0)
			return cur;
	return nullptr;
}

// Walks radios, then their interfaces, then the config table. Tables without the expected members
// are skipped, and found makes later replies return at once, so the first match wins.
void on_status(hub_request *req, int, tlv_attr *msg)
{
	auto *q = static_cast<query *>(req->priv);
	tlv_attr *radio;
	int rem;
	if (!msg || q->found)
		return;
	tlv_for_each_attr(radio, tlv_data(msg), tlv_len(msg), rem) {
		if (tlvmsg_type(radio) != TLVMSG_TYPE_TABLE)
			continue;
		tlv_attr *ifaces = member(radio, "interfaces", TLVMSG_TYPE_ARRAY);
		if (!ifaces)
			continue;
		tlv_attr *iface;
		int r2;
		tlvmsg_for_each_member(iface, ifaces, r2) {
			if (tlvmsg_type(iface) != TLVMSG_TYPE_TABLE)
				continue;
			tlv_attr *name = member(iface, "ifname", TLVMSG_TYPE_STRING);
			tlv_attr *config = member(iface, "config", TLVMSG_TYPE_TABLE);
			if (!name || !config || strcmp(tlvmsg_get_string(name), q->ifname) != 0)
				continue;
			if (tlv_attr *v = member(config, q->field, TLVMSG_TYPE_STRING)) {
				snprintf(q->buf, q->len, "%s", tlvmsg_get_string(v));
				q->found = true;
				return;
			}
		}
	}
}

struct hub_free_t {
	void operator()(hub_context *c) const { hub_free(c); }
};

} // namespace

extern "C" int radioinfo_hub_query(const char *ifname, const char *field, char *buf, size_t len)
{
	std::unique_ptr<hub_context, hub_free_t> ctx(hub_connect(nullptr));
	uint32_t id;
	if (!ctx || hub_lookup_id(ctx.get(), "network.wireless", &id) != 0)
		return -1;
	// q lives on this stack frame, which works because its result is read right after the invoke
	// with its timeout of 250.
	query q{ifname, field, buf, len};
	if (hub_invoke(ctx.get(), id, "status", nullptr, on_status, &q, 250) != 0 || !q.found)
		return -1;
	return 0;
}
