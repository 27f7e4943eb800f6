// vpath: the path language of vevidoreri, parsed once, run over json-c values.
#include "vevidoreri/vpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Turns a path expression into a list of steps and applies them in one of two ways. The parser is
// a recursive descent over the expression, with filters becoming trees of conditions. The runner
// follows steps through parsed json-c values and tests the filters. The text runner follows
// several paths through raw JSON at once, and hands a value to the runner as soon as it has to be
// parsed. In both, a callback's non-zero return ends the walk of its path. Conditions own their
// literals, and a JSON null is a null pointer throughout.
vpath_cond::~vpath_cond()
{
	// A side that is a path, or the literal null, has a null pointer here, which json_object_put
	// accepts.
	json_object_put(left.literal);
	json_object_put(right.literal);
}

namespace {

// State of one parse. pos moves forward over s and stays at or below its size, which the substr
// calls need, as they throw beyond it.
struct parser {
	std::string_view s;
	size_t pos = 0;
	std::string error;
	int nest = 0;          // filters we are in
	bool saw_root = false; // "$" inside a filter

	// Keeps the first message, so the innermost cause is not replaced by what callers report while
	// they unwind. Returns false so that a caller can return the call itself.
	bool fail(const char *what)
	{
		if (error.empty())
			error = std::string(what) + " at offset " + std::to_string(pos);
		return false;
	}
	bool at_end() const { return pos >= s.size(); }
	// Gives NUL past the end, so callers can look ahead without a bounds check.
	char peek(size_t ahead = 0) const { return pos + ahead < s.size() ? s[pos + ahead] : '\0'; }
	void blanks()
	{
		while (!at_end() && (s[pos] == ' ' || s[pos] == '\t'))
			pos++;
	}
	bool eat(std::string_view tok)
	{
		if (s.substr(pos, tok.size()) != tok)
			return false;
		pos += tok.size();
		return true;
	}

	static bool name_char(char c)
	{
		return c == '_' || c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
		       (c >= 'A' && c <= 'Z');
	}

	bool name(std::string &out)
	{
		size_t start = pos;
		while (!at_end() && name_char(s[pos]))
			pos++;
		if (pos == start)
			return fail("member name expected");
		out.assign(s.substr(start, pos - start));
		return true;
	}

	// 'text' or "text"; a backslash takes the next character as it is.
	bool quoted(std::string &out)
	{
		char q = peek();
		pos++;
		out.clear();
		while (!at_end() && s[pos] != q) {
			// Steps over the backslash so that the next character is added even if it is the
			// quote: 'it\'s' gives it's. A backslash at the very end has nothing to protect and is
			// kept as text, and the string then fails as unterminated.
			if (s[pos] == '\\' && pos + 1 < s.size())
				pos++;
			out += s[pos++];
		}
		if (at_end())
			return fail("unterminated string");
		pos++;
		return true;
	}

	bool integer(long &out)
	{
		const char *start = s.data() + pos;
		size_t n = pos;
		if (peek() == '-')
			n++;
		while (n < s.size() && s[n] >= '0' && s[n] <= '9')
			n++;
		// strtol needs a terminated string, which a view into the expression is not. pos moves
		// only on success, so an error names the offset where the number starts.
		std::string digits(start, n - pos);
		errno = 0;
		char *end;
		out = strtol(digits.c_str(), &end, 10);
		if (digits.empty() || digits == "-" || *end || errno)
			return fail("index expected");
		pos = n;
		return true;
	}

	// A bracket: [*], [index], ['name'], [name, 'other'...] or [filter].
	bool bracket(vpath_step &step)
	{
		blanks();
		char c = peek();
		// The first character decides the form. What is not '*', an index or a name falls through
		// to the filter, so '@', '$', '!' and '(' all land there.
		if (c == '*') {
			pos++;
			step.kind = vpath_step::ANY;
		} else if (c == '-' || (c >= '0' && c <= '9')) {
			step.kind = vpath_step::INDEX;
			if (!integer(step.index))
				return false;
		} else if (c == '\'' || c == '"' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
			bool word = c != '\'' && c != '"';
			// true, false and null start a filter only as whole words: [true] is a filter, while
			// [trueish] and [null-x] name members because the next character can still belong to a
			// name.
			if (word && (s.substr(pos, 4) == "true" || s.substr(pos, 5) == "false" ||
				     s.substr(pos, 4) == "null") &&
			    !name_char(peek(c == 'f' ? 5 : 4)))
				goto filter;
			for (;;) {
				std::string f;
				blanks();
				if (peek() == '\'' || peek() == '"') {
					if (!quoted(f))
						return false;
				} else if (!name(f)) {
					return false;
				}
				step.fields.push_back(std::move(f));
				blanks();
				if (!eat(","))
					break;
			}
			// A single name becomes a plain member step, so ['a'] and .a behave alike and the text
			// walk can follow both; it has no way to follow a field list.
			if (step.fields.size() == 1) {
				step.kind = vpath_step::MEMBER;
				step.name = std::move(step.fields[0]);
				step.fields.clear();
			} else {
				step.kind = vpath_step::FIELDS;
			}
		} else {
		filter:
			step.kind = vpath_step::FILTER;
			// The depth matters to path(), which has to know whether a "$" stands inside a filter.
			nest++;
			step.cond = disjunction();
			nest--;
			if (!step.cond)
				return false;
		}
		blanks();
		if (!eat("]"))
			return fail("']' expected");
		return true;
	}

	// Stops without an error at the first character that starts no step; the caller judges what
	// follows. With no steps at all, as in a bare "@", the path selects its starting value.
	bool steps(vpath &p)
	{
		for (;;) {
			vpath_step step{};
			if (eat(".")) {
				if (eat("*")) {
					step.kind = vpath_step::ANY;
				} else if (peek() == '\'' || peek() == '"') {
					step.kind = vpath_step::MEMBER;
					if (!quoted(step.name))
						return false;
				} else {
					step.kind = vpath_step::MEMBER;
					if (!name(step.name))
						return false;
				}
			} else if (eat("[")) {
				if (!bracket(step))
					return false;
			} else {
				return true;
			}
			p.steps.push_back(std::move(step));
		}
	}

	bool path(vpath &p)
	{
		if (eat("$")) {
			p.from_root = true;
			// One "$" inside any filter marks the whole expression, since the text pass has no
			// document to offer it.
			saw_root |= nest > 0;
		}
		else if (eat("@"))
			p.from_root = false;
		else
			return fail("'@' or '$' expected");
		return steps(p);
	}

	bool operand(vpath_operand &o)
	{
		blanks();
		char c = peek();
		if (c == '@' || c == '$') {
			o.is_path = true;
			return path(o.path);
		}
		if (c == '\'' || c == '"') {
			std::string text;
			if (!quoted(text))
				return false;
			o.literal = json_object_new_string_len(text.data(), int(text.size()));
			return true;
		}
		if (eat("true")) {
			o.literal = json_object_new_boolean(1);
			return true;
		}
		if (eat("false")) {
			o.literal = json_object_new_boolean(0);
			return true;
		}
		if (eat("null"))
			return true; // a literal null is the absent json-c value
		size_t start = pos;
		while (!at_end() && strchr("0123456789+-.eE", s[pos]))
			pos++;
		std::string num(s.substr(start, pos - start));
		char *end;
		errno = 0;
		// Without '.', 'e' or 'E' the number must fit 64 bits; a larger one is refused and not
		// turned into a double. 1-2 is refused too, because strtoll stops at the second sign.
		if (!num.empty() && num.find_first_of(".eE") == std::string::npos) {
			long long v = strtoll(num.c_str(), &end, 10);
			if (!*end && !errno) {
				o.literal = json_object_new_int64(v);
				return true;
			}
		} else if (!num.empty()) {
			double d = strtod(num.c_str(), &end);
			if (!*end && !errno) {
				o.literal = json_object_new_double(d);
				return true;
			}
		}
		// Goes back so that the error offset points at the start of the operand.
		pos = start;
		return fail("path or value expected");
	}

	std::unique_ptr<vpath_cond> comparison()
	{
		auto c = std::make_unique<vpath_cond>();
		// Remains TEST when no operator follows, so a lone operand asks whether it selects
		// something.
		c->kind = vpath_cond::TEST;
		if (!operand(c->left))
			return nullptr;
		blanks();
		// Two-character operators come first: if "<" were tried before "<=", the "=" would be left
		// over and the right operand would fail on it.
		static const struct {
			const char *tok;
			vpath_cond::kind_t kind;
		} ops[] = {{"==", vpath_cond::EQ}, {"!=", vpath_cond::NE}, {"<=", vpath_cond::LE},
			   {">=", vpath_cond::GE}, {"=", vpath_cond::EQ},  {"<", vpath_cond::LT},
			   {">", vpath_cond::GT}};
		for (auto &op : ops) {
			if (eat(op.tok)) {
				c->kind = op.kind;
				if (!operand(c->right))
					return nullptr;
				break;
			}
		}
		return c;
	}

	std::unique_ptr<vpath_cond> unary()
	{
		blanks();
		// '!' takes in the next comparison or group as a whole: !@.a='x' negates the comparison,
		// and !@.a && @.b negates only @.a.
		if (peek() == '!' && peek(1) != '=') {
			pos++;
			auto c = std::make_unique<vpath_cond>();
			c->kind = vpath_cond::NOT;
			c->a = unary();
			return c->a ? std::move(c) : nullptr;
		}
		if (eat("(")) {
			auto c = disjunction();
			blanks();
			if (c && !eat(")")) {
				fail("')' expected");
				return nullptr;
			}
			return c;
		}
		return comparison();
	}

	// Operands of || are whole && chains and operands of && are unary conditions, which makes &&
	// bind tighter: @.a || @.b && @.c becomes OR(a, AND(b, c)). The loop groups from the left. A
	// null result means failure, with the message already set.
	std::unique_ptr<vpath_cond> binary(vpath_cond::kind_t kind, std::string_view tok)
	{
		auto left = kind == vpath_cond::OR ? binary(vpath_cond::AND, "&&") : unary();
		while (left) {
			blanks();
			if (!eat(tok))
				break;
			auto c = std::make_unique<vpath_cond>();
			c->kind = kind;
			c->a = std::move(left);
			c->b = kind == vpath_cond::OR ? binary(vpath_cond::AND, "&&") : unary();
			if (!c->b)
				return nullptr;
			left = std::move(c);
		}
		return left;
	}

	std::unique_ptr<vpath_cond> disjunction() { return binary(vpath_cond::OR, "||"); }
};

// Follows steps through parsed values. root is needed only for operands that start with "$".
struct runner {
	json_object *root;

	template <typename F> int walk(const std::vector<vpath_step> &steps, size_t i, json_object *cur, F &&match)
	{
		// All steps are used up, so the value itself is the match. The span points at this call's
		// own parameter and is good only while match runs.
		if (i == steps.size())
			return match(std::span<json_object *const>(&cur, 1));
		const vpath_step &st = steps[i];
		switch (st.kind) {
		case vpath_step::MEMBER: {
			json_object *m;
			// json-c reports a null pointer as the null type, so a JSON null simply ends the walk
			// here. A member that is present with the value null is still found and passed on.
			if (json_object_get_type(cur) == json_type_object &&
			    json_object_object_get_ex(cur, st.name.c_str(), &m))
				return walk(steps, i + 1, m, match);
			return 0;
		}
		case vpath_step::INDEX: {
			if (json_object_get_type(cur) != json_type_array)
				return 0;
			long n = long(json_object_array_length(cur));
			// With 5 elements, -2 becomes 3; -6 becomes -1 and selects nothing.
			long k = st.index < 0 ? n + st.index : st.index;
			if (k < 0 || k >= n)
				return 0;
			return walk(steps, i + 1, json_object_array_get_idx(cur, size_t(k)), match);
		}
		case vpath_step::FIELDS: {
			if (json_object_get_type(cur) != json_type_object)
				return 0;
			// Up to 16 values stay on the stack; the 17th moves them all to the vector, which then
			// holds the whole match. Values come in the order of the expression, not of the
			// object.
			json_object *vals[16];
			std::vector<json_object *> many;
			size_t n = 0;
			bool last = i + 1 == steps.size();
			for (auto &f : st.fields) {
				json_object *m;
				if (!json_object_object_get_ex(cur, f.c_str(), &m))
					continue;
				if (!last) {
					if (int r = walk(steps, i + 1, m, match))
						return r;
				} else if (n < 16) {
					vals[n++] = m;
				} else {
					if (many.empty())
						many.assign(vals, vals + n);
					many.push_back(m);
					n++;
				}
			}
			// In the middle of a path each field has been walked already. At the end, an object
			// with none of the fields gives no match rather than an empty one.
			if (!last || n == 0)
				return 0;
			return match(many.empty() ? std::span<json_object *const>(vals, n)
						  : std::span<json_object *const>(many));
		}
		case vpath_step::ANY:
		case vpath_step::FILTER:
			break;
		}
		// Every child, or those the filter keeps.
		auto child = [&](json_object *c) -> int {
			if (st.kind == vpath_step::FILTER && !test(*st.cond, c))
				return 0;
			return walk(steps, i + 1, c, match);
		};
		// Scalars and null have no children and match nothing. Objects are gone through in the
		// order in which their members were added.
		if (json_object_get_type(cur) == json_type_array) {
			size_t n = json_object_array_length(cur);
			for (size_t k = 0; k < n; k++)
				if (int r = child(json_object_array_get_idx(cur, k)))
					return r;
		} else if (json_object_get_type(cur) == json_type_object) {
			json_object_object_foreach(cur, key, val)
			{
				(void)key;
				if (int r = child(val))
					return r;
			}
		}
		return 0;
	}

	// Values of an operand: what a path selects (fields one by one), or the literal.
	template <typename F> int values(const vpath_operand &o, json_object *elem, F &&each)
	{
		if (!o.is_path)
			return each(o.literal);
		return walk(o.path.steps, 0, o.path.from_root ? root : elem,
			    [&](std::span<json_object *const> vs) -> int {
				    for (json_object *v : vs)
					    if (int r = each(v))
						    return r;
				    return 0;
			    });
	}

	static bool is_number(json_object *v)
	{
		return json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double);
	}

	// <0, 0, >0; numbers by value, everything else by its text.
	static int compare(json_object *a, json_object *b)
	{
		if (is_number(a) && is_number(b)) {
			// Two integers are compared as integers because a double cannot tell neighbours apart
			// above 2^53.
			if (json_object_is_type(a, json_type_int) && json_object_is_type(b, json_type_int)) {
				int64_t x = json_object_get_int64(a), y = json_object_get_int64(b);
				return x < y ? -1 : x > y;
			}
			double x = json_object_get_double(a), y = json_object_get_double(b);
			return x < y ? -1 : x > y;
		}
		// Mixed types meet as text, so the number 5 equals '5' and true equals 'true'. Two strings
		// of digits are ordered as text as well: '10' comes before '9'.
		std::string_view x = vpath_value_text(a), y = vpath_value_text(b);
		return x.compare(y);
	}

	bool test(const vpath_cond &c, json_object *elem)
	{
		switch (c.kind) {
		case vpath_cond::OR:
			return test(*c.a, elem) || test(*c.b, elem);
		case vpath_cond::AND:
			return test(*c.a, elem) && test(*c.b, elem);
		case vpath_cond::NOT:
			return !test(*c.a, elem);
		case vpath_cond::TEST:
			// Holds as soon as one selected value is neither null nor false; 0 and the empty
			// string count as true.
			return values(c.left, elem, [](json_object *v) -> int {
				return v && !(json_object_is_type(v, json_type_boolean) && !json_object_get_boolean(v));
			});
		case vpath_cond::NE:
			// The negation covers the whole search: != holds when no pair is equal, and so also
			// when a side selects nothing. @.x != 'a' is true for an element without x.
			return !pairs(c, vpath_cond::EQ, elem);
		default:
			return pairs(c, c.kind, elem);
		}
	}

	// Tries each left value against each right value and stops at the first pair that fits. If
	// either side selects nothing there is no pair, and the result is false.
	bool pairs(const vpath_cond &c, vpath_cond::kind_t kind, json_object *elem)
	{
		return values(c.left, elem, [&](json_object *l) -> int {
			return values(c.right, elem, [&](json_object *r) -> int {
				int d = compare(l, r);
				switch (kind) {
				case vpath_cond::EQ:
					return d == 0;
				case vpath_cond::LT:
					return d < 0;
				case vpath_cond::LE:
					return d <= 0;
				case vpath_cond::GT:
					return d > 0;
				case vpath_cond::GE:
					return d >= 0;
				default:
					return 0;
				}
			});
		});
	}
};

} // namespace

bool vpath_parse(std::string_view expr, vpath &path, std::string &error)
{
	parser p;
	p.s = expr;
	p.blanks();
	bool ok = p.path(path);
	p.blanks();
	if (ok && !p.at_end())
		ok = p.fail("unexpected character");
	if (!ok)
		error = p.error;
	path.uses_root = p.saw_root;
	return ok;
}

int vpath_run(const vpath &path, json_object *root, const vpath_match_cb &match)
{
	// from_root is not consulted, since at the top both "@" and "$" mean the document.
	runner r{root};
	return r.walk(path.steps, 0, root, match);
}

namespace {

// Walks the text along the paths at once; see vpath_run_text.
struct text_runner {
	// Where one path stands in the text: at which of its steps.
	struct cursor {
		size_t path;
		// Index of the step to apply next; equal to the number of steps when the value reached is
		// itself the match.
		size_t step;
	};
	using cursors = std::vector<cursor>;

	const char *d;
	size_t n;
	json_tokener *tok;
	std::span<const vpath *const> paths;
	std::span<const vpath_match_cb> match;
	// Has no root, which is sound only because vpath_run_text turns away paths with "$" in a
	// filter.
	runner eval{nullptr};
	std::vector<char> stopped; // per path: MATCH asked to end
	std::string error;
	// Once set, the walk goes on only to check the rest of the text, without reporting matches.
	bool fallback = false; // a whole parse is needed
	static constexpr size_t BAD = size_t(-1);
	// Objects are walked member by member only near the top, where they are
	// large; below, a whole parse of the object is cheaper.
	static constexpr int OBJECT_WALK_DEPTH = 2;
	// Counting from the end keeps the starts of that many last elements.
	static constexpr long LAST_KEPT = 4096;

	text_runner(const char *data, size_t len, json_tokener *t, std::span<const vpath *const> ps,
		    std::span<const vpath_match_cb> ms)
		: d(data), n(len), tok(t), paths(ps), match(ms), stopped(ps.size())
	{
	}

	size_t blanks(size_t p) const
	{
		while (p < n && (d[p] == ' ' || d[p] == '\t' || d[p] == '\n' || d[p] == '\r'))
			p++;
		return p;
	}

	size_t eof()
	{
		if (error.empty())
			error = "unexpected end of input";
		return BAD;
	}

	size_t bad(const char *what, size_t at)
	{
		if (error.empty())
			error = std::string(what) + " at offset " + std::to_string(at);
		return BAD;
	}

	const std::vector<vpath_step> &steps(const cursor &c) const { return paths[c.path]->steps; }

	// One value at P parsed by json-c; END gets the offset after it.
	bool parse(size_t p, json_object *&v, size_t &end)
	{
		// One tokener serves all values, so the state left by the last one has to be cleared. The
		// int length holds because vpath_run_text limits the input to INT_MAX.
		json_tokener_reset(tok);
		v = json_tokener_parse_ex(tok, d + p, int(n - p));
		json_tokener_error err = json_tokener_get_error(tok);
		// For the text 12, json-c cannot know that no digit follows; the blank settles it. For [1,
		// it does not help, and the input ends too early.
		if (err == json_tokener_continue) {
			// A number or literal that ends the text needs a terminator.
			v = json_tokener_parse_ex(tok, " ", 1);
			err = json_tokener_get_error(tok);
			if (err == json_tokener_success) {
				end = n;
				return true;
			}
			eof();
			return false;
		}
		if (err != json_tokener_success) {
			json_object_put(v);
			bad(json_tokener_error_desc(err), p + json_tokener_get_parse_end(tok));
			return false;
		}
		end = p + json_tokener_get_parse_end(tok);
		return true;
	}

	// Runs the cursor from its step over a parsed value.
	void run(const cursor &c, json_object *v)
	{
		if (!stopped[c.path])
			stopped[c.path] = eval.walk(steps(c), c.step, v, match[c.path]) != 0;
	}

	// Parses the value at P and runs every cursor over it.
	size_t whole(const cursors &cs, size_t p)
	{
		// With no cursors this just checks the value and finds its end. The value is freed after
		// the last cursor has run, so callbacks must copy what they keep.
		json_object *v;
		size_t end;
		if (!parse(p, v, end))
			return BAD;
		for (auto &c : cs)
			run(c, v);
		json_object_put(v);
		return end;
	}

	// How the value at P can be walked for cursor C: '{' member by member,
	// '[' element by element, or 0: parse it whole.
	char walk_kind(const cursor &c, char open, int depth) const
	{
		auto &st = steps(c);
		if (c.step == st.size())
			return 0;
		const vpath_step &s = st[c.step];
		// The outermost value has depth 0, so objects at depths 0 and 1 are walked and deeper ones
		// are parsed.
		if (open == '{' && s.kind == vpath_step::MEMBER && depth < OBJECT_WALK_DEPTH)
			return '{';
		if (open == '[' && (s.kind == vpath_step::ANY || s.kind == vpath_step::FILTER ||
				    (s.kind == vpath_step::INDEX && s.index >= -LAST_KEPT)))
			return '[';
		return 0;
	}

	size_t value(const cursors &in, size_t p, int depth)
	{
		p = blanks(p);
		if (p >= n)
			return eof();
		cursors cs;
		for (auto &c : in)
			if (!stopped[c.path])
				cs.push_back(c);
		if (cs.empty() || fallback)
			return whole({}, p);
		char open = d[p];
		// All cursors must agree on the way to walk. With @.a and @.* on one object, the second
		// needs it parsed, so both run over the parsed value. A scalar also ends up here.
		for (auto &c : cs)
			if (walk_kind(c, open, depth) != open)
				return whole(cs, p);
		return open == '{' ? object(cs, p, depth) : array(cs, p, depth);
	}

	// After a member or element ending at P (BAD: it failed): 1 when another
	// follows (P past the comma), 0 when the container ends (P past CLOSE),
	// -1 on an error.
	int next(size_t &p, char close)
	{
		// Passing BAD through lets callers hand over a result without checking it first.
		if (p == BAD)
			return -1;
		p = blanks(p);
		if (p < n && (d[p] == ',' || d[p] == close))
			return d[p++] == ',';
		if (p >= n)
			eof();
		else
			bad(close == ']' ? "',' or ']' expected" : "',' or '}' expected", p);
		return -1;
	}

	size_t object(const cursors &cs, size_t p, int depth)
	{
		std::vector<char> found(cs.size());
		cursors sub;
		p = blanks(p + 1);
		if (p < n && d[p] == '}')
			return p + 1;
		for (;;) {
			p = blanks(p);
			if (p >= n || d[p] != '"')
				return p >= n ? eof() : bad("member name expected", p);
			json_object *key;
			size_t end;
			if (!parse(p, key, end))
				return BAD;
			std::string_view k(json_object_get_string(key), size_t(json_object_get_string_len(key)));
			sub.clear();
			for (size_t j = 0; j < cs.size(); j++) {
				if (steps(cs[j])[cs[j].step].name != k)
					continue;
				// json-c keeps the last of two equal keys: leave that to a whole parse.
				fallback |= found[j] != 0;
				found[j] = 1;
				sub.push_back({cs[j].path, cs[j].step + 1});
			}
			// k points into key, so this must come after the comparisons above.
			json_object_put(key);
			p = blanks(end);
			if (p >= n || d[p] != ':')
				return p >= n ? eof() : bad("':' expected", p);
			// If no path goes on here, sub is empty and the value is merely checked and passed
			// over.
			p = value(sub, p + 1, depth + 1);
			int more = next(p, '}');
			if (more < 0)
				return BAD;
			if (!more)
				return p;
		}
	}

	size_t array(const cursors &cs, size_t p, int depth)
	{
		// Element starts, a ring of the last -index ones for each cursor
		// that counts from the end.
		std::vector<std::vector<size_t>> last(cs.size());
		bool filters = false;
		for (size_t j = 0; j < cs.size(); j++) {
			const vpath_step &st = steps(cs[j])[cs[j].step];
			if (st.kind == vpath_step::INDEX && st.index < 0)
				last[j].resize(size_t(-st.index));
			filters |= st.kind == vpath_step::FILTER;
		}
		cursors sub;
		p = blanks(p + 1);
		if (p < n && d[p] == ']')
			return p + 1;
		for (long k = 0;; k++) {
			p = blanks(p);
			if (p >= n)
				return eof();
			sub.clear();
			for (size_t j = 0; j < cs.size(); j++) {
				const vpath_step &st = steps(cs[j])[cs[j].step];
				if (!last[j].empty())
					last[j][size_t(k) % last[j].size()] = p;
				else if (st.kind != vpath_step::INDEX || k == st.index)
					sub.push_back({cs[j].path, cs[j].step + 1});
			}
			if (filters) {
				// A filter tests the parsed element; the others go on from it.
				json_object *v;
				size_t end;
				// One filter is enough to have each element parsed for all cursors, so the text is
				// not read twice.
				if (!parse(p, v, end))
					return BAD;
				for (auto &c : sub) {
					// The cursors in sub have already moved on, so the filter itself is one step
					// back.
					const vpath_step &st = steps(c)[c.step - 1];
					if (st.kind != vpath_step::FILTER || (!stopped[c.path] && eval.test(*st.cond, v)))
						run(c, v);
				}
				json_object_put(v);
				p = end;
			} else {
				p = value(sub, p, depth + 1);
			}
			int more = next(p, ']');
			if (more < 0)
				return BAD;
			if (more)
				continue;
			size_t len = size_t(k) + 1;
			for (size_t j = 0; j < cs.size(); j++) {
				auto &ring = last[j];
				// An array shorter than the index asks for has no such element.
				if (ring.empty() || len < ring.size())
					continue;
				// With 5 elements and index -2, the ring has 2 slots and element 3 was stored in
				// slot 3 % 2 = 1; (5 - 2) % 2 gives 1 again. This goes over the element a second
				// time, so its end is ignored and p stays behind the bracket.
				if (value({{cs[j].path, cs[j].step + 1}}, ring[(len - ring.size()) % ring.size()], depth + 1) == BAD)
					return BAD;
			}
			return p;
		}
	}
};

} // namespace

bool vpath_parse_document(const char *data, size_t len, json_object *&doc, std::string &error)
{
	doc = nullptr;
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
	// json-c takes the length as an int.
	if (len > size_t(INT_MAX)) {
		error = "input too large";
		return false;
	}
	json_tokener *tok = json_tokener_new_ex(512);
	if (!tok) {
		error = "out of memory";
		return false;
	}
	json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
	json_object *v = json_tokener_parse_ex(tok, data, int(len));
	json_tokener_error err = json_tokener_get_error(tok);
	size_t end = json_tokener_get_parse_end(tok);
	if (err == json_tokener_continue) {
		// A number or literal at the very end needs a terminator.
		v = json_tokener_parse_ex(tok, " ", 1);
		err = json_tokener_get_error(tok);
		end = len;
	}
	json_tokener_free(tok);
	if (err == json_tokener_success) {
		while (end < len && blank(data[end]))
			end++;
		if (end == len) {
			// For the document null, doc is a null pointer although the parse succeeded, so
			// callers must go by the return value.
			doc = v;
			return true;
		}
		json_object_put(v);
		error = "trailing data after the JSON value at offset " + std::to_string(end);
		return false;
	}
	json_object_put(v);
	size_t i = 0;
	while (i < len && blank(data[i]))
		i++;
	// Blank input and text that breaks off get the same plain message in place of json-c's own.
	if (i == len || err == json_tokener_continue)
		error = "unexpected end of input";
	else
		error = std::string(json_tokener_error_desc(err)) + " at offset " + std::to_string(end);
	return false;
}

vpath_text_result vpath_run_text(std::span<const vpath *const> paths, const char *data, size_t len,
				 std::span<const vpath_match_cb> match, std::string &error)
{
	// Input that is too long also takes the fallback, where vpath_parse_document reports it.
	if (len > size_t(INT_MAX) || paths.size() != match.size())
		return VPATH_TEXT_FALLBACK;
	text_runner::cursors start;
	for (size_t j = 0; j < paths.size(); j++) {
		if (paths[j]->uses_root)
			return VPATH_TEXT_FALLBACK;
		start.push_back({j, 0});
	}
	json_tokener *tok = json_tokener_new_ex(512);
	if (!tok)
		return VPATH_TEXT_FALLBACK;
	// Each value is followed by the rest of the document.
	json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_ALLOW_TRAILING_CHARS);
	text_runner t(data, len, tok, paths, match);
	size_t end = t.value(start, 0, 0);
	json_tokener_free(tok);
	// Sets the error but leaves end as it is, which is why the next test looks at both.
	if (end != text_runner::BAD && t.blanks(end) != len)
		t.bad("trailing data after the JSON value", t.blanks(end));
	// Comes before the fallback result: text known to be invalid needs no second parse.
	if (end == text_runner::BAD || !t.error.empty()) {
		error = t.error;
		return VPATH_TEXT_BADJSON;
	}
	return t.fallback ? VPATH_TEXT_FALLBACK : VPATH_TEXT_OK;
}

// Views of strings, numbers and containers point into memory held by the value, so they must be
// used before it is freed.
std::string_view vpath_value_text(json_object *v)
{
	switch (json_object_get_type(v)) {
	case json_type_null:
		return "null";
	case json_type_boolean:
		return json_object_get_boolean(v) ? "true" : "false";
	case json_type_string:
		// The explicit length keeps NUL bytes inside the string.
		return {json_object_get_string(v), size_t(json_object_get_string_len(v))};
	case json_type_object:
	case json_type_array:
		return json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
	default:
		return json_object_get_string(v);
	}
}
