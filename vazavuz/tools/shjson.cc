// shjson: turns JSON into shell assignments for shjson.sh and back.
//
//   shjson load PREFIX      JSON on stdin -> assignments of the variable tree
//   shjson dump [-i]        member records on stdin -> one JSON text
//   shjson key NAME         the variable-name token of one member name
//
// Exit status: 0 done, 2 usage error, 3 read error, 4 input that is not
// acceptable JSON (or a malformed record stream).

#include "vazavuz/shtext.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;
constexpr int EXIT_READ = 3;
constexpr int EXIT_BADJSON = 4;

void usage()
{
	fputs("usage: shjson load PREFIX < json\n"
	      "       shjson dump [-i] < records\n"
	      "       shjson key NAME\n",
	      stderr);
}

bool is_plain_name(std::string_view s)
{
	if (s.empty())
		return false;
	for (unsigned char c : s)
		if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
			return false;
	return true;
}

// A member name's token inside variable names: "_" and the name itself when
// it holds only letters, digits and underscores, else "x" and the name's
// bytes in hex. The two forms never collide; the shell library builds the
// same tokens (calling "shjson key" for the hex form).
void append_token(std::string &out, std::string_view name)
{
	if (is_plain_name(name)) {
		out += '_';
		out += name;
		return;
	}
	static const char hex[] = "0123456789abcdef";
	out += 'x';
	for (unsigned char c : name) {
		out += hex[c >> 4];
		out += hex[c & 15];
	}
}

// Emits the assignments of one JSON value tree in the layout shjson.sh keeps:
//   P_Y_n node kind, P_U_n parent node, P_K_n member tokens in order,
//   P_L_n array length, P_T_n<tok> member type, P_V_n<tok> value or child
//   node, P_N_n<tok> the name of a hex-token member.
struct loader {
	std::string prefix;
	std::string out;
	unsigned seq = 0;
	const char *error = nullptr;

	void var(const char *tag, unsigned node, std::string_view tok)
	{
		out += prefix;
		out += '_';
		out += tag;
		out += '_';
		out += std::to_string(node);
		out += tok;
		out += '=';
	}

	bool scalar(json_object *v, const char *&type, std::string &text)
	{
		switch (json_object_get_type(v)) {
		case json_type_null:
			type = "null";
			text.clear();
			return true;
		case json_type_boolean:
			type = "boolean";
			text = json_object_get_boolean(v) ? "1" : "0";
			return true;
		case json_type_int:
			type = "int";
			text = json_object_get_string(v);
			return true;
		case json_type_double:
			type = "double";
			text = json_object_get_string(v);
			return true;
		case json_type_string: {
			type = "string";
			size_t len = size_t(json_object_get_string_len(v));
			text.assign(json_object_get_string(v), len);
			if (text.find('\0') != std::string::npos) {
				error = "a string holds a NUL byte, which a shell variable cannot";
				return false;
			}
			return true;
		}
		default:
			return false;
		}
	}

	bool member(unsigned node, std::string_view tok, std::string_view name, json_object *v,
		    std::string &keys)
	{
		keys += ' ';
		keys += tok;
		if (tok[0] == 'x') {
			var("N", node, tok);
			shtext_append_quoted(out, name);
			out += '\n';
		}
		json_type t = json_object_get_type(v);
		if (t == json_type_object || t == json_type_array) {
			unsigned child = ++seq;
			var("T", node, tok);
			out += t == json_type_object ? "object\n" : "array\n";
			var("V", node, tok);
			out += std::to_string(child);
			out += '\n';
			return container(child, node, v);
		}
		const char *type;
		std::string text;
		if (!scalar(v, type, text))
			return false;
		var("T", node, tok);
		out += type;
		out += '\n';
		var("V", node, tok);
		shtext_append_quoted(out, text);
		out += '\n';
		return true;
	}

	bool container(unsigned node, unsigned parent, json_object *v)
	{
		std::string keys, tok;
		bool is_array = json_object_get_type(v) == json_type_array;
		if (is_array) {
			size_t n = json_object_array_length(v);
			for (size_t i = 0; i < n; i++) {
				tok = "_" + std::to_string(i + 1);
				if (!member(node, tok, {}, json_object_array_get_idx(v, i), keys))
					return false;
			}
			var("L", node, {});
			out += std::to_string(n);
			out += '\n';
		} else {
			json_object_object_foreach(v, k, m)
			{
				tok.clear();
				append_token(tok, k);
				if (!member(node, tok, k, m, keys))
					return false;
			}
		}
		var("Y", node, {});
		out += is_array ? "array\n" : "object\n";
		if (parent) {
			var("U", node, {});
			out += std::to_string(parent);
			out += '\n';
		}
		var("K", node, {});
		shtext_append_quoted(out, keys);
		out += '\n';
		return true;
	}
};

json_object *parse_document(const std::string &text, int &status)
{
	json_tokener *tok = json_tokener_new_ex(512);
	if (!tok) {
		status = EXIT_READ;
		return nullptr;
	}
	json_tokener_set_flags(tok, JSON_TOKENER_STRICT);
	json_object *v = json_tokener_parse_ex(tok, text.data(), int(text.size()));
	json_tokener_error err = json_tokener_get_error(tok);
	size_t used = json_tokener_get_parse_end(tok);
	if (!v && err == json_tokener_continue) {
		// A number or literal at the very end needs a terminator.
		v = json_tokener_parse_ex(tok, " ", 1);
		err = json_tokener_get_error(tok);
		used = text.size();
	}
	if (v && err == json_tokener_success) {
		for (size_t i = used; i < text.size(); i++) {
			char c = text[i];
			if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
				fprintf(stderr, "shjson: trailing data after the JSON value at offset %zu\n", i);
				json_object_put(v);
				json_tokener_free(tok);
				status = EXIT_BADJSON;
				return nullptr;
			}
		}
		json_tokener_free(tok);
		return v;
	}
	if (err == json_tokener_continue || text.find_first_not_of(" \t\r\n") == std::string::npos)
		fputs("shjson: invalid JSON: unexpected end of input\n", stderr);
	else
		fprintf(stderr, "shjson: invalid JSON: %s at offset %zu\n", json_tokener_error_desc(err), used);
	json_object_put(v);
	json_tokener_free(tok);
	status = EXIT_BADJSON;
	return nullptr;
}

int cmd_load(const char *prefix)
{
	// Letters and digits: with an underscore one prefix's variables could be
	// another's.
	if (!shtext_is_name(prefix) || strchr(prefix, '_')) {
		fprintf(stderr, "shjson: invalid variable prefix '%s'\n", prefix);
		return EXIT_USAGE;
	}
	std::string text;
	if (!shtext_read_fd(0, text)) {
		fprintf(stderr, "shjson: cannot read input: %s\n", strerror(errno));
		return EXIT_READ;
	}
	int status = 0;
	json_object *doc = parse_document(text, status);
	if (!doc)
		return status;
	json_type t = json_object_get_type(doc);
	if (t != json_type_object && t != json_type_array) {
		fputs("shjson: the JSON value is not an object or array\n", stderr);
		json_object_put(doc);
		return EXIT_BADJSON;
	}
	loader l;
	l.prefix = prefix;
	l.seq = 1;
	bool ok = l.container(1, 0, doc);
	json_object_put(doc);
	if (!ok) {
		fprintf(stderr, "shjson: %s\n", l.error ? l.error : "unsupported JSON value");
		return EXIT_BADJSON;
	}
	l.out += l.prefix + "_SEQ=" + std::to_string(l.seq) + "\n";
	l.out += l.prefix + "_CUR=1\n";
	if (fwrite(l.out.data(), 1, l.out.size(), stdout) != l.out.size() || fflush(stdout) != 0)
		return EXIT_READ;
	return 0;
}

// Record stream of json_dump: NUL-terminated fields, one record per member:
//   object NAME | array NAME   open a container (the first one is the value)
//   close                      end the innermost container
//   string|int|double|boolean|null NAME VALUE
struct record_reader {
	const std::string &in;
	size_t pos = 0;

	bool field(std::string_view &f)
	{
		if (pos >= in.size())
			return false;
		size_t end = in.find('\0', pos);
		if (end == std::string::npos)
			return false;
		f = std::string_view(in).substr(pos, end - pos);
		pos = end + 1;
		return true;
	}
};

json_object *scalar_value(std::string_view kind, std::string_view v, bool &ok)
{
	ok = true;
	std::string s(v);
	if (kind == "string")
		return json_object_new_string_len(s.data(), int(s.size()));
	if (kind == "null")
		return nullptr;
	if (kind == "boolean") {
		ok = s == "1" || s == "0";
		return json_object_new_boolean(s == "1");
	}
	char *end = nullptr;
	errno = 0;
	if (kind == "int") {
		long long n = strtoll(s.c_str(), &end, 10);
		ok = !s.empty() && *end == 0 && errno == 0;
		return json_object_new_int64(n);
	}
	if (kind == "double") {
		double d = strtod(s.c_str(), &end);
		ok = !s.empty() && *end == 0 && errno == 0;
		return json_object_new_double(d);
	}
	ok = false;
	return nullptr;
}

int cmd_dump(bool indent)
{
	std::string in;
	if (!shtext_read_fd(0, in)) {
		fprintf(stderr, "shjson: cannot read input: %s\n", strerror(errno));
		return EXIT_READ;
	}
	record_reader r{in};
	std::vector<json_object *> stack;
	json_object *root = nullptr;
	std::string_view kind, name, value;
	const char *bad = nullptr;

	while (!bad && r.field(kind)) {
		if (kind == "close") {
			if (stack.empty())
				bad = "unbalanced close";
			else
				stack.pop_back();
			continue;
		}
		if (!r.field(name)) {
			bad = "truncated record";
			break;
		}
		json_object *v;
		bool container = kind == "object" || kind == "array";
		if (container) {
			v = kind == "object" ? json_object_new_object() : json_object_new_array();
		} else {
			bool ok;
			if (!r.field(value)) {
				bad = "truncated record";
				break;
			}
			v = scalar_value(kind, value, ok);
			if (!ok) {
				json_object_put(v);
				fprintf(stderr, "shjson: member '%.*s' has an invalid %.*s value '%.*s'\n",
					int(name.size()), name.data(), int(kind.size()), kind.data(),
					int(value.size()), value.data());
				json_object_put(root);
				return EXIT_BADJSON;
			}
		}
		if (stack.empty()) {
			if (root || !container) {
				json_object_put(v);
				bad = "more than one top-level value";
				break;
			}
			root = v;
		} else if (json_object_is_type(stack.back(), json_type_array)) {
			json_object_array_add(stack.back(), v);
		} else {
			json_object_object_add_ex(stack.back(), std::string(name).c_str(), v, 0);
		}
		if (container)
			stack.push_back(v);
	}
	if (!bad && (!root || !stack.empty()))
		bad = "incomplete record stream";
	if (bad) {
		fprintf(stderr, "shjson: %s\n", bad);
		json_object_put(root);
		return EXIT_BADJSON;
	}
	int flags = JSON_C_TO_STRING_NOSLASHESCAPE | JSON_C_TO_STRING_SPACED | (indent ? JSON_C_TO_STRING_PRETTY : 0);
	const char *s = json_object_to_json_string_ext(root, flags);
	int rc = fputs(s, stdout) < 0 || fputc('\n', stdout) < 0 || fflush(stdout) != 0 ? EXIT_READ : 0;
	json_object_put(root);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "load"))
		return cmd_load(argv[2]);
	if (argc == 2 && !strcmp(argv[1], "dump"))
		return cmd_dump(false);
	if (argc == 3 && !strcmp(argv[1], "dump") && !strcmp(argv[2], "-i"))
		return cmd_dump(true);
	if (argc == 3 && !strcmp(argv[1], "key")) {
		std::string tok;
		append_token(tok, argv[2]);
		puts(tok.c_str());
		return 0;
	}
	usage();
	return EXIT_USAGE;
}
