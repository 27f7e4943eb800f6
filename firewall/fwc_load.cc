// fwc_load: the configured state from the store and the bus, and the run-state file.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>

#include "firewall/fwc_state.h"
#include "hub/libhub.h"
#include "qconf/libqconf.h"
#include "vazavuz/tlvmsg.h"

namespace {

// Turns three sources of firewall configuration, the firewall package in the store, JSON-like
// messages from the hub and a saved run-state file, into the typed lists of an fwc_state, and
// writes that run-state file back. Every source is first flattened into raw sections of name and
// text options, so one table-driven parser and one set of checks serve them all. The hub must be
// queried before a load, because zones, network lookups and hub-supplied rules read its result.
// Raw options hold bare pointers, so the hub data and the store's context must outlive the
// parsing. A load fills the kinds in a fixed order, and each check sees the kinds loaded before
// it.
constexpr const char *state_path = "/var/run/fwc.state";
constexpr const char *helpers_path = "/usr/share/fwc/helpers.conf";

// One option of a section, from the store or from the bus; the texts are
// the package's own, or kept by the bus data.
struct raw_option {
	// Nothing here is owned: for package sections the pointers lead into the package, for hub
	// sections into the texts kept in fwc_bus_data. With list set, items holds the values and
	// value stays null.
	const char *name = "";
	bool list = false;
	const char *value = nullptr;		// a single value
	std::vector<const char *> items;	// the values of a list
};

} // namespace

// Common form of a section from either source. qs is set for package sections only and stays null
// for hub ones, so code must test from_bus or qs before touching it.
struct fwc_raw_section {
	std::string type;
	qconf_section *qs = nullptr;	// a configuration section
	// Zero-based and counted per type, so the fourth rule section has index 3 even when zones
	// stand between the rules.
	int index = 0;			// its place among the sections of its type
	std::string name;		// bus: the generated name
	bool from_bus = false;
	// False when a hub element carries no type. Its type then reads "rule" for the generated name,
	// but the load passes require has_type and leave the element out.
	bool has_type = true;
	std::string device;	// bus: the interface's l3 device
	std::vector<raw_option> options;
};

namespace {

using raw_section = fwc_raw_section;

// One interface from the hub's dump. l3_device is preferred over device when a network is resolved
// to a device, and addrs holds only the addresses that parsed in the expected family.
struct bus_iface {
	std::string name, l3_device, device, proto;
	std::vector<std::string> zones;
	std::vector<fwc_address> addrs;
};

} // namespace

struct fwc_bus_data {
	std::vector<bus_iface> ifaces;
	std::vector<raw_section> sections;
	// A deque because push_back at its end never moves existing elements. With a vector, growth
	// would move short strings, whose characters lie inside the string object, and every pointer
	// already handed out would dangle.
	std::deque<std::string> texts;	// what the sections' options point to

	// Takes a copy of the text and returns a pointer that stays good until the fwc_bus_data is
	// deleted. Stored texts must not be changed or erased, since options point at them.
	const char *keep(std::string s)
	{
		texts.push_back(std::move(s));
		return texts.back().c_str();
	}
};

// Defined here because the struct is complete only at this point; holders of the pointer elsewhere
// need just the declaration.
void fwc_bus_data_free::operator()(fwc_bus_data *d) const
{
	delete d;
}

namespace {

// Returns the first member that has both the name and the string type, or null. A member of the
// same name but another type is passed over, so callers get null rather than a misread value.
const char *member_string(const tlv_attr *tbl, const char *name)
{
	tlv_attr *a;
	size_t rem;
	tlvmsg_for_each_member(a, tbl, rem)
		if (tlvmsg_type(a) == TLVMSG_TYPE_STRING && !strcmp(tlvmsg_name(a), name))
			return tlvmsg_get_string(a);
	return nullptr;
}

const tlv_attr *member(const tlv_attr *tbl, const char *name, int type)
{
	tlv_attr *a;
	size_t rem;
	tlvmsg_for_each_member(a, tbl, rem)
		if (tlvmsg_type(a) == type && !strcmp(tlvmsg_name(a), name))
			return a;
	return nullptr;
}

// A bus element as a section: members become options, arrays lists.
raw_section element_section(fwc_bus_data &d, const tlv_attr *el, const std::string &source, const char *sub,
			    const std::string &device, int index)
{
	raw_section s;
	s.from_bus = true;
	s.device = device;
	const char *type = member_string(el, "type");
	s.has_type = type != nullptr;
	// The fallback type only serves the generated name; has_type records that it was not given.
	s.type = type ? type : "rule";
	tlv_attr *a;
	size_t rem;
	std::string own_name;
	bool own_device = false;
	tlvmsg_for_each_member(a, el, rem) {
		std::string n = tlvmsg_name(a);
		if (n == "name") {
			// The element's own name never becomes an option, so the option parser does not see
			// it.
			if (tlvmsg_type(a) == TLVMSG_TYPE_STRING)
				own_name = tlvmsg_get_string(a);
			continue;
		}
		// An element that names its own device overrides the one of its interface. This matters
		// only when the caller passed a device, which services do not.
		if (n == "device" && !device.empty()) {
			own_device = true;
		}
		raw_option o;
		o.name = d.keep(n);
		switch (tlvmsg_type(a)) {
		case TLVMSG_TYPE_STRING:
			o.value = d.keep(tlvmsg_get_string(a));
			break;
		case TLVMSG_TYPE_INT32:
			// The cast restores the sign: a value stored as 0xffffffff becomes the text "-1", not
			// "4294967295". Numbers become text because the option parsers take text only.
			o.value = d.keep(std::to_string((int32_t)tlvmsg_get_u32(a)));
			break;
		case TLVMSG_TYPE_ARRAY: {
			o.list = true;
			tlv_attr *e;
			size_t r2;
			tlvmsg_for_each_member(e, a, r2) {
				if (tlvmsg_type(e) == TLVMSG_TYPE_STRING)
					o.items.push_back(d.keep(tlvmsg_get_string(e)));
				else if (tlvmsg_type(e) == TLVMSG_TYPE_INT32)
					o.items.push_back(d.keep(std::to_string((int32_t)tlvmsg_get_u32(e))));
			}
			break;
		}
		default:
			// Members of other types, such as nested tables, are dropped without a warning.
			continue;
		}
		s.options.push_back(std::move(o));
	}
	if (own_device)
		s.device.clear();
	else if (!device.empty()) {
		// Ties the element to its interface by adding a device option, as if the sender had
		// written it. The option parser then handles it like any other.
		raw_option o;
		o.name = "device";
		o.value = d.keep(device);
		s.options.push_back(std::move(o));
	}
	if (s.type == "ipset")
		s.name = own_name;
	else if (sub)
		s.name = fwc_fmt("hub:%s[%s] %s %d", source.c_str(), sub, s.type.c_str(), index);
	else
		s.name = fwc_fmt("hub:%s %s %d", source.c_str(), s.type.c_str(), index);
	return s;
}

// Appends the table elements of one firewall array to the hub sections. The sub argument may be
// null, and an empty device means that no device option is added.
void collect_firewall_array(fwc_bus_data &d, const tlv_attr *arr, const std::string &source, const char *sub,
			    const std::string &device)
{
	tlv_attr *e;
	size_t rem;
	int index = 0;
	tlvmsg_for_each_member(e, arr, rem) {
		if (tlvmsg_type(e) == TLVMSG_TYPE_TABLE)
			d.sections.push_back(element_section(d, e, source, sub, device, index));
		// Counts skipped elements too, so the number in a generated name is the element's place in
		// the sent array: with a string at place 1, the table after it is still number 2.
		index++;
	}
}

void add_iface_addresses(bus_iface &ifc, const tlv_attr *tbl, const char *name, int family)
{
	const tlv_attr *arr = member(tbl, name, TLVMSG_TYPE_ARRAY);
	if (!arr)
		return;
	tlv_attr *e;
	size_t rem;
	tlvmsg_for_each_member(e, arr, rem) {
		if (tlvmsg_type(e) != TLVMSG_TYPE_TABLE)
			continue;
		const char *addr = member_string(e, "address");
		const tlv_attr *mask = member(e, "mask", TLVMSG_TYPE_INT32);
		if (!addr)
			continue;
		std::string text = addr;
		if (mask)
			text += "/" + std::to_string(tlvmsg_get_u32(mask));
		fwc_address a;
		if (fwc_parse_address(a, text) && a.family == family)
			ifc.addrs.push_back(a);
	}
}

// Reply handler for the interface dump. It records every table in the interface array, even those
// with missing fields, which become empty strings, and collects firewall sections from the
// interface's data on the way.
void dump_cb(hub_request *req, int, tlv_attr *msg)
{
	auto *d = (fwc_bus_data *)req->priv;
	const tlv_attr *arr = member(msg, "interface", TLVMSG_TYPE_ARRAY);
	if (!arr)
		return;
	tlv_attr *e;
	size_t rem;
	tlvmsg_for_each_member(e, arr, rem) {
		if (tlvmsg_type(e) != TLVMSG_TYPE_TABLE)
			continue;
		bus_iface ifc;
		const char *s;
		ifc.name = (s = member_string(e, "interface")) ? s : "";
		ifc.l3_device = (s = member_string(e, "l3_device")) ? s : "";
		ifc.device = (s = member_string(e, "device")) ? s : "";
		ifc.proto = (s = member_string(e, "proto")) ? s : "";
		add_iface_addresses(ifc, e, "ipv4-address", FWC_FAMILY_V4);
		add_iface_addresses(ifc, e, "ipv6-address", FWC_FAMILY_V6);
		add_iface_addresses(ifc, e, "ipv6-prefix-assignment", FWC_FAMILY_V6);
		const tlv_attr *data = member(e, "data", TLVMSG_TYPE_TABLE);
		if (data) {
			if (const char *z = member_string(data, "zone"))
				ifc.zones.emplace_back(z);
			// Sections of an interface without a layer 3 device are not collected, as there would
			// be no device to tie them to.
			if (!ifc.l3_device.empty()) {
				tlv_attr *m;
				size_t r2;
				tlvmsg_for_each_member(m, data, r2)
					if (tlvmsg_type(m) == TLVMSG_TYPE_ARRAY && !strcmp(tlvmsg_name(m), "firewall"))
						collect_firewall_array(*d, m, ifc.name.empty() ? "unknown" : ifc.name,
								       ifc.proto.empty() ? "unknown" : ifc.proto.c_str(),
								       ifc.l3_device);
			}
		}
		d->ifaces.push_back(std::move(ifc));
	}
}

// Reply handler for the service query, where each member is a table named after its service.
// Firewall arrays directly under the service are collected first, then those one table deeper,
// whose table name goes in brackets into the generated names.
void data_cb(hub_request *req, int, tlv_attr *msg)
{
	auto *d = (fwc_bus_data *)req->priv;
	tlv_attr *svc;
	size_t rem;
	tlvmsg_for_each_member(svc, msg, rem) {
		if (tlvmsg_type(svc) != TLVMSG_TYPE_TABLE)
			continue;
		std::string name = tlvmsg_name(svc);
		tlv_attr *m;
		size_t r2;
		tlvmsg_for_each_member(m, svc, r2) {
			if (tlvmsg_type(m) == TLVMSG_TYPE_ARRAY && !strcmp(tlvmsg_name(m), "firewall"))
				collect_firewall_array(*d, m, name, nullptr, "");
		}
		tlvmsg_for_each_member(m, svc, r2) {
			if (tlvmsg_type(m) != TLVMSG_TYPE_TABLE)
				continue;
			if (const tlv_attr *fw = member(m, "firewall", TLVMSG_TYPE_ARRAY))
				collect_firewall_array(*d, fw, name, tlvmsg_name(m), "");
		}
	}
}

} // namespace

// The result is never null: if the connection or the interface dump fails, it is an empty set with
// a warning printed. The service query runs only after a successful dump, and its failure leaves
// the interface data in place.
fwc_bus_data_ptr fwc_bus_query()
{
	fwc_bus_data_ptr d(new fwc_bus_data);
	hub_context *ctx = hub_connect(nullptr);
	uint32_t id;
	tlv_buf b{};
	bool ok = ctx && hub_lookup_id(ctx, "network.interface", &id) == 0 && tlv_buf_init(&b, 0) == 0 &&
		  hub_invoke(ctx, id, "dump", b.head, dump_cb, d.get(), 2000) == 0;
	if (!ok) {
		fwc_warn("Failed to connect to hub");
		// The dump may have delivered part of its data before failing, so both lists are emptied
		// to avoid working from half a picture.
		d->ifaces.clear();
		d->sections.clear();
	} else if (hub_lookup_id(ctx, "service", &id) == 0 && tlv_buf_init(&b, 0) == 0 &&
		   tlvmsg_add_string(&b, "type", "firewall") == 0) {
		// A failed get_data is not reported.
		(void)hub_invoke(ctx, id, "get_data", b.head, data_cb, d.get(), 2000);
	}
	tlv_buf_free(&b);
	if (ctx)
		hub_free(ctx);
	return d;
}

// Appends to out without clearing it. True means that the network is known, even if it has no
// addresses; false means no hub data or no such network.
bool fwc_bus_network_addresses(const fwc_bus_data *d, std::string_view net, std::vector<fwc_address> &out)
{
	if (!d)
		return false;
	for (auto &i : d->ifaces)
		if (i.name == net) {
			out.insert(out.end(), i.addrs.begin(), i.addrs.end());
			return true;
		}
	return false;
}

// Falls back to the plain device when no layer 3 device was reported. An empty string covers an
// unknown network, missing hub data and a network with no device at all.
std::string fwc_bus_network_device(const fwc_bus_data *d, std::string_view net)
{
	if (!d)
		return "";
	for (auto &i : d->ifaces)
		if (i.name == net)
			return !i.l3_device.empty() ? i.l3_device : i.device;
	return "";
}

// Names the networks whose own hub data asks to join the zone, in dump order. This is the reverse
// direction of a zone section listing its networks.
std::vector<std::string> fwc_bus_zone_networks(const fwc_bus_data *d, std::string_view zone)
{
	std::vector<std::string> out;
	if (!d)
		return out;
	for (auto &i : d->ifaces)
		for (auto &z : i.zones)
			if (z == zone)
				out.push_back(i.name);
	return out;
}

namespace {
std::string option_label(const raw_section &r);
}

// Warnings of section checks.
void fwc_section_warn(const fwc_section_ref &ref, const char *kind, const char *fmt, ...)
{
	const raw_section &r = *ref.raw;
	if (r.from_bus) {
		fprintf(stderr, "Warning: hub %s (%s) ", strcmp(kind, "forwarding") ? kind : "forward",
			r.name.empty() ? "?" : r.name.c_str());
	} else {
		std::string label = option_label(r);
		for (auto &o : r.options)
			if (r.qs->anonymous && !strcmp(o.name, "name") && !o.list) {
				label += fwc_fmt(" (%s)", o.value);
				break;
			}
		fprintf(stderr, "Warning: Section %s ", label.c_str());
	}
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
}

namespace {

// The lookup function registered with the address parser has no context argument, so the hub data
// reaches it through this variable. It is not owned: a load sets it first, and the data must live
// as long as lookups may happen.
const fwc_bus_data *current_bus;

bool lookup_network(std::string_view net, std::vector<fwc_address> &out)
{
	return fwc_bus_network_addresses(current_bus, net, out);
}

// Flattens a package in file order, giving none for a null package. Option texts are not copied,
// so the result must not be used after the package's context is freed.
std::vector<raw_section> package_sections(qconf_package *p)
{
	std::vector<raw_section> out;
	if (!p)
		return out;
	out.reserve((size_t)std::max(p->n_section, 0));
	// Running count for each type seen so far; the stored name pointers stay valid because the
	// package is not changed here.
	std::vector<std::pair<const char *, int>> counts;
	qconf_section *s;
	qconf_foreach_section(s, p) {
		raw_section r;
		r.type = s->type;
		r.qs = s;
		auto c = std::find_if(counts.begin(), counts.end(), [&](auto &e) { return !strcmp(e.first, s->type); });
		if (c == counts.end())
			c = counts.insert(counts.end(), {s->type, 0});
		r.index = c->second++;
		qconf_option *o;
		size_t n = 0;
		qconf_foreach_option(o, s)
			n++;
		r.options.reserve(n);
		qconf_foreach_option(o, s) {
			raw_option ro;
			ro.name = o->e.name;
			if (o->type == QCONF_OPT_LIST) {
				ro.list = true;
				qconf_element *i;
				qconf_foreach_item(i, o)
					ro.items.push_back(i->name);
			} else {
				ro.value = o->v.string;
			}
			r.options.push_back(std::move(ro));
		}
		out.push_back(std::move(r));
	}
	return out;
}

// The label of a configuration section in option warnings.
std::string option_label(const raw_section &r)
{
	if (!r.qs)
		return r.name;
	return r.qs->anonymous ? fwc_fmt("@%s[%d]", r.type.c_str(), r.index) : fwc_fmt("'%s'", r.qs->e.name);
}

const std::string &section_type(const raw_section &r)
{
	return r.type;
}

fwc_section_ref make_ref(const raw_section &r)
{
	return fwc_section_ref{&r};
}

// Parses one section against a table; false when an option was invalid.
template <class R>
bool parse_section(R &rec, std::span<const fwc_option<R>> table, const raw_section &sec)
{
	bool valid = true;
	std::string label;
	// The label is made for the first warning only.
	auto name = [&] {
		if (label.empty())
			label = option_label(sec);
		return label.c_str();
	};
	for (auto &o : sec.options) {
		const fwc_option<R> *row = nullptr;
		for (auto &t : table)
			if (t.name[0] == o.name[0] && !strcmp(o.name, t.name)) {
				row = &t;
				break;
			}
		if (!row) {
			if (sec.from_bus) {
				// A hub element's type is kept as an ordinary option although it was already used
				// to choose the table, so it is not reported as unknown.
				if (strcmp(o.name, "type"))
					fprintf(stderr, "%s: '%s' is unknown\n", name(), o.name);
			} else {
				fwc_warn("Option %s.%s is unknown", name(), o.name);
			}
			continue;
		}
		auto invalid = [&](std::string_view v) {
			int n = (int)v.size();
			if (sec.from_bus)
				fprintf(stderr, "%s: '%s' has invalid value '%.*s'\n", name(), o.name, n, v.data());
			else
				fwc_warn("Option %s.%s has invalid value '%.*s'", name(), o.name, n, v.data());
			valid = false;
		};
		if (o.list) {
			if (!row->list) {
				if (sec.from_bus)
					fprintf(stderr, "%s: '%s' must not be a list\n", name(), o.name);
				else
					fwc_warn("Option %s.%s must not be a list", name(), o.name);
				valid = false;
				continue;
			}
			for (auto &v : o.items)
				if (!row->parse(rec, v))
					invalid(v);
			continue;
		}
		std::string_view v = o.value ? o.value : "";
		if (!row->list) {
			if (!row->parse(rec, v))
				invalid(v);
			continue;
		}
		// A single value for a list option: its words, "!" joining the next.
		if (!v.empty() && v != "!" && v.find_first_of(" \t") == v.npos) {
			// One word, the common case.
			if (!row->parse(rec, v))
				invalid(v);
			continue;
		}
		std::string pending;
		for (auto w : fwc_split_words(v)) {
			// Only package text may have a space after the negation: "! a b" gives the values "!a"
			// and "b". For hub sections a lone "!" goes to the parser as a word of its own.
			if (w == "!" && !sec.from_bus) {
				pending = "!";
				continue;
			}
			std::string tok = pending + std::string(w);
			pending.clear();
			if (!row->parse(rec, tok))
				invalid(tok);
		}
		// A trailing "!" with nothing after it is still parsed, so the row's parser can refuse it
		// instead of the text vanishing.
		if (!pending.empty() && !row->parse(rec, pending))
			invalid(pending);
	}
	return valid;
}

// All defaults sections write into the same record, so a later one builds on the earlier ones.
// Invalid options bring a warning but do not discard the section.
void load_defaults(fwc_state &s, const std::vector<raw_section> &secs)
{
	for (auto &r : secs) {
		if (r.from_bus || section_type(r) != "defaults")
			continue;
		fwc_section_ref ref = make_ref(r);
		if (!parse_section(s.defaults, fwc_defaults_options(), r))
			fwc_section_warn(ref, "defaults", "has invalid options");
		fwc_check_defaults(s, ref);
	}
}

// Loads sections of one type with the bus sections first; `bus_type`
// none skips the bus.  Invalid: true drops on invalid options.
template <class R, class Check>
void load_type(fwc_state &, std::list<R> &out, std::span<const fwc_option<R>> table, const char *type,
	       const std::vector<raw_section> &bus, const std::vector<raw_section> &secs, const char *kind,
	       bool drop_invalid, Check check)
{
	auto one = [&](const raw_section &r) {
		// Parsed in place: a record is large, a move of it not cheap.
		R &rec = out.emplace_back();
		fwc_section_ref ref = make_ref(r);
		bool valid = parse_section(rec, table, r);
		if (r.from_bus && r.type != "ipset")
			rec.name = r.name;
		if (!valid) {
			if (r.from_bus) {
				if (strcmp(kind, "defaults") && strcmp(kind, "zone") && strcmp(kind, "helper")) {
					fwc_section_warn(ref, kind, "skipped due to invalid options");
					out.pop_back();
					return;
				}
			} else if (drop_invalid) {
				fwc_section_warn(ref, kind, "skipped due to invalid options");
				out.pop_back();
				return;
			} else {
				fwc_section_warn(ref, kind, "has invalid options");
			}
		}
		// The check has the last word and may reject a record whose options all parsed.
		if (!check(out.back(), ref))
			out.pop_back();
	};
	if (type) {
		for (auto &r : bus)
			if (r.has_type && r.type == type)
				one(r);
	}
	for (auto &r : secs)
		if (!r.from_bus && section_type(r) == kind)
			one(r);
}

// The order matters: checks receive the whole state, so helpers, sets and zones are in place
// before the rules, redirects and forwardings that are checked after them. Only sets, rules,
// redirects, nat, forwardings and includes are also taken from the hub.
void load_all(fwc_state &s, const std::vector<raw_section> &secs, const fwc_bus_data *bus)
{
	static const std::vector<raw_section> no_bus;
	const auto &bsec = bus ? bus->sections : no_bus;
	load_defaults(s, secs);

	// Helpers: the shipped file first, then the package's own.
	if (!s.is_run_state) {
		qconf_package *hp = nullptr;
		if (FILE *f = fopen(helpers_path, "r")) {
			if (qconf_import(s.ctx, f, "fwc_ct_helpers", &hp, true) != 0)
				hp = nullptr;
			fclose(f);
		}
		auto hs = package_sections(hp);
		load_type(s, s.cthelpers, fwc_cthelper_options(), nullptr, no_bus, hs, "helper", false,
			  [&](fwc_cthelper &h, const fwc_section_ref &ref) { return fwc_check_cthelper(s, h, ref); });
	}
	load_type(s, s.cthelpers, fwc_cthelper_options(), nullptr, no_bus, secs, "helper", false,
		  [&](fwc_cthelper &h, const fwc_section_ref &ref) { return fwc_check_cthelper(s, h, ref); });
	if (!s.disable_ipsets)
		load_type(s, s.ipsets, fwc_ipset_options(), "ipset", bsec, secs, "ipset", false,
			  [&](fwc_ipset &i, const fwc_section_ref &ref) { return fwc_check_ipset(s, i, ref); });
	load_type(s, s.zones, fwc_zone_options(), nullptr, no_bus, secs, "zone", false,
		  [&](fwc_zone &z, const fwc_section_ref &ref) { return fwc_check_zone(s, z, ref, bus); });
	load_type(s, s.rules, fwc_rule_options(), "rule", bsec, secs, "rule", true,
		  [&](fwc_rule &r, const fwc_section_ref &ref) { return fwc_check_rule(s, r, ref); });
	load_type(s, s.redirects, fwc_redirect_options(), "redirect", bsec, secs, "redirect", true,
		  [&](fwc_redirect &r, const fwc_section_ref &ref) { return fwc_check_redirect(s, r, ref); });
	load_type(s, s.snats, fwc_snat_options(), "nat", bsec, secs, "nat", true,
		  [&](fwc_snat &n, const fwc_section_ref &ref) { return fwc_check_snat(s, n, ref); });
	load_type(s, s.forwards, fwc_forwarding_options(), "forwarding", bsec, secs, "forwarding", false,
		  [&](fwc_forwarding &f, const fwc_section_ref &ref) { return fwc_check_forwarding(s, f, ref); });

	// Includes: bus sections of type script or restore, then the package's.
	auto include = [&](const raw_section &r, int type) {
		fwc_include inc;
		fwc_section_ref ref = make_ref(r);
		inc.type = type;
		bool valid = parse_section(inc, fwc_include_options(), r);
		if (r.from_bus) {
			// Set again after parsing, because a hub section's type is also among its options and
			// could have overwritten the value. The section type decides: 0 for script, 1 for
			// restore.
			inc.type = type;
			if (!valid) {
				fwc_section_warn(ref, "include", "skipped due to invalid options");
				return;
			}
		} else if (!valid) {
			fwc_section_warn(ref, "include", "has invalid options");
		}
		inc.name = r.qs ? r.qs->e.name : r.name;
		// Stored before the check, so the check works on the record at its final place; a rejected
		// one is taken off again.
		s.includes.push_back(std::move(inc));
		if (!fwc_check_include(s, s.includes.back(), ref))
			s.includes.pop_back();
	};
	for (auto &r : bsec)
		if (r.has_type && (r.type == "script" || r.type == "restore"))
			include(r, r.type == "restore");
	for (auto &r : secs)
		if (!r.from_bus && section_type(r) == "include")
			include(r, 0);
}

} // namespace

fwc_state::fwc_state() : ctx(qconf_alloc_context())
{
	if (!ctx) {
		fprintf(stderr, "Error: Out of memory\n");
		exit(1);
	}
}

// Frees the packages loaded through this context, and with them the texts that raw sections point
// to.
fwc_state::~fwc_state()
{
	qconf_free_context(ctx);
}

// False means the package could not be loaded, with the error already printed. The bus may be
// null, which simply leaves out hub sections and network data.
bool fwc_load_config(fwc_state &s, const fwc_bus_data *bus)
{
	current_bus = bus;
	fwc_set_network_lookup(lookup_network);
	qconf_package *p = nullptr;
	if (qconf_load(s.ctx, "firewall", &p) != 0) {
		qconf_perror(s.ctx, nullptr);
		fprintf(stderr, "Error: Failed to load /etc/config/firewall\n");
		return false;
	}
	if (!fwc_have_ipset_utility()) {
		fwc_warn("Unable to locate ipset utility, disabling ipset support");
		// Must be set before load_all, which skips all ipset sections when it is on.
		s.disable_ipsets = true;
	}
	load_all(s, package_sections(p), bus);
	return true;
}

// False when there is no state file or it does not parse, without any message, as after a start
// with nothing applied yet.
bool fwc_load_run_state(fwc_state &s, const fwc_bus_data *bus)
{
	current_bus = bus;
	fwc_set_network_lookup(lookup_network);
	FILE *f = fopen(state_path, "r");
	if (!f)
		return false;
	qconf_package *p = nullptr;
	int rc = qconf_import(s.ctx, f, "fwc_state", &p, true);
	fclose(f);
	if (rc != 0 || !p)
		return false;
	// Set before load_all, which reads it to leave out the shipped helpers.
	s.is_run_state = true;
	load_all(s, package_sections(p), bus);
	return true;
}

namespace {

// Wraps text in single quotes for the store's syntax. A quote inside closes the string, adds an
// escaped quote and opens it again, so it's becomes 'it'\''s'.
std::string quote(std::string_view v)
{
	std::string q = "'";
	for (char c : v) {
		if (c == '\'')
			q += "'\\''";
		else
			q += c;
	}
	return q + "'";
}

void option(std::string &t, const char *name, std::string_view value)
{
	t += fwc_fmt("\toption %s ", name) + quote(value) + "\n";
}

// Unlike option, writes nothing for an empty value, so no empty list entries reach the file.
void list(std::string &t, const char *name, std::string_view value)
{
	if (value.empty())
		return;
	t += fwc_fmt("\tlist %s ", name) + quote(value) + "\n";
}

// Builds the state in the same syntax and with the same option names that the loader reads, so a
// renamed option must change on both sides. Only defaults, zones and sets are written; rules and
// the rest are not kept.
std::string state_text(fwc_state &s)
{
	std::string t = "config defaults\n";
	option(t, "input", fwc_value_name(s.defaults.policy_input));
	option(t, "output", fwc_value_name(s.defaults.policy_output));
	option(t, "forward", fwc_value_name(s.defaults.policy_forward));
	option(t, "__flags_v4", fwc_fmt("0x%x", (unsigned)s.defaults.flags[0]));
	option(t, "__flags_v6", fwc_fmt("0x%x", (unsigned)s.defaults.flags[1]));
	for (auto &z : s.zones) {
		// The low four bits of a family's flags tell whether the zone is in use there. With flags
		// 0x13 for IPv4 and 0x10 for IPv6, v4 is true and v6 false, so the zone is written with
		// family IPv4; with neither, it is left out.
		bool v4 = z.flags[0] & 0xf, v6 = z.flags[1] & 0xf;
		if (!z.enabled || (!v4 && !v6))
			continue;
		t += "\nconfig zone\n";
		option(t, "name", z.name);
		option(t, "input", fwc_value_name(z.policy_input));
		option(t, "output", fwc_value_name(z.policy_output));
		option(t, "forward", fwc_value_name(z.policy_forward));
		option(t, "masq", z.masq ? "1" : "0");
		option(t, "mtu_fix", z.mtu_fix ? "1" : "0");
		option(t, "custom_chains", z.custom_chains ? "1" : "0");
		if (v4 != v6)
			option(t, "family", v4 ? "IPv4" : "IPv6");
		for (auto &d : z.devices) {
			// Joins negation, device and network into one value: an inverted eth0 of network lan
			// becomes "!eth0@lan".
			std::string n = (d.invert ? "!" : "") + d.name;
			if (!d.network.empty())
				n += "@" + d.network;
			list(t, "device", n);
		}
		for (auto &a : z.subnets)
			if (a.set && !a.empty())
				list(t, "subnet", (a.invert ? "!" : "") + fwc_address_text(a));
		for (auto &a : fwc_zone_addresses(z))
			list(t, "__addrs", fwc_addr_text(a.family, a.address));
		option(t, "__flags_v4", fwc_fmt("0x%x", (unsigned)z.flags[0]));
		option(t, "__flags_v6", fwc_fmt("0x%x", (unsigned)z.flags[1]));
	}
	// Indexed directly by the match type, and the next table by the storage method, so the order
	// must follow the values of those enumerations.
	static const char *const types[] = {"", "ip", "port", "mac", "net", "set"};
	static const char *const storage[] = {"", "bitmap", "hash", "list"};
	for (auto &i : s.ipsets) {
		// Sets with an external name are left out of the state, as are disabled ones.
		if (!i.enabled || !i.external.empty())
			continue;
		t += "\nconfig ipset\n";
		option(t, "name", i.name);
		option(t, "family", i.family == FWC_FAMILY_V6 ? "ipv6" : "ipv4");
		option(t, "storage", storage[i.method]);
		for (auto &m : i.match)
			list(t, "match", fwc_fmt("%s_%s", m.dst ? "dst" : "src", types[m.type]));
		if (i.iprange.set)
			option(t, "iprange", fwc_address_text(i.iprange));
		if (i.portrange.set)
			option(t, "portrange", fwc_fmt("%u-%u", i.portrange.low, i.portrange.high));
	}
	return t;
}

} // namespace

// Saves the state, or removes the file when neither family is marked active. Returns 0 or a
// negative errno value; the old file stays untouched when writing the new one fails.
int fwc_write_state(fwc_state &s)
{
	if (!(s.defaults.flags[0] & fwc_bit(FWC_FAMILY_V4)) && !(s.defaults.flags[1] & fwc_bit(FWC_FAMILY_V6))) {
		// A file that is already gone counts as success.
		if (unlink(state_path) < 0 && errno != ENOENT)
			return -errno;
		return 0;
	}
	std::string text = state_text(s);
	// Through the store: the text is parsed back before it is written, so
	// the file always holds what the option tables accept.
	qconf_context *ctx = qconf_alloc_context();
	if (!ctx) {
		fprintf(stderr, "Error: Out of memory\n");
		exit(1);
	}
	qconf_package *p = nullptr;
	// In the same directory as the target, since rename replaces a file in one step only within
	// one filesystem. The process number keeps two writers from sharing a temporary file.
	std::string tmp = fwc_fmt("%s.%d", state_path, (int)getpid());
	int err = 0;
	FILE *f = nullptr;
	if (qconf_import_text(ctx, text.data(), text.size(), "fwc_state", &p, true) != 0 || !p) {
		err = -EINVAL;
	} else if (int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); fd < 0) {
		err = -errno;
	} else if (!(f = fdopen(fd, "w"))) {
		err = -errno;
		close(fd);
	} else {
		if (qconf_export(ctx, f, p, true) != 0)
			err = -EIO;
		// The data must reach storage before the rename, or a crash could leave the new name on an
		// incomplete file. An earlier export error is kept in preference to a later one.
		if (fflush(f) != 0 || fsync(fileno(f)) != 0)
			err = err ? err : -errno;
		if (fclose(f) != 0 && !err)
			err = -errno;
		if (!err && rename(tmp.c_str(), state_path) != 0)
			err = -errno;
		if (err)
			unlink(tmp.c_str());
	}
	qconf_free_context(ctx);
	if (err) {
		fwc_warn("Cannot create state %s: %s", state_path, strerror(-err));
		return err;
	}
	// Syncing the directory makes the rename itself durable. Failure is ignored, as the new file
	// is already in place.
	if (int dfd = open("/var/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	return 0;
}
