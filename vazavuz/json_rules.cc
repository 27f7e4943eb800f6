// JSON rule engine: conditions, branches and commands over typed messages.
#include "vazavuz/json_rules.h"

#include "vazavuz/tlvmsg_json.h"
#include "vazavuz/utils.h"

#include <json-c/json.h>

#include <regex.h>
#include <sys/stat.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {

// Runs scripts made of nested typed arrays: a block that starts with a string is a command, any
// other is a list of blocks run in turn. After json_rules_init, json_rules_run takes a script from
// the context's cache or loads it, and json_rules_run_file builds an engine whose run_block and
// command call each other down the tree. Conditions give -1, 0 or 1. A reported error drops its
// block while later blocks still run, whereas `return` ends the whole run through the context's
// abort flag.
constexpr const char *err_expr = "Unknown expression type";
constexpr const char *err_elem = "Unexpected element type";
constexpr const char *err_unterminated = "Unterminated variable reference in string";
constexpr const char *err_recursive = "Recursive include";

// Blocks nest through recursion; deeper input is refused as malformed so
// that a crafted rule cannot exhaust the stack.
constexpr int max_depth = 256;

void default_command(json_rules_ctx *, const char *, tlv_attr *, tlv_attr *)
{
}

const char *default_var(json_rules_ctx *, const char *, tlv_attr *)
{
	return nullptr;
}

void default_error(json_rules_ctx *, const char *, tlv_attr *)
{
}

// The top level of the JSON file must be an array. The record gets its own copy of the converted
// message, so both the buffer and the JSON object can be released here.
json_rules_file *default_file(json_rules_ctx *, const char *name)
{
	json_object *obj = json_object_from_file(name);
	if (!obj)
		return nullptr;
	json_rules_file *f = nullptr;
	tlv_buf b = {};
	if (json_object_get_type(obj) == json_type_array && tlv_buf_init(&b, 0) == 0 &&
	    tlvmsg_add_json_element(&b, nullptr, obj))
		f = json_rules_file_from_tlvmsg(name, tlv_data(b.head), tlv_len(b.head));
	tlv_buf_free(&b);
	json_object_put(obj);
	return f;
}

// False for a null attribute, so callers can test an argument slot that members left unfilled.
bool is_type(const tlv_attr *a, int type)
{
	return a && tlv_id(a) == (unsigned)type;
}

// The members of an array, at most `n` of them, into `v`; their count.
int members(const tlv_attr *array, const tlv_attr **v, int n)
{
	int i = 0;
	const tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, array, rem) {
		// Counting goes on past n, so a caller with n slots can still tell that there were too
		// many arguments: five members with n = 4 fill four slots and return 5.
		if (i < n)
			v[i] = pos;
		i++;
	}
	return i;
}

// State of one run. The abort flag and the script cache live in the context instead, because they
// are shared with the entry points.
struct engine {
	json_rules_ctx *ctx;
	tlv_attr *vars;
	// Counts nested blocks and nested conditions together, across includes too; each increment is
	// undone on the way out, also when the limit is hit.
	int depth = 0;

	void error(const char *msg, const tlv_attr *block)
	{
		ctx->handle_error(ctx, msg, (tlv_attr *)block);
	}

	const char *var(const char *name)
	{
		return json_rules_find_var(ctx, vars, name);
	}

	// Expand %NAME% references; false (and an error) when one is open.
	bool expand(const char *s, std::string &out, const tlv_attr *block)
	{
		out.clear();
		// With a = "eth0", "if-%a%" becomes "if-eth0" and "100%%" becomes "100%". An unknown
		// variable expands to nothing. Inserted values are not scanned again, so a value of "%a%"
		// stays as it is.
		while (const char *p = strchr(s, '%')) {
			out.append(s, p - s);
			const char *end = strchr(p + 1, '%');
			if (!end) {
				error(err_unterminated, block);
				return false;
			}
			if (end == p + 1) {
				out += '%';
			} else {
				std::string name(p + 1, end - p - 1);
				if (const char *v = var(name.c_str()))
					out += v;
			}
			s = end + 1;
		}
		out += s;
		return true;
	}

	// -1: error, else the truth value.
	int expr(const tlv_attr *e)
	{
		if (!is_type(e, TLVMSG_TYPE_ARRAY)) {
			error(err_elem, e);
			return -1;
		}
		const tlv_attr *a[3] = {};
		int n = members(e, a, 3);
		if (n < 1 || !is_type(a[0], TLVMSG_TYPE_STRING)) {
			error(err_elem, e);
			return -1;
		}
		const char *name = tlvmsg_get_string(a[0]);
		if (!strcmp(name, "eq"))
			return match(e, a, n, false);
		if (!strcmp(name, "regex"))
			return match(e, a, n, true);
		if (!strcmp(name, "has"))
			return has(e);
		if (!strcmp(name, "and"))
			return logic(e, true);
		if (!strcmp(name, "or"))
			return logic(e, false);
		// An error must stay -1: plain negation would turn it into 0, a valid false.
		if (!strcmp(name, "not")) {
			if (n != 2) {
				error(err_elem, e);
				return -1;
			}
			int r = nested_expr(a[1]);
			return r < 0 ? r : !r;
		}
		if (!strcmp(name, "isdir")) {
			if (n != 2 || !is_type(a[1], TLVMSG_TYPE_STRING)) {
				error(err_elem, e);
				return -1;
			}
			std::string path;
			if (!expand(tlvmsg_get_string(a[1]), path, e))
				return -1;
			struct stat st;
			return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
		}
		error(err_expr, e);
		return -1;
	}

	// The way into expr for `if`, `not`, `and` and `or`, so that conditions inside conditions
	// count towards the depth limit.
	int nested_expr(const tlv_attr *e)
	{
		if (++depth > max_depth) {
			depth--;
			error(err_elem, e);
			return -1;
		}
		int r = expr(e);
		depth--;
		return r;
	}

	// The regex uses extended syntax and is unanchored, so "th" matches "eth0". A pattern that
	// does not compile counts as no match and reports no error.
	static bool pattern_matches(const char *value, const char *pattern, bool regex)
	{
		if (!regex)
			return !strcmp(value, pattern);
		regex_t re;
		if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB))
			return false;
		bool m = regexec(&re, value, 0, nullptr, 0) == 0;
		regfree(&re);
		return m;
	}

	// eq / regex: [name, variable, string or array of strings].
	int match(const tlv_attr *e, const tlv_attr **a, int n, bool regex)
	{
		if (n != 3 || !is_type(a[1], TLVMSG_TYPE_STRING) ||
		    !(is_type(a[2], TLVMSG_TYPE_STRING) || is_type(a[2], TLVMSG_TYPE_ARRAY))) {
			error(err_elem, e);
			return -1;
		}
		// Checked before the variable is looked up, so a malformed list is an error even when the
		// variable does not exist.
		if (is_type(a[2], TLVMSG_TYPE_ARRAY) &&
		    !tlvmsg_check_attr_list(a[2], TLVMSG_TYPE_STRING)) {
			error(err_elem, e);
			return -1;
		}
		const char *value = var(tlvmsg_get_string(a[1]));
		// A missing variable matches nothing and is not an error, so `not` around this condition
		// gives true.
		if (!value)
			return 0;
		if (is_type(a[2], TLVMSG_TYPE_STRING))
			return pattern_matches(value, tlvmsg_get_string(a[2]), regex);
		const tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, a[2], rem) {
			if (pattern_matches(value, tlvmsg_get_string(pos), regex))
				return 1;
		}
		return 0;
	}

	// has: [name, variable...]: every variable exists.
	int has(const tlv_attr *e)
	{
		const tlv_attr *pos;
		size_t rem;
		bool first = true;
		int r = 1;
		tlvmsg_for_each_member(pos, e, rem) {
			if (first) {
				first = false;
				continue;
			}
			if (!is_type(pos, TLVMSG_TYPE_STRING)) {
				error(err_elem, e);
				return -1;
			}
			// After a missing variable the loop goes on without further lookups, so a member of
			// the wrong type later in the list is still reported.
			if (r && !var(tlvmsg_get_string(pos)))
				r = 0;
		}
		return r;
	}

	// and / or over the remaining members; an error ends it.
	int logic(const tlv_attr *e, bool all)
	{
		const tlv_attr *pos;
		size_t rem;
		bool first = true;
		tlvmsg_for_each_member(pos, e, rem) {
			if (first) {
				first = false;
				continue;
			}
			int r = nested_expr(pos);
			if (r < 0)
				return r;
			// Stops at the first member that settles the result: a false one for `and`, a true one
			// for `or`. Later members are not evaluated, so their errors go unreported. With no
			// members, `and` is true and `or` is false.
			if (all ? !r : r)
				return r;
		}
		return all ? 1 : 0;
	}

	json_rules_file *get_file(const char *name)
	{
		json_rules_file *f = avl_find_element(&ctx->files, name, f, avl);
		if (f)
			return f;
		f = ctx->handle_file(ctx, name);
		if (!f)
			return nullptr;
		// The key points into the record itself, so it lives exactly as long as the tree node.
		f->avl.key = f->name;
		// The tree takes no duplicate keys. A record whose own name is already cached is refused,
		// and since nothing else owns it, it is freed here.
		if (avl_insert(&ctx->files, &f->avl)) {
			free(f);
			return nullptr;
		}
		return f;
	}

	void run_file(json_rules_file *f, const tlv_attr *block)
	{
		// The flag sits on the record, so it also catches indirect loops: if main includes x and x
		// includes main, the second main is refused. Including a script again after it has
		// finished is allowed.
		if (f->running) {
			error(err_recursive, block);
			return;
		}
		f->running = true;
		run_block(f->data);
		f->running = false;
	}

	void command(const tlv_attr *block, const char *name)
	{
		const tlv_attr *a[4] = {};
		int n = members(block, a, 4);
		if (!strcmp(name, "if")) {
			if (n < 3 || n > 4) {
				error(err_elem, block);
				return;
			}
			int r = nested_expr(a[1]);
			// With an error (-1) neither branch runs; a false condition without an else block does
			// nothing.
			if (r > 0)
				run_block(a[2]);
			else if (r == 0 && n == 4)
				run_block(a[3]);
			return;
		}
		if (!strcmp(name, "case")) {
			if (n != 3 || !is_type(a[1], TLVMSG_TYPE_STRING) ||
			    !is_type(a[2], TLVMSG_TYPE_TABLE)) {
				error(err_elem, block);
				return;
			}
			const char *value = var(tlvmsg_get_string(a[1]));
			if (!value)
				return;
			const tlv_attr *pos;
			size_t rem;
			// The member names of the table are the case labels, and the first one equal to the
			// value runs. There is no default branch: with no match nothing happens.
			tlvmsg_for_each_member(pos, a[2], rem) {
				if (!strcmp(tlvmsg_name(pos), value)) {
					run_block(pos);
					return;
				}
			}
			return;
		}
		if (!strcmp(name, "return")) {
			// The flag is on the context, so it unwinds the including scripts as well, not just
			// the current one.
			ctx->abort = true;
			return;
		}
		if (!strcmp(name, "include")) {
			if (n != 2 || !is_type(a[1], TLVMSG_TYPE_STRING)) {
				error(err_elem, block);
				return;
			}
			// The name is used as written, without expansion. A script that cannot be loaded is
			// skipped without an error report.
			if (json_rules_file *f = get_file(tlvmsg_get_string(a[1])))
				run_file(f, block);
			return;
		}
		call(block, name);
	}

	// Any other command: the rest of the array, strings expanded.
	void call(const tlv_attr *block, const char *name)
	{
		tlv_buf b = {};
		std::string s;
		bool ok = tlv_buf_init(&b, 0) == 0;
		void *c = ok ? tlvmsg_open_array(&b, nullptr) : nullptr;
		ok = c != nullptr;
		const tlv_attr *pos;
		size_t rem;
		bool first = true;
		// Skips the command name and rebuilds the arguments. Strings are added without their
		// member names; other members are copied whole, so strings nested inside them are not
		// expanded. A failed expansion drops the command.
		tlvmsg_for_each_member(pos, block, rem) {
			if (!ok)
				break;
			if (first) {
				first = false;
				continue;
			}
			if (is_type(pos, TLVMSG_TYPE_STRING)) {
				if (!expand(tlvmsg_get_string(pos), s, block)) {
					tlv_buf_free(&b);
					return;
				}
				ok = tlvmsg_add_field(&b, TLVMSG_TYPE_STRING, nullptr, s.c_str(),
						      s.size() + 1) == 0;
			} else {
				ok = tlv_put_raw(&b, pos, tlv_raw_len(pos)) != nullptr;
			}
		}
		if (ok) {
			tlvmsg_close_array(&b, c);
			// The arguments live in the local buffer, which is freed right after the handler
			// returns; a handler that needs them longer must copy them.
			ctx->handle_command(ctx, name, (tlv_attr *)tlv_data(b.head), vars);
		}
		tlv_buf_free(&b);
	}

	void run_block(const tlv_attr *block)
	{
		if (ctx->abort)
			return;
		if (!is_type(block, TLVMSG_TYPE_ARRAY)) {
			error(err_elem, block);
			return;
		}
		if (++depth > max_depth) {
			error(err_elem, block);
			depth--;
			return;
		}
		const tlv_attr *first = nullptr;
		// An empty block leaves this null, takes the list path and does nothing.
		members(block, &first, 1);
		if (is_type(first, TLVMSG_TYPE_STRING)) {
			command(block, tlvmsg_get_string(first));
		} else {
			const tlv_attr *pos;
			size_t rem;
			tlvmsg_for_each_member(pos, block, rem) {
				// Checked before each block so that a `return` in one of them stops the rest.
				if (ctx->abort)
					break;
				run_block(pos);
			}
		}
		depth--;
	}
};

} // namespace

void json_rules_init(json_rules_ctx *ctx)
{
	if (!ctx->handle_command)
		ctx->handle_command = default_command;
	if (!ctx->handle_var)
		ctx->handle_var = default_var;
	if (!ctx->handle_file)
		ctx->handle_file = default_file;
	if (!ctx->handle_error)
		ctx->handle_error = default_error;
	// Starts with an empty cache and frees nothing, so a context that still holds scripts must go
	// through json_rules_free first.
	avl_init(&ctx->files, avl_strcmp, false, nullptr);
	ctx->abort = false;
}

void json_rules_free(json_rules_ctx *ctx)
{
	json_rules_file *f, *tmp;
	avl_for_each_element_safe(&ctx->files, f, avl, tmp) {
		avl_delete(&ctx->files, &f->avl);
		free(f);
	}
}

// A script arrives either as the array attribute itself or as the members
// of one; both give the same record.
json_rules_file *json_rules_file_from_tlvmsg(const char *name, const void *data, unsigned len)
{
	// Null data is accepted with zero length and stands for an empty rule array.
	if (!name || (!data && len))
		return nullptr;
	auto *attr = (const tlv_attr *)data;
	// The attribute must cover all of the data, give or take padding at the end. If more follows
	// it, it is only the first of several members.
	bool whole = len && tlv_attr_fits(attr, len) && tlv_pad(tlv_raw_len(attr)) >= len &&
		     tlv_is_extended(attr) && tlv_id(attr) == TLVMSG_TYPE_ARRAY &&
		     tlvmsg_check_attr(attr, false);
	unsigned size;
	if (whole) {
		size = tlv_raw_len(attr);
	} else {
		// Check the members by wrapping them in a temporary array.
		tlv_buf b = {};
		bool ok = tlv_buf_init(&b, 0) == 0;
		tlv_attr *wrap = ok ? tlvmsg_new(&b, TLVMSG_TYPE_ARRAY, nullptr, len) : nullptr;
		if (wrap && len)
			memcpy(tlvmsg_data(wrap), data, len);
		json_rules_file *f = nullptr;
		// The wrapper is itself one array attribute, so the inner call takes the copying path
		// below.
		if (wrap && tlvmsg_check_attr(wrap, false))
			f = json_rules_file_from_tlvmsg(name, wrap, tlv_raw_len(wrap));
		tlv_buf_free(&b);
		return f;
	}
	char *n;
	tlv_attr *copy;
	// Record, rule array and name share one zeroed allocation: `running` starts false and a single
	// free releases all three.
	auto *f = (json_rules_file *)calloc_multi(sizeof(json_rules_file), &copy, (size_t)size,
						  &n, strlen(name) + 1, nullptr);
	if (!f)
		return nullptr;
	memcpy(copy, data, size);
	strcpy(n, name);
	f->data = copy;
	f->name = n;
	return f;
}

void json_rules_run_file(json_rules_ctx *ctx, json_rules_file *file, tlv_attr *vars)
{
	if (!file)
		return;
	try {
		engine e{ctx, vars};
		// Cleared before the run so an old `return` cannot block it, and again afterwards so the
		// flag does not outlive it.
		ctx->abort = false;
		e.run_file(file, file->data);
	} catch (const std::bad_alloc &) {
		file->running = false;
	}
	ctx->abort = false;
}

void json_rules_run(json_rules_ctx *ctx, const char *name, tlv_attr *vars)
{
	try {
		engine e{ctx, vars};
		if (json_rules_file *f = e.get_file(name))
			json_rules_run_file(ctx, f, vars);
	} catch (const std::bad_alloc &) {
	}
}

const char *json_rules_find_var(json_rules_ctx *ctx, tlv_attr *vars, const char *name)
{
	if (vars) {
		const tlv_attr *pos;
		size_t rem;
		tlvmsg_for_each_member(pos, vars, rem) {
			// Malformed members and those that are not strings are passed over, so the lookup can
			// still reach the callback. A value found here points into the table and is valid only
			// as long as the table.
			if (tlvmsg_check_attr(pos, false) && tlv_id(pos) == TLVMSG_TYPE_STRING &&
			    !strcmp(tlvmsg_name(pos), name))
				return tlvmsg_get_string(pos);
		}
	}
	return ctx->handle_var ? ctx->handle_var(ctx, name, vars) : nullptr;
}
