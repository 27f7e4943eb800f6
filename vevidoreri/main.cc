// vevidoreri: prints what path expressions select from a JSON document.
#include "vazavuz/shtext.h"
#include "vevidoreri/vpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Options are checked and every expression is parsed before any input is read, so a bad expression
// ends the program with status 2 without touching standard input. Each expression then gets its
// own result slot and a callback that copies match text into it. The callbacks first serve one
// pass over the raw text; if that pass asks for a fallback, the slots are emptied and the same
// callbacks run over a fully parsed document. Output is put together only after that, in the order
// of the -e options, so invalid JSON leaves standard output empty.
constexpr int EXIT_NOMATCH = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_READ = 3;
constexpr int EXIT_BADJSON = 4;

const char usage_text[] =
	"usage: vevidoreri [-s TEXT] [-F SEP] [-l COUNT] -e EXPR [-e EXPR]...\n"
	"\n"
	"Reads one JSON value from standard input (or TEXT) and prints, for each\n"
	"EXPR, every match: one line per match, strings as they are, booleans as\n"
	"true or false, containers as compact JSON.\n"
	"\n"
	"  -e EXPR       a path expression; NAME=EXPR prints the shell assignment\n"
	"                NAME='match match ...' instead (nothing without a match)\n"
	"  -s TEXT       read the JSON value from TEXT\n"
	"  -F SEP        join the fields of one match with SEP (default a blank)\n"
	"  -l COUNT      at most COUNT matches for each expression\n"
	"\n"
	"Paths start at '@' (the document; inside a filter, the element tested)\n"
	"or '$' (always the document) and go on with steps:\n"
	"  .name  ['name']  [\"name\"]   member (a dotted name holds letters,\n"
	"                              digits, '_' and '-'; quote any other)\n"
	"  [2]  [-1]                   array element, negative from the end\n"
	"  [*]  .*                     every element or member value\n"
	"  ['a','b']  [a,b]            fields: one match per object, the present\n"
	"                              fields joined by SEP (in the middle of a\n"
	"                              path: each field in turn)\n"
	"  [COND]                      the elements (member values) for which\n"
	"                              COND holds\n"
	"COND: PATH (it selects something other than false and null),\n"
	"  A = B, A == B, A != B, A < B, A <= B, A > B, A >= B (some pair of\n"
	"  values compares so: numbers by value, the rest as text), !COND,\n"
	"  COND && COND, COND || COND, (COND); operands are paths, 'strings',\n"
	"  \"strings\", numbers, true, false and null.\n"
	"Examples: @.a.b  @.a[2].c  @.list[*].name  @[*].x  @.a[\"key with blanks\"]\n"
	"  @.interface[@.interface='lan']['ipv4-address'][0]['address','mask']\n"
	"  @.route[@.target='0.0.0.0' && !@.table].nexthop\n"
	"\n"
	"Exit status: 0 something matched, 1 nothing matched, 2 usage error or\n"
	"bad expression, 3 read error, 4 invalid JSON.\n";

struct expression {
	const char *text;
	std::string var; // assignment form when not empty
	vpath path;
};

// The separator goes between values only, so a match of one value never shows it. The text is
// copied at once because the view from vpath_value_text belongs to the json-c value.
void append_fields(std::string &out, std::span<json_object *const> vals, std::string_view sep)
{
	for (size_t i = 0; i < vals.size(); i++) {
		if (i)
			out += sep;
		out += vpath_value_text(vals[i]);
	}
}

// Writes by length, so a NUL byte inside a selected string does not cut the output short.
void put(std::string_view s)
{
	fwrite(s.data(), 1, s.size(), stdout);
}

} // namespace

int main(int argc, char **argv)
{
	std::vector<expression> exprs;
	const char *text = nullptr;
	std::string_view sep = " ";
	long limit = 0;
	int opt;

	// Keeps getopt quiet, since the default case below prints its own messages.
	opterr = 0;
	while ((opt = getopt(argc, argv, "e:s:F:l:h")) != -1) {
		switch (opt) {
		case 'e':
			exprs.push_back({optarg, {}, {}});
			break;
		case 's':
			text = optarg;
			break;
		case 'F':
			sep = optarg;
			break;
		case 'l': {
			char *end;
			errno = 0;
			limit = strtol(optarg, &end, 10);
			// Refuses an empty value, trailing characters, overflow and anything below 1. That
			// leaves 0 free to mean "no limit" in the callback.
			if (!*optarg || *end || errno || limit < 1) {
				fprintf(stderr, "vevidoreri: invalid count '%s'\n", optarg);
				return EXIT_USAGE;
			}
			break;
		}
		case 'h':
			fputs(usage_text, stdout);
			return 0;
		default:
			// getopt returns '?' both for a missing value and for an unknown letter; optopt tells
			// which letter it was, and the four listed here are those that take a value.
			if (optopt == 'e' || optopt == 's' || optopt == 'F' || optopt == 'l')
				fprintf(stderr, "vevidoreri: option -%c needs a value\n", optopt);
			else
				fprintf(stderr, "vevidoreri: unknown option -%c (-h for help)\n", optopt);
			return EXIT_USAGE;
		}
	}
	if (optind != argc || exprs.empty()) {
		fputs("vevidoreri: usage: vevidoreri [-s TEXT] [-F SEP] [-l COUNT] -e EXPR... (-h for help)\n", stderr);
		return EXIT_USAGE;
	}

	for (auto &e : exprs) {
		std::string_view s = e.text;
		size_t lead = s.find_first_not_of(" \t");
		// Text that begins with '@' or '$' is a path even if it holds '=', as in @.a[@.b='c'].
		// Otherwise the first '=' splits it: lan=@.a[@.b='c'] gives the name lan and leaves the
		// later '=' to the path.
		if (lead != std::string_view::npos && s[lead] != '@' && s[lead] != '$') {
			size_t eq = s.find('=');
			if (eq == std::string_view::npos || !shtext_is_name(s.substr(0, eq))) {
				fprintf(stderr, "vevidoreri: '%s': not a path nor NAME=path\n", e.text);
				return EXIT_USAGE;
			}
			e.var.assign(s.substr(0, eq));
			s.remove_prefix(eq + 1);
		}
		std::string err;
		if (!vpath_parse(s, e.path, err)) {
			fprintf(stderr, "vevidoreri: '%s': %s\n", e.text, err.c_str());
			return EXIT_USAGE;
		}
	}

	std::string input;
	const char *data = text;
	size_t len = text ? strlen(text) : 0;
	if (!text) {
		if (!shtext_read_fd(0, input)) {
			fprintf(stderr, "vevidoreri: cannot read input: %s\n", strerror(errno));
			return EXIT_READ;
		}
		data = input.data();
		len = input.size();
	}
	// Static because stdout goes on using the buffer until the program exits, after main's locals
	// are gone.
	static char outbuf[65536];
	setvbuf(stdout, outbuf, _IOFBF, sizeof(outbuf));
	bool matched = false;
	int rc = 0;
	std::string out;

	// What each expression collects: its lines, or its assignment's value.
	struct result {
		long count = 0;
		std::string text;
	};
	std::vector<result> res(exprs.size());
	std::vector<vpath_match_cb> collect;
	std::vector<const vpath *> paths;
	// The pointers taken here and the references in the callbacks rely on exprs and res keeping
	// their size from now on. Only j is captured by value, as it changes with each turn.
	for (size_t j = 0; j < exprs.size(); j++) {
		paths.push_back(&exprs[j].path);
		collect.push_back([&, j](std::span<json_object *const> vals) -> int {
			result &r = res[j];
			if (exprs[j].var.empty()) {
				append_fields(r.text, vals, sep);
				r.text += '\n';
			} else {
				// Tests the count and not the text, because a first match may be an empty string:
				// the matches "" and "b" must give " b".
				if (r.count)
					r.text += ' ';
				append_fields(r.text, vals, sep);
			}
			r.count++;
			// A non-zero return ends the walk for this expression alone. With -l 2 the second
			// match makes count 2 and returns 1; without -l the limit is 0 and the walk goes on.
			return limit && r.count >= limit;
		});
	}

	// All expressions walk the text in one pass and parse only what they
	// pass; where that cannot keep the meaning, the document is parsed whole.
	std::string err;
	vpath_text_result walked = vpath_run_text(paths, data, len, collect, err);
	if (walked == VPATH_TEXT_BADJSON) {
		fprintf(stderr, "vevidoreri: invalid JSON: %s\n", err.c_str());
		return EXIT_BADJSON;
	}
	json_object *doc = nullptr;
	if (walked == VPATH_TEXT_FALLBACK) {
		if (!vpath_parse_document(data, len, doc, err)) {
			fprintf(stderr, "vevidoreri: invalid JSON: %s\n", err.c_str());
			return EXIT_BADJSON;
		}
		for (size_t j = 0; j < exprs.size(); j++) {
			// Drops what the text pass collected before it gave up. Otherwise matches would appear
			// twice and count would reach the limit too early.
			res[j] = {};
			vpath_run(exprs[j].path, doc, collect[j]);
		}
	}

	for (size_t j = 0; j < exprs.size(); j++) {
		const expression &e = exprs[j];
		if (!res[j].count)
			continue;
		matched = true;
		if (e.var.empty()) {
			out += res[j].text;
			continue;
		}
		if (res[j].text.find('\0') != std::string::npos) {
			fprintf(stderr, "vevidoreri: the value for %s holds a NUL byte\n", e.var.c_str());
			rc = EXIT_BADJSON;
			continue;
		}
		out += e.var;
		out += '=';
		shtext_append_quoted(out, res[j].text);
		out += ";\n";
	}
	put(out);
	// A large tree costs more to free than the exit that follows.
	if (len < (1u << 20))
		json_object_put(doc);
	// Output is buffered, so a full disk or closed pipe may first show here. Write errors share
	// the status of read errors.
	if (fflush(stdout) != 0) {
		fprintf(stderr, "vevidoreri: write error: %s\n", strerror(errno));
		return EXIT_READ;
	}
	// A value refused for its NUL byte decides the status even when other expressions matched.
	if (rc)
		return rc;
	return matched ? 0 : EXIT_NOMATCH;
}
