// Instance records: one supervised process of a service, parsed, compared, started and stopped.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <ctime>
#include <cstdint>

#include "vazavuz/bstream.h"
#include "vazavuz/evloop.h"
#include "vazavuz/vlist.h"
#include "svcd/attrlist.h"

struct service;
struct instance;

// Most arguments a process is started with (the jail tool's included): a
// longer command makes the description invalid.
constexpr int INSTANCE_ARGS_MAX = 63;

// Output relay of standard output or standard error.
struct instance_relay {
	struct bstream_fd sfd;
	struct instance *in;
	int fd;        // -2 not wanted, -1 wanted without a pipe, else the read end
	int priority;  // LOG_INFO for standard output, LOG_ERR for standard error
};

struct instance {
	struct vlist_node node;     // in the service's tree, key: name
	struct service *srv;
	const char *name;           // inside config
	int8_t nice;
	bool valid;

	char *user;
	uid_t uid;
	gid_t pw_gid;
	char *group;
	gid_t gid;
	// A `user` or `group` that did not resolve: the instance is not started.
	bool user_missing;
	bool group_missing;

	bool halt;
	bool restart;
	bool respawn;
	int respawn_count;
	int reload_signal;
	struct timespec start;

	bool trace;
	bool has_jail;
	bool no_new_privs;
	struct {
		bool procfs, sysfs, hub, log, ronly;
		const char *name;
		const char *hostname;
	} jail;
	struct attrlist jail_mount;

	const char *seccomp;
	const char *pidfile;
	int syslog_facility;
	uint32_t term_timeout;
	uint32_t respawn_timeout;    // restart delay, seconds
	uint32_t respawn_threshold;  // seconds
	uint32_t respawn_retry;

	struct tlv_attr *config;     // owned copy of the instance description
	struct evloop_process proc;  // proc.pending: running
	struct evloop_timeout timer; // stop escalation and restart delay
	struct instance_relay out;
	struct instance_relay err;

	const struct tlv_attr *command;
	const struct tlv_attr *trigger;

	struct attrlist env;
	struct attrlist data;
	struct attrlist netdev;
	struct attrlist file;
	struct attrlist limits;
	struct attrlist errors;
};

// A record for description `config` under `name` of service s (never none
// unless memory runs out); record->valid tells the outcome of parsing.
struct instance *instance_new(struct service *s, const char *name, const struct tlv_attr *config);
// Frees a record that is not in a tree (a new record after the merge).
void instance_free(struct instance *in);
// Whether the new description differs from the running one.
bool instance_config_changed(const struct instance *in, const struct instance *in_new);
// The kept record takes the new description; in_new is left to be freed.
void instance_config_move(struct instance *in, struct instance *in_new);

void instance_start(struct instance *in);
void instance_stop(struct instance *in, bool halt);
void instance_restart(struct instance *in);
// Takes the record out of its tree and frees it.
void instance_delete(struct instance *in);

static inline bool instance_running(const struct instance *in)
{
	return in->proc.pending;
}

// Reconciliation callback of a service's instance tree.
void instance_update(struct vlist_tree *tree, struct vlist_node *node_new,
		     struct vlist_node *node_old);

// The limits one resource-limit text ("unlimited", "N" or "N M") sets,
// starting from the current ones; false when the value does not parse or
// the limits cannot be read.
bool instance_parse_limit(int resource, const char *value, struct rlimit *rl);
// Sets one resource limit from its text; false when it does not parse or
// cannot be set.
bool instance_apply_limit(int resource, const char *value);
// The syslog facility code of a name (any case), or -1.
int instance_facility(const char *name);
