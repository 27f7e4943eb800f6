// Access lists of the bus daemon: who may call, see, publish, subscribe and send.
#pragma once

#include <sys/types.h>

#define HUBD_ACL_DIR "/usr/share/acl.d"

enum hubd_acl_kind {
	HUBD_ACL_SUBSCRIBE,
	HUBD_ACL_PUBLISH,
	HUBD_ACL_SEND,
	HUBD_ACL_LISTEN,
	HUBD_ACL_KINDS,
};

struct hubd_cred {
	uid_t uid;
	gid_t gid;
};

// Replaces the loaded lists by the *.json files of `dir`; the number of
// files that were taken.
int hubd_acl_load(const char *dir);
void hubd_acl_free(void);

// Uid 0 passes every check. `path` is none for objects without a path.
bool hubd_acl_may_call(const struct hubd_cred *c, const char *path, const char *method);
bool hubd_acl_may_see(const struct hubd_cred *c, const char *path);
bool hubd_acl_may(const struct hubd_cred *c, enum hubd_acl_kind kind, const char *name);
