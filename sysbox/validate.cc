// Datatype expressions: tokeniser, evaluator and the checks of every type.
#include "sysbox/validate.h"

#include <arpa/inet.h>
#include <netinet/ether.h>
#include <regex.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

enum { TOK_NUMBER = 1, TOK_STRING = 2, TOK_FUNC = 3 };

// Slot 0 holds the implicit outer "or", which leaves 30 for the expression. Since each nested
// function takes a slot, the limit also bounds how deep the parser and the checks recurse.
constexpr int MAX_TOKENS = 31;

// Tokens lie in prefix order, each function directly before its arguments. For "or(port, 5)" slot
// 0 is the implicit function, 1 is "or" with length 2 and next 4, 2 is "port" with next 3, and 3
// is the number with next 4.
struct dt_token {
	int kind;
	size_t end;     // just after the token in the expression
	size_t length;  // string length between the quotes, or argument count
	int next;       // the token after this one and all its arguments
	double num;     // number literal
	size_t pos;     // first character of a string literal
	int row;        // type table row of a function
};

// State of one evaluation. The parser fills tok and ntok; the checks then move cur and may replace
// value for a while, restoring it before they return. cls keeps the class of the latest acceptance
// and stays 0 until there is one.
struct dt_state {
	const char *expr;
	size_t expr_len;
	dt_token tok[MAX_TOKENS];
	int ntok;
	int cur;
	const char *value;
	int cls;
	const dt_store *store;
	void *store_ctx;
};

typedef bool (*dt_check)(dt_state *s, int nargs);

struct dt_type {
	const char *name;
	int cls;
	dt_check check;
};

extern const dt_type dt_types[];
extern const size_t dt_ntypes;

bool is_blank(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// ---- parsing ---------------------------------------------------------

bool parse_list(dt_state *s, size_t start, size_t end, int parent);

bool syntax(const char *what)
{
	std::string msg = "Syntax error, ";
	msg += what;
	puts(msg.c_str());
	return false;
}

// Parses one term from [p, e) into the next free slot and counts it in the parent's length. A
// number is tried first, then a string, then a type name. The slot is claimed by raising ntok only
// once the term is recognised.
bool parse_term(dt_state *s, size_t p, size_t e, int parent)
{
	if (s->ntok >= MAX_TOKENS)
		return syntax("expression too long");
	const char *x = s->expr;
	while (p < e && is_blank(x[p]))
		p++;

	dt_token &t = s->tok[s->ntok];
	t = dt_token{};
	int idx = s->ntok;

	// strtod must not run past the term: give it a private copy.
	std::string term(x + p, e - p);
	char *nend;
	// strtod also reads "inf" and "nan", so a type whose name begins that way would be taken for a
	// number and never reach the table.
	double d = strtod(term.c_str(), &nend);
	size_t q;
	if (nend != term.c_str()) {
		t.kind = TOK_NUMBER;
		t.num = d;
		q = p + (size_t)(nend - term.c_str());
	} else if (p < e && (x[p] == '"' || x[p] == '\'')) {
		char quote = x[p];
		q = p + 1;
		// A backslash protects the next character, so an escaped quote does not end the string.
		// Both characters stay in the stored range; literal_equal and literal_text drop the
		// backslash later.
		while (q < e && x[q] != quote) {
			if (x[q] == '\\' && q + 1 < e)
				q++;
			q++;
		}
		if (q >= e)
			return syntax("unterminated string");
		t.kind = TOK_STRING;
		t.pos = p + 1;
		t.length = q - p - 1;
		q++;
	} else if (p == s->expr_len) {
		return syntax("unexpected EOF");
	} else {
		q = p;
		while (q < e && (isalnum((unsigned char)x[q]) || x[q] == '_'))
			q++;
		std::string_view name(x + p, q - p);
		size_t row;
		for (row = 0; row < dt_ntypes; row++)
			if (name == dt_types[row].name)
				break;
		if (row == dt_ntypes)
			return syntax("unrecognized function");
		t.kind = TOK_FUNC;
		t.row = (int)row;
		// Claim the slot before the arguments are parsed, so that they land right behind their
		// function. From here on ntok moves, and idx is the way back to this token.
		s->ntok++;
		s->tok[parent].length++;
		while (q < e && is_blank(x[q]))
			q++;
		if (q == e) {
			s->tok[idx].end = q;
			s->tok[idx].next = s->ntok;
			return true;
		}
		if (x[q] != '(')
			return syntax("expected '(' or EOF after function label");
		size_t last = e - 1;
		while (last > q && is_blank(x[last]))
			last--;
		if (!parse_list(s, q + 1, last > q ? last : q + 1, idx))
			return false;
		s->tok[idx].end = e;
		return true;
	}

	// A literal: nothing but blanks may follow it in the term.
	t.end = q;
	while (q < e && is_blank(x[q]))
		q++;
	if (q != e)
		return syntax("expected ',' after literal");
	s->ntok++;
	t.next = s->ntok;
	s->tok[parent].length++;
	return true;
}

// Splits [start, end) at commas outside parentheses: "port,range(1,10)" gives "port" and
// "range(1,10)", whose inner comma is at depth 1. Quotes are not tracked, so a comma within a
// string literal is written with a backslash.
bool parse_list(dt_state *s, size_t start, size_t end, int parent)
{
	const char *x = s->expr;
	size_t p = start;
	while (p < end) {
		size_t ts = p;
		int depth = 0;
		bool esc = false;
		for (; p < end; p++) {
			char c = x[p];
			if (esc)
				esc = false;
			else if (c == '\\')
				esc = true;
			else if (c == '(')
				depth++;
			else if (c == ')')
				depth--;
			else if (c == ',' && depth == 0)
				break;
		}
		size_t te = p;
		if (p < end)
			p++;
		if (te == ts)
			continue;
		if (!parse_term(s, ts, te, parent))
			return false;
	}
	// Set last, when every nested token has its slot, so that next jumps over the whole subtree of
	// the parent.
	s->tok[parent].next = s->ntok;
	return true;
}

// ---- evaluation ------------------------------------------------------

bool call(dt_state *s, int idx)
{
	// Runs a check with cur on the first argument, then jumps past all of them, even those that a
	// short circuit left untouched. A type with a class of its own records it on success; DT_NONE
	// rows such as "or" leave the class set by the branch that accepted.
	const dt_token &t = s->tok[idx];
	const dt_type &row = dt_types[t.row];
	s->cur = idx + 1;
	bool ok = row.check(s, (int)t.length);
	if (ok && row.cls != DT_NONE)
		s->cls = row.cls;
	s->cur = t.next;
	return ok;
}

// Compares the value with a string literal, honouring its backslashes.
bool literal_equal(const dt_state *s, const dt_token &t, const char *v)
{
	const char *p = s->expr + t.pos, *e = p + t.length;
	while (p < e) {
		if (*p == '\\' && p + 1 < e)
			p++;
		if (*v++ != *p++)
			return false;
	}
	return *v == 0;
}

std::string literal_text(const dt_state *s, const dt_token &t)
{
	std::string out;
	const char *p = s->expr + t.pos, *e = p + t.length;
	while (p < e) {
		if (*p == '\\' && p + 1 < e)
			p++;
		out += *p++;
	}
	return out;
}

// Evaluates the token at cur as a condition and leaves cur on its next sibling whatever the
// outcome, which lets "or" and "and" simply call it again.
bool step(dt_state *s)
{
	int idx = s->cur;
	const dt_token &t = s->tok[idx];
	if (t.kind == TOK_FUNC)
		return call(s, idx);
	bool ok;
	if (t.kind == TOK_NUMBER) {
		char *end;
		// Numbers compare by value, not spelling: the literal 10 accepts "10", "10.0" and "0x0A",
		// but not "10 ", because the whole text must be read.
		double d = strtod(s->value, &end);
		ok = end != s->value && *end == 0 && d == t.num;
		if (ok)
			s->cls = DT_NUMBER;
	} else {
		ok = literal_equal(s, t, s->value);
		if (ok)
			s->cls = DT_STRING;
	}
	s->cur = t.next;
	return ok;
}

// The i-th argument of the function being checked, or null.
const dt_token *arg(const dt_state *s, int nargs, int i)
{
	// Walks from cur over the siblings by next, so nested arguments are not miscounted. This works
	// only while cur is still on the first argument, before any call of step.
	if (i >= nargs)
		return nullptr;
	int idx = s->cur;
	for (int k = 0; k < i; k++)
		idx = s->tok[idx].next;
	return &s->tok[idx];
}

bool num_arg(const dt_state *s, int nargs, int i, double *out)
{
	const dt_token *t = arg(s, nargs, i);
	if (!t || t->kind != TOK_NUMBER)
		return false;
	*out = t->num;
	return true;
}

const dt_token *str_arg(const dt_state *s, int nargs, int i)
{
	const dt_token *t = arg(s, nargs, i);
	return t && t->kind == TOK_STRING ? t : nullptr;
}

bool dt_or(dt_state *s, int nargs)
{
	// The first match wins and gives the class: or(port, portrange) yields DT_NUMBER for "80" and
	// DT_STRING for "80-90".
	for (int i = 0; i < nargs; i++)
		if (step(s))
			return true;
	return false;
}

bool dt_and(dt_state *s, int nargs)
{
	for (int i = 0; i < nargs; i++)
		if (!step(s))
			return false;
	return true;
}

bool dt_not(dt_state *s, int nargs)
{
	return nargs > 0 && !step(s);
}

bool dt_neg(dt_state *s, int nargs)
{
	if (nargs == 0)
		return false;
	const char *saved = s->value;
	// The exclamation mark is optional: "! 80" and "80" are both tested as "80". For a lone "!"
	// the argument sees an empty string, so checks must cope with empty input even though dt_eval
	// refuses it.
	if (*s->value == '!') {
		s->value++;
		while (is_blank(*s->value))
			s->value++;
	}
	bool ok = step(s);
	s->value = saved;
	return ok;
}

bool dt_list(dt_state *s, int nargs)
{
	if (nargs == 0)
		return false;
	// strtok_r writes into its input, so it works on a copy; value must point back at the original
	// before the copy dies.
	std::string copy(s->value);
	const char *saved = s->value;
	int first = s->cur;
	bool ok = true;
	char *save = nullptr;
	for (char *piece = strtok_r(copy.data(), " \t", &save); piece;
	     piece = strtok_r(nullptr, " \t", &save)) {
		s->value = piece;
		// step moves cur past the argument, so each word resets it to be tested against the same
		// one. Further arguments are not looked at.
		s->cur = first;
		if (!step(s)) {
			ok = false;
			break;
		}
	}
	s->value = saved;
	return ok;
}

// Base 0 honours prefixes: "0x0A" is 10 and "010" is 8, so range(9,10) accepts the first and
// refuses the second.
bool whole_long(const char *v, long *n)
{
	char *end;
	errno = 0;
	*n = strtol(v, &end, 0);
	return end != v && *end == 0;
}

bool dt_min(dt_state *s, int nargs)
{
	double m;
	long n;
	return num_arg(s, nargs, 0, &m) && whole_long(s->value, &n) && m <= (double)n;
}

bool dt_max(dt_state *s, int nargs)
{
	double m;
	long n;
	return num_arg(s, nargs, 0, &m) && whole_long(s->value, &n) && (double)n <= m;
}

bool dt_range(dt_state *s, int nargs)
{
	double a, b;
	long n;
	return num_arg(s, nargs, 0, &a) && num_arg(s, nargs, 1, &b) && whole_long(s->value, &n) &&
	       a <= (double)n && (double)n <= b;
}

bool dt_minlength(dt_state *s, int nargs)
{
	double m;
	return num_arg(s, nargs, 0, &m) && (double)strlen(s->value) >= m;
}

bool dt_maxlength(dt_state *s, int nargs)
{
	double m;
	return num_arg(s, nargs, 0, &m) && (double)strlen(s->value) <= m;
}

bool dt_rangelength(dt_state *s, int nargs)
{
	double a, b;
	if (!num_arg(s, nargs, 0, &a) || !num_arg(s, nargs, 1, &b))
		return false;
	double len = (double)strlen(s->value);
	return a <= len && len <= b;
}

// The optional base parameter; false for one strtol cannot use.
bool base_arg(const dt_state *s, int nargs, int *base)
{
	double b = 0;
	num_arg(s, nargs, 0, &b);
	// Written as a negated test so that a NaN literal fails too. Base 0, the default, lets strtol
	// choose by prefix; base 1 is refused.
	if (!(b == 0 || (b >= 2 && b <= 36)))
		return false;
	*base = (int)b;
	return true;
}

bool dt_integer(dt_state *s, int nargs)
{
	const char *v = s->value;
	int base;
	if (!(isxdigit((unsigned char)*v) || *v == '-') || !base_arg(s, nargs, &base))
		return false;
	char *end;
	strtol(v, &end, base);
	return end != v && *end == 0;
}

bool dt_uinteger(dt_state *s, int nargs)
{
	const char *v = s->value;
	int base;
	// The first character may not be '-', since strtoul would take "-1" and wrap it to a huge
	// number.
	if (!isxdigit((unsigned char)*v) || !base_arg(s, nargs, &base))
		return false;
	char *end;
	strtoul(v, &end, base);
	return end != v && *end == 0;
}

bool whole_double(const char *v, double *d)
{
	char *end;
	*d = strtod(v, &end);
	return end != v && *end == 0;
}

bool dt_float(dt_state *s, int)
{
	double d;
	return whole_double(s->value, &d);
}

bool dt_ufloat(dt_state *s, int)
{
	double d;
	if (!whole_double(s->value, &d))
		return false;
	// Truncated toward zero and saturated to 32 bits: anything above -1 passes.
	long long n = std::isnan(d) ? 0 : d <= INT_MIN ? INT_MIN : d >= INT_MAX ? INT_MAX : (long long)d;
	return n >= 0;
}

bool dt_bool(dt_state *s, int)
{
	static const char *const words[] = {"0", "off", "false", "no", "disabled",
					    "1", "on", "true", "yes", "enabled"};
	for (const char *w : words)
		if (!strcasecmp(s->value, w))
			return true;
	return false;
}

bool length_bounds(const dt_state *s, int nargs, size_t len)
{
	double m;
	// Both bounds are optional: string(3) sets just a minimum, string(3,8) sets both, and a bare
	// string sets none. A bound that is not a number literal is ignored.
	if (num_arg(s, nargs, 0, &m) && (double)len < m)
		return false;
	if (num_arg(s, nargs, 1, &m) && (double)len > m)
		return false;
	return true;
}

bool dt_string(dt_state *s, int nargs)
{
	return length_bounds(s, nargs, strlen(s->value));
}

bool all_hex(std::string_view v)
{
	for (char c : v)
		if (!isxdigit((unsigned char)c))
			return false;
	return true;
}

bool dt_hexstring(dt_state *s, int nargs)
{
	size_t len = strlen(s->value);
	return len % 2 == 0 && all_hex(s->value) && length_bounds(s, nargs, len);
}

bool is_ip4(const char *v)
{
	struct in_addr a;
	return inet_pton(AF_INET, v, &a) == 1;
}

bool is_ip6(const char *v)
{
	struct in6_addr a;
	return inet_pton(AF_INET6, v, &a) == 1;
}

bool dt_ip4addr(dt_state *s, int)
{
	return is_ip4(s->value);
}

bool dt_ip6addr(dt_state *s, int)
{
	return is_ip6(s->value);
}

bool dt_ipaddr(dt_state *s, int)
{
	return is_ip4(s->value) || is_ip6(s->value);
}

// "address[/suffix]": the address passes addr_ok, the suffix (when present) suffix_ok.
template <typename A, typename S>
bool with_suffix(const char *v, size_t max_len, A addr_ok, S suffix_ok)
{
	if (strlen(v) >= max_len)
		return false;
	std::string a(v);
	size_t slash = a.find('/');
	if (slash == std::string::npos)
		return addr_ok(a.c_str());
	std::string suffix = a.substr(slash + 1);
	a.resize(slash);
	return addr_ok(a.c_str()) && suffix_ok(suffix.c_str());
}

bool prefix_upto(const char *v, unsigned long max)
{
	char *end;
	unsigned long n = strtoul(v, &end, 10);
	return end != v && *end == 0 && n <= max;
}

bool cidr4(const char *v)
{
	return with_suffix(v, 20, is_ip4, [](const char *p) { return prefix_upto(p, 32); });
}

bool cidr6(const char *v)
{
	return with_suffix(v, 51, is_ip6, [](const char *p) { return prefix_upto(p, 128); });
}

bool dt_cidr4(dt_state *s, int)
{
	return cidr4(s->value);
}

bool dt_cidr6(dt_state *s, int)
{
	return cidr6(s->value);
}

bool dt_cidr(dt_state *s, int)
{
	return cidr4(s->value) || cidr6(s->value);
}

// Bytes that are a run of one bits from the top followed only by zeros.
bool contiguous_mask(const unsigned char *b, size_t n)
{
	bool zero = false;
	for (size_t i = 0; i < n; i++)
		for (int bit = 7; bit >= 0; bit--) {
			bool one = b[i] >> bit & 1;
			if (one && zero)
				return false;
			if (!one)
				zero = true;
		}
	return true;
}

bool netmask4(const char *v)
{
	struct in_addr a;
	return inet_pton(AF_INET, v, &a) == 1 && contiguous_mask((const unsigned char *)&a, 4);
}

bool netmask6(const char *v)
{
	struct in6_addr a;
	return inet_pton(AF_INET6, v, &a) == 1 && contiguous_mask(a.s6_addr, 16);
}

bool dt_netmask4(dt_state *s, int)
{
	return netmask4(s->value);
}

bool dt_netmask6(dt_state *s, int)
{
	return netmask6(s->value);
}

bool ipmask4(const char *v)
{
	return with_suffix(v, 33, is_ip4, netmask4);
}

bool ipmask6(const char *v)
{
	return with_suffix(v, 93, is_ip6, netmask6);
}

bool dt_ipmask4(dt_state *s, int)
{
	return ipmask4(s->value);
}

bool dt_ipmask6(dt_state *s, int)
{
	return ipmask6(s->value);
}

bool dt_ipmask(dt_state *s, int)
{
	return ipmask4(s->value) || ipmask6(s->value);
}

// A decimal port number 0..65535 over the text [v, stop), as strtoul reads
// it (leading blanks and a sign allowed); a negative number wraps far above
// the range and is refused.
bool port_number(const char *v, const char *stop, unsigned long *out)
{
	char *end;
	errno = 0;
	unsigned long n = strtoul(v, &end, 10);
	if (end == v || end != stop || errno || n > 65535)
		return false;
	*out = n;
	return true;
}

bool dt_port(dt_state *s, int)
{
	unsigned long n;
	return port_number(s->value, s->value + strlen(s->value), &n);
}

bool dt_portrange(dt_state *s, int)
{
	const char *v = s->value;
	// "80-90" is split at the first dash: the left number has to end exactly there and the right
	// one at the end of the text. A single port has no dash and fails; "90-80" fails on the order.
	const char *dash = strchr(v, '-');
	unsigned long a, b;
	return dash && port_number(v, dash, &a) &&
	       port_number(dash + 1, dash + 1 + strlen(dash + 1), &b) && a <= b;
}

bool dt_macaddr(dt_state *s, int)
{
	return ether_aton(s->value) != nullptr;
}

bool name_chars(std::string_view v, const char *extra)
{
	for (char c : v)
		if (!isalnum((unsigned char)c) && !strchr(extra, c))
			return false;
	return true;
}

bool qconfname(const char *v)
{
	return *v && name_chars(v, "_");
}

bool dt_qconfname(dt_state *s, int)
{
	return qconfname(s->value);
}

bool dt_wpakey(dt_state *s, int)
{
	size_t len = strlen(s->value);
	if (len == 64)
		return all_hex(s->value);
	return len >= 8 && len <= 63;
}

bool dt_wepkey(dt_state *s, int)
{
	std::string_view v(s->value);
	// The optional "s:" does not count towards the length: "s:abcde" is judged as 5 characters.
	// Lengths 10 and 26 must be hex, while 5 and 13 take any characters.
	if (v.starts_with("s:"))
		v.remove_prefix(2);
	if (v.size() == 10 || v.size() == 26)
		return all_hex(v);
	return v.size() == 5 || v.size() == 13;
}

bool hostname(const char *v)
{
	std::string_view rest(v);
	for (;;) {
		size_t dot = rest.find('.');
		std::string_view label = rest.substr(0, dot);
		// The test for an empty label refuses "a..b", ".a" and a trailing dot as in "a."; an empty
		// value fails here too.
		if (label.empty() || !name_chars(label, "_-"))
			return false;
		if (dot == std::string_view::npos)
			return label.size() <= 255;
		if (label.size() > 63)
			return false;
		rest.remove_prefix(dot + 1);
	}
}

bool host(const char *v)
{
	return hostname(v) || is_ip4(v) || is_ip6(v);
}

bool dt_hostname(dt_state *s, int)
{
	return hostname(s->value);
}

bool dt_host(dt_state *s, int)
{
	return host(s->value);
}

bool dt_network(dt_state *s, int)
{
	return qconfname(s->value) || host(s->value);
}

bool dt_phonedigit(dt_state *s, int)
{
	for (const char *p = s->value; *p; p++)
		if (!isdigit((unsigned char)*p) && !strchr("*#!.", *p))
			return false;
	return true;
}

bool stat_mode(const char *v, bool (*ok)(mode_t))
{
	struct stat st;
	// stat follows symbolic links, so a link is judged by its target and a dangling one fails.
	return stat(v, &st) == 0 && ok(st.st_mode);
}

bool dt_directory(dt_state *s, int)
{
	return stat_mode(s->value, [](mode_t m) { return S_ISDIR(m); });
}

bool dt_device(dt_state *s, int)
{
	return stat_mode(s->value, [](mode_t m) { return S_ISCHR(m) || S_ISBLK(m); });
}

bool dt_file(dt_state *s, int)
{
	return stat_mode(s->value, [](mode_t m) { return S_ISREG(m); });
}

bool dt_regex(dt_state *s, int nargs)
{
	const dt_token *t = str_arg(s, nargs, 0);
	if (!t)
		return false;
	std::string re = "^";
	re.append(s->expr + t->pos, t->length);
	re += "$";
	regex_t rx;
	if (regcomp(&rx, re.c_str(), REG_EXTENDED | REG_NOSUB))
		return false;
	bool ok = regexec(&rx, s->value, 0, nullptr, 0) == 0;
	regfree(&rx);
	return ok;
}

bool dt_qconf(dt_state *s, int nargs)
{
	// Package and section are required, the option is not: a null option is handed on for the
	// store to interpret. A failed open leaves store_ctx null, and the term is then false.
	const dt_token *pkg = str_arg(s, nargs, 0), *sec = str_arg(s, nargs, 1);
	const dt_token *opt = str_arg(s, nargs, 2);
	if (!pkg || !sec || !s->store || !s->store_ctx)
		return false;
	std::string p = literal_text(s, *pkg), c = literal_text(s, *sec);
	std::string o = opt ? literal_text(s, *opt) : std::string();
	return s->store->match(s->store_ctx, p.c_str(), c.c_str(), opt ? o.c_str() : nullptr, s->value);
}

// The class column is what dt_eval reports on success; DT_NONE marks the combinators. "or" must
// stay in row 0, which dt_eval uses for the implicit outer call. A new row also needs the count
// asserted below to change.
const dt_type dt_types[] = {
	{"or", DT_NONE, dt_or},
	{"and", DT_NONE, dt_and},
	{"not", DT_NONE, dt_not},
	{"neg", DT_NONE, dt_neg},
	{"list", DT_NONE, dt_list},
	{"min", DT_NUMBER, dt_min},
	{"max", DT_NUMBER, dt_max},
	{"range", DT_NUMBER, dt_range},
	{"minlength", DT_STRING, dt_minlength},
	{"maxlength", DT_STRING, dt_maxlength},
	{"rangelength", DT_STRING, dt_rangelength},
	{"integer", DT_NUMBER, dt_integer},
	{"uinteger", DT_NUMBER, dt_uinteger},
	{"float", DT_NUMBER, dt_float},
	{"ufloat", DT_NUMBER, dt_ufloat},
	{"bool", DT_BOOL, dt_bool},
	{"string", DT_STRING, dt_string},
	{"hexstring", DT_STRING, dt_hexstring},
	{"ip4addr", DT_STRING, dt_ip4addr},
	{"ip6addr", DT_STRING, dt_ip6addr},
	{"ipaddr", DT_STRING, dt_ipaddr},
	{"cidr4", DT_STRING, dt_cidr4},
	{"cidr6", DT_STRING, dt_cidr6},
	{"cidr", DT_STRING, dt_cidr},
	{"netmask4", DT_STRING, dt_netmask4},
	{"netmask6", DT_STRING, dt_netmask6},
	{"ipmask4", DT_STRING, dt_ipmask4},
	{"ipmask6", DT_STRING, dt_ipmask6},
	{"ipmask", DT_STRING, dt_ipmask},
	{"port", DT_NUMBER, dt_port},
	{"portrange", DT_STRING, dt_portrange},
	{"macaddr", DT_STRING, dt_macaddr},
	{"qconfname", DT_STRING, dt_qconfname},
	{"wpakey", DT_STRING, dt_wpakey},
	{"wepkey", DT_STRING, dt_wepkey},
	{"hostname", DT_STRING, dt_hostname},
	{"host", DT_STRING, dt_host},
	{"network", DT_STRING, dt_network},
	{"phonedigit", DT_STRING, dt_phonedigit},
	{"directory", DT_STRING, dt_directory},
	{"device", DT_STRING, dt_device},
	{"file", DT_STRING, dt_file},
	{"regex", DT_STRING, dt_regex},
	{"qconf", DT_STRING, dt_qconf},
};
const size_t dt_ntypes = sizeof(dt_types) / sizeof(dt_types[0]);
static_assert(sizeof(dt_types) / sizeof(dt_types[0]) == 44);

} // namespace

int dt_eval(const char *expression, const char *value, const struct dt_store *store)
{
	if (!value || !*value || !expression)
		return 0;
	dt_state s{};
	s.expr = expression;
	s.expr_len = strlen(expression);
	s.value = value;
	s.store = store;
	// The whole expression becomes the arguments of an implicit "or", so "port, portrange" at the
	// top level accepts either.
	s.tok[0].kind = TOK_FUNC;
	s.tok[0].row = 0;  // or
	s.ntok = 1;
	if (!parse_list(&s, 0, s.expr_len, 0))
		return 0;
	// Opened only after the parse has succeeded, so a syntax error costs no store and leaves
	// nothing to close.
	s.store_ctx = store ? store->open() : nullptr;
	bool ok = call(&s, 0);
	if (store && s.store_ctx)
		store->close(s.store_ctx);
	return ok ? s.cls : 0;
}
