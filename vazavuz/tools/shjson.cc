// shjson: turns JSON into shell assignments for shjson.sh and back.
//
//   shjson load PREFIX      JSON on stdin -> assignments of the variable tree
//   shjson dump [-i]        member records on stdin -> one JSON text
//   shjson key NAME         the variable-name token of one member name
//
// Exit status: 0 done, 2 usage error, 3 read error, 4 input that is not
// acceptable JSON (or a malformed record stream).

#include "vazavuz/shtext.h"
#include "vazavuz/tools/shjson_load.h"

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
constexpr int EXIT_READ = SHJSON_EXIT_READ;
constexpr int EXIT_BADJSON = SHJSON_EXIT_BADJSON;

void usage()
{
	fputs("usage: shjson load PREFIX < json\n"
	      "       shjson dump [-i] < records\n"
	      "       shjson key NAME\n",
	      stderr);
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
	std::string out, error;
	int status = shjson_load(prefix, text, out, error);
	if (status) {
		fprintf(stderr, "shjson: %s\n", error.c_str());
		return status;
	}
	if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0)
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
		shjson_append_token(tok, argv[2]);
		puts(tok.c_str());
		return 0;
	}
	usage();
	return EXIT_USAGE;
}
