// Tests of the JSON rule engine: keywords, conditions, expansion, errors.
#include "vazavuz/json_rules.h"

#include "vazavuz/tlvmsg_json.h"

#include <json-c/json.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// A context whose scripts come from a map of JSON texts and whose commands
// and errors are written to a log, one entry per line.
struct rules;

// The context with a way back to its test record (a plain struct, so that
// container_of applies).
struct ctx_hook {
	json_rules_ctx ctx;
	rules *owner;
};

// Test fixture around one engine context. run() stores a script as "main", the engine fetches it
// through file(), and command() and error() append what happens to log, which run() returns. One
// string thus shows both the results and their order.
struct rules {
	// The hook stores the address of this object, so a fixture must not be copied or moved: the
	// callbacks would reach the old one.
	ctx_hook hook = {{}, this};
	json_rules_ctx &ctx = hook.ctx;
	std::map<std::string, std::string> scripts;
	// Variables served by the var() callback, separate from the table handed to a run.
	std::map<std::string, std::string> extra_vars;
	std::string log;
	// Counts the scripts that file() found and delivered, which makes caching visible.
	int loads = 0;
	tlv_buf vars = {};

	static rules *of(json_rules_ctx *c) { return container_of(c, ctx_hook, ctx)->owner; }

	static void command(json_rules_ctx *c, const char *name, tlv_attr *args, tlv_attr *)
	{
		// The arguments are a series of attributes, so they are printed as a list. error() gets a
		// single attribute and prints it as it is.
		char *s = tlvmsg_format_json(args, true);
		of(c)->log += std::string(name) + " " + (s ? s : "?") + "\n";
		free(s);
	}

	static void error(json_rules_ctx *c, const char *msg, tlv_attr *block)
	{
		// An error may come without a block, which is logged as "-".
		char *s = block ? tlvmsg_format_json(block, false) : nullptr;
		of(c)->log += std::string("E: ") + msg + " " + (s ? s : "-") + "\n";
		free(s);
	}

	static const char *var(json_rules_ctx *c, const char *name, tlv_attr *)
	{
		auto &m = of(c)->extra_vars;
		auto it = m.find(name);
		// The pointer leads into the map's own string, so it holds only while that entry is left
		// alone.
		return it == m.end() ? nullptr : it->second.c_str();
	}

	static json_rules_file *file(json_rules_ctx *c, const char *name)
	{
		rules *r = of(c);
		auto it = r->scripts.find(name);
		if (it == r->scripts.end())
			return nullptr;
		r->loads++;
		tlv_buf b = {};
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		json_object *o = json_tokener_parse(it->second.c_str());
		EXPECT_TRUE(o) << it->second;
		// The null name adds the script as one unnamed element, so the message holds just that
		// array.
		if (!tlvmsg_add_json_element(&b, nullptr, o))
			abort();
		json_object_put(o);
		// The record needs its own copy of the data, since the buffer is freed before the record
		// is returned.
		json_rules_file *f = json_rules_file_from_tlvmsg(name, tlv_data(b.head), tlv_len(b.head));
		tlv_buf_free(&b);
		return f;
	}

	rules(bool with_var_cb = true)
	{
		ctx.handle_command = command;
		ctx.handle_error = error;
		ctx.handle_file = file;
		// Left unset on request, so that lookups without a callback can be tested as well.
		if (with_var_cb)
			ctx.handle_var = var;
		json_rules_init(&ctx);
		if (tlv_buf_init(&vars, 0) < 0)
			abort();
	}

	~rules()
	{
		json_rules_free(&ctx);
		tlv_buf_free(&vars);
	}

	std::string run(const std::string &script, const char *vars_json = "{}")
	{
		scripts["main"] = script;
		// Starting the buffer afresh drops the variables of an earlier run.
		if (tlv_buf_init(&vars, 0) < 0)
			abort();
		EXPECT_TRUE(tlvmsg_add_json_from_string(&vars, vars_json));
		log.clear();
		// Scripts are cached by name, so without this a second run() would execute the previous
		// "main".
		json_rules_free(&ctx);
		json_rules_run(&ctx, "main", vars.head);
		return log;
	}
};

struct rule_case {
	const char *script;
	const char *vars;
	const char *log;
};

void run_cases(const rule_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		// A fresh fixture for each case keeps cached scripts, variables and log entries from
		// carrying over.
		rules r;
		EXPECT_EQ(r.run(cases[i].script, cases[i].vars), cases[i].log) << cases[i].script;
	}
}

TEST(JsonRules, CommandsAndBlocks)
{
	// An array that starts with a string is a command, and one that starts with an array is a
	// block run in order, to any of the depths used here. A stray string is reported and skipped,
	// so "b" still runs after it.
	const rule_case cases[] = {
		{R"([["run", "a", 1, true]])", "{}", "run [\"a\",1,true]\n"},
		{R"(["run"])", "{}", "run []\n"},		// the script itself a command
		{R"([[["one"], [["two"]]], ["three"]])", "{}", "one []\ntwo []\nthree []\n"},
		{R"([])", "{}", ""},
		{R"([["a"], "str", ["b"]])", "{}",
		 "a []\nE: Unexpected element type \"str\"\nb []\n"},
		{R"([["a"], ["return"], ["b"]])", "{}", "a []\n"},
		{R"([[["return"]], ["b"]])", "{}", ""},		// return ends the whole run
	};
	run_cases(cases, std::size(cases));
}

TEST(JsonRules, IfAndCase)
{
	// A condition has three outcomes: true, false and error. An unset variable is merely false and
	// takes the else branch, while a number as comparison value is an error and takes neither. A
	// case without a matching entry, or on an unset variable, does nothing silently.
	const rule_case cases[] = {
		{R"([["if", ["eq", "x", "1"], ["yes"]]])", R"({"x":"1"})", "yes []\n"},
		{R"([["if", ["eq", "x", "1"], ["yes"], ["no"]]])", R"({"x":"2"})", "no []\n"},
		{R"([["if", ["eq", "x", "1"], ["yes"], ["no"]]])", "{}", "no []\n"},
		{R"([["if", ["eq", "x", "1"], [["a"], ["b"]]]])", R"({"x":"1"})", "a []\nb []\n"},
		// A condition that fails with an error runs neither branch.
		{R"([["if", ["bogus"], ["yes"], ["no"]], ["after"]])", "{}",
		 "E: Unknown expression type [\"bogus\"]\nafter []\n"},
		{R"([["if", "x", ["yes"], ["no"]]])", "{}",
		 "E: Unexpected element type \"x\"\n"},
		{R"([["if", ["not", ["eq", "x", 1]], ["yes"], ["no"]]])", R"({"x":"1"})",
		 "E: Unexpected element type [\"eq\",\"x\",1]\n"},
		{R"([["if", ["eq", "x", "1"], "then"]])", R"({"x":"1"})",
		 "E: Unexpected element type \"then\"\n"},
		{R"([["case", "iface", {"lan": ["l"], "wan": [["w1"], ["w2"]]}], ["end"]])",
		 R"({"iface":"wan"})", "w1 []\nw2 []\nend []\n"},
		{R"([["case", "iface", {"lan": ["l"]}], ["end"]])", R"({"iface":"dmz"})", "end []\n"},
		{R"([["case", "iface", {"lan": ["l"]}]])", "{}", ""},
		{R"([["case", "iface", ["lan"]]])", R"({"iface":"lan"})",
		 "E: Unexpected element type [\"case\",\"iface\",[\"lan\"]]\n"},
	};
	run_cases(cases, std::size(cases));
}

TEST(JsonRules, Conditions)
{
	// A writable array, because mkdtemp puts the final name in place of the X characters.
	char dir[] = "/tmp/rules-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string vars = std::string(R"({"a":"eth0","b":"x","d":")") + dir + "\"}";
	// A list of values matches if one of them does: "eth0" is found in ["lan", "eth0"], but
	// nothing is found in []. Without operands "and" and "has" are true and "or" is false. A
	// pattern that does not compile counts as no match, not as an error.
	const struct {
		const char *cond;
		bool result;
	} cases[] = {
		{R"(["eq", "a", "eth0"])", true},
		{R"(["eq", "a", "eth1"])", false},
		{R"(["eq", "a", ["lan", "eth0"]])", true},
		{R"(["eq", "a", []])", false},
		{R"(["eq", "missing", ""])", false},
		{R"(["eq", "a", "%a%"])", false},	// comparison strings are literal
		{R"(["regex", "a", "^eth[0-9]$"])", true},
		{R"(["regex", "a", "^eth$"])", false},
		{R"(["regex", "a", ["^wl", "h0$"]])", true},
		{R"(["regex", "a", "(unclosed"])", false},
		{R"(["regex", "missing", ".*"])", false},
		{R"(["has", "a", "b"])", true},
		{R"(["has", "a", "missing"])", false},
		{R"(["has", "cbvar"])", true},		// through the variable callback
		{R"(["has"])", true},
		{R"(["and", ["eq", "a", "eth0"], ["eq", "b", "x"]])", true},
		{R"(["and", ["eq", "a", "eth0"], ["eq", "b", "y"]])", false},
		{R"(["and"])", true},
		{R"(["or", ["eq", "a", "no"], ["eq", "b", "x"]])", true},
		{R"(["or", ["eq", "a", "no"], ["eq", "b", "no"]])", false},
		{R"(["or"])", false},
		{R"(["not", ["eq", "a", "no"]])", true},
		{R"(["not", ["has", "a"]])", false},
		{R"(["isdir", "%d%"])", true},
		{R"(["isdir", "%d%/none"])", false},
		{R"(["isdir", "/"])", true},
	};
	for (const auto &k : cases) {
		rules r;
		r.extra_vars["cbvar"] = "1";
		// With both branches present, each valid condition logs exactly one letter. An error would
		// log neither and so fail the case whatever result was expected.
		std::string script = std::string(R"([["if", )") + k.cond + R"(, ["T"], ["F"]]])";
		EXPECT_EQ(r.run(script, vars.c_str()), k.result ? "T []\n" : "F []\n") << k.cond;
	}
	rmdir(dir);
}

TEST(JsonRules, ConditionErrors)
{
	// "or" stops at the first true operand, so the unknown one after it goes unnoticed. With the
	// order reversed the error comes first and ends the evaluation. "not" passes an error on
	// instead of turning it into true.
	const rule_case cases[] = {
		{R"([["if", ["or", ["eq", "a", "x"], ["nope"]], ["T"], ["F"]]])", R"({"a":"x"})", "T []\n"},
		{R"([["if", ["or", ["nope"], ["eq", "a", "x"]], ["T"], ["F"]]])", R"({"a":"x"})",
		 "E: Unknown expression type [\"nope\"]\n"},
		{R"([["if", ["not", ["nope"]], ["T"], ["F"]]])", "{}",
		 "E: Unknown expression type [\"nope\"]\n"},
		{R"([["if", [], ["T"]]])", "{}", "E: Unexpected element type []\n"},
		{R"([["if", ["has", 1], ["T"]]])", "{}", "E: Unexpected element type [\"has\",1]\n"},
		{R"([["if", ["eq", "a"], ["T"]]])", "{}", "E: Unexpected element type [\"eq\",\"a\"]\n"},
		{R"([["if", ["eq", "a", [1]], ["T"]]])", R"({"a":"1"})",
		 "E: Unexpected element type [\"eq\",\"a\",[1]]\n"},
		{R"([["if", ["isdir", "%a"], ["T"], ["F"]]])", "{}",
		 "E: Unterminated variable reference in string [\"isdir\",\"%a\"]\n"},
	};
	run_cases(cases, std::size(cases));
}

TEST(JsonRules, VariableExpansion)
{
	// A doubled percent sign gives one, and an unknown name gives nothing: "%A%-%%-%MISSING%-%CB%"
	// becomes "a", "%", an empty string and "cb" joined by dashes. An unpaired sign drops the
	// whole command, even when earlier arguments were fine, but the next command still runs.
	const rule_case cases[] = {
		{R"([["c", "%A%-%%-%MISSING%-%CB%", "100%%", "%%%A%%%"]])", R"({"A":"a"})",
		 "c [\"a-%--cb\",\"100%\",\"%a%\"]\n"},
		{R"([["c", "%A"], ["next"]])", R"({"A":"a"})",
		 "E: Unterminated variable reference in string [\"c\",\"%A\"]\nnext []\n"},
		{R"([["c", "ok", "50%"]])", "{}",
		 "E: Unterminated variable reference in string [\"c\",\"ok\",\"50%\"]\n"},
		// Only string variables count; the table wins over the callback.
		{R"([["c", "%N%", "%CB%"]])", R"({"N":5,"CB":"table"})", "c [\"\",\"table\"]\n"},
	};
	for (const auto &k : cases) {
		rules r;
		r.extra_vars["CB"] = "cb";
		EXPECT_EQ(r.run(k.script, k.vars), k.log) << k.script;
	}
}

TEST(JsonRules, Include)
{
	rules r;
	// The return also ends the including script, so "after" is missing from the log below.
	r.scripts["sub"] = R"([["in-sub", "%X%"], ["return"], ["never"]])";
	r.scripts["self"] = R"([["s"], ["include", "self"]])";
	EXPECT_EQ(r.run(R"([["include", "sub"], ["after"]])", R"({"X":"x"})"), "in-sub [\"x\"]\n");
	// An unknown script is skipped without an error.
	EXPECT_EQ(r.run(R"([["include", "nothing"], ["after"]])"), "after []\n");
	// The first include is allowed and logs "s". The one inside it is refused because that script
	// is still running, and the outer script then goes on.
	EXPECT_EQ(r.run(R"([["include", "self"], ["after"]])"),
		  "s []\nE: Recursive include [\"include\",\"self\"]\nafter []\n");
	EXPECT_EQ(r.run(R"([["m"], ["include", "main"]])"),
		  "m []\nE: Recursive include [\"include\",\"main\"]\n");
	EXPECT_EQ(r.run(R"([["include", 5]])"), "E: Unexpected element type [\"include\",5]\n");
}

TEST(JsonRules, ScriptsAreCachedUntilFreed)
{
	rules r;
	r.scripts["main"] = R"([["x"]])";
	// Called directly rather than through run(), which would empty the cache each time. A null
	// variable table is accepted.
	json_rules_run(&r.ctx, "main", nullptr);
	json_rules_run(&r.ctx, "main", nullptr);
	EXPECT_EQ(r.loads, 1);
	EXPECT_EQ(r.log, "x []\nx []\n");
	json_rules_free(&r.ctx);
	// Freeing emptied the cache, so the script is fetched a second time.
	json_rules_run(&r.ctx, "main", nullptr);
	EXPECT_EQ(r.loads, 2);
}

TEST(JsonRules, DefaultFileLoaderReadsJson)
{
	char path[] = "/tmp/rules-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const char text[] = R"([["if", ["eq", "a", "1"], ["hit", "%a%"]]])";
	// The length leaves out the terminating zero byte, which is not part of the JSON text.
	ASSERT_EQ(write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
	close(fd);
	rules r;
	r.ctx.handle_file = nullptr;
	// With no file handler set, init installs the default loader, which takes the script name as a
	// path.
	json_rules_init(&r.ctx);
	EXPECT_EQ(r.run("[]", R"({"a":"1"})"), "");	// reset, then run the file
	json_rules_run(&r.ctx, path, r.vars.head);
	// A file that cannot be opened adds nothing to the log, not even an error.
	json_rules_run(&r.ctx, "/nonexistent/rules.json", r.vars.head);
	EXPECT_EQ(r.log, "hit [\"1\"]\n");
	unlink(path);
}

TEST(JsonRules, FindVar)
{
	rules r;
	r.extra_vars["cb"] = "from-cb";
	ASSERT_TRUE(tlvmsg_add_json_from_string(&r.vars, R"({"s":"v","i":1})"));
	EXPECT_STREQ(json_rules_find_var(&r.ctx, r.vars.head, "s"), "v");
	// The table holds "i" only as a number, which does not count, and the callback does not know
	// the name either.
	EXPECT_EQ(json_rules_find_var(&r.ctx, r.vars.head, "i"), nullptr);
	EXPECT_STREQ(json_rules_find_var(&r.ctx, r.vars.head, "cb"), "from-cb");
	// Without a table the lookup goes straight to the callback.
	EXPECT_STREQ(json_rules_find_var(&r.ctx, nullptr, "cb"), "from-cb");
	rules plain(false);
	EXPECT_EQ(json_rules_find_var(&plain.ctx, nullptr, "cb"), nullptr);
}

TEST(JsonRules, FileRecordsFromMessages)
{
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	ASSERT_TRUE(tlvmsg_add_json_from_string(&b, R"({"r":[["run","x"]]})"));
	// Points into the buffer, so b is freed only after the last use of arr.
	tlv_attr *arr = (tlv_attr *)tlv_data(b.head);
	// The array attribute itself and its members make equivalent scripts.
	json_rules_file *whole = json_rules_file_from_tlvmsg("w", arr, tlv_raw_len(arr));
	json_rules_file *inner = json_rules_file_from_tlvmsg("i", tlvmsg_data(arr), tlvmsg_data_len(arr));
	ASSERT_TRUE(whole);
	ASSERT_TRUE(inner);
	EXPECT_STREQ(whole->name, "w");
	EXPECT_STREQ(inner->name, "i");

	rules r;
	json_rules_run_file(&r.ctx, whole, nullptr);
	json_rules_run_file(&r.ctx, inner, nullptr);
	EXPECT_EQ(r.log, "run [\"x\"]\nrun [\"x\"]\n");
	// Running a record directly leaves it with the caller, and a plain free() releases it.
	free(whole);
	free(inner);

	// Malformed input gives no record; an empty one is an empty script.
	uint8_t junk[8] = {0x81, 0, 0, 0x40};
	EXPECT_EQ(json_rules_file_from_tlvmsg("j", junk, sizeof(junk)), nullptr);
	// The data is valid here, so the missing name alone causes the refusal.
	EXPECT_EQ(json_rules_file_from_tlvmsg(nullptr, arr, tlv_raw_len(arr)), nullptr);
	json_rules_file *empty = json_rules_file_from_tlvmsg("e", nullptr, 0);
	ASSERT_TRUE(empty);
	json_rules_run_file(&r.ctx, empty, nullptr);
	free(empty);
	tlv_buf_free(&b);
}

TEST(JsonRules, DeepNestingIsRefused)
{
	std::string script;
	for (int i = 0; i < 300; i++)
		script += "[";
	script += R"(["x"])";
	for (int i = 0; i < 300; i++)
		script += "]";
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	// The default tokener of json-c stops at a much smaller depth, so it would reject the 300
	// levels before the engine saw them.
	json_tokener *tok = json_tokener_new_ex(1000);
	json_object *o = json_tokener_parse_ex(tok, script.c_str(), script.size());
	json_tokener_free(tok);
	ASSERT_TRUE(o);
	ASSERT_TRUE(tlvmsg_add_json_element(&b, nullptr, o));
	json_object_put(o);
	tlv_attr *arr = (tlv_attr *)tlv_data(b.head);
	json_rules_file *f = json_rules_file_from_tlvmsg("deep", arr, tlv_raw_len(arr));
	// Building the record still succeeds. The nesting limit takes effect only when the script
	// runs.
	ASSERT_TRUE(f);
	rules r;
	json_rules_run_file(&r.ctx, f, nullptr);
	// A search limited to position 0 tests for a prefix, so the refusal has to be the first entry.
	EXPECT_EQ(r.log.rfind("E: Unexpected element type", 0), 0u);
	// The innermost command must not have run.
	EXPECT_EQ(r.log.find("x []"), std::string::npos);
	free(f);
	tlv_buf_free(&b);
}

} // namespace
