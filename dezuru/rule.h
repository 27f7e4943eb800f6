// Policy routing rules: the configured `rule`/`rule6` sections, the standard set and the generated per-interface rules.
#pragma once

#include <cstdint>
#include <string>

#include "dezuru/addr.h"

struct interface;
struct qconf_section;

enum {
	IPRULE_INET6 = 0x1,
	IPRULE_IN = 0x4,
	IPRULE_OUT = 0x8,
	IPRULE_SRC = 0x10,
	IPRULE_DEST = 0x20,
	IPRULE_PRIORITY = 0x40,
	IPRULE_TOS = 0x80,
	IPRULE_FWMARK = 0x100,
	IPRULE_FWMASK = 0x200,
	IPRULE_LOOKUP = 0x400,
	IPRULE_ACTION = 0x800,
	IPRULE_GOTO = 0x1000,
	IPRULE_SUP_PREFIXLEN = 0x2000,
};

// What the kernel receives of one rule.  Zero-filled so that it compares
// by its bytes.
struct iprule_sel {
	uint32_t flags;
	uint32_t invert;
	uint32_t src_mask;
	inet_address src_addr;
	uint32_t dest_mask;
	inet_address dest_addr;
	uint32_t priority;
	uint32_t tos;
	uint32_t fwmark;
	uint32_t fwmask;
	uint32_t lookup;
	uint32_t sup_prefixlen;
	uint32_t action;
	uint32_t gotoprio;
};

// One rule request: iif and oif are device names or empty.
[[nodiscard]] int system_rule_request(const iprule_sel &r, const std::string &iif, const std::string &oif, bool add);
// Deletes every rule of the family; 0 or -errno.
[[nodiscard]] int system_rule_flush(int af);

// Parses one section into a selector with its interface names; false (with
// the message on standard error) when an option does not parse.
bool iprule_parse(qconf_section *s, bool v6, iprule_sel *r, std::string *in, std::string *out);

// Source policy rule used by addresses and prefix assignments: `src`
// selects the address as source, else as destination; table 0 and action
// none leave them out.
void iprule_source_policy(bool add, bool v6, uint32_t priority, const inet_address *addr, unsigned mask,
			  unsigned table, const char *iif, const char *action, bool src);

// Rules currently held for the configuration, and how many are installed.
size_t iprule_count(bool installed);

// Hooks the module into the configuration, address and interface layers.
void iprule_init(void);
