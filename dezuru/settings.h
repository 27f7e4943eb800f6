// Per-device kernel settings: the configured and the saved copy share this record.
#pragma once

#include <cstdint>

// Gives each per-device option a bit of its own and a record that holds the values. Each bit has a
// matching field, and the two bits for neighbour reachable and stale times cover an IPv4 and an
// IPv6 field each. A new option needs a bit not yet taken.
enum {
	DEV_OPT_MTU = 0x1,
	DEV_OPT_MACADDR = 0x2,
	DEV_OPT_TXQUEUELEN = 0x4,
	DEV_OPT_IPV6 = 0x8,
	DEV_OPT_PROMISC = 0x10,
	DEV_OPT_RPFILTER = 0x20,
	DEV_OPT_ACCEPTLOCAL = 0x40,
	DEV_OPT_IGMPVERSION = 0x80,
	DEV_OPT_MLDVERSION = 0x100,
	DEV_OPT_NEIGHREACHABLETIME = 0x200,
	DEV_OPT_MTU6 = 0x1000,
	DEV_OPT_DADTRANSMITS = 0x2000,
	DEV_OPT_MULTICAST_TO_UNICAST = 0x4000,
	DEV_OPT_MULTICAST_ROUTER = 0x8000,
	DEV_OPT_MULTICAST = 0x10000,
	DEV_OPT_LEARNING = 0x20000,
	DEV_OPT_UNICAST_FLOOD = 0x40000,
	DEV_OPT_NEIGHGCSTALETIME = 0x80000,
	DEV_OPT_MULTICAST_FAST_LEAVE = 0x100000,
	DEV_OPT_SENDREDIRECTS = 0x200000,
	DEV_OPT_NEIGHLOCKTIME = 0x400000,
	DEV_OPT_ISOLATE = 0x800000,
};

struct device_settings {
	// Both words are 32 bits wide; the highest option bit, 0x800000, leaves eight above it.
	uint32_t flags;
	uint32_t valid_flags;
	unsigned int mtu;
	unsigned int mtu6;
	unsigned int txqueuelen;
	uint8_t macaddr[6];
	bool ipv6;
	bool promisc;
	unsigned int rpfilter;
	bool acceptlocal;
	unsigned int igmpversion;
	unsigned int mldversion;
	unsigned int neigh4reachabletime;
	unsigned int neigh6reachabletime;
	unsigned int neigh4gcstaletime;
	unsigned int neigh6gcstaletime;
	// Signed, unlike the other times here, so it can hold a negative value.
	int neigh4locktime;
	unsigned int dadtransmits;
	bool multicast_to_unicast;
	unsigned int multicast_router;
	bool multicast_fast_leave;
	bool multicast;
	bool learning;
	bool unicast_flood;
	bool sendredirects;
	bool isolate;
};
