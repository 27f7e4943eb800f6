// swlib: the switch configuration family over generic netlink, as records the tool owns.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct qconf_package;
struct swlib_switch;

enum swlib_group { SWLIB_GROUP_GLOBAL = 0, SWLIB_GROUP_VLAN = 1, SWLIB_GROUP_PORT = 2 };

enum swlib_type {
	SWLIB_TYPE_INT = 1,
	SWLIB_TYPE_STRING = 2,
	SWLIB_TYPE_PORTS = 3,
	SWLIB_TYPE_LINK = 4,
	SWLIB_TYPE_NONE = 5,
};

struct swlib_attr {
	swlib_switch *dev = nullptr;
	int group = SWLIB_GROUP_GLOBAL;
	int id = 0;
	int type = 0;
	std::optional<std::string> name;	// none: matches no lookup
	std::string description;
};

enum { SWLIB_PORT_TAGGED = 1 };

struct swlib_port_entry {
	uint32_t id = 0;
	uint32_t flags = 0;
};

enum {
	SWLIB_LINK_UP = 1 << 0,
	SWLIB_LINK_DUPLEX = 1 << 1,
	SWLIB_LINK_ANEG = 1 << 2,
	SWLIB_LINK_TX_FLOW = 1 << 3,
	SWLIB_LINK_RX_FLOW = 1 << 4,
};
enum { SWLIB_EEE_100 = 1 << 0, SWLIB_EEE_1000 = 1 << 1 };

struct swlib_link_state {
	uint32_t flags = 0;
	uint32_t speed = 0;	// Mbit/s
	uint32_t eee = 0;
};

// One value in transit; `err` is the result of the last read.
struct swlib_val {
	swlib_attr *attr = nullptr;
	int len = 0;		// port entries
	int err = -22;
	int port_vlan = 0;
	int i = 0;
	std::optional<std::string> s;
	std::vector<swlib_port_entry> ports;
	swlib_link_state link;
};

struct swlib_portmap_entry {
	uint32_t virt = 0;
	std::optional<std::string> segment;	// none: not mapped
};

struct swlib_switch {
	swlib_switch();
	~swlib_switch();
	swlib_switch(const swlib_switch &) = delete;
	swlib_switch &operator=(const swlib_switch &) = delete;

	int id = 0;
	char dev_name[16] = {};
	std::string name;
	std::string alias;
	int ports = 0;
	int vlans = 0;
	int cpu_port = 0;
	std::list<swlib_attr> ops, port_ops, vlan_ops;
	std::vector<swlib_portmap_entry> portmap;	// empty: none reported
	swlib_switch *next = nullptr;
};

// One attribute value collected from the configuration.
struct pending_setting {
	swlib_attr *attr;
	std::string name;
	int port_vlan;
	std::string value;
};

struct early_setting {
	const char *name;
	const char *value;	// the default
};
extern const early_setting early_settings[2];

// Prints "Found: dev - alias" for each switch.
void swlib_list(void);
// The switches whose device name or alias equals `name` (all when none),
// linked by `next`; none when there is none or the family is missing.
swlib_switch *swlib_connect(const char *name);
// Fills the three attribute lists once; 0 or a negative libnl error.
[[nodiscard]] int swlib_scan(swlib_switch *dev);
// The first attribute of the group with that name, or none.
swlib_attr *swlib_lookup_attr(swlib_switch *dev, int group, std::string_view name);
// Reads the attribute for val->port_vlan; 0, or a negative error.
[[nodiscard]] int swlib_get_attr(swlib_switch *dev, swlib_attr *attr, swlib_val *val);
// Writes the value; 0, or a negative error.
[[nodiscard]] int swlib_set_attr(swlib_switch *dev, swlib_attr *attr, swlib_val *val);
// Parses the text for the attribute's type and writes it; -1 for text that
// does not parse, else as swlib_set_attr.
[[nodiscard]] int swlib_set_attr_string(swlib_switch *dev, swlib_attr *attr, int port_vlan, const char *text);
// Applies the switch's sections of a loaded `network` package; 0, -1 when
// no `switch` section names this switch, -2 when some write failed (each
// reported on stderr; the remaining ones and `apply` are still written).
[[nodiscard]] int swlib_apply_from_qconf(swlib_switch *dev, qconf_package *pkg);
void swlib_print_portmap(swlib_switch *dev, const char *segment);
void swlib_free(swlib_switch *dev);
void swlib_free_all(swlib_switch *dev);

// Text parsers behind swlib_set_attr_string; 0 or -1.
[[nodiscard]] int swlib_parse_int(const char *text, int *out);
[[nodiscard]] int swlib_parse_ports(const char *text, int max, std::vector<swlib_port_entry> *out);
// Never fails: unsupported words are reported on stderr and skipped.
void swlib_parse_link(const char *text, swlib_link_state *out);
