// Conversion between typed attribute messages and JSON (json-c).
#include "vazavuz/tlvmsg_json.h"

#include <json-c/json.h>

#include <cinttypes>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

// Converts both ways between JSON and attribute messages. Going in, json-c parses the text, and
// tlvmsg_add_object and tlvmsg_add_json_element call each other to append members straight to the
// caller's buffer, so a failure midway does not undo what was added before it. Going out,
// tlvmsg_format_json_with_cb checks the attribute, then a formatter walks it with its own stack of
// frames instead of recursion and writes into one growable text_out. That buffer remembers a
// failed allocation, so writers need not test each put; release turns the failure into null.
bool tlvmsg_add_json_element(tlv_buf *buf, const char *name, json_object *obj)
{
	void *c;
	switch (json_object_get_type(obj)) {
	case json_type_null:
		return tlvmsg_add_field(buf, TLVMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
	case json_type_boolean:
		return tlvmsg_add_bool(buf, name, json_object_get_boolean(obj)) == 0;
	case json_type_int: {
		int64_t v = json_object_get_int64(obj);
		// Clamped before narrowing: 3000000000 is stored as 2147483647 instead of wrapping to a
		// negative number.
		if (v > INT32_MAX)
			v = INT32_MAX;
		else if (v < INT32_MIN)
			v = INT32_MIN;
		return tlvmsg_add_u32(buf, name, (uint32_t)(int32_t)v) == 0;
	}
	case json_type_double:
		return tlvmsg_add_double(buf, name, json_object_get_double(obj)) == 0;
	case json_type_string:
		// The length includes the terminating NUL, so "abc" takes 4 bytes; put_scalar takes that
		// byte off again.
		return tlvmsg_add_field(buf, TLVMSG_TYPE_STRING, name, json_object_get_string(obj),
				       json_object_get_string_len(obj) + 1) == 0;
	case json_type_object:
		c = tlvmsg_open_table(buf, name);
		if (!c || !tlvmsg_add_object(buf, obj))
			return false;
		tlvmsg_close_table(buf, c);
		return true;
	case json_type_array: {
		c = tlvmsg_open_array(buf, name);
		if (!c)
			return false;
		size_t n = json_object_array_length(obj);
		for (size_t i = 0; i < n; i++)
			if (!tlvmsg_add_json_element(buf, nullptr, json_object_array_get_idx(obj, i)))
				return false;
		tlvmsg_close_array(buf, c);
		return true;
	}
	}
	return false;
}

bool tlvmsg_add_object(tlv_buf *buf, json_object *obj)
{
	if (json_object_get_type(obj) != json_type_object)
		return false;
	json_object_object_foreach(obj, key, val) {
		if (!tlvmsg_add_json_element(buf, key, val))
			return false;
	}
	return true;
}

bool tlvmsg_add_json_from_string(tlv_buf *buf, const char *text)
{
	// The text "null" also gives a null pointer here, so it fails just as a syntax error does.
	json_object *obj = json_tokener_parse(text);
	if (!obj)
		return false;
	bool ok = json_object_get_type(obj) == json_type_object && tlvmsg_add_object(buf, obj);
	json_object_put(obj);
	return ok;
}

namespace {

// Growable text; a failed allocation marks it and drops further output.
struct text_out {
	char *p = nullptr;
	size_t len = 0, cap = 0;
	bool failed = false;

	~text_out() { free(p); }

	bool reserve(size_t n)
	{
		if (failed)
			return false;
		// One byte beyond the text is kept free for the NUL that release writes, so 256 bytes hold
		// 255 characters.
		if (len + n + 1 <= cap)
			return true;
		size_t c = cap ? cap : 256;
		while (c < len + n + 1)
			c *= 2;
		// On failure realloc leaves the old block in place; p still owns it and the destructor
		// frees it.
		auto *q = (char *)realloc(p, c);
		if (!q) {
			failed = true;
			return false;
		}
		p = q;
		cap = c;
		return true;
	}

	void put(const char *s, size_t n)
	{
		if (reserve(n)) {
			memcpy(p + len, s, n);
			len += n;
		}
	}

	void put(const char *s) { put(s, strlen(s)); }

	void put(char c)
	{
		if (reserve(1))
			p[len++] = c;
	}

	void tabs(int n)
	{
		if (n > 0 && reserve(n)) {
			memset(p + len, '\t', n);
			len += n;
		}
	}

	char *release()
	{
		// reserve(0) gives even an empty text a block to hold its NUL.
		if (failed || !reserve(0))
			return nullptr;
		p[len] = 0;
		char *r = p;
		// Ownership passes to the caller; the destructor then frees only null.
		p = nullptr;
		return r;
	}
};

void put_string(text_out &o, const char *s, size_t n)
{
	static const char hex[] = "0123456789abcdef";
	o.put('"');
	size_t start = 0;
	for (size_t i = 0; i < n; i++) {
		unsigned char c = s[i];
		// Bytes from 0x80 up pass through unchanged, which keeps UTF-8 sequences whole; with a
		// signed char they would compare below 0x20. Unescaped runs are copied in one piece from
		// start.
		if (c >= 0x20 && c != '"' && c != '\\')
			continue;
		o.put(s + start, i - start);
		start = i + 1;
		char esc[7] = {'\\', 0};
		switch (c) {
		case '"': esc[1] = '"'; break;
		case '\\': esc[1] = '\\'; break;
		case '\b': esc[1] = 'b'; break;
		case '\f': esc[1] = 'f'; break;
		case '\n': esc[1] = 'n'; break;
		case '\r': esc[1] = 'r'; break;
		case '\t': esc[1] = 't'; break;
		default:
			memcpy(esc + 1, "u00", 3);
			esc[4] = hex[c >> 4];
			esc[5] = hex[c & 15];
		}
		o.put(esc);
	}
	o.put(s + start, n - start);
	o.put('"');
}

void put_double(text_out &o, double d)
{
	char num[40];
	if (std::isnan(d)) {
		o.put("NaN");
		return;
	}
	if (std::isinf(d)) {
		o.put(d < 0 ? "-Infinity" : "Infinity");
		return;
	}
	// The shortest of the usual precisions that reads back exactly.
	int n = snprintf(num, sizeof(num), "%.15g", d);
	// 0.1 reads back from 15 digits and stays short; 0.1 + 0.2 prints as 0.3 there, which differs,
	// so it becomes 0.30000000000000004.
	if (strtod(num, nullptr) != d)
		n = snprintf(num, sizeof(num), "%.17g", d);
	o.put(num, n);
	// Marks a whole number as a double: 3 is written 3.0, while 1e+20 already shows it.
	if (!strpbrk(num, ".eE"))
		o.put(".0");
}

void put_scalar(text_out &o, const tlv_attr *a)
{
	char num[24];
	int n;
	switch (tlv_id(a)) {
	case TLVMSG_TYPE_STRING:
		put_string(o, tlvmsg_get_string(a), tlvmsg_data_len(a) - 1);
		return;
	case TLVMSG_TYPE_INT8:
		o.put(tlvmsg_get_bool(a) ? "true" : "false");
		return;
	case TLVMSG_TYPE_INT16:
		// The cast restores the sign: 65535 prints as -1.
		n = snprintf(num, sizeof(num), "%d", (int16_t)tlvmsg_get_u16(a));
		break;
	case TLVMSG_TYPE_INT32:
		n = snprintf(num, sizeof(num), "%" PRId32, (int32_t)tlvmsg_get_u32(a));
		break;
	case TLVMSG_TYPE_INT64:
		n = snprintf(num, sizeof(num), "%" PRId64, (int64_t)tlvmsg_get_u64(a));
		break;
	case TLVMSG_TYPE_DOUBLE:
		put_double(o, tlvmsg_get_double(a));
		return;
	default:
		o.put("null");
		return;
	}
	o.put(num, n);
}

// One open container: pos is the next unread member and end the byte after the last one. The
// pointers refer into the message, which must stay in place during the walk.
struct frame {
	const char *pos;
	const char *end;
	bool array;
	bool first;
};

struct formatter {
	text_out &o;
	tlvmsg_json_format_t cb;
	void *priv;
	int indent;	// -1: compact
	std::vector<frame> stack;

	bool pretty() const { return indent >= 0; }
	// Indentation stops growing past this depth, so that the text stays
	// linear in the message however deep it nests.
	static constexpr size_t max_depth = 32;
	// Meaningful only when pretty. With indent 0 and one open frame, members get one tab.
	int depth() const { return (int)std::min((size_t)indent + stack.size(), max_depth); }

	// Open a container whose members are the `len` bytes at `data`.
	void open(const void *data, size_t len, bool array)
	{
		// An empty container gets no frame, so it stays on one line even in the indented form.
		if (!len) {
			o.put(array ? "[]" : "{}");
			return;
		}
		o.put(array ? '[' : '{');
		auto *d = (const char *)data;
		stack.push_back({d, d + len, array, true});
	}

	void value(const tlv_attr *a)
	{
		// The callback is asked before the type is looked at, so its text can replace a whole
		// container, whose members are then not visited. The text goes out verbatim, without
		// quoting or escaping.
		if (cb) {
			const char *t = cb(priv, a);
			if (t) {
				o.put(t);
				return;
			}
		}
		int type = tlv_id(a);
		if (type == TLVMSG_TYPE_ARRAY || type == TLVMSG_TYPE_TABLE)
			open(tlvmsg_data(a), tlvmsg_data_len(a), type == TLVMSG_TYPE_ARRAY);
		else
			put_scalar(o, a);
	}

	void run()
	{
		while (!stack.empty() && !o.failed) {
			frame &f = stack.back();
			if (f.pos >= f.end) {
				bool array = f.array;
				// Popped before depth() is taken, so the closing bracket lines up with the line
				// that opened it. The array flag is copied first because f dies with the pop.
				stack.pop_back();
				if (pretty()) {
					o.put('\n');
					o.tabs(depth());
				}
				o.put(array ? ']' : '}');
				continue;
			}
			auto *m = (const tlv_attr *)f.pos;
			// Advanced now, since value() may push a frame and move the stack's storage.
			f.pos += tlv_pad_len(m);
			if (!f.first)
				o.put(',');
			f.first = false;
			if (pretty()) {
				o.put('\n');
				o.tabs(depth());
			}
			if (!f.array) {
				put_string(o, tlvmsg_name(m), strlen(tlvmsg_name(m)));
				o.put(pretty() ? ": " : ":", pretty() ? 2 : 1);
			}
			value(m);	// may push: `f` is not used after this
		}
	}
};

// Members of a plain (outer) attribute, each checked.
bool members_ok(const tlv_attr *attr)
{
	const tlv_attr *pos;
	size_t rem;
	tlv_for_each_member(pos, attr, rem) {
		if (tlv_pad_len(pos) > rem || !tlvmsg_check_attr(pos, false))
			return false;
	}
	return rem == 0;
}

} // namespace

char *tlvmsg_format_json_with_cb(const tlv_attr *attr, bool list,
				 tlvmsg_json_format_t cb, void *priv, int indent)
{
	if (!attr)
		return nullptr;
	bool typed = tlv_is_extended(attr);
	// A plain attribute has no type of its own to check, so its members are checked one by one
	// instead.
	if (typed ? !tlvmsg_check_attr(attr, false) : !members_ok(attr))
		return nullptr;
	// Growing the frame stack can throw; unwinding frees the partial text.
	try {
		text_out o;
		formatter f{o, cb, priv, indent < 0 ? -1 : indent, {}};
		int type = tlv_id(attr);
		bool container = type == TLVMSG_TYPE_ARRAY || type == TLVMSG_TYPE_TABLE;
		// Only containers have members to list; other values stand alone.
		if (!typed || (list && container))
			f.open(tlvmsg_data(attr), tlvmsg_data_len(attr),
			       typed && type == TLVMSG_TYPE_ARRAY);
		else
			f.value(attr);
		f.run();
		return o.release();
	} catch (const std::bad_alloc &) {
		return nullptr;
	}
}
