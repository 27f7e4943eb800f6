// IPv6 prefix delegation: delegated and ULA prefixes divided among downstream interfaces, with their addresses, routes and rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dezuru/addr.h"

struct interface;
struct tlv_attr;
struct tlv_buf;

// One downstream interface asking for a subnet.
struct prefix_request {
	std::string name;
	int length = 0;     // 48..64
	int32_t hint = -1;  // preferred offset, -1 for none
	int weight = 0;
};

// A placed subnet: offset counts /64 networks inside the prefix.
struct prefix_slot {
	std::string name;  // "!excluded" for the excluded part
	uint32_t offset = 0;
	int length = 0;
};

// The shortest prefix the arithmetic takes: offsets and sizes are 32-bit
// counts of /64 networks.
constexpr int PREFIX_MIN_LENGTH = 33;

// Places the requests inside a prefix of `plen` bits (excl_len 0: nothing
// excluded), with the hint, the first-fit and the shortening rules.  The
// slots come out in ascending offset order, "!excluded" included; warnings
// go to `log` when given.  -ERANGE for a prefix shorter than
// PREFIX_MIN_LENGTH or longer than 64.
[[nodiscard]] int prefix_place(int plen, const inet_address *excl, int excl_len,
			       const std::vector<prefix_request> &reqs, std::vector<prefix_slot> *out,
			       std::vector<std::string> *log);

// The address of a subnet: the prefix with the offset in bits 32..63.
inet_address prefix_subnet(const inet_address &prefix, uint32_t offset);

// The lower 64 bits of an address: "random" (getrandom), a fixed identifier
// or the modified EUI-64 of a MAC address.  False when there is none.
bool prefix_iface_id(int selection, const inet_address &fixed, const uint8_t *mac, inet_address *addr);

// Protocol prefixes of an upstream interface (the `ip6prefix` strings of a
// protocol, none for an empty list): replaces that interface's list, or
// with `keep` adds to it.  False when an element did not parse (those
// before it stay).
bool prefix_update_proto(interface *iface, tlv_attr *list, bool keep = false);

// Status lists of an interface.
void prefix_dump(tlv_buf *b, interface *iface);
void prefix_dump_assignments(tlv_buf *b, interface *iface);

// Hooks the module into the configuration and address layers.
void prefix_init(void);
