// fwc_ipt: packet-filter handles and rules on libiptc and the xtables extensions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firewall/fwc_model.h"

// Process-wide settings of every rule-generating step.
struct fwc_settings {
	int print_family = 0;	// 0: a real run; FWC_FAMILY_V4 or _V6 for `print`
	bool debug = false;	// every operation also printed as a command line
};
extern fwc_settings fwc_run;

// printf into a string.
std::string fwc_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "Warning: " and the text on standard error, with a newline.
void fwc_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// An informational line on standard error, with a newline.
void fwc_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// An advisory lock file held open with an exclusive flock.
struct fwc_lock {
	int fd = -1;
	// 0, or -errno with the warning printed.
	[[nodiscard]] int take(const char *path);
	void release();
	~fwc_lock() { release(); }
};

struct fwc_ipt_handle;
struct fwc_ipt_handle_free {
	void operator()(fwc_ipt_handle *h) const;
};
// An open table; freeing it releases the packet-filter lock without commit.
using fwc_ipt_handle_ptr = std::unique_ptr<fwc_ipt_handle, fwc_ipt_handle_free>;

// Opens a family's table, holding /var/run/xtables.lock while open; none
// when the table cannot be opened.
fwc_ipt_handle_ptr fwc_ipt_open(int family, int table);
int fwc_ipt_family(const fwc_ipt_handle *h);
int fwc_ipt_table(const fwc_ipt_handle *h);
// Writes the table to the kernel: 0, or -EIO with the warning printed.
[[nodiscard]] int fwc_ipt_commit(fwc_ipt_handle *h);

void fwc_ipt_create_chain(fwc_ipt_handle *h, std::string_view name);
void fwc_ipt_flush_chain(fwc_ipt_handle *h, std::string_view name);
// Deletes every rule that jumps to the chain, then the chain.
void fwc_ipt_delete_chain(fwc_ipt_handle *h, std::string_view name);
void fwc_ipt_set_policy(fwc_ipt_handle *h, const char *chain, int target);
// Deletes the rules of the chain that carry our comment tag.
void fwc_ipt_delete_tagged(fwc_ipt_handle *h, std::string_view chain);
bool fwc_ipt_is_empty_user_chain(fwc_ipt_handle *h, const char *chain);
bool fwc_ipt_is_chain(fwc_ipt_handle *h, std::string_view chain);
// Names of every chain of the table, built-in ones first.
std::vector<std::string> fwc_ipt_chains(fwc_ipt_handle *h);

// A rule under construction: an argument list handed to the extensions'
// own parsers when it is appended.
class fwc_ipt_rule {
public:
	fwc_ipt_rule(fwc_ipt_handle *h, const fwc_proto *proto, const fwc_device *in, const fwc_device *out,
		     const fwc_address *src, const fwc_address *dest);
	~fwc_ipt_rule();
	fwc_ipt_rule(const fwc_ipt_rule &) = delete;
	fwc_ipt_rule &operator=(const fwc_ipt_rule &) = delete;

	void arg(bool invert, std::string_view option, std::string_view value = {});
	void target(std::string_view name);
	void comment(std::string_view text);
	void mac(const fwc_mac &m);
	void mark(const fwc_mark &m);
	void limit(const fwc_limit &l);
	void ports(const fwc_port *src, const fwc_port *dest);
	void time(const fwc_time &t);
	void setmatch(const fwc_setmatch &s);
	void helpermatch(const fwc_cthelpermatch &h);
	// -j DNAT --to-destination or -j SNAT --to-source with address and port.
	void nat(bool dnat, const fwc_address *addr, const fwc_port *port);
	void extra(std::string_view words);
	// Parses and appends (after deleting identical rules with replace).
	void append(bool replace, std::string_view chain);

	struct fixed;

private:
	fwc_ipt_handle *h_;
	std::unique_ptr<fixed> fixed_;
	std::vector<std::string> argv_;
	int comment_at_ = -1;	// the place of the first --comment's value
};

// The match name of a protocol number, or none.
const char *fwc_ipt_proto_name(unsigned proto);
