// Datatype expressions: every type's accept and reject cases, nesting, syntax errors.
#include "sysbox/validate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Checks datatype expressions by evaluating them with dt_eval against sample values and comparing
// the class returned. Most of the coverage is a table of expression, value and expected class, run
// by one loop; separate tests build what a table cannot hold, such as long names, temporary files
// and captured messages. The qconf lookups run against a fake store whose callbacks count opens
// and closes in globals. A result of 0 stands both for a rejected value and for one accepted
// without a class, so rows expecting 0 do not tell the two apart.
struct Case {
	const char *expr;
	const char *value;
	int want;
};

// Rows are independent and new ones can go anywhere. Numeric types differ in how strictly they
// read: port takes "+80" and " 80" while uinteger refuses "+5" and " 5", and max(5) takes "0x5". A
// range may have equal ends, as in "80-80", but not reversed ones, as in "2000-1000". Among the
// syntax rows, the unclosed "port(" is still expected to yield a number.
const Case cases[] = {
	// combinators and the top-level alternatives
	{"or(port, portrange)", "80", DT_NUMBER},
	{"or(port, portrange)", "1000-2000", DT_STRING},
	{"or(port, portrange)", "2000-1000", 0},
	{"portrange", "80", 0},
	{"port, bool", "443", DT_NUMBER},
	{"port, bool", "yes", DT_BOOL},
	{"and(uinteger, max(10))", "7", DT_NUMBER},
	{"and(uinteger, max(10))", "11", 0},
	{"and()", "x", 0},            // true, but no class: dt_parse yields 0
	{"or()", "x", 0},
	{"not(port)", "x", 0},        // a satisfied not carries no class
	{"and(string, not(port))", "x", DT_STRING},
	{"and(string, not(port))", "80", 0},
	{"neg(port)", "!  80", DT_NUMBER},
	{"neg(port)", "80", DT_NUMBER},
	{"neg(port)", "!x", 0},
	{"list(ip6addr)", "fe80::1 2001:db8::2", DT_STRING},
	{"list(ip6addr)", "fe80::1\t2001:db8::zz", 0},
	{"list(port)", "   ", DT_NONE},  // no pieces: accepted, no class
	{"list(or(port, 'any'))", "22 any 80", DT_NUMBER},
	{"or(range(0,65535),string)", "eth0", DT_STRING},
	{"or(range(0,65535),string)", "100", DT_NUMBER},
	// numbers
	{"min(5)", "5", DT_NUMBER},
	{"min(5)", "4", 0},
	{"min('5')", "9", 0},         // parameter of the wrong kind
	{"max(5)", "0x5", DT_NUMBER},
	{"max(5)", "6", 0},
	{"range(0,65535)", "0x10", DT_NUMBER},
	{"range(0,65535)", "65536", 0},
	{"range(0)", "0", 0},
	{"range(32, 65535)", "12abc", 0},
	{"integer", "-5", DT_NUMBER},
	{"integer", "+5", 0},
	{"integer", "5x", 0},
	{"integer(16)", "ff", DT_NUMBER},
	{"integer(8)", "9", 0},
	{"uinteger", "+5", 0},
	{"uinteger", " 5", 0},
	{"uinteger", "-5", 0},
	{"uinteger", "42", DT_NUMBER},
	{"float", "1.5e3", DT_NUMBER},
	{"float", "1.5.3", 0},
	{"ufloat", "-0.5", DT_NUMBER},
	{"ufloat", "-1", 0},
	{"ufloat", "3.25", DT_NUMBER},
	// literals
	{"42", "42.0", DT_NUMBER},
	{"42", "43", 0},
	{"'abc'", "abc", DT_STRING},
	{"'abc'", "abc'", 0},
	{"\"a\\\"b\"", "a\"b", DT_STRING},
	{"or(\"SNAT\", \"DNAT\")", "DNAT", DT_STRING},
	{"or(\"SNAT\", \"DNAT\")", "dnat", 0},
	// booleans and strings
	{"bool", "TRUE", DT_BOOL},
	{"bool", "Disabled", DT_BOOL},
	{"bool", "2", 0},
	{"string", "anything at all", DT_STRING},
	{"string(3)", "ab", 0},
	{"string(1, 3)", "abcd", 0},
	{"string(1, 3)", "abc", DT_STRING},
	{"minlength(3)", "abc", DT_STRING},
	{"maxlength(2)", "abc", 0},
	{"rangelength(2, 4)", "a", 0},
	{"rangelength(2, 4)", "abcd", DT_STRING},
	{"hexstring", "00aBcd", DT_STRING},
	{"hexstring", "abc", 0},
	{"hexstring", "zz", 0},
	{"hexstring(4)", "ab", 0},
	// addresses
	{"ip4addr", "192.168.1.1", DT_STRING},
	{"ip4addr", "192.168.1.256", 0},
	{"ip4addr", "fe80::1", 0},
	{"ip6addr", "fe80::1", DT_STRING},
	{"ipaddr", "10.0.0.1", DT_STRING},
	{"ipaddr", "10.0.0", 0},
	{"cidr4", "192.168.1.0/24", DT_STRING},
	{"cidr4", "192.168.1.0/33", 0},
	{"cidr4", "192.168.1.0/", 0},
	{"cidr4", "192.168.1.0", DT_STRING},
	{"cidr4", "192.168.100.100/32x", 0},
	{"cidr6", "2001:db8::/64", DT_STRING},
	{"cidr6", "2001:db8::/129", 0},
	{"cidr", "2001:db8::/128", DT_STRING},
	{"netmask4", "255.255.255.0", DT_STRING},
	{"netmask4", "0.0.0.0", DT_STRING},
	{"netmask4", "255.255.255.255", DT_STRING},
	{"netmask4", "255.0.255.0", 0},
	{"netmask6", "ffff:ffff:fffe::", DT_STRING},
	{"netmask6", "ffff:0:ffff::", 0},
	{"netmask6", "::", DT_STRING},
	{"ipmask4", "192.168.1.0/255.255.255.0", DT_STRING},
	{"ipmask4", "192.168.1.0/24", 0},
	{"ipmask4", "192.168.1.0/255.0.255.0", 0},
	{"ipmask6", "2001:db8::1/ffff:ffff::", DT_STRING},
	{"ipmask", "10.1.1.1", DT_STRING},
	{"port", "0", DT_NUMBER},
	{"port", "65535", DT_NUMBER},
	{"port", "65536", 0},
	{"port", "-1", 0},
	{"port", "4294967296", 0},
	{"port", "80a", 0},
	{"port", "+80", DT_NUMBER},   // read as strtoul reads it
	{"port", " 80", DT_NUMBER},
	{"port", "", 0},
	{"port", "+", 0},
	{"portrange", "+80-+90", DT_STRING},
	{"portrange", "80-80", DT_STRING},
	{"portrange", "80-", 0},
	{"portrange", "-1-80", 0},
	{"portrange", "1-65536", 0},
	{"macaddr", "00:11:22:aa:bb:cc", DT_STRING},
	{"macaddr", "00:11:22:aa:bb", 0},
	// names and keys
	{"qconfname", "lan_1", DT_STRING},
	{"qconfname", "lan-1", 0},
	{"wpakey", "12345678", DT_STRING},
	{"wpakey", "1234567", 0},
	{"wepkey", "s:abcde", DT_STRING},
	{"wepkey", "0123456789", DT_STRING},
	{"wepkey", "012345678g", 0},
	{"wepkey", "abcdef", 0},
	{"hostname", "host-1.example_x.org", DT_STRING},
	{"hostname", "example.org.", 0},
	{"hostname", "a..b", 0},
	{"hostname", "a b", 0},
	{"host", "2001:db8::1", DT_STRING},
	{"host", "bad/name", 0},
	{"network", "wan6", DT_STRING},
	{"network", "10.0.0.1", DT_STRING},
	{"phonedigit", "*99#", DT_STRING},
	{"phonedigit", "12a", 0},
	{"regex('[a-z]+[0-9]')", "abc1", DT_STRING},
	{"regex('[a-z]+')", "abc1", 0},     // anchored at both ends
	{"regex('(')", "(", 0},             // does not compile
	{"regex", "x", 0},
	// syntax errors yield 0
	{"nosuchtype", "x", 0},
	{"port(", "80", DT_NUMBER},
	{"'abc", "abc", 0},
	{"port x", "80", 0},
	{"42 x", "42", 0},
	{"port, ", "80", 0},
};

TEST(Datatype, Table)
{
	// EXPECT rather than ASSERT, so a failing row is reported with its expression and value and
	// the rest still run.
	for (const Case &c : cases)
		EXPECT_EQ(dt_eval(c.expr, c.value, nullptr), c.want) << c.expr << " / \"" << c.value << "\"";
}

TEST(Datatype, LongLabelsAndEmptyValues)
{
	// 63 letters is the longest label accepted before a dot, and 64 is one too many.
	std::string label63(63, 'a'), label64(64, 'a');
	EXPECT_EQ(dt_eval("hostname", (label63 + ".org").c_str(), nullptr), DT_STRING);
	EXPECT_EQ(dt_eval("hostname", (label64 + ".org").c_str(), nullptr), 0);
	// Limits on the whole name: 255 characters pass and 256 do not. Without a dot, the 255 letters
	// are expected to pass in spite of the label limit above.
	EXPECT_EQ(dt_eval("hostname", std::string(255, 'a').c_str(), nullptr), DT_STRING);
	EXPECT_EQ(dt_eval("hostname", std::string(256, 'a').c_str(), nullptr), 0);
	// At 64 characters a key must consist of hex digits, so 'a' passes and 'g' fails.
	EXPECT_EQ(dt_eval("wpakey", std::string(64, 'a').c_str(), nullptr), DT_STRING);
	EXPECT_EQ(dt_eval("wpakey", std::string(64, 'g').c_str(), nullptr), 0);
	// Even string, which takes any other text in the table, gives 0 for an empty value and for a
	// null one.
	EXPECT_EQ(dt_eval("string", "", nullptr), 0);
	EXPECT_EQ(dt_eval("string", nullptr, nullptr), 0);
}

TEST(Datatype, FileTypes)
{
	// A writable array, because mkdtemp replaces the X's in place.
	char dir[] = "/tmp/dt-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string file = std::string(dir) + "/f";
	FILE *f = fopen(file.c_str(), "w");
	ASSERT_TRUE(f);
	// The file stays empty; only its kind matters to the checks below.
	fclose(f);
	EXPECT_EQ(dt_eval("directory", dir, nullptr), DT_STRING);
	EXPECT_EQ(dt_eval("directory", file.c_str(), nullptr), 0);
	EXPECT_EQ(dt_eval("file", file.c_str(), nullptr), DT_STRING);
	EXPECT_EQ(dt_eval("file", dir, nullptr), 0);
	EXPECT_EQ(dt_eval("device", "/dev/null", nullptr), DT_STRING);
	// A regular file is refused as a device, just as a directory is refused as a file above.
	EXPECT_EQ(dt_eval("device", file.c_str(), nullptr), 0);
	unlink(file.c_str());
	rmdir(dir);
}

// Captures what dt_eval prints on standard output.
std::string syntax_message(const char *expr)
{
	// Empties the buffer first, or test output still waiting in it would land in the temporary
	// file and be taken for the message.
	fflush(stdout);
	char path[] = "/tmp/dt-out-XXXXXX";
	int fd = mkstemp(path);
	// Keeps the real standard output so that it can be put back after the call.
	int saved = dup(1);
	dup2(fd, 1);
	int r = dt_eval(expr, "1", nullptr);
	// The message may still sit in the stdio buffer; it must reach the file before descriptor 1 is
	// switched back.
	fflush(stdout);
	dup2(saved, 1);
	close(saved);
	char buf[256] = {};
	// Reads from offset 0 explicitly: fd shares its file position with the duplicate on descriptor
	// 1, so after the write a plain read would start at the end.
	ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
	close(fd);
	unlink(path);
	std::string msg = n > 0 ? std::string(buf, n) : std::string();
	// A printed message must come with a result of 0. The reverse is not checked, since a value
	// can fail without a syntax error.
	if (!msg.empty()) {
		EXPECT_EQ(r, 0) << expr;
	}
	return msg;
}

TEST(Datatype, SyntaxErrors)
{
	std::string many = "1";
	// Adds 29 more to the first, giving 30 literals; the ",1" appended further down makes 31 and
	// goes over the limit.
	for (int i = 1; i < 30; i++)
		many += ",1";
	EXPECT_EQ(syntax_message(many.c_str()), "");  // 30 tokens after token 0 fit
	EXPECT_EQ(syntax_message((many + ",1").c_str()), "Syntax error, expression too long\n");
	EXPECT_EQ(syntax_message("'abc"), "Syntax error, unterminated string\n");
	EXPECT_EQ(syntax_message("port,  "), "Syntax error, unexpected EOF\n");
	EXPECT_EQ(syntax_message("port x"), "Syntax error, expected '(' or EOF after function label\n");
	EXPECT_EQ(syntax_message("'a' b"), "Syntax error, expected ',' after literal\n");
	EXPECT_EQ(syntax_message("frobnicate"), "Syntax error, unrecognized function\n");
	// The blank between the commas counts as a term with no known name, unlike the next case,
	// where nothing at all stands between them.
	EXPECT_EQ(syntax_message("or(port, ,bool)"), "Syntax error, unrecognized function\n");
	EXPECT_EQ(syntax_message("or(port,,bool)"), "");  // empty terms are skipped
}

// A store that knows one package "net" with sections lan (type interface,
// ifname "eth0 eth1" as a list) and wan (type interface, ifname eth2).
int opens, closes;

void *fake_open(void)
{
	opens++;
	// Any non-null pointer serves as the context, as the other two callbacks ignore it.
	return &opens;
}

void fake_close(void *)
{
	closes++;
}

// A null opt asks about section names, otherwise about the values of that option. A section
// starting with "@" stands for the sections of that type, so '@interface' with ifname accepts the
// values of lan and wan together.
bool fake_match(void *, const char *pkg, const char *sec, const char *opt, const char *value)
{
	if (strcmp(pkg, "net"))
		return false;
	std::string v = value;
	if (!strcmp(sec, "@interface"))
		return opt ? !strcmp(opt, "ifname") && (v == "eth0" || v == "eth1" || v == "eth2")
			   : (v == "lan" || v == "wan");
	// A section given by its own name is only known here through ifname; without an option, or
	// with another one, nothing matches.
	if (!opt || strcmp(opt, "ifname"))
		return false;
	if (!strcmp(sec, "lan"))
		return v == "eth0" || v == "eth1";
	return !strcmp(sec, "wan") && v == "eth2";
}

TEST(Datatype, StoreLookups)
{
	const dt_store store = {fake_open, fake_close, fake_match};
	// The counters are globals, so they are reset before the totals below are compared.
	opens = closes = 0;
	EXPECT_EQ(dt_eval("qconf('net', 'lan', 'ifname')", "eth1", &store), DT_STRING);
	EXPECT_EQ(dt_eval("qconf('net', 'lan', 'ifname')", "eth2", &store), 0);
	EXPECT_EQ(dt_eval("qconf('net', '@interface')", "wan", &store), DT_STRING);
	EXPECT_EQ(dt_eval("qconf('net', '@interface', 'ifname')", "eth2", &store), DT_STRING);
	// A package alone, with no section, gives 0, yet the call still counts as one of the six
	// opens.
	EXPECT_EQ(dt_eval("qconf('net')", "lan", &store), 0);
	// The value is no port, so the first alternative fails and the lookup decides.
	EXPECT_EQ(dt_eval("or(port, qconf('net', '@interface'))", "lan", &store), DT_STRING);
	// One context per evaluation, whether the expression needs it or not.
	EXPECT_EQ(opens, 6);
	EXPECT_EQ(dt_eval("port", "22", &store), DT_NUMBER);
	EXPECT_EQ(opens, 7);
	// Equal to the opens: contexts are closed after failed lookups as well as successful ones.
	EXPECT_EQ(closes, 7);
}

} // namespace
