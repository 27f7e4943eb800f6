// Configuration load and reload: devices, interfaces, routes and neighbours from the `network` package.
#pragma once

#include <string>

#include "vazavuz/tlvmsg.h"

struct interface;

extern std::string config_dir;  // -c, empty: the store's default

// Loads `network` (and `wireless`); 0, or -1 when a package failed to load.
int network_config_load(void);
// Builds a dynamic interface from an add_dynamic message; a bus status.
int interface_add_dynamic(tlv_attr *msg);

// Hooks for the modules that read further sections (rules, globals, wireless).
struct config_hooks {
	void (*rules_first_load)(void);
	void (*rules_section)(struct qconf_section *s, bool v6);
	void (*rules_flush)(void);
	void (*globals)(struct qconf_section *s);
	void (*prefixes_refresh)(void);
	// The interface's `delegate` changed: its prefixes are handed out or taken back.
	void (*delegation_changed)(interface *iface);
	// The `wireless` package (none when there is no such package), and the
	// radios started once the load is over.
	void (*wireless_load)(struct qconf_context *ctx, struct qconf_package *pkg);
	void (*wireless_start)(void);
};
extern config_hooks config_hook;
