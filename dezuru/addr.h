// IPv4/IPv6 address texts: parsing with masks and lengths, formatting, masking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <netinet/in.h>

// The widest member comes first: "= {}" clears only the first member of a
// union with some compilers, and every byte is read.
union inet_address {
	uint8_t b[16];
	struct in6_addr in6;
	struct in_addr in;
	uint32_t w[4];
};

// The prefix length of a length text ("24") or, for IPv4, a dotted mask
// ("255.255.255.0"); -1 when it is neither or exceeds the family's width.
int addr_parse_mask(int af, std::string_view text);
// Parses "ADDR" or "ADDR/MASK" (MASK as above); *mask keeps its default when
// no mask is given. False when the address or mask does not parse.
bool addr_parse_with_mask(int af, std::string_view text, inet_address *addr, unsigned *mask);
// Parses a plain address of that family.
bool addr_parse(int af, std::string_view text, inet_address *addr);
// Standard text form.
std::string addr_format(int af, const inet_address &a);
// Clears the host bits beyond `mask`.
void addr_apply_mask(int af, inet_address *a, unsigned mask);
// True when `a` lies inside net/mask.
bool addr_covers(int af, const inet_address &net, unsigned mask, const inet_address &a);
bool addr_is_zero(const inet_address &a);
// Six colon-separated hexadecimal octets.
bool mac_parse(std::string_view text, uint8_t mac[6]);
std::string mac_format(const uint8_t mac[6]);
