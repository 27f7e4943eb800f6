// Address, route and neighbour records as the kernel layer sends them.
#pragma once

#include <cstdint>
#include <string>
#include "dezuru/addr.h"

// Plain records for addresses, routes and neighbours share one flags word built from these bits.
// An address carries its own subnet route, and entry_af turns the flags into the family that tells
// how an inet_address is to be read.
enum {
	DEVADDR_INET6 = 0x1,
	DEVADDR_EXTERNAL = 0x4,
	DEVROUTE_METRIC = 0x8,
	DEVROUTE_MTU = 0x10,
	DEVROUTE_PROTO = 0x20,
	DEVADDR_OFFLINK = 0x40,
	DEVROUTE_TABLE = 0x80,
	DEVROUTE_SRCTABLE = 0x100,
	DEVROUTE_ONLINK = 0x200,
	DEVROUTE_TYPE = 0x400,
	DEVNEIGH_MAC = 0x800,
};

// Without DEVADDR_INET6 an entry counts as IPv4, so a record whose flags are still 0 is an IPv4
// one.
static inline int entry_af(unsigned flags)
{
	return (flags & DEVADDR_INET6) ? AF_INET6 : AF_INET;
}

struct ip_route {
	bool enabled = false;
	bool failed = false;
	inet_address nexthop = {};
	unsigned int mtu = 0;
	unsigned int type = 0;
	unsigned int proto = 0;
	int64_t valid_until = 0;  // relative seconds, 0 = forever
	unsigned int flags = 0;
	unsigned int metric = 0;
	unsigned int table = 0;
	unsigned int mask = 0;
	unsigned int sourcemask = 0;
	inet_address addr = {};
	inet_address source = {};
	// What was sent to the kernel (interface defaults applied), for deleting it.
	unsigned int inst_metric = 0;
	unsigned int inst_table = 0;
	unsigned int inst_flags = 0;
};

struct ip_address {
	bool enabled = false;
	bool failed = false;
	unsigned int policy_table = 0;
	ip_route subnet;
	inet_address broadcast = {};
	inet_address point_to_point = {};
	// Prefix delegation fills both times with absolute system_rtime() seconds, 0 meaning no limit.
	int64_t valid_until = 0;
	int64_t preferred_until = 0;
	std::string pclass;
	unsigned int flags = 0;
	unsigned int mask = 0;
	inet_address addr = {};
};

struct ip_neighbor {
	bool failed = false;
	bool proxy = false;
	bool enabled = false;
	bool router = false;
	uint8_t macaddr[6] = {};
	unsigned int flags = 0;
	inet_address addr = {};
};
