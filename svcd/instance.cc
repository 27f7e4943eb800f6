// Instance records: parsing, comparison and merge, process start, output relay, exit and stop.
#include "svcd/instance.h"

#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>
#include <strings.h>

#include "svcd/filedigest.h"
#include "svcd/lines.h"
#include "svcd/service.h"
#include "svcd/service_object.h"
#include "svcd/spawn.h"
#include "svcd/svcd.h"
#include "svcd/trigger.h"
#include "svcd/watch.h"

// Turns the instance descriptions of a service into supervised processes. instance_new parses a
// description into a record; instance_update then pairs it with the old record and starts,
// restarts, stops or refreshes the instance. instance_start hooks the process and its output pipes
// into the event loop, and instance_exit picks the next step from the halt, restart and respawn
// flags. One timer serves as both kill deadline and restart delay, with halt telling them apart.
// Several fields point into the record's config, so they have to change together with it.
#define JAIL_TOOL "/sbin/rovur"
#define LINEBUF_LIB "/lib/liblinebuf.so"

// These are indexes into instance_attr and into the parsed array, so a new entry needs the same
// position in both lists.
enum {
	INSTANCE_ATTR_COMMAND,
	INSTANCE_ATTR_ENV,
	INSTANCE_ATTR_DATA,
	INSTANCE_ATTR_NETDEV,
	INSTANCE_ATTR_FILE,
	INSTANCE_ATTR_TRIGGER,
	INSTANCE_ATTR_RESPAWN,
	INSTANCE_ATTR_NICE,
	INSTANCE_ATTR_LIMITS,
	INSTANCE_ATTR_WATCH,
	INSTANCE_ATTR_ERROR,
	INSTANCE_ATTR_USER,
	INSTANCE_ATTR_GROUP,
	INSTANCE_ATTR_STDOUT,
	INSTANCE_ATTR_STDERR,
	INSTANCE_ATTR_NO_NEW_PRIVS,
	INSTANCE_ATTR_JAIL,
	INSTANCE_ATTR_TRACE,
	INSTANCE_ATTR_SECCOMP,
	INSTANCE_ATTR_PIDFILE,
	INSTANCE_ATTR_RELOADSIG,
	INSTANCE_ATTR_TERMTIMEOUT,
	INSTANCE_ATTR_FACILITY,
	__INSTANCE_ATTR_MAX
};

static const struct tlvmsg_policy instance_attr[__INSTANCE_ATTR_MAX] = {
	{"command", TLVMSG_TYPE_ARRAY},
	{"env", TLVMSG_TYPE_TABLE},
	{"data", TLVMSG_TYPE_TABLE},
	{"netdev", TLVMSG_TYPE_ARRAY},
	{"file", TLVMSG_TYPE_ARRAY},
	{"triggers", TLVMSG_TYPE_ARRAY},
	{"respawn", TLVMSG_TYPE_ARRAY},
	{"nice", TLVMSG_TYPE_INT32},
	{"limits", TLVMSG_TYPE_TABLE},
	{"watch", TLVMSG_TYPE_ARRAY},
	{"error", TLVMSG_TYPE_ARRAY},
	{"user", TLVMSG_TYPE_STRING},
	{"group", TLVMSG_TYPE_STRING},
	{"stdout", TLVMSG_TYPE_BOOL},
	{"stderr", TLVMSG_TYPE_BOOL},
	{"no_new_privs", TLVMSG_TYPE_BOOL},
	{"jail", TLVMSG_TYPE_TABLE},
	{"trace", TLVMSG_TYPE_BOOL},
	{"seccomp", TLVMSG_TYPE_STRING},
	{"pidfile", TLVMSG_TYPE_STRING},
	{"reload_signal", TLVMSG_TYPE_INT32},
	{"term_timeout", TLVMSG_TYPE_INT32},
	{"facility", TLVMSG_TYPE_STRING},
};

// Kept in the same order as jail_attr, which it indexes.
enum {
	JAIL_ATTR_NAME,
	JAIL_ATTR_HOSTNAME,
	JAIL_ATTR_PROCFS,
	JAIL_ATTR_SYSFS,
	JAIL_ATTR_HUB,
	JAIL_ATTR_LOG,
	JAIL_ATTR_RONLY,
	JAIL_ATTR_MOUNT,
	__JAIL_ATTR_MAX
};

static const struct tlvmsg_policy jail_attr[__JAIL_ATTR_MAX] = {
	{"name", TLVMSG_TYPE_STRING},
	{"hostname", TLVMSG_TYPE_STRING},
	{"procfs", TLVMSG_TYPE_BOOL},
	{"sysfs", TLVMSG_TYPE_BOOL},
	{"hub", TLVMSG_TYPE_BOOL},
	{"log", TLVMSG_TYPE_BOOL},
	{"ronly", TLVMSG_TYPE_BOOL},
	{"mount", TLVMSG_TYPE_TABLE},
};

// Limit names as the description spells them; instance_plan passes over a name that is not listed.
static const struct {
	const char *name;
	int resource;
} rlimit_names[] = {
	{"as", RLIMIT_AS},
	{"core", RLIMIT_CORE},
	{"cpu", RLIMIT_CPU},
	{"data", RLIMIT_DATA},
	{"fsize", RLIMIT_FSIZE},
	{"memlock", RLIMIT_MEMLOCK},
	{"nofile", RLIMIT_NOFILE},
	{"nproc", RLIMIT_NPROC},
	{"rss", RLIMIT_RSS},
	{"stack", RLIMIT_STACK},
	{"nice", RLIMIT_NICE},
	{"rtprio", RLIMIT_RTPRIO},
	{"msgqueue", RLIMIT_MSGQUEUE},
	{"sigpending", RLIMIT_SIGPENDING},
};

// Codes carry the facility number above three priority bits, so 24 << 3 is 192. "security" is
// another name for LOG_AUTH.
static const struct {
	const char *name;
	int code;
} facility_names[] = {
	{"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
	{"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
	{"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"mark", 24 << 3},
	{"news", LOG_NEWS},     {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
	{"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
	{"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
	{"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
	{"local7", LOG_LOCAL7},
};

static void instance_exit(struct evloop_process *p, int ret);
static std::vector<const char *> instance_argv(const struct instance *in);
static void instance_timeout(struct evloop_timeout *t);
static void relay_read(struct bstream *s, int bytes);

// The name is matched without regard to case. LOG_KERN is 0, so callers have to test for a
// negative result, not for zero.
int instance_facility(const char *name)
{
	for (auto &f : facility_names)
		if (!strcasecmp(f.name, name))
			return f.code;
	return -1;
}

static const char *str_or_null(const struct tlv_attr *a)
{
	return a ? tlvmsg_get_string(a) : nullptr;
}

static bool attr_bool(const struct tlv_attr *a)
{
	return a && tlvmsg_get_bool(a);
}

// Respawn item: a decimal text ("-1" is the largest number); a number as it is.
static uint32_t respawn_item(const struct tlv_attr *a, uint32_t def)
{
	// "-1" wraps to the largest unsigned long and is cut to 4294967295. Text without digits gives
	// 0, not the default.
	if (tlvmsg_type(a) == TLVMSG_TYPE_STRING)
		return (uint32_t)strtoul(tlvmsg_get_string(a), nullptr, 10);
	if (tlvmsg_type(a) == TLVMSG_TYPE_INT32)
		return tlvmsg_get_u32(a);
	return def;
}

// Fills the record from in->config. Command, trigger, seccomp and pidfile point into that config,
// while user, group and the jail names are copies the record owns. On false the record is partly
// filled and may already have triggers and watches registered, so it still has to go through
// instance_free.
static bool instance_parse(struct instance *in)
{
	struct tlv_attr *tb[__INSTANCE_ATTR_MAX];
	if (tlvmsg_parse_attr(instance_attr, __INSTANCE_ATTR_MAX, tb, in->config) == -EBADMSG)
		return false;

	if (struct tlv_attr *cmd = tb[INSTANCE_ATTR_COMMAND]) {
		// An empty array is refused as well, since it would leave no program to run.
		if (!tlvmsg_check_attr_list(cmd, TLVMSG_TYPE_STRING) || !tlvmsg_data_len(cmd))
			return false;
		in->command = cmd;
	}

	if (tb[INSTANCE_ATTR_TERMTIMEOUT])
		in->term_timeout = tlvmsg_get_u32(tb[INSTANCE_ATTR_TERMTIMEOUT]);

	if (struct tlv_attr *r = tb[INSTANCE_ATTR_RESPAWN]) {
		// Threshold, timeout and retry, in that order, with their defaults. A list of "60" and
		// "10" gives 60, 10 and 5; items after the third are ignored.
		uint32_t v[3] = {3600, 5, 5};
		const struct tlv_attr *pos;
		size_t rem;
		int i = 0;
		tlvmsg_for_each_member(pos, r, rem) {
			if (i == 3)
				break;
			v[i] = respawn_item(pos, v[i]);
			i++;
		}
		in->respawn = true;
		in->respawn_count = 0;
		in->respawn_threshold = v[0];
		in->respawn_timeout = v[1];
		in->respawn_retry = v[2];
	}

	if (tb[INSTANCE_ATTR_TRIGGER]) {
		in->trigger = tb[INSTANCE_ATTR_TRIGGER];
		trigger_add(in->trigger, in);
	}

	if (struct tlv_attr *w = tb[INSTANCE_ATTR_WATCH]) {
		const struct tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, w, rem) {
			if (tlvmsg_type(pos) != TLVMSG_TYPE_STRING)
				continue;
			SVCD_DEBUG(3, "watch for %s\n", tlvmsg_get_string(pos));
			watch_add(tlvmsg_get_string(pos), in);
		}
	}

	if (tb[INSTANCE_ATTR_NICE]) {
		// The low byte is read as signed: 0xfffffff6 becomes 0xf6, which is -10.
		in->nice = (int8_t)(tlvmsg_get_u32(tb[INSTANCE_ATTR_NICE]) & 0xff);
		if (in->nice < -20 || in->nice > 20)
			return false;
	}

	// A name that does not resolve is kept, and keeps the instance from
	// starting: running it with the manager's identity would run it as root.
	if (const char *user = str_or_null(tb[INSTANCE_ATTR_USER])) {
		in->user = strdup(user);
		if (struct passwd *pw = getpwnam(user)) {
			in->uid = pw->pw_uid;
			// pw_gid keeps the user's own primary group for the supplementary group lookup. gid
			// can be overridden by the group member below, so the user has to be handled first.
			in->pw_gid = in->gid = pw->pw_gid;
		} else {
			in->user_missing = true;
		}
	}
	if (const char *group = str_or_null(tb[INSTANCE_ATTR_GROUP])) {
		in->group = strdup(group);
		if (struct group *gr = getgrnam(group))
			in->gid = gr->gr_gid;
		else
			in->group_missing = true;
	}

	in->trace = attr_bool(tb[INSTANCE_ATTR_TRACE]);
	in->no_new_privs = attr_bool(tb[INSTANCE_ATTR_NO_NEW_PRIVS]);
	if (!in->trace)
		in->seccomp = str_or_null(tb[INSTANCE_ATTR_SECCOMP]);
	in->pidfile = str_or_null(tb[INSTANCE_ATTR_PIDFILE]);
	if (tb[INSTANCE_ATTR_RELOADSIG])
		in->reload_signal = (int)tlvmsg_get_u32(tb[INSTANCE_ATTR_RELOADSIG]);

	if (!in->trace && tb[INSTANCE_ATTR_JAIL] && access(JAIL_TOOL, X_OK) == 0) {
		struct tlv_attr *jb[__JAIL_ATTR_MAX];
		if (tlvmsg_parse_attr(jail_attr, __JAIL_ATTR_MAX, jb, tb[INSTANCE_ATTR_JAIL]) == -EBADMSG)
			return false;
		in->has_jail = true;
		if (const char *n = str_or_null(jb[JAIL_ATTR_NAME]))
			in->jail.name = strdup(n);
		if (const char *h = str_or_null(jb[JAIL_ATTR_HOSTNAME]))
			in->jail.hostname = strdup(h);
		in->jail.procfs = attr_bool(jb[JAIL_ATTR_PROCFS]);
		in->jail.sysfs = attr_bool(jb[JAIL_ATTR_SYSFS]);
		in->jail.hub = attr_bool(jb[JAIL_ATTR_HUB]);
		in->jail.log = attr_bool(jb[JAIL_ATTR_LOG]);
		in->jail.ronly = attr_bool(jb[JAIL_ATTR_RONLY]);
		if (attrlist_fill(&in->jail_mount, jb[JAIL_ATTR_MOUNT], ATTRLIST_BY_NAME, true))
			return false;
	}

	if (attr_bool(tb[INSTANCE_ATTR_STDOUT]))
		in->out.fd = -1;
	if (attr_bool(tb[INSTANCE_ATTR_STDERR]))
		in->err.fd = -1;

	if (attrlist_fill(&in->data, tb[INSTANCE_ATTR_DATA], ATTRLIST_BY_NAME, false) ||
	    attrlist_fill(&in->env, tb[INSTANCE_ATTR_ENV], ATTRLIST_BY_NAME, true) ||
	    attrlist_fill(&in->netdev, tb[INSTANCE_ATTR_NETDEV], ATTRLIST_BY_VALUE, true) ||
	    attrlist_fill(&in->file, tb[INSTANCE_ATTR_FILE], ATTRLIST_BY_VALUE, true) ||
	    attrlist_fill(&in->limits, tb[INSTANCE_ATTR_LIMITS], ATTRLIST_BY_NAME, true) ||
	    attrlist_fill(&in->errors, tb[INSTANCE_ATTR_ERROR], ATTRLIST_BY_VALUE, true))
		return false;

	// Records the interface index of the moment; it is 0 for an interface that does not exist.
	struct attrlist_node *n;
	attrlist_for_each(&in->netdev, n)
		n->ifindex = (int)if_nametoindex((const char *)n->avl.key);
	attrlist_for_each(&in->file, n) {
		const char *path = (const char *)n->avl.key;
		// Gives the digest a defined value in case file_digest fails. Failures other than the two
		// logged below pass silently, and none of them makes the instance invalid.
		memset(n->md5, 0, sizeof(n->md5));
		int ret = file_digest(path, n->md5);
		if (ret == -EINVAL)
			applog(LOG_WARNING, "Not watching %s of %s::%s: not a regular file\n", path,
			       in->srv->name, in->name);
		else if (ret == -EFBIG)
			applog(LOG_WARNING, "Not watching %s of %s::%s: larger than %zu bytes\n", path,
			       in->srv->name, in->name, FILE_DIGEST_MAX);
	}

	if (const char *f = str_or_null(tb[INSTANCE_ATTR_FACILITY])) {
		int code = instance_facility(f);
		if (code >= 0) {
			SVCD_DEBUG(3, "setting facility '%s'\n", f);
			in->syslog_facility = code;
		} else {
			SVCD_DEBUG(3, "unknown syslog facility '%s' given, using default (LOG_DAEMON)\n", f);
		}
	}

	// Counts the jail tool's arguments too, so it has to come after the jail members and mounts
	// are parsed.
	if (in->command && instance_argv(in).size() > INSTANCE_ARGS_MAX) {
		applog(LOG_ERR, "Instance %s::%s has more than %d arguments\n", in->srv->name, in->name,
		       INSTANCE_ARGS_MAX);
		return false;
	}
	return true;
}

struct instance *instance_new(struct service *s, const char *name, const struct tlv_attr *config)
{
	(void)name;  // the key is the name of the description member itself
	auto *in = (struct instance *)calloc(1, sizeof(struct instance));
	if (!in)
		return nullptr;
	// The record needs a copy of its own, because its name and many parsed fields point into it
	// for as long as the record lives.
	in->config = tlv_memdup(config);
	if (!in->config) {
		free(in);
		return nullptr;
	}
	in->name = tlvmsg_name(in->config);
	in->srv = s;
	// Seconds between SIGTERM and SIGKILL, unless the description sets its own; instance_parse
	// overwrites it, so the defaults have to be in place before that call.
	in->term_timeout = 5;
	in->syslog_facility = LOG_DAEMON;
	in->proc.cb = instance_exit;
	in->timer.cb = instance_timeout;
	// The relay's fd has three states: -2 means no relay is wanted, -1 means one is wanted but not
	// open, and 0 or more is the open read end. instance_parse turns -2 into -1 when stdout or
	// stderr is set.
	in->out = {{}, in, -2, LOG_INFO};
	in->err = {{}, in, -2, LOG_ERR};
	attrlist_init(&in->jail_mount);
	attrlist_init(&in->env);
	attrlist_init(&in->data);
	attrlist_init(&in->netdev);
	attrlist_init(&in->file);
	attrlist_init(&in->limits);
	attrlist_init(&in->errors);
	// A description that does not parse still yields a record, marked invalid. instance_start
	// refuses to run it, and a later update counts as a change.
	in->valid = instance_parse(in);
	return in;
}

// Leaves -1 rather than -2 behind, so that the next instance_start opens the relay again.
static void relay_close(struct instance_relay *r)
{
	if (r->fd < 0)
		return;
	bstream_free(&r->sfd.stream);
	close(r->fd);
	r->fd = -1;
}

// Unhooks the record from the event loop, triggers and watches before releasing its memory, as
// each may still hold a pointer to it. It neither ends a running process nor takes the record out
// of the service's tree; instance_delete does the latter first.
void instance_free(struct instance *in)
{
	relay_close(&in->out);
	relay_close(&in->err);
	evloop_process_delete(&in->proc);
	evloop_timeout_cancel(&in->timer);
	trigger_del(in);
	watch_del(in);
	attrlist_free(&in->jail_mount);
	attrlist_free(&in->env);
	attrlist_free(&in->data);
	attrlist_free(&in->netdev);
	attrlist_free(&in->file);
	attrlist_free(&in->limits);
	attrlist_free(&in->errors);
	free((void *)in->jail.name);
	free((void *)in->jail.hostname);
	free(in->user);
	free(in->group);
	free(in->config);
	free(in);
}

void instance_delete(struct instance *in)
{
	// Read before the record is freed, as it is needed afterwards. Callers must not touch the
	// instance once this has returned.
	struct service *s = in->srv;
	avl_delete(&s->instances.avl, &in->node.avl);
	instance_free(in);
	service_stopped(s);
}

static bool str_differ(const char *a, const char *b)
{
	// Two null strings count as equal; a null and a string differ.
	if (!a || !b)
		return a != b;
	return strcmp(a, b) != 0;
}

// Decides whether a running process needs a restart for the new description. Changed data or
// triggers alone do not count; instance_update then takes them over while the process keeps
// running.
bool instance_config_changed(const struct instance *in, const struct instance *in_new)
{
	if (!in->valid)
		return true;
	if (!tlv_attr_equal(in->command, in_new->command))
		return true;
	if (!attrlist_equal(&in->env, &in_new->env) ||
	    !attrlist_equal(&in->netdev, &in_new->netdev) ||
	    !attrlist_equal(&in->file, &in_new->file))
		return true;
	if (in->nice != in_new->nice || in->syslog_facility != in_new->syslog_facility)
		return true;
	if (str_differ(in->user, in_new->user) || str_differ(in->group, in_new->group))
		return true;
	// The names can be the same and still resolve to other ids than before, so the numbers are
	// compared too.
	if (in->uid != in_new->uid || in->pw_gid != in_new->pw_gid || in->gid != in_new->gid)
		return true;
	if (str_differ(in->pidfile, in_new->pidfile))
		return true;
	if (in->respawn_retry != in_new->respawn_retry ||
	    in->respawn_threshold != in_new->respawn_threshold ||
	    in->respawn_timeout != in_new->respawn_timeout)
		return true;
	if (str_differ(in->seccomp, in_new->seccomp))
		return true;
	return !attrlist_equal(&in->limits, &in_new->limits) ||
	       !attrlist_equal(&in->jail_mount, &in_new->jail_mount) ||
	       !attrlist_equal(&in->errors, &in_new->errors);
}

template <typename T> static void swap_field(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

// Gives in the new description while it keeps its process, timer, start time and crash count.
// in_new is left holding the old values and has to be freed by the caller, as instance_update
// does.
void instance_config_move(struct instance *in, struct instance *in_new)
{
	// Exchanged rather than copied: freeing in_new then frees the old values.
	swap_field(in->config, in_new->config);
	// Both the name and the tree key pointed into the old config, which is freed with in_new. They
	// are pointed at the same text in the new one, so the tree order holds.
	in->name = tlvmsg_name(in->config);
	in->node.avl.key = in->name;
	in->command = in_new->command;
	in->trigger = in_new->trigger;
	// Drops the old registrations before taking over those of in_new; the other way round, the
	// ones just taken over would be deleted as well.
	trigger_del(in);
	trigger_reassign(in_new, in);
	attrlist_swap(&in->env, &in_new->env);
	attrlist_swap(&in->data, &in_new->data);
	attrlist_swap(&in->netdev, &in_new->netdev);
	attrlist_swap(&in->file, &in_new->file);
	attrlist_swap(&in->limits, &in_new->limits);
	attrlist_swap(&in->errors, &in_new->errors);
	attrlist_swap(&in->jail_mount, &in_new->jail_mount);
	// A plain copy is enough here: pidfile points into the config that in now owns, as do command,
	// trigger and seccomp.
	in->pidfile = in_new->pidfile;
	in->respawn = in_new->respawn;
	in->respawn_threshold = in_new->respawn_threshold;
	in->respawn_timeout = in_new->respawn_timeout;
	in->respawn_retry = in_new->respawn_retry;
	in->trace = in_new->trace;
	in->seccomp = in_new->seccomp;
	in->syslog_facility = in_new->syslog_facility;
	in->nice = in_new->nice;
	// These are owned strings, exchanged so that each is freed exactly once.
	swap_field(in->user, in_new->user);
	swap_field(in->group, in_new->group);
	in->uid = in_new->uid;
	in->pw_gid = in_new->pw_gid;
	in->gid = in_new->gid;
	in->user_missing = in_new->user_missing;
	in->group_missing = in_new->group_missing;
	in->valid = in_new->valid;
}

bool instance_parse_limit(int resource, const char *value, struct rlimit *rl)
{
	if (!strcmp(value, "unlimited")) {
		rl->rlim_cur = rl->rlim_max = RLIM_INFINITY;
		return true;
	}
	// Reads the current limits first, so that a value with one number keeps the present hard
	// limit. "1024" changes the soft limit alone; "1024 4096" sets soft 1024 and hard 4096. A
	// malformed second number leaves the hard limit as it was.
	if (getrlimit(resource, rl))
		return false;
	char *end;
	errno = 0;
	unsigned long long cur = strtoull(value, &end, 10);
	// strtoull accepts a minus sign and wraps the number around, so a leading "-" has to be
	// refused separately. errno catches values out of range.
	if (end == value || errno || *value == '-')
		return false;
	rl->rlim_cur = (rlim_t)cur;
	if (*end == ' ') {
		const char *p = end + 1;
		unsigned long long max = strtoull(p, &end, 10);
		if (end != p && !errno && *p != '-')
			rl->rlim_max = (rlim_t)max;
	}
	return true;
}

bool instance_apply_limit(int resource, const char *value)
{
	struct rlimit rl;
	return instance_parse_limit(resource, value, &rl) && setrlimit(resource, &rl) == 0;
}

// The argument vector: the jail tool's own arguments first when jailed,
// then the command; pointers into the record.
static std::vector<const char *> instance_argv(const struct instance *in)
{
	std::vector<const char *> argv;
	if (in->has_jail) {
		argv.push_back(JAIL_TOOL);
		if (in->jail.name) {
			argv.push_back("-n");
			argv.push_back(in->jail.name);
		}
		if (in->jail.hostname) {
			argv.push_back("-h");
			argv.push_back(in->jail.hostname);
		}
		if (in->seccomp) {
			argv.push_back("-S");
			argv.push_back(in->seccomp);
		}
		const std::pair<bool, const char *> flags[] = {
			{in->no_new_privs, "-c"}, {in->jail.procfs, "-p"}, {in->jail.sysfs, "-s"},
			{in->jail.hub, "-u"},     {in->jail.log, "-l"},    {in->jail.ronly, "-o"}};
		for (const auto &[on, flag] : flags)
			if (on)
				argv.push_back(flag);
		struct attrlist_node *n;
		attrlist_for_each(&in->jail_mount, n) {
			// A mount whose value starts with "1" is passed with -w, others with -r; the path
			// follows as the next argument.
			argv.push_back(tlvmsg_get_string(n->attr)[0] == '1' ? "-w" : "-r");
			argv.push_back((const char *)n->avl.key);
		}
		// Ends the jail tool's own options, so that options in the command are left for the
		// command.
		argv.push_back("--");
	}
	const struct tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, in->command, rem)
		argv.push_back(tlvmsg_get_string(pos));
	return argv;
}

// The process's environment: the manager's, with the description's
// variables, the filter path and the preload library put over it.
static std::vector<std::string> instance_env(const struct instance *in, bool relay_out)
{
	std::vector<std::string> env;
	for (char **e = environ; e && *e; e++)
		env.emplace_back(*e);
	// Replaces the first entry of the same name, or appends one. The test for "=" right after the
	// name keeps "PATH" from matching "PATHX=1".
	auto set = [&](const char *name, const char *value) {
		size_t len = strlen(name);
		std::string entry = std::string(name) + "=" + value;
		for (auto &e : env)
			if (!e.compare(0, len, name) && e.size() > len && e[len] == '=') {
				e = std::move(entry);
				return;
			}
		env.push_back(std::move(entry));
	};
	struct attrlist_node *n;
	attrlist_for_each(&in->env, n)
		set((const char *)n->avl.key, tlvmsg_get_string(n->attr));
	// A jailed instance gets the filter path through the jail tool's -S argument instead.
	if (in->seccomp && !in->trace && !in->has_jail)
		set("SECCOMP_FILE", in->seccomp);
	// Comes after the description's variables, so it replaces an LD_PRELOAD set there.
	if (relay_out)
		set("LD_PRELOAD", LINEBUF_LIB);
	return env;
}

// Everything the process is started with, made in the manager. The
// descriptors it opens (on /dev/null) go to `opened`, for the caller to close.
static void instance_plan(const struct instance *in, int out_fd, int err_fd, spawn_plan &p,
			  std::vector<int> &opened)
{
	p.argv = instance_argv(in);
	p.env = instance_env(in, out_fd >= 0);
	p.nice = in->nice;
	struct attrlist_node *n;
	attrlist_for_each(&in->limits, n) {
		for (auto &l : rlimit_names) {
			spawn_limit sl;
			// A limit with an unknown name or a value that does not parse is left out, and the
			// instance starts without it.
			if (strcmp(l.name, (const char *)n->avl.key) ||
			    !instance_parse_limit(l.resource, tlvmsg_get_string(n->attr), &sl.rl))
				continue;
			sl.resource = l.resource;
			p.limits.push_back(sl);
		}
	}

	auto devnull = [&](int flags) {
		// O_CLOEXEC keeps these manager descriptors from leaking into a started program under
		// their own numbers.
		int fd = open("/dev/null", flags | O_CLOEXEC);
		if (fd >= 0)
			opened.push_back(fd);
		return fd;
	};
	p.stdio[0] = devnull(O_RDONLY);
	p.stdio[1] = out_fd >= 0 ? out_fd : devnull(O_WRONLY);
	p.stdio[2] = err_fd >= 0 ? err_fd : devnull(O_WRONLY);

	// The supplementary groups are looked up here: the child must not
	// read the group database.
	if (in->user && in->pw_gid) {
		int ng = 32;
		p.groups.resize((size_t)ng);
		// On a list that is too small, getgrouplist fails and sets ng to the number needed. For 40
		// groups the first call turns 32 into 40, the list grows to the larger of 40 and 64, and
		// the second call succeeds with ng at 40. Doubling guarantees progress even if ng does not
		// grow.
		while (getgrouplist(in->user, in->pw_gid, p.groups.data(), &ng) < 0) {
			ng = std::max(ng, (int)p.groups.size() * 2);
			p.groups.resize((size_t)ng);
		}
		p.groups.resize((size_t)ng);
		p.set_groups = true;
	}
	// May be the group member's id, although the list above was built from the user's own primary
	// group.
	p.gid = in->gid;
	p.uid = in->uid;
}

// Writes the pid file through a temporary file renamed over it, so that a
// reader never sees it empty or half written.
static void instance_write_pidfile(struct instance *in)
{
	size_t len = strlen(in->pidfile);
	// Room for the seven characters of ".XXXXXX" and the terminating null. The temporary name is
	// in the same directory, so the rename stays within one file system and replaces the file in
	// one step.
	char *tmp = (char *)malloc(len + 8);
	if (!tmp)
		return;
	memcpy(tmp, in->pidfile, len);
	memcpy(tmp + len, ".XXXXXX", 8);
	int fd = mkstemp(tmp);
	if (fd < 0) {
		applog(LOG_ERR, "failed to open pidfile for writing: %s: %m", in->pidfile);
		free(tmp);
		return;
	}
	// mkstemp creates the file with mode 0600; other users have to be able to read the process id.
	fchmod(fd, 0644);
	char buf[16];
	int n = snprintf(buf, sizeof(buf), "%d\n", (int)in->proc.pid);
	bool ok = write(fd, buf, (size_t)n) == n;
	if (!ok)
		applog(LOG_ERR, "failed to write pidfile: %s: %m", in->pidfile);
	// The content has to reach the disk before the rename, or a crash could leave the final name
	// on an empty file.
	if (ok && fsync(fd)) {
		applog(LOG_ERR, "failed to write pidfile: %s: %m", in->pidfile);
		ok = false;
	}
	// close comes first in the condition so that the descriptor is released on each path; the
	// rename happens only if everything before it worked.
	if (close(fd) || (ok && rename(tmp, in->pidfile))) {
		applog(LOG_ERR, "failed to close pidfile: %s: %m", in->pidfile);
		ok = false;
	}
	if (!ok)
		unlink(tmp);
	free(tmp);
}

static void relay_open(struct instance_relay *r, int *pipe_fds)
{
	r->fd = pipe_fds[0];
	// The manager must not keep the write end, or the read end would not see the end of output
	// after the process is gone.
	close(pipe_fds[1]);
	bstream_fd_init(&r->sfd, r->fd);
	r->sfd.stream.notify_read = relay_read;
}

static void instance_retry_later(struct instance *in)
{
	// A delay of 0 is raised to one second, so that a failing fork is not retried in a tight loop.
	uint32_t delay = in->respawn_timeout ? in->respawn_timeout : 1;
	evloop_timeout_set(&in->timer, (int)(delay * 1000));
}

// Starts the process unless something speaks against it: an indicated error, no command, an
// invalid description or a missing user or group. Nothing is returned; the outcome shows in
// in->proc and in the notification at the end.
void instance_start(struct instance *in)
{
	if (!attrlist_empty(&in->errors)) {
		applog(LOG_INFO, "Not starting instance %s::%s, an error was indicated\n",
		       in->srv->name, in->name);
		return;
	}
	if (!in->command) {
		applog(LOG_INFO, "Not starting instance %s::%s, command not set\n", in->srv->name,
		       in->name);
		return;
	}
	if (instance_running(in)) {
		// The old process is still on its way out, so the start is only noted; instance_exit
		// carries it out once the process has ended. If it is running without a stop pending,
		// there is nothing to do.
		if (in->halt)
			in->restart = true;
		return;
	}
	in->restart = false;
	in->halt = false;
	if (!in->valid)
		return;
	if (in->user_missing || in->group_missing) {
		applog(LOG_ERR, "Not starting instance %s::%s, %s %s does not exist\n", in->srv->name,
		       in->name, in->user_missing ? "user" : "group",
		       in->user_missing ? in->user : in->group);
		return;
	}

	// The pipes of the previous process can still be open here. Closing sets their fd to -1, which
	// the tests below still read as a relay being wanted.
	relay_close(&in->out);
	relay_close(&in->err);
	int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
	// Without a pipe the start goes on, and instance_plan sends that stream to /dev/null instead.
	if (in->out.fd > -2 && pipe2(out_pipe, O_CLOEXEC)) {
		applog(LOG_WARNING, "pipe() failed: %m\n");
		out_pipe[0] = out_pipe[1] = -1;
	}
	if (in->err.fd > -2 && pipe2(err_pipe, O_CLOEXEC)) {
		applog(LOG_WARNING, "pipe() failed: %m\n");
		err_pipe[0] = err_pipe[1] = -1;
	}

	if (in->trace || (in->seccomp && !in->has_jail))
		applog(LOG_WARNING, "Seccomp support for %s::%s not available\n", in->srv->name,
		       in->name);
	spawn_plan plan;
	std::vector<int> opened;
	instance_plan(in, out_pipe[1], err_pipe[1], plan, opened);
	spawn_result r = spawn_run(plan);
	for (int fd : opened)
		close(fd);
	pid_t pid = r.pid;
	if (pid < 0) {
		// Out of processes for the moment: a supervised instance tries
		// again on its restart timer instead of staying down for good.
		errno = -pid;
		applog(LOG_ERR, "Failed to start instance %s::%s: fork: %m\n", in->srv->name, in->name);
		// The relays have not taken over the pipes yet, so both ends are closed here.
		for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
			if (fd >= 0)
				close(fd);
		if (in->respawn)
			instance_retry_later(in);
		return;
	}
	// The child has ended with status 127 already; its exit is handled as
	// any other.
	errno = r.error;
	if (r.stage == SPAWN_GROUPS)
		applog(LOG_ERR, "failed to initgroups() for user %s: %m\n", in->user);
	else if (r.stage == SPAWN_GID)
		applog(LOG_ERR, "failed to set group id %d: %m\n", (int)in->gid);
	else if (r.stage == SPAWN_UID)
		applog(LOG_ERR, "failed to set user id %d: %m\n", (int)in->uid);

	SVCD_DEBUG(2, "Started instance %s::%s[%d]\n", in->srv->name, in->name, (int)pid);
	in->proc.pid = pid;
	if (in->pidfile)
		instance_write_pidfile(in);
	// instance_exit measures the run time from here; the monotonic clock keeps a change of the
	// system time out of it.
	clock_gettime(CLOCK_MONOTONIC, &in->start);
	evloop_process_add(&in->proc);
	if (out_pipe[0] >= 0)
		relay_open(&in->out, out_pipe);
	if (err_pipe[0] >= 0)
		relay_open(&in->err, err_pipe);
	service_notify_instance("instance.start", in);
}

// Carried through one read: the log identity is switched at the first line, and opened tells
// relay_read whether it has to be switched back.
struct relay_ctx {
	struct instance_relay *r;
	bool opened;
};

// Logs one line of instance output under the instance's own identity.
static void relay_log(void *ctx, const char *line, int len)
{
	static char ident[32];
	auto *rc = (struct relay_ctx *)ctx;
	struct instance *in = rc->r->in;
	if (!rc->opened) {
		// Taken from the command, not from the argument vector, so a jailed instance logs under
		// its own program's name. "/usr/sbin/foo" with pid 812 gives "foo[812]", cut to 31
		// characters.
		const char *prog = tlvmsg_get_string((const struct tlv_attr *)tlvmsg_data(in->command));
		const char *base = strrchr(prog, '/');
		snprintf(ident, sizeof(ident), "%s[%d]", base ? base + 1 : prog, (int)in->proc.pid);
		applog_open(APPLOG_SYSLOG, in->syslog_facility, ident);
		rc->opened = true;
	}
	applog(rc->r->priority, "%.*s\n", len, line);
}

static void relay_read(struct bstream *s, int bytes)
{
	(void)bytes;
	// A line as long as the whole buffer goes out as it is.
	struct relay_ctx rc = {container_of(s, struct instance_relay, sfd.stream), false};
	lines_read(s, true, relay_log, &rc);
	// The manager's own messages must not go out under the instance's name afterwards.
	if (rc.opened)
		svcd_log_restore();
}

// Handles the end of the process. A requested stop deletes the record, a requested restart starts
// it again at once, and an unexpected end goes through the crash count and the restart delay.
static void instance_exit(struct evloop_process *p, int ret)
{
	struct instance *in = container_of(p, struct instance, proc);
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long runtime = (long)(now.tv_sec - in->start.tv_sec);

	SVCD_DEBUG(2, "Instance %s::%s exit with error code %d after %ld seconds\n", in->srv->name,
		   in->name, ret, runtime);
	// A kill deadline may still be pending from instance_stop or instance_restart; it must not
	// fire on a process started later.
	evloop_timeout_cancel(&in->timer);
	// Sent before the decisions below, because instance_delete may free the record.
	service_notify_instance("instance.stop", in);

	if (in->halt) {
		if (in->pidfile && unlink(in->pidfile))
			applog(LOG_ERR, "Failed to removed pidfile: %s: %m\n", in->pidfile);
		if (in->restart)
			instance_start(in);
		else
			instance_delete(in);
		return;
	}
	if (in->restart) {
		instance_start(in);
		return;
	}
	if (!in->respawn)
		return;
	// With the default threshold of 3600, an end after 10 seconds counts as a crash, and a run of
	// an hour or more sets the count back to 0.
	if ((unsigned long)runtime < in->respawn_threshold)
		in->respawn_count++;
	else
		in->respawn_count = 0;
	// With a retry of 5 the sixth short run in a row gives up; a retry of 0 sets no bound.
	if (in->respawn_retry && (uint32_t)in->respawn_count > in->respawn_retry) {
		applog(LOG_INFO,
		       "Instance %s::%s s in a crash loop %d crashes, %ld seconds since last crash\n",
		       in->srv->name, in->name, in->respawn_count, runtime);
		// halt without a process marks the instance as given up: the timer leaves it alone, while
		// a later instance_start clears the flag and tries again.
		in->respawn = false;
		in->restart = false;
		in->halt = true;
		service_notify_instance("instance.fail", in);
		return;
	}
	service_notify_instance("instance.respawn", in);
	evloop_timeout_set(&in->timer, (int)(in->respawn_timeout * 1000));
}

static void instance_timeout(struct evloop_timeout *t)
{
	struct instance *in = container_of(t, struct instance, timer);
	// With halt set the timer is the deadline after SIGTERM; otherwise it is the delay before the
	// next start.
	if (in->halt) {
		if (!instance_running(in))
			return;
		applog(LOG_INFO, "Instance %s::%s pid %d not stopped on SIGTERM, sending SIGKILL instead\n",
		       in->srv->name, in->name, (int)in->proc.pid);
		kill(in->proc.pid, SIGKILL);
	} else if (in->restart || in->respawn) {
		instance_start(in);
	}
}

// With halt the record is deleted, at once if nothing runs or else when the process ends, so the
// caller must not rely on it afterwards. Without halt the record stays and can be started again.
// respawn is cleared so that the exit is not taken for a crash.
void instance_stop(struct instance *in, bool halt)
{
	if (!instance_running(in)) {
		if (halt)
			instance_delete(in);
		return;
	}
	in->halt = halt;
	in->restart = false;
	in->respawn = false;
	kill(in->proc.pid, SIGTERM);
	evloop_timeout_set(&in->timer, (int)(in->term_timeout * 1000));
}

void instance_restart(struct instance *in)
{
	if (!instance_running(in))
		return;
	// A process with a reload signal re-reads its settings itself and keeps running, so no stop or
	// deadline is set up.
	if (in->reload_signal) {
		kill(in->proc.pid, in->reload_signal);
		return;
	}
	// Both flags are needed: halt turns the timer into a kill deadline, and restart makes
	// instance_exit start the instance again instead of deleting it.
	in->halt = true;
	in->restart = true;
	kill(in->proc.pid, SIGTERM);
	evloop_timeout_set(&in->timer, (int)(in->term_timeout * 1000));
}

// Called for a node that was added, replaced or removed. On a replacement the old record stays in
// use, takes over the new description, and the new record is freed.
void instance_update(struct vlist_tree *tree, struct vlist_node *node_new,
		     struct vlist_node *node_old)
{
	(void)tree;
	struct instance *in_new = node_new ? container_of(node_new, struct instance, node) : nullptr;
	struct instance *in_old = node_old ? container_of(node_old, struct instance, node) : nullptr;

	if (in_old && in_new) {
		SVCD_DEBUG(2, "Update instance %s::%s\n", in_old->srv->name, in_old->name);
		bool changed = instance_config_changed(in_old, in_new);
		// With no process the new description starts right away. With one being stopped,
		// instance_start merely sets restart, and the exit then starts it with the new
		// description.
		if (!instance_running(in_old) || in_old->halt) {
			instance_config_move(in_old, in_new);
			instance_start(in_old);
		} else if (changed) {
			// This only sends a signal; the exit is handled later from the event loop, when the
			// new description is already in place.
			instance_restart(in_old);
			instance_config_move(in_old, in_new);
		} else {
			instance_config_move(in_old, in_new);
		}
		instance_free(in_new);
	} else if (in_new) {
		// Without autostart the new record is kept but not started here.
		if (in_new->srv->autostart) {
			SVCD_DEBUG(2, "Start instance %s::%s\n", in_new->srv->name, in_new->name);
			instance_start(in_new);
		}
	} else if (in_old) {
		SVCD_DEBUG(2, "Stop instance %s::%s\n", in_old->srv->name, in_old->name);
		instance_stop(in_old, true);
	}

	// Reported with an empty table after each of the cases above, even when nothing was restarted.
	struct tlv_buf b = {};
	if (tlv_buf_init(&b, 0) == 0)
		trigger_event("instance.update", b.head);
	tlv_buf_free(&b);
}
