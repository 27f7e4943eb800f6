// IPv4/IPv6 address texts: parsing with masks and lengths, formatting, masking.
#include "dezuru/addr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

// Reads a decimal number of one to three digits. The length limit keeps the value at 999 or less,
// so it cannot overflow, and *out is written only on success. Signs and spaces fail, while leading
// zeros pass: "024" is 24.
static bool parse_uint(std::string_view t, unsigned max, unsigned *out)
{
	if (t.empty() || t.size() > 3)
		return false;
	unsigned v = 0;
	for (char c : t) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	if (v > max)
		return false;
	*out = v;
	return true;
}

bool addr_parse(int af, std::string_view text, inet_address *addr)
{
	// inet_pton needs a terminated string and a string_view need not have one, hence the copy.
	char buf[INET6_ADDRSTRLEN + 1];
	if (text.empty() || text.size() >= sizeof(buf))
		return false;
	memcpy(buf, text.data(), text.size());
	buf[text.size()] = 0;
	*addr = {};
	// The address was cleared first because an IPv4 parse fills just 4 of the 16 bytes, and
	// addr_is_zero reads them all.
	return inet_pton(af, buf, addr) == 1;
}

int addr_parse_mask(int af, std::string_view text)
{
	unsigned max = af == AF_INET ? 32 : 128;
	unsigned len;
	// A plain length is tried first. A dotted mask contains dots and so falls through to the
	// address parser.
	if (parse_uint(text, max, &len))
		return (int)len;
	if (af != AF_INET)
		return -1;
	inet_address m;
	if (!addr_parse(AF_INET, text, &m))
		return -1;
	uint32_t v = ntohl(m.in.s_addr);
	// A dotted mask is a run of ones followed by zeros.
	uint32_t inv = ~v;
	if (inv & (inv + 1))
		return -1;
	return __builtin_popcount(v);
}

bool addr_parse_with_mask(int af, std::string_view text, inet_address *addr, unsigned *mask)
{
	size_t slash = text.find('/');
	if (slash != std::string_view::npos) {
		// The mask is checked before the address, so a bad or empty mask leaves *addr as it was.
		int m = addr_parse_mask(af, text.substr(slash + 1));
		if (m < 0)
			return false;
		if (!addr_parse(af, text.substr(0, slash), addr))
			return false;
		*mask = (unsigned)m;
		return true;
	}
	return addr_parse(af, text, addr);
}

std::string addr_format(int af, const inet_address &a)
{
	char buf[INET6_ADDRSTRLEN];
	if (af == AF_INET) {
		// Dotted quads by hand: a dump formats thousands of them, and the
		// library's printf-based conversion is several times slower.
		char *p = buf;
		for (int i = 0; i < 4; i++) {
			unsigned v = a.b[i];
			if (i)
				*p++ = '.';
			if (v >= 100)
				*p++ = (char)('0' + v / 100);
			// The remainder keeps the middle zero: 105 gives 105 / 10 % 10 = 0, written between
			// '1' and '5'.
			if (v >= 10)
				*p++ = (char)('0' + v / 10 % 10);
			*p++ = (char)('0' + v % 10);
		}
		return std::string(buf, (size_t)(p - buf));
	}
	if (!inet_ntop(af, &a, buf, sizeof(buf)))
		return {};
	return buf;
}

void addr_apply_mask(int af, inet_address *a, unsigned mask)
{
	unsigned bits = af == AF_INET ? 32 : 128;
	for (unsigned i = 0; i < bits / 8; i++) {
		// With mask 20, bytes 0 and 1 stay, byte 2 keeps its upper 4 bits (0xf0) and byte 3
		// becomes 0.
		unsigned from = i * 8;
		if (from >= mask)
			a->b[i] = 0;
		else if (mask - from < 8)
			a->b[i] &= (uint8_t)(0xff << (8 - (mask - from)));
	}
}

bool addr_covers(int af, const inet_address &net, unsigned mask, const inet_address &a)
{
	// Works on copies, and masks the network too, so host bits in `net` do not matter. Mask 0
	// covers every address.
	inet_address x = a, n = net;
	addr_apply_mask(af, &x, mask);
	addr_apply_mask(af, &n, mask);
	return !memcmp(&x, &n, af == AF_INET ? 4 : 16);
}

bool addr_is_zero(const inet_address &a)
{
	return !(a.w[0] | a.w[1] | a.w[2] | a.w[3]);
}

bool mac_parse(std::string_view text, uint8_t mac[6])
{
	unsigned v[6];
	char tail;
	std::string s(text);
	// The extra %c catches trailing text: it would raise the count to 7. Two digits at most keep
	// each value within a byte.
	if (sscanf(s.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = (uint8_t)v[i];
	return true;
}

std::string mac_format(const uint8_t mac[6])
{
	// Six pairs of digits, five colons and the terminator make exactly 18.
	char buf[18];
	snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
	return buf;
}
