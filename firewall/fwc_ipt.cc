// fwc_ipt: packet-filter handles and rules on libiptc and the xtables extensions.
#include "firewall/fwc_ipt.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

extern "C" {
#include <libiptc/libip6tc.h>
#include <libiptc/libiptc.h>
}
#include <linux/netfilter/xt_comment.h>
#include <xtables.h>

// Extensions claim option codes in blocks of this size.
constexpr unsigned XT_OPTION_OFFSET_SCALE = 256;

extern "C" {
extern struct xtables_match *xtables_pending_matches;
extern struct xtables_target *xtables_pending_targets;
}

// Shared by the whole program; its debug flag decides whether rule text is printed here and
// whether cmd_pipe echoes its input.
fwc_settings fwc_run;

std::string fwc_fmt(const char *fmt, ...)
{
	// Most texts are names and numbers: formatted on the stack first.
	char buf[128];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	// vsnprintf returns the length the full text needs, so 127 characters still fit with the null
	// byte, while 128 go to the heap path below.
	if (n >= 0 && (size_t)n < sizeof(buf))
		return std::string(buf, (size_t)n);
	// The first pass used up the argument list, so it has to be started again.
	va_start(ap, fmt);
	char *s = nullptr;
	n = vasprintf(&s, fmt, ap);
	va_end(ap);
	if (n < 0) {
		fprintf(stderr, "Error: Out of memory\n");
		exit(1);
	}
	std::string out(s, (size_t)n);
	free(s);
	return out;
}

void fwc_warn(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fputs("Warning: ", stderr);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

void fwc_info(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
}

// Waits for as long as another process holds the lock. Returns 0 or a negative errno value, and
// leaves fd at -1 after a failure, so release() can follow in either case.
int fwc_lock::take(const char *path)
{
	// A lock still held is dropped first, so taking twice does not leak a descriptor.
	release();
	// Close-on-exec: a script include that runs fwc must not inherit it.
	fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0) {
		// Saved at once, because the warning may change errno before it is returned.
		int e = errno;
		fwc_warn("Cannot create lock file %s: %s", path, strerror(e));
		return -e;
	}
	if (flock(fd, LOCK_EX) < 0) {
		int e = errno;
		fwc_warn("Cannot acquire exclusive lock: %s", strerror(e));
		close(fd);
		fd = -1;
		return -e;
	}
	return 0;
}

void fwc_lock::release()
{
	if (fd < 0)
		return;
	if (flock(fd, LOCK_UN) < 0)
		fwc_warn("Cannot release exclusive lock: %s", strerror(errno));
	close(fd);
	fd = -1;
}

namespace {

// The two libraries behind one set of operations; entries are passed as
// the family's own entry type.
struct ipt_ops {
	const char *cmd;
	xtc_handle *(*init)(const char *);
	void (*free)(xtc_handle *);
	int (*is_chain)(const char *, xtc_handle *);
	int (*builtin)(const char *, xtc_handle *);
	const char *(*first_chain)(xtc_handle *);
	const char *(*next_chain)(xtc_handle *);
	const void *(*first_rule)(const char *, xtc_handle *);
	const void *(*next_rule)(const void *, xtc_handle *);
	const char *(*get_target)(const void *, xtc_handle *);
	int (*append)(const char *, const void *, xtc_handle *);
	// The byte array is a mask over the entry: only bytes that are set in it take part in the
	// comparison.
	int (*delete_entry)(const char *, const void *, unsigned char *, xtc_handle *);
	// Rules are numbered from 0 here, while the command line counts from 1; the debug lines
	// therefore print n + 1.
	int (*delete_num)(const char *, unsigned, xtc_handle *);
	int (*flush)(const char *, xtc_handle *);
	int (*create)(const char *, xtc_handle *);
	int (*remove)(const char *, xtc_handle *);
	int (*policy)(const char *, const char *, xtc_handle *);
	// As with the other changing calls of libiptc, nonzero means success, the reverse of the
	// negative error codes used in this program.
	int (*commit)(xtc_handle *);
	const char *(*strerror)(int);
};

// The initializers go by position, so this table, ops6 and the members of ipt_ops must keep the
// same order. The lambdas restore the entry type that the void pointers hide.
const ipt_ops ops4 = {
	"iptables",
	iptc_init,
	iptc_free,
	[](const char *c, xtc_handle *h) { return iptc_is_chain(c, h); },
	[](const char *c, xtc_handle *h) { return iptc_builtin(c, h); },
	iptc_first_chain,
	iptc_next_chain,
	[](const char *c, xtc_handle *h) -> const void * { return iptc_first_rule(c, h); },
	[](const void *e, xtc_handle *h) -> const void * { return iptc_next_rule((const ipt_entry *)e, h); },
	[](const void *e, xtc_handle *h) { return iptc_get_target((const ipt_entry *)e, h); },
	[](const char *c, const void *e, xtc_handle *h) { return iptc_append_entry(c, (const ipt_entry *)e, h); },
	[](const char *c, const void *e, unsigned char *m, xtc_handle *h) {
		return iptc_delete_entry(c, (const ipt_entry *)e, m, h);
	},
	[](const char *c, unsigned n, xtc_handle *h) { return iptc_delete_num_entry(c, n, h); },
	[](const char *c, xtc_handle *h) { return iptc_flush_entries(c, h); },
	[](const char *c, xtc_handle *h) { return iptc_create_chain(c, h); },
	[](const char *c, xtc_handle *h) { return iptc_delete_chain(c, h); },
	[](const char *c, const char *p, xtc_handle *h) { return iptc_set_policy(c, p, nullptr, h); },
	iptc_commit,
	iptc_strerror,
};

const ipt_ops ops6 = {
	"ip6tables",
	ip6tc_init,
	ip6tc_free,
	[](const char *c, xtc_handle *h) { return ip6tc_is_chain(c, h); },
	[](const char *c, xtc_handle *h) { return ip6tc_builtin(c, h); },
	ip6tc_first_chain,
	ip6tc_next_chain,
	[](const char *c, xtc_handle *h) -> const void * { return ip6tc_first_rule(c, h); },
	[](const void *e, xtc_handle *h) -> const void * { return ip6tc_next_rule((const ip6t_entry *)e, h); },
	[](const void *e, xtc_handle *h) { return ip6tc_get_target((const ip6t_entry *)e, h); },
	[](const char *c, const void *e, xtc_handle *h) { return ip6tc_append_entry(c, (const ip6t_entry *)e, h); },
	[](const char *c, const void *e, unsigned char *m, xtc_handle *h) {
		return ip6tc_delete_entry(c, (const ip6t_entry *)e, m, h);
	},
	[](const char *c, unsigned n, xtc_handle *h) { return ip6tc_delete_num_entry(c, n, h); },
	[](const char *c, xtc_handle *h) { return ip6tc_flush_entries(c, h); },
	[](const char *c, xtc_handle *h) { return ip6tc_create_chain(c, h); },
	[](const char *c, xtc_handle *h) { return ip6tc_delete_chain(c, h); },
	[](const char *c, const char *p, xtc_handle *h) { return ip6tc_set_policy(c, p, nullptr, h); },
	ip6tc_commit,
	ip6tc_strerror,
};

// Extension registrations seen while matches and targets were looked up,
// handed to every later handle again (an extension library registers
// only once, when it is loaded).
std::vector<xtables_match *> recorded_matches;
// Holds pointers to the extensions' own static objects, so the entries are not freed. fwc_ipt_open
// replays both lists.
std::vector<xtables_target *> recorded_targets;
// True only around the lookups in load_match and load_target. Registrations replayed by
// fwc_ipt_open are therefore not recorded a second time.
bool recording;

using reg_match_fn = void (*)(xtables_match *);
using reg_target_fn = void (*)(xtables_target *);

// This program defines functions with the library's names. RTLD_NEXT finds the library's own
// version behind them, and the static keeps the result, so the lookup is done once.
reg_match_fn real_register_match()
{
	static reg_match_fn fn = (reg_match_fn)dlsym(RTLD_NEXT, "xtables_register_match");
	return fn;
}

reg_target_fn real_register_target()
{
	static reg_target_fn fn = (reg_target_fn)dlsym(RTLD_NEXT, "xtables_register_target");
	return fn;
}

// Where exit_error jumps to. Non-null only while fwc_ipt_rule::append is parsing and building,
// since the target lives in that function's frame.
sigjmp_buf *exception_point;

void exit_error(enum xtables_exittype status, const char *msg, ...)
	__attribute__((noreturn, format(printf, 2, 3)));

// Called by libxtables and its extensions on a fatal error, and must not return. While a rule is
// being built, it jumps back into fwc_ipt_rule::append, so a bad rule costs only itself; at other
// times the program ends.
void exit_error(enum xtables_exittype status, const char *msg, ...)
{
	va_list ap;
	va_start(ap, msg);
	fputs("     ! Exception: ", stderr);
	vfprintf(stderr, msg, ap);
	va_end(ap);
	size_t n = strlen(msg);
	if (!n || msg[n - 1] != '\n')
		fputc('\n', stderr);
	// A jump value of 0 could not be told from the first return of sigsetjmp, so a status of 0 is
	// passed as 1.
	if (exception_point)
		siglongjmp(*exception_point, status ? (int)status : 1);
	exit(1);
}

// The options known before any extension is loaded; the letters must agree with the getopt string
// in parse_args. The address of this table also marks option lists that were not allocated, which
// free_parse_state tests before freeing.
option base_options[] = {
	{"match", 1, nullptr, 'm'},
	{"jump", 1, nullptr, 'j'},
	{"in-interface", 1, nullptr, 'i'},
	{"out-interface", 1, nullptr, 'o'},
	{"source", 1, nullptr, 's'},
	{"destination", 1, nullptr, 'd'},
	{nullptr, 0, nullptr, 0},
};

// State shared with libxtables. Its option table and offset grow as extensions load for a rule, so
// append sets both back before each parse and free_parse_state does so afterwards.
xtables_globals globals = {
	0, "fwc", "1", base_options, base_options, exit_error, xtables_compatible_revision,
};

// Shorter text passes unchanged. Chain names are cut to the same 30 characters when created,
// flushed, deleted, jumped to and appended to, so an overlong name still leads to one and the same
// chain.
std::string cut(std::string_view s, size_t n)
{
	return std::string(s.substr(0, n));
}

} // namespace

extern "C" {

// Takes the place of the library function, so extensions that register themselves while loading
// end up here. The call is passed on to the library and then noted if a lookup is under way.
void xtables_register_match(struct xtables_match *me)
{
	if (auto fn = real_register_match())
		fn(me);
	// An extension seen before is not added again, or a replay would link the same object twice.
	if (recording && std::find(recorded_matches.begin(), recorded_matches.end(), me) == recorded_matches.end())
		recorded_matches.push_back(me);
}

// In the library's own order: the revisions of an extension are chosen by
// their place on the pending list.
void xtables_register_matches(struct xtables_match *m, unsigned int n)
{
	for (unsigned i = 0; i < n; i++)
		xtables_register_match(&m[i]);
}

void xtables_register_target(struct xtables_target *me)
{
	if (auto fn = real_register_target())
		fn(me);
	if (recording && std::find(recorded_targets.begin(), recorded_targets.end(), me) == recorded_targets.end())
		recorded_targets.push_back(me);
}

void xtables_register_targets(struct xtables_target *t, unsigned int n)
{
	for (unsigned i = 0; i < n; i++)
		xtables_register_target(&t[i]);
}

} // extern "C"

// One open table of one family. ops must belong to the family, since it casts entries to that
// family's type; h stays null until the table has been read.
struct fwc_ipt_handle {
	int family = FWC_FAMILY_V4;
	int table = FWC_TABLE_FILTER;
	const ipt_ops *ops = &ops4;
	xtc_handle *h = nullptr;
	fwc_lock lock;
};

void fwc_ipt_handle_free::operator()(fwc_ipt_handle *h) const
{
	// h is null when opening failed before the table was read. The freeing goes through the same
	// ops that opened it.
	if (h->h)
		h->ops->free(h->h);
	delete h;
}

int fwc_ipt_family(const fwc_ipt_handle *h) { return h->family; }
int fwc_ipt_table(const fwc_ipt_handle *h) { return h->table; }

namespace {

void debug(fwc_ipt_handle *h, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Prints the change as the matching command line would look, for debug runs only. The text shows
// what was asked for, even where the library call had nothing to do.
void debug(fwc_ipt_handle *h, const char *fmt, ...)
{
	if (!fwc_run.debug)
		return;
	printf("%s -t %s ", h->ops->cmd, fwc_value_name(h->table));
	va_list ap;
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
}

} // namespace

// Reads one table into memory. The edits made through the handle stay there until fwc_ipt_commit.
// Returns null when the extensions cannot be set up or the table cannot be read.
fwc_ipt_handle_ptr fwc_ipt_open(int family, int table)
{
	fwc_ipt_handle_ptr h(new fwc_ipt_handle);
	h->family = family;
	h->table = table;
	h->ops = family == FWC_FAMILY_V6 ? &ops6 : &ops4;
	uint8_t proto = family == FWC_FAMILY_V6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
	if (xtables_init_all(&globals, proto) < 0)
		return nullptr;
	// Taken before the table is read: a commit writes the whole table back, so a change made by
	// another program in between would be lost. take() waits by itself for a holder; the loop is
	// for its errors.
	while (h->lock.take("/var/run/xtables.lock") < 0) {
		fwc_warn("Currently busy xtables.lock - wait 1 second");
		sleep(1);
	}
	h->h = h->ops->init(fwc_value_name(table));
	if (!h->h)
		return nullptr;
	xtables_set_nfproto(proto);
	// The lists may hold extensions set up for an earlier handle's family. They are emptied and
	// filled again from the recorded registrations, now that the new family is set.
	xtables_matches = nullptr;
	xtables_pending_matches = nullptr;
	xtables_targets = nullptr;
	xtables_pending_targets = nullptr;
	for (auto *m : recorded_matches) {
		// Clears the link left from the list that was just dropped, before the object is
		// registered anew.
		m->next = nullptr;
		real_register_match()(m);
	}
	for (auto *t : recorded_targets) {
		t->next = nullptr;
		real_register_target()(t);
	}
	return h;
}

// Writes the edited table to the kernel in one go. The library reports success as nonzero; a
// failure becomes -EIO whatever errno was, with the detail in the warning.
int fwc_ipt_commit(fwc_ipt_handle *h)
{
	if (h->ops->commit(h->h))
		return 0;
	fwc_warn("%s_commit(): %s", h->family == FWC_FAMILY_V4 ? "iptc" : "ip6tc",
		 h->ops->strerror(errno));
	return -EIO;
}

// A chain that exists already is kept with its rules, so callers need not ask first.
void fwc_ipt_create_chain(fwc_ipt_handle *h, std::string_view name)
{
	std::string c = cut(name, 30);
	if (!h->ops->is_chain(c.c_str(), h->h))
		h->ops->create(c.c_str(), h->h);
	debug(h, "-N %s\n", c.c_str());
}

bool fwc_ipt_is_chain(fwc_ipt_handle *h, std::string_view chain)
{
	std::string c = cut(chain, 30);
	return h->ops->is_chain(c.c_str(), h->h);
}

void fwc_ipt_flush_chain(fwc_ipt_handle *h, std::string_view name)
{
	std::string c = cut(name, 30);
	if (h->ops->is_chain(c.c_str(), h->h))
		h->ops->flush(c.c_str(), h->h);
	debug(h, "-F %s\n", c.c_str());
}

// Copies the names, so a caller can change the table while going through them;
// fwc_ipt_delete_chain does so.
std::vector<std::string> fwc_ipt_chains(fwc_ipt_handle *h)
{
	std::vector<std::string> out;
	for (const char *c = h->ops->first_chain(h->h); c; c = h->ops->next_chain(h->h))
		out.emplace_back(c);
	return out;
}

// Removes the rules in all chains that jump to this one, then the chain itself, as a chain still
// referred to cannot be deleted. It does not empty the chain, so callers flush it first, as
// fwc_flush_defaults does.
void fwc_ipt_delete_chain(fwc_ipt_handle *h, std::string_view name)
{
	std::string c = cut(name, 30);
	if (!h->ops->is_chain(c.c_str(), h->h))
		return;
	for (auto &chain : fwc_ipt_chains(h)) {
		bool again = true;
		while (again) {
			again = false;
			// Counts rules from 0 to give delete_num its position. In a chain with rule A, a jump
			// and rule B, the jump is found at n = 1 and printed as 2.
			unsigned n = 0;
			for (const void *e = h->ops->first_rule(chain.c_str(), h->h); e; e = h->ops->next_rule(e, h->h)) {
				const char *t = h->ops->get_target(e, h->h);
				if (t && c == t) {
					debug(h, "-D %s %u\n", chain.c_str(), n + 1);
					h->ops->delete_num(chain.c_str(), n, h->h);
					// Deleting invalidates the walk over the rules, so the chain is read again
					// from its start until a pass finds no jump.
					again = true;
					break;
				}
				n++;
			}
		}
	}
	debug(h, "-X %s\n", c.c_str());
	h->ops->remove(c.c_str(), h->h);
}

void fwc_ipt_set_policy(fwc_ipt_handle *h, const char *chain, int target)
{
	const char *name = fwc_value_name(target);
	debug(h, "-P %s %s\n", chain, name);
	h->ops->policy(chain, name, h->h);
}

namespace {

// Tells whether a rule carries the comment that fwc_ipt_rule::append puts on its rules. The
// matches lie between the fixed entry and target_offset, each starting with a header that gives
// its size.
bool has_tag(const fwc_ipt_handle *h, const void *e)
{
	const unsigned char *base = (const unsigned char *)e;
	unsigned off, end;
	if (h->family == FWC_FAMILY_V4) {
		off = sizeof(ipt_entry);
		end = ((const ipt_entry *)e)->target_offset;
	} else {
		off = sizeof(ip6t_entry);
		end = ((const ip6t_entry *)e)->target_offset;
	}
	while (off + sizeof(xt_entry_match) <= end) {
		auto *m = (const xt_entry_match *)(base + off);
		// A size smaller than the header would stall the walk or lead it astray, so the search
		// ends there.
		if (m->u.match_size < sizeof(xt_entry_match))
			break;
		// The size is checked before the text is read, so that at least the four characters
		// compared below are there.
		if (!strcmp(m->u.user.name, "comment") &&
		    m->u.match_size >= XT_ALIGN(sizeof(xt_entry_match)) + 4) {
			auto *c = (const xt_comment_info *)m->data;
			// Comparing four characters accepts both forms of the tag, the bare one and the one in
			// front of a rule's own comment.
			if (!strncmp(c->comment, "!fwc", 4))
				return true;
		}
		off += m->u.match_size;
	}
	return false;
}

} // namespace

// Deletes the tagged rules and leaves the others in the chain, in their order. After each deletion
// the walk starts over, for the same reason as in fwc_ipt_delete_chain.
void fwc_ipt_delete_tagged(fwc_ipt_handle *h, std::string_view chain)
{
	std::string c = cut(chain, 30);
	if (!h->ops->is_chain(c.c_str(), h->h))
		return;
	bool again = true;
	while (again) {
		again = false;
		unsigned n = 0;
		for (const void *e = h->ops->first_rule(c.c_str(), h->h); e; e = h->ops->next_rule(e, h->h)) {
			if (has_tag(h, e)) {
				debug(h, "-D %s %u\n", c.c_str(), n + 1);
				h->ops->delete_num(c.c_str(), n, h->h);
				again = true;
				break;
			}
			n++;
		}
	}
}

// Built-in chains are never reported, even when empty, as they cannot be removed. Expects the name
// of a chain that exists.
bool fwc_ipt_is_empty_user_chain(fwc_ipt_handle *h, const char *chain)
{
	if (h->ops->builtin(chain, h->h))
		return false;
	return h->ops->first_rule(chain, h->h) == nullptr;
}

// Gives the name of the match that handles the protocol's own options, or null. Protocol 0 means
// any protocol and has none. ports() and parse_args use this to decide whether port options can be
// understood.
const char *fwc_ipt_proto_name(unsigned proto)
{
	if (proto == 0)
		return nullptr;
	for (const xtables_pprot *p = xtables_chain_protos; p->name; p++)
		if (p->num == proto)
			return p->name;
	return nullptr;
}

// The fixed part of the kernel rule.
struct fwc_ipt_rule::fixed {
	// Both families get a zeroed buffer and only the handle's own is used. Zero means no
	// restriction in these structures, so an untouched field matches everything.
	alignas(ipt_entry) unsigned char e4buf[sizeof(ipt_entry)]{};
	alignas(ip6t_entry) unsigned char e6buf[sizeof(ip6t_entry)]{};
	// Kept outside the entries, so later steps can read it without asking for the family; 0 when
	// the rule names no protocol.
	unsigned proto = 0;
	ipt_entry &e4() { return *(ipt_entry *)e4buf; }
	ip6t_entry &e6() { return *(ip6t_entry *)e6buf; }
};

// Writes protocol, interfaces and plain addresses straight into the kernel entry, while address
// ranges become words for the iprange match. A null or unset argument leaves its field
// unrestricted. The words gathered in argv_ are parsed only when append is called.
fwc_ipt_rule::fwc_ipt_rule(fwc_ipt_handle *h, const fwc_proto *proto, const fwc_device *in,
			   const fwc_device *out, const fwc_address *src, const fwc_address *dest)
	: h_(h), fixed_(std::make_unique<fixed>())
{
	argv_.reserve(24);
	// Takes the place of a program name, which getopt skips.
	argv_.emplace_back("fwc");
	bool v6 = h->family == FWC_FAMILY_V6;
	auto &e4 = fixed_->e4().ip;
	auto &e6 = fixed_->e6().ipv6;
	if (proto && !proto->any) {
		unsigned p = proto->proto;
		// ICMP is protocol 1 in IPv4 and 58 in IPv6, so a rule for ICMP works in both families.
		if (v6 && p == 1)
			p = 58;
		fixed_->proto = p;
		if (v6) {
			e6.proto = (uint16_t)p;
			// The IPv6 entry has a separate flag that turns the protocol test on; without it the
			// number would be ignored.
			e6.flags |= IP6T_F_PROTO;
			if (proto->invert)
				e6.invflags |= IP6T_INV_PROTO;
		} else {
			e4.proto = (uint16_t)p;
			if (proto->invert)
				e4.invflags |= IPT_INV_PROTO;
		}
	}
	// Fills in name and mask through the library, which also understands a trailing + as a
	// wildcard. The mask says how many bytes of the name are compared.
	auto iface = [&](const fwc_device *d, bool outgoing) {
		if (!d || !d->set || d->any)
			return;
		char *name = v6 ? (outgoing ? e6.outiface : e6.iniface) : (outgoing ? e4.outiface : e4.iniface);
		unsigned char *mask = v6 ? (outgoing ? e6.outiface_mask : e6.iniface_mask)
					 : (outgoing ? e4.outiface_mask : e4.iniface_mask);
		std::string n = cut(d->name, IFNAMSIZ - 1);
		xtables_parse_interface(n.c_str(), name, mask);
		if (d->invert) {
			// The IPv6 flags for inverted interfaces have the same values, so one pair of names
			// serves both.
			uint8_t f = outgoing ? IPT_INV_VIA_OUT : IPT_INV_VIA_IN;
			(v6 ? e6.invflags : e4.invflags) |= f;
		}
	};
	iface(in, false);
	iface(out, true);
	// Loaded once ahead of both options, so that a source and a destination range share a single
	// match.
	if ((src && src->set && src->range) || (dest && dest->set && dest->range)) {
		arg(false, "-m", "iprange");
	}
	auto addr = [&](const fwc_address *a, bool is_dest) {
		if (!a || !a->set || a->empty())
			return;
		// For a range, the mask field holds its upper end, not a netmask.
		if (a->range) {
			arg(a->invert, is_dest ? "--dst-range" : "--src-range",
			    fwc_addr_text(a->family, a->address) + "-" + fwc_addr_text(a->family, a->mask));
			return;
		}
		if (v6) {
			in6_addr &ad = is_dest ? e6.dst : e6.src;
			in6_addr &mk = is_dest ? e6.dmsk : e6.smsk;
			for (int i = 0; i < 16; i++) {
				// The kernel masks the packet's address and compares it with this one, so leftover
				// host bits would keep the rule from ever matching. With a last mask byte of 240,
				// an address byte of 37 is stored as 32.
				ad.s6_addr[i] = a->address.s6_addr[i] & a->mask.s6_addr[i];
				mk.s6_addr[i] = a->mask.s6_addr[i];
			}
			if (a->invert)
				e6.invflags |= is_dest ? IP6T_INV_DSTIP : IP6T_INV_SRCIP;
		} else {
			in_addr ad, mk;
			// An IPv4 address and its mask sit in the first 4 bytes of the wider fields.
			memcpy(&ad, &a->address, 4);
			memcpy(&mk, &a->mask, 4);
			ad.s_addr &= mk.s_addr;
			(is_dest ? e4.dst : e4.src) = ad;
			(is_dest ? e4.dmsk : e4.smsk) = mk;
			if (a->invert)
				e4.invflags |= is_dest ? IPT_INV_DSTIP : IPT_INV_SRCIP;
		}
	};
	addr(src, false);
	addr(dest, true);
}

fwc_ipt_rule::~fwc_ipt_rule() = default;

// Adds an option in command-line form, with the exclamation mark as a word of its own in front. An
// empty value adds no word, which is how options without an argument are passed.
void fwc_ipt_rule::arg(bool invert, std::string_view option, std::string_view value)
{
	if (invert)
		argv_.emplace_back("!");
	argv_.emplace_back(option);
	// Stores the index at which the value will land. With four words so far, the last being
	// --comment, the text becomes argv_[4], which append later prefixes with the tag.
	if (option == "--comment" && comment_at_ < 0)
		comment_at_ = (int)argv_.size();
	if (!value.empty())
		argv_.emplace_back(value);
}

void fwc_ipt_rule::target(std::string_view name)
{
	// Takes a verdict, an extension or a chain alike; load_target sorts out which it is when the
	// rule is appended.
	arg(false, "-j", cut(name, 30));
}

void fwc_ipt_rule::comment(std::string_view text)
{
	// A comment of the rule's own (from its extra words) is the one it keeps.
	if (text.empty() || comment_at_ >= 0)
		return;
	arg(false, "-m", "comment");
	// A comment holds 255 characters and a null byte. append cuts again after adding its prefix,
	// so the end of a very long text is lost and not the tag.
	arg(false, "--comment", cut(text, 254));
}

void fwc_ipt_rule::mac(const fwc_mac &m)
{
	if (!m.set)
		return;
	arg(false, "-m", "mac");
	arg(m.invert, "--mac-source",
	    fwc_fmt("%02x:%02x:%02x:%02x:%02x:%02x", m.mac[0], m.mac[1], m.mac[2], m.mac[3], m.mac[4], m.mac[5]));
}

void fwc_ipt_rule::mark(const fwc_mark &m)
{
	if (!m.set)
		return;
	arg(false, "-m", "mark");
	// A mask of all ones is left out as the default. Mark 0x10 with mask 0xf0 gives "0x10/0xf0".
	arg(m.invert, "--mark", m.mask == 0xffffffffu ? fwc_fmt("0x%x", m.mark) : fwc_fmt("0x%x/0x%x", m.mark, m.mask));
}

void fwc_ipt_rule::limit(const fwc_limit &l)
{
	// Without a rate no match is added, so the rule applies without limit.
	if (l.rate <= 0)
		return;
	arg(false, "-m", "limit");
	arg(l.invert, "--limit", fwc_fmt("%u/%s", l.rate, fwc_limit_unit_name(l.unit)));
	if (l.burst > 0)
		arg(l.invert, "--limit-burst", fwc_fmt("%u", l.burst));
}

// Port options belong to the match named after the protocol, which parse_args loads when it meets
// them. With no known protocol they are left out, and the rule then covers all ports.
void fwc_ipt_rule::ports(const fwc_port *src, const fwc_port *dest)
{
	if (!fwc_ipt_proto_name(fixed_->proto))
		return;
	auto one = [&](const fwc_port *p, const char *opt) {
		if (!p || !p->set)
			return;
		// A single port is written alone and a range with a colon: low 8000 and high 8080 give
		// "8000:8080".
		std::string v = std::to_string(p->low);
		if (p->low != p->high)
			v += ':' + std::to_string(p->high);
		arg(p->invert, opt, v);
	};
	one(src, "--sport");
	one(dest, "--dport");
}

// Adds the time match only if at least one limit is given; a rule without any applies at all
// times.
void fwc_ipt_rule::time(const fwc_time &t)
{
	if (!t.start_date.set && !t.stop_date.set && !t.start_time && !t.stop_time && !t.weekdays.days &&
	    !t.monthdays.days)
		return;
	arg(false, "-m", "time");
	if (!t.utc)
		arg(false, "--kerneltz");
	auto date = [&](const fwc_date &d, const char *opt) {
		if (!d.set)
			return;
		tm tmv;
		gmtime_r(&d.at, &tmv);
		char buf[32];
		strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tmv);
		arg(false, opt, buf);
	};
	date(t.start_date, "--datestart");
	date(t.stop_date, "--datestop");
	auto clock = [&](int s, const char *opt) {
		// 0 stands for not given, so a limit of midnight adds no option.
		if (!s)
			return;
		// Seconds since midnight are split up: 45296 becomes 12:34:56.
		arg(false, opt, fwc_fmt("%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60));
	};
	clock(t.start_time, "--timestart");
	clock(t.stop_time, "--timestop");
	auto days = [&](uint32_t bits, int hi, bool inv, const char *opt) {
		if (!bits)
			return;
		// Bit i stands for day i, counted from 1, so bit 0 is unused. Bits 1, 3 and 5 give
		// "1,3,5".
		std::string s;
		for (int i = 1; i <= hi; i++)
			if (bits & (1u << i))
				s += (s.empty() ? "" : ",") + std::to_string(i);
		arg(inv, opt, s);
	};
	days(t.monthdays.days, 31, t.monthdays.invert, "--monthdays");
	days(t.weekdays.days, 7, t.weekdays.invert, "--weekdays");
}

void fwc_ipt_rule::setmatch(const fwc_setmatch &s)
{
	if (!s.set || !s.ptr)
		return;
	const fwc_ipset &set = *s.ptr;
	std::string dirs;
	for (size_t i = 0; i < set.match.size() && i < 3; i++) {
		// A direction given in the rule wins over the default of the set. With src given for the
		// first type and dst as the default of the second, the text becomes "src,dst".
		bool dst = s.dir_set[i] ? s.dir_dst[i] : set.match[i].dst;
		dirs += (i ? "," : "") + std::string(dst ? "dst" : "src");
	}
	arg(false, "-m", "set");
	arg(s.invert, "--match-set", set.external.empty() ? set.name : set.external);
	// --match-set takes two values. arg() adds the first, so the directions are pushed directly
	// behind it.
	argv_.push_back(dirs);
}

void fwc_ipt_rule::helpermatch(const fwc_cthelpermatch &h)
{
	if (!h.set)
		return;
	arg(false, "-m", "helper");
	arg(h.invert, "--helper", h.name);
}

// Adds the target together with its option, so target() is not called for such a rule. Address and
// port are each optional, and the address is written as IPv4.
void fwc_ipt_rule::nat(bool dnat, const fwc_address *addr, const fwc_port *port)
{
	std::string to;
	if (addr && addr->set && !addr->empty())
		to = fwc_addr_text(FWC_FAMILY_V4, addr->address);
	// Without an address the text starts with the colon: port 8080 alone gives ":8080".
	if (port && port->set)
		to += port->low == port->high ? fwc_fmt(":%u", port->low) : fwc_fmt(":%u-%u", port->low, port->high);
	arg(false, "-j", dnat ? "DNAT" : "SNAT");
	arg(false, dnat ? "--to-destination" : "--to-source", to);
}

// Takes option words as they would stand on a command line. A comment among them is noted as in
// arg(), so call this before comment() if the rule's own comment is to win.
void fwc_ipt_rule::extra(std::string_view words)
{
	for (auto w : fwc_split_words(words)) {
		argv_.emplace_back(w);
		if (w == "--comment" && comment_at_ < 0)
			comment_at_ = (int)argv_.size();
	}
}

namespace {

// Parse state kept apart from the frames an extension's error unwinds.
struct parse_state {
	fwc_ipt_handle *h;
	ipt_entry *e4;
	ip6t_entry *e6;
	unsigned proto;
	xtables_rule_match *matches = nullptr;
	xtables_target *target = nullptr;
	// The option table in use: the static one until an extension adds options, then an allocated
	// one that free_parse_state releases.
	option *opts = base_options;
	// Set once the protocol's match has been loaded or tried, so an unknown option cannot make
	// parse_args try it again and again.
	bool proto_loaded = false;
};

// Adds an extension's options to the table getopt uses. Extensions describe them in a newer or an
// older form, and one with neither changes nothing. The library stores in offset where the
// extension's block of option codes begins, which parse_args uses to find the owner of an option.
void merge_options(parse_state &st, const xt_option_entry *x6, const option *extra, unsigned *offset)
{
	option *merged = nullptr;
	if (x6)
		merged = xtables_options_xfrm(globals.orig_opts, st.opts, x6, offset);
	else if (extra)
		merged = xtables_merge_options(globals.orig_opts, st.opts, extra, offset);
	else
		return;
	if (!merged) {
		fprintf(stderr, "Error: Out of memory\n");
		exit(1);
	}
	// The library frees the table it replaces.
	st.opts = merged;
	globals.opts = merged;
}

// Finds the match, loading its library if needed, and prepares the block that the kernel will
// receive. Returns null if there is no such match. The match also goes on st.matches, and that
// order is kept in the finished rule.
xtables_match *load_match(parse_state &st, const char *name)
{
	recording = true;
	xtables_match *m = xtables_find_match(name, XTF_TRY_LOAD, &st.matches);
	recording = false;
	if (!m)
		return nullptr;
	// The block is a header followed by the extension's data; the header is padded so that the
	// data starts aligned.
	size_t size = XT_ALIGN(sizeof(xt_entry_match)) + m->size;
	m->m = (xt_entry_match *)xtables_calloc(1, size);
	m->m->u.match_size = (uint16_t)size;
	// An alias must reach the kernel under its real name. The block is zeroed and the copy stops
	// one byte short, so the name stays terminated.
	strncpy(m->m->u.user.name, m->real_name ? m->real_name : m->name, sizeof(m->m->u.user.name) - 1);
	m->m->u.user.revision = m->revision;
	m->mflags = 0;
	// The extension object outlives the rule, so each use gets fresh, zeroed working memory.
	if (m->udata_size) {
		free(m->udata);
		m->udata = xtables_calloc(1, m->udata_size);
	}
	if (m->init)
		m->init(m->m);
	merge_options(st, m->x6_options, m->extra_opts, &m->option_offset);
	return m;
}

// Does for the target what load_match does for a match, but a rule has one target, kept in
// st.target. Returns null if the name is neither a chain nor a known target.
xtables_target *load_target(parse_state &st, const char *name)
{
	const char *lookup = name;
	// A jump to a chain of this table uses the standard target, so no extension is searched for
	// under the chain's name.
	if (st.h->ops->is_chain(name, st.h->h))
		lookup = XT_STANDARD_TARGET;
	recording = true;
	xtables_target *t = xtables_find_target(lookup, XTF_TRY_LOAD);
	recording = false;
	if (!t)
		return nullptr;
	size_t size = XT_ALIGN(sizeof(xt_entry_target)) + t->size;
	t->t = (xt_entry_target *)xtables_calloc(1, size);
	t->t->u.target_size = (uint16_t)size;
	// For a jump the chain's name itself goes into the header, and libiptc turns it into the jump
	// when the rule is appended.
	strncpy(t->t->u.user.name, t->real_name ? t->real_name : name, sizeof(t->t->u.user.name) - 1);
	t->t->u.user.revision = t->revision;
	t->tflags = 0;
	if (t->udata_size) {
		free(t->udata);
		t->udata = xtables_calloc(1, t->udata_size);
	}
	if (t->init)
		t->init(t->t);
	merge_options(st, t->x6_options, t->extra_opts, &t->option_offset);
	st.target = t;
	return t;
}

// Runs after success and after an extension's error alike, so it copes with a half-filled state.
// Pointers in the extension objects are set to null, because those objects serve the next rule as
// well.
void free_parse_state(parse_state &st)
{
	// The working memory goes first, because the library call below releases the list through
	// which it is reached.
	for (auto *ml = st.matches; ml; ml = ml->next) {
		free(ml->match->udata);
		ml->match->udata = nullptr;
	}
	xtables_rule_matches_free(&st.matches);
	if (st.target) {
		free(st.target->t);
		st.target->t = nullptr;
		free(st.target->udata);
		st.target->udata = nullptr;
		st.target = nullptr;
	}
	if (st.opts != base_options)
		free(st.opts);
	st.opts = base_options;
	globals.opts = base_options;
	globals.option_offset = 0;
}

// -i/-o/-s/-d words: set into the fixed part as the constructor does.
bool fixed_arg(parse_state &st, int c, const char *text, bool invert)
{
	// Reached by words from extra(). An option repeated here overwrites what the constructor
	// stored. Returns false for values that the fixed part cannot hold.
	bool v6 = st.h->family == FWC_FAMILY_V6;
	if (c == 'i' || c == 'o') {
		fwc_device d;
		// A bare device name is needed: wildcards, network names and a negation inside the text
		// are refused, as negation comes as a separate word.
		if (!fwc_parse_device(d, text) || d.any || d.invert || !d.network.empty())
			return false;
		bool out = c == 'o';
		char *name = v6 ? (out ? st.e6->ipv6.outiface : st.e6->ipv6.iniface)
				: (out ? st.e4->ip.outiface : st.e4->ip.iniface);
		unsigned char *mask = v6 ? (out ? st.e6->ipv6.outiface_mask : st.e6->ipv6.iniface_mask)
					 : (out ? st.e4->ip.outiface_mask : st.e4->ip.iniface_mask);
		std::string n = cut(d.name, IFNAMSIZ - 1);
		xtables_parse_interface(n.c_str(), name, mask);
		if (invert)
			(v6 ? st.e6->ipv6.invflags : st.e4->ip.invflags) |= out ? IPT_INV_VIA_OUT : IPT_INV_VIA_IN;
		return true;
	}
	fwc_address a;
	if (text[0] == '!' || !fwc_parse_address(a, text) || a.range)
		return false;
	// An address of the other family would not fit the entry, so the rule is dropped.
	if ((a.family == FWC_FAMILY_V6) != v6)
		return false;
	bool dst = c == 'd';
	if (v6) {
		(dst ? st.e6->ipv6.dst : st.e6->ipv6.src) = a.address;
		(dst ? st.e6->ipv6.dmsk : st.e6->ipv6.smsk) = a.mask;
		if (invert)
			st.e6->ipv6.invflags |= dst ? IP6T_INV_DSTIP : IP6T_INV_SRCIP;
	} else {
		memcpy(dst ? &st.e4->ip.dst : &st.e4->ip.src, &a.address, 4);
		memcpy(dst ? &st.e4->ip.dmsk : &st.e4->ip.smsk, &a.mask, 4);
		if (invert)
			st.e4->ip.invflags |= dst ? IPT_INV_DSTIP : IPT_INV_SRCIP;
	}
	return true;
}

// Walks the arguments; false when the rule is to be dropped.
bool parse_args(parse_state &st, int argc, char **argv)
{
	// Set by a lone exclamation mark and cleared once the next option has been handled.
	bool invert = false;
	// Extensions may read or change the fixed entry while parsing, for instance to check the
	// protocol.
	void *fw = st.h->family == FWC_FAMILY_V6 ? (void *)st.e6 : (void *)st.e4;
	// The value 0 makes getopt start afresh and forget its position in the previous rule's words.
	optind = 0;
	opterr = 0;
	while (true) {
		// The leading dash returns plain words as code 1 in their place, which is how the
		// exclamation mark is seen. The colon after it makes a missing argument come back as ':'
		// and not as '?'. st.opts is passed anew each time because it grows when an extension
		// loads.
		int c = getopt_long(argc, argv, "-:m:j:i:o:s:d:", st.opts, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case 'j':
			if (!load_target(st, optarg)) {
				fwc_warn("fwc_ipt_rule_append(): Can't find target '%s'", optarg);
				return false;
			}
			break;
		case 'm':
			if (!load_match(st, optarg)) {
				fwc_warn("fwc_ipt_rule_append(): Can't find match '%s'", optarg);
				return false;
			}
			// If the words name the protocol's match themselves, it must not be loaded a second
			// time further down.
			if (st.proto && fwc_ipt_proto_name(st.proto) && !strcmp(optarg, fwc_ipt_proto_name(st.proto)))
				st.proto_loaded = true;
			break;
		case 'i':
		case 'o':
		case 's':
		case 'd':
			if (!fixed_arg(st, c, optarg, invert)) {
				fwc_warn("fwc_ipt_rule_append(): Bad argument '%s'", optarg);
				return false;
			}
			break;
		case 1:
			if (!strcmp(optarg, "!")) {
				invert = true;
				continue;
			}
			fwc_warn("fwc_ipt_rule_append(): Bad argument '%s'", optarg);
			return false;
		default: {
			const char *word = argv[optind - 1];
			if (c == ':' || c == '?') {
				// Not an option of any extension loaded so far: try the
				// protocol's own match once.
				const char *pname = fwc_ipt_proto_name(st.proto);
				if (c == '?' && pname && !st.proto_loaded) {
					st.proto_loaded = true;
					if (load_match(st, pname)) {
						// Steps back so the same word is read again with the larger table. With
						// --dport as word 3, optind is 4 and goes back to 3; the continue keeps a
						// preceding exclamation mark in force.
						optind--;
						continue;
					}
				}
				if (c == ':')
					fwc_warn("parse_option(): option '%s' needs argument", word);
				else
					fwc_warn("parse_option(): unknown option '%s'", word);
				invert = false;
				continue;
			}
			// Each extension owns a block of 256 codes: an offset of 512 covers 512 to 767. The
			// target is tried first, then the matches in order until one takes the option. An
			// option without an owner brings a warning, and parsing goes on without it.
			xtables_target *t = st.target;
			if (t && (t->parse || t->x6_parse) && (unsigned)c >= t->option_offset &&
			    (unsigned)c < t->option_offset + XT_OPTION_OFFSET_SCALE) {
				xtables_option_tpcall(c, argv, invert, t, fw);
			} else {
				bool done = false;
				for (auto *ml = st.matches; ml && !done; ml = ml->next) {
					xtables_match *m = ml->match;
					if (ml->completed || (!m->parse && !m->x6_parse))
						continue;
					if ((unsigned)c < m->option_offset ||
					    (unsigned)c >= m->option_offset + XT_OPTION_OFFSET_SCALE)
						continue;
					xtables_option_mpcall(c, argv, invert, m, fw);
					done = true;
				}
				if (!done)
					fwc_warn("parse_option(): unknown option '%s'", word);
			}
			break;
		}
		}
		invert = false;
	}
	return true;
}

// Prints the mask in address form, not as a prefix length. The buffers are sized for IPv6 text,
// which is the longer of the two.
void print_addr(bool v6, const void *addr, const void *mask, bool inv, const char *opt)
{
	char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN];
	inet_ntop(v6 ? AF_INET6 : AF_INET, addr, a, sizeof(a));
	inet_ntop(v6 ? AF_INET6 : AF_INET, mask, m, sizeof(m));
	printf("%s %s %s/%s", inv ? " !" : "", opt, a, m);
}

// Rebuilds a command line from the parsed rule and not from the original words, so debug output
// shows what the library is given. Each extension prints its own options through its save
// function.
void print_rule(parse_state &st, const char *op, const char *chain)
{
	fwc_ipt_handle *h = st.h;
	bool v6 = h->family == FWC_FAMILY_V6;
	printf("%s -t %s %s %s", h->ops->cmd, fwc_value_name(h->table), op, chain);
	uint8_t inv = v6 ? st.e6->ipv6.invflags : st.e4->ip.invflags;
	unsigned proto = v6 ? st.e6->ipv6.proto : st.e4->ip.proto;
	if (proto) {
		const char *n = fwc_ipt_proto_name(proto);
		printf("%s -p ", (inv & XT_INV_PROTO) ? " !" : "");
		n ? printf("%s", n) : printf("%u", proto);
	}
	const char *in = v6 ? st.e6->ipv6.iniface : st.e4->ip.iniface;
	const char *out = v6 ? st.e6->ipv6.outiface : st.e4->ip.outiface;
	if (*in)
		printf("%s -i %s", (inv & IPT_INV_VIA_IN) ? " !" : "", in);
	if (*out)
		printf("%s -o %s", (inv & IPT_INV_VIA_OUT) ? " !" : "", out);
	if (v6) {
		static const in6_addr zero{};
		// An all-zero mask means that any address matches, so nothing is printed for it.
		if (memcmp(&st.e6->ipv6.smsk, &zero, 16))
			print_addr(true, &st.e6->ipv6.src, &st.e6->ipv6.smsk, inv & IP6T_INV_SRCIP, "-s");
		if (memcmp(&st.e6->ipv6.dmsk, &zero, 16))
			print_addr(true, &st.e6->ipv6.dst, &st.e6->ipv6.dmsk, inv & IP6T_INV_DSTIP, "-d");
	} else {
		if (st.e4->ip.smsk.s_addr)
			print_addr(false, &st.e4->ip.src, &st.e4->ip.smsk, inv & IPT_INV_SRCIP, "-s");
		if (st.e4->ip.dmsk.s_addr)
			print_addr(false, &st.e4->ip.dst, &st.e4->ip.dmsk, inv & IPT_INV_DSTIP, "-d");
	}
	const void *ip = v6 ? (const void *)&st.e6->ipv6 : (const void *)&st.e4->ip;
	for (auto *ml = st.matches; ml; ml = ml->next) {
		printf(" -m %s", ml->match->name);
		if (ml->match->save)
			ml->match->save(ip, ml->match->m);
	}
	if (st.target) {
		printf(" -j %s", st.target->t->u.user.name);
		if (st.target->save)
			st.target->save(ip, st.target->t);
	}
	printf("\n");
}

// Appends after the parse; false when the rule was dropped.
bool build_and_append(parse_state &st, bool replace, const std::string &chain)
{
	// Lets each match check that it has all it needs. An extension that objects ends in
	// exit_error, which leaves this function by a jump back into append.
	for (auto *ml = st.matches; ml; ml = ml->next)
		xtables_option_mfcall(ml->match);
	if (!st.target) {
		// A rule without -j only counts: the standard target with no verdict.
		if (!load_target(st, ""))
			return false;
	}
	xtables_option_tfcall(st.target);

	bool v6 = st.h->family == FWC_FAMILY_V6;
	size_t head = v6 ? sizeof(ip6t_entry) : sizeof(ipt_entry);
	size_t msize = 0;
	for (auto *ml = st.matches; ml; ml = ml->next)
		msize += ml->match->m->u.match_size;
	size_t tsize = st.target->t->u.target_size;
	// Entry, matches and target lie back to back in one buffer. On a 64-bit system an IPv4 rule
	// with just the comment match and a standard target takes 112 + 288 + 40 = 440 bytes, with
	// target_offset 400 and next_offset 440.
	std::vector<unsigned char> buf(head + msize + tsize);
	memcpy(buf.data(), v6 ? (const void *)st.e6 : (const void *)st.e4, head);
	size_t off = head;
	// Bytes left at 0 are skipped when libiptc looks for an equal rule.
	std::vector<unsigned char> mask(buf.size(), 0);
	memset(mask.data(), 0xff, head);
	for (auto *ml = st.matches; ml; ml = ml->next) {
		memcpy(buf.data() + off, ml->match->m, ml->match->m->u.match_size);
		// Only the part up to userspacesize is compared; what follows belongs to the kernel, may
		// differ in a loaded rule and would prevent a match.
		memset(mask.data() + off, 0xff, XT_ALIGN(sizeof(xt_entry_match)) + ml->match->userspacesize);
		off += ml->match->m->u.match_size;
	}
	memcpy(buf.data() + off, st.target->t, tsize);
	memset(mask.data() + off, 0xff, XT_ALIGN(sizeof(xt_entry_target)) + st.target->userspacesize);
	if (v6) {
		auto *e = (ip6t_entry *)buf.data();
		e->target_offset = (uint16_t)(head + msize);
		e->next_offset = (uint16_t)buf.size();
	} else {
		auto *e = (ipt_entry *)buf.data();
		e->target_offset = (uint16_t)(head + msize);
		e->next_offset = (uint16_t)buf.size();
	}
	if (replace) {
		// Removes every equal rule, not just the first, until the library finds no more. The
		// append below then leaves a single copy at the end of the chain.
		while (st.h->ops->delete_entry(chain.c_str(), buf.data(), mask.data(), st.h->h)) {
			if (fwc_run.debug)
				print_rule(st, "-D", chain.c_str());
		}
	}
	if (fwc_run.debug)
		print_rule(st, "-A", chain.c_str());
	// A failed append is only warned about; the return value still says that the rule was not
	// dropped while parsing.
	if (!st.h->ops->append(chain.c_str(), buf.data(), st.h->h)) {
		if (v6)
			fwc_warn("ip6tc_append_entry(): %s", st.h->ops->strerror(errno));
		else
			fwc_warn("iptc_append_entry(): %s\n", st.h->ops->strerror(errno));
	}
	return true;
}

} // namespace

// Turns the gathered words into a kernel rule at the end of the chain: tag it, parse the words,
// build the entry and hand it to the library. A rule that cannot be built is skipped with a
// message and the caller is not told. The call changes argv_, so use each rule object for one
// append.
void fwc_ipt_rule::append(bool replace, std::string_view chain_name)
{
	std::string chain = cut(chain_name, 30);

	// The tag: our comment, or "!fwc: " in front of the rule's own.
	if (comment_at_ >= 0 && (size_t)comment_at_ < argv_.size()) {
		std::string &c = argv_[(size_t)comment_at_];
		// The prefix goes in before the cut, so the tag that fwc_ipt_delete_tagged looks for
		// survives in any case.
		c = cut("!fwc: " + c, 255);
	} else {
		arg(false, "-m", "comment");
		arg(false, "--comment", "!fwc");
	}

	// These pointers lead into the strings of argv_, which must not change from here on.
	std::vector<char *> argv;
	argv.reserve(argv_.size() + 1);
	for (auto &a : argv_)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	parse_state st;
	st.h = h_;
	st.e4 = &fixed_->e4();
	st.e6 = &fixed_->e6();
	st.proto = fixed_->proto;
	globals.option_offset = 0;
	globals.opts = base_options;

	// The signal mask is left as it is: an extension's error is no signal.
	sigjmp_buf jb;
	// Returns 0 at first, and a second time with the code from exit_error when an extension gives
	// up. The state st is set up before this point so that it can be cleaned after the jump.
	int code = sigsetjmp(jb, 0);
	if (code) {
		exception_point = nullptr;
		fwc_info("     ! Skipping due to previous exception (code %u)", (unsigned)code);
		free_parse_state(st);
		return;
	}
	// Armed just for the calls below. jb dies with this function, so the pointer is cleared on
	// both ways out.
	exception_point = &jb;
	if (parse_args(st, (int)argv.size() - 1, argv.data()))
		build_and_append(st, replace, chain);
	exception_point = nullptr;
	free_parse_state(st);
}
