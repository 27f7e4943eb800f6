// shjson load: a JSON text as the shell assignments of its variable tree.
#include "vazavuz/tools/shjson_load.h"
#include "vazavuz/shtext.h"

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

bool is_plain_name(std::string_view s)
{
	if (s.empty())
		return false;
	for (unsigned char c : s)
		if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
			return false;
	return true;
}

} // namespace

// A member name's token inside variable names: "_" and the name itself when
// it holds only letters, digits and underscores, else "x" and the name's
// bytes in hex. The two forms never collide; the shell library builds the
// same tokens (calling "shjson key" for the hex form).
void shjson_append_token(std::string &out, std::string_view name)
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

namespace {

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
				shjson_append_token(tok, k);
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

json_object *parse_document(const std::string &text, int &status, std::string &error)
{
	json_tokener *tok = json_tokener_new_ex(512);
	if (!tok) {
		status = SHJSON_EXIT_READ;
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
				error = "trailing data after the JSON value at offset " + std::to_string(i);
				json_object_put(v);
				json_tokener_free(tok);
				status = SHJSON_EXIT_BADJSON;
				return nullptr;
			}
		}
		json_tokener_free(tok);
		return v;
	}
	if (err == json_tokener_continue || text.find_first_not_of(" \t\r\n") == std::string::npos)
		error = "invalid JSON: unexpected end of input";
	else
		error = std::string("invalid JSON: ") + json_tokener_error_desc(err) + " at offset " +
			std::to_string(used);
	json_object_put(v);
	json_tokener_free(tok);
	status = SHJSON_EXIT_BADJSON;
	return nullptr;
}


} // namespace

int shjson_load(std::string_view prefix, const std::string &text, std::string &out, std::string &error)
{
	int status = 0;
	json_object *doc = parse_document(text, status, error);
	if (!doc)
		return status;
	json_type t = json_object_get_type(doc);
	if (t != json_type_object && t != json_type_array) {
		error = "the JSON value is not an object or array";
		json_object_put(doc);
		return SHJSON_EXIT_BADJSON;
	}
	loader l;
	l.prefix = prefix;
	l.seq = 1;
	bool ok = l.container(1, 0, doc);
	json_object_put(doc);
	if (!ok) {
		error = l.error ? l.error : "unsupported JSON value";
		return SHJSON_EXIT_BADJSON;
	}
	l.out += l.prefix + "_SEQ=" + std::to_string(l.seq) + "\n";
	l.out += l.prefix + "_CUR=1\n";
	out = std::move(l.out);
	return 0;
}
