// Configuration text: quoting, comments, names, errors and anonymous sections.
#include <cstdlib>
#include <string>
#include <gtest/gtest.h>
#include "qconf/qconf_priv.h"

using namespace std::literals;

namespace {

// Frees the context at the end of the scope, also when a failed ASSERT returns early from the
// test.
struct Ctx {
	qconf_context *ctx = qconf_alloc_context();
	~Ctx() { qconf_free_context(ctx); }
};

// The package as configuration text, anonymous sections named.
std::string dump(qconf_context *ctx, qconf_package *p)
{
	std::string out;
	// The flags are put back afterwards, so a dump does not alter how the context behaves in the
	// rest of the test.
	int flags = ctx->flags;
	ctx->flags |= QCONF_FLAG_EXPORT_NAME;
	qconf_format_package(ctx, out, p, false);
	ctx->flags = flags;
	return out;
}

// The text is handed over on the heap and freed here; s starts as null so that a failed call gives
// an empty string.
std::string error_text(qconf_context *ctx)
{
	char *s = nullptr;
	EXPECT_EQ(qconf_get_errorstr(ctx, &s, "x: "), 0);
	std::string r = s ? s : "";
	free(s);
	return r;
}

// The length is passed along, so a text may hold NUL bytes. The package is found as "test"
// afterwards, even where the text itself says "package p".
int parse(qconf_context *ctx, const std::string &text, qconf_package **p)
{
	return qconf_import_text(ctx, text.data(), text.size(), "test", p, true);
}

}

// Single quotes keep a backslash as it is, double quotes and bare words use it as an escape, and a
// backslash before a newline joins the lines. Adjacent quoted and bare pieces form one word:
// mi'x'"ed" is mixed.
TEST(Parse, QuotingAndComments)
{
	Ctx c;
	qconf_package *p;
	const std::string text =
		"# leading comment\n"
		"package test\n"
		"config iface 'lan'   # trailing comment\n"
		"\toption a 'single \"kept\" \\n'\n"
		"\toption b \"dq \\\"esc\\\" \\\\ 'x'\"\n"
		"\toption c plain\\ word\n"
		"\toption d 'it'\\''s'\n"
		"\toption e 'two\nlines'\n"
		"\toption f joined\\\n"
		"tail\n"
		"\toption g mi'x'\"ed\"\n"
		"\toption h '#not a comment'\n"
		"\tlist l 'one'\n"
		"\tlist l two\n";
	ASSERT_EQ(parse(c.ctx, text, &p), 0) << error_text(c.ctx);
	// Output uses single quotes throughout, so a quote inside a value closes the string, adds an
	// escaped quote and opens it again: it's becomes 'it'\''s'.
	EXPECT_EQ(dump(c.ctx, p),
		  "\nconfig iface 'lan'\n"
		  "\toption a 'single \"kept\" \\n'\n"
		  "\toption b 'dq \"esc\" \\ '\\''x'\\'''\n"
		  "\toption c 'plain word'\n"
		  "\toption d 'it'\\''s'\n"
		  "\toption e 'two\nlines'\n"
		  "\toption f 'joinedtail'\n"
		  "\toption g 'mixed'\n"
		  "\toption h '#not a comment'\n"
		  "\tlist l 'one'\n"
		  "\tlist l 'two'\n\n");
}

// The value mixes a quote, a double quote, a backslash, a newline and a tab, the characters an
// export could garble. The second read gets its own context, so both packages can be called test.
TEST(Parse, ExportReparsesToTheSameTree)
{
	Ctx c;
	qconf_package *p, *q;
	ASSERT_EQ(parse(c.ctx, "config t\n\toption v 'a'\\''b\"c\\d\n\te'\n\tlist w ' '\n", &p), 0);
	std::string once = dump(c.ctx, p);
	qconf_context *c2 = qconf_alloc_context();
	ASSERT_EQ(qconf_import_text(c2, once.data(), once.size(), "test", &q, true), 0);
	EXPECT_EQ(dump(c2, q), once);
	qconf_free_context(c2);
}

TEST(Parse, ErrorsCarryReasonLineAndByte)
{
	// Bytes count from 1 within the line. A bad argument is reported at its start, quote included:
	// in "config interface 'my lan'" the quote is byte 18. A missing argument is reported just
	// past the last one. An unterminated quote is reported where it opens, not where the text
	// ends. The sv suffix keeps the bytes after a NUL.
	struct {
		std::string_view text;
		const char *error;
	} cases[] = {
		{"config interface 'my lan'\n",
		 "invalid character in section name) at line 1, byte 18"},
		{"config 'a;b'\n", "invalid character in section type) at line 1, byte 8"},
		{"config t\n\toption 'a$(id)' v\n", "invalid character in option name) at line 2, byte 9"},
		{"option a b\n", "option or list before the first section) at line 1, byte 1"},
		{"config t\n\toption x 'open\n\n", "unterminated ') at line 2, byte 11"},
		{"config t\n\toption x \"open\\\"\n", "unterminated \") at line 2, byte 11"},
		{"config t\nbogus x\n", "invalid command) at line 2, byte 1"},
		{"config t a b\n", "too many arguments) at line 1, byte 12"},
		{"config t\n  option a\n", "missing value) at line 2, byte 11"},
		{"config t\n\toption a 'x\0y'\n"sv, "NUL byte in value) at line 2, byte 11"},
		{"config t\n\tlist a x\0\n"sv, "NUL byte in value) at line 2, byte 9"},
		{"config\n", "missing section type) at line 1, byte 7"},
	};
	for (auto &tc : cases) {
		Ctx c;
		// A non-null start value shows that a failed import resets the pointer itself.
		qconf_package *p = (qconf_package *)1;
		EXPECT_EQ(parse(c.ctx, std::string(tc.text), &p), QCONF_ERR_PARSE) << tc.text;
		EXPECT_EQ(p, nullptr);
		EXPECT_EQ(error_text(c.ctx), std::string("x: qconf_import: Parse error (") + tc.error)
			<< tc.text;
		// A failed import must not leave a partly read package in the context.
		EXPECT_TRUE(list_empty(&c.ctx->packages));
	}
}

TEST(Parse, EmptyListItemsLoadAndNulBytesDoNot)
{
	// The same in a full read and in a read of one other section.
	const std::string good = "config t 'a'\n\tlist servers ''\n\tlist servers x\nconfig t 'b'\n";
	const std::string bad = "config t 'a'\n\toption v 'x\0y'\nconfig t 'b'\n"s;
	Ctx c;
	qconf_package *p;
	ASSERT_EQ(parse(c.ctx, good, &p), 0) << error_text(c.ctx);
	EXPECT_EQ(dump(c.ctx, p), "\nconfig t 'a'\n\tlist servers ''\n\tlist servers 'x'\n\nconfig t 'b'\n\n");
	// The import asks for section b, yet the NUL byte sits in section a: a strict read of one
	// section still checks those it passes over.
	for (const std::string *text : {&good, &bad}) {
		Ctx d;
		int err = qconf_import_section(d.ctx, text->data(), text->size(), "test", "b", &p);
		EXPECT_EQ(err, text == &good ? 0 : QCONF_ERR_PARSE);
	}
	Ctx e;
	// Without the strict flag just the statement with the NUL byte is dropped; its section stays,
	// now empty.
	e.ctx->flags &= ~QCONF_FLAG_STRICT;
	ASSERT_EQ(parse(e.ctx, bad, &p), 0);
	EXPECT_EQ(dump(e.ctx, p), "\nconfig t 'a'\n\nconfig t 'b'\n\n");
}

TEST(Parse, LooseModeSkipsBadStatements)
{
	Ctx c;
	c.ctx->flags &= ~QCONF_FLAG_STRICT;
	qconf_package *p;
	ASSERT_EQ(parse(c.ctx,
			"option early x\n"
			"config t 'a'\n"
			"\toption 'bad-name' x\n"
			"\toption good y\n"
			"nonsense\n"
			"config t 'b c'\n"
			"\toption z 1\n",
			&p), 0);
	// The options after the rejected header go to the section before it.
	EXPECT_EQ(dump(c.ctx, p), "\nconfig t 'a'\n\toption good 'y'\n\toption z '1'\n\n");
}

// The second 'x' merges into the first: it keeps the first one's place, takes the later type c and
// the later value of o, and adds q to list l. Option s followed by a list item of that name
// becomes a list of both, and the empty option e leaves nothing.
TEST(Parse, RepeatedSectionsMergeAndListsFollowOptions)
{
	Ctx c;
	qconf_package *p;
	ASSERT_EQ(parse(c.ctx,
			"config a 'x'\n\toption o 1\n\tlist l p\n"
			"config b 'y'\n"
			"config c 'x'\n\toption o 2\n\tlist l q\n\toption s v\n\tlist s w\n"
			"\toption e ''\n",
			&p), 0);
	EXPECT_EQ(dump(c.ctx, p),
		  "\nconfig c 'x'\n\toption o '2'\n\tlist l 'p'\n\tlist l 'q'\n"
		  "\tlist s 'v'\n\tlist s 'w'\n\nconfig b 'y'\n\n");
}

// Two separate reads of one text must give equal names, since a staged change refers to an
// anonymous section by its generated name from another process.
TEST(Parse, AnonymousSectionsAreNamedStablyAndAddressable)
{
	const std::string text = "config sw\n\toption n 0\nconfig vlan\n\toption n 1\n"
				 "config sw 'named'\nconfig vlan\n\toption n 2\n";
	Ctx a, b;
	qconf_package *pa, *pb;
	ASSERT_EQ(parse(a.ctx, text, &pa), 0);
	ASSERT_EQ(parse(b.ctx, text, &pb), 0);
	EXPECT_EQ(dump(a.ctx, pa), dump(b.ctx, pb));
	qconf_section *s;
	std::string names;
	qconf_foreach_section(s, pa) {
		EXPECT_TRUE(qconf_valid_name(s->e.name)) << s->e.name;
		EXPECT_EQ(s->anonymous, std::string(s->e.name) != "named");
		EXPECT_EQ(qconf_lookup_section(a.ctx, pa, s->e.name), s);
	}

	// Negative indexes count from the end: of two vlan sections, [-2] is the first and [-3] does
	// not exist. Named sections count too, so @sw[-1] is 'named', which has no option n.
	struct {
		const char *path;
		const char *value;	// none: not found
	} cases[] = {
		{"test.@vlan[0].n", "1"}, {"test.@vlan[1].n", "2"}, {"test.@vlan[-1].n", "2"},
		{"test.@vlan[-2].n", "1"}, {"test.@sw[-1].n", nullptr}, {"test.@sw[0].n", "0"},
		{"test.@vlan[2].n", nullptr}, {"test.@vlan[-3].n", nullptr},
	};
	for (auto &tc : cases) {
		std::string buf = tc.path;
		qconf_ptr ptr;
		int err = qconf_lookup_ptr(a.ctx, &ptr, buf.data(), true);
		// A missing entry may show either as NOTFOUND or as success without the COMPLETE flag;
		// both are accepted.
		if (!tc.value && err == QCONF_ERR_NOTFOUND)
			continue;
		ASSERT_EQ(err, 0) << tc.path;
		if (!tc.value) {
			EXPECT_FALSE(ptr.flags & QCONF_PTR_COMPLETE) << tc.path;
			continue;
		}
		ASSERT_TRUE(ptr.flags & QCONF_PTR_COMPLETE) << tc.path;
		EXPECT_STREQ(ptr.o->v.string, tc.value) << tc.path;
		EXPECT_TRUE(ptr.flags & QCONF_PTR_EXTENDED);
	}
	std::string buf = "test.@vlan[0].n";
	qconf_ptr ptr;
	// With the last argument false, the @type[index] form is refused as invalid, though the same
	// path resolves above.
	EXPECT_EQ(qconf_lookup_ptr(a.ctx, &ptr, buf.data(), false), QCONF_ERR_INVAL);
}

TEST(Parse, NamedSectionTakingAGeneratedNameStaysApart)
{
	Ctx c;
	qconf_package *p;
	ASSERT_EQ(parse(c.ctx, "config t\n\toption a 1\n", &p), 0);
	// The first read reveals which name the section gets; the second text repeats that section and
	// gives the name to a section of another type. The anonymous one has to move to a different
	// name, or lookups and merging would mix the two.
	std::string taken = qconf_to_section(p->sections.next)->e.name;
	Ctx d;
	ASSERT_EQ(parse(d.ctx, "config t\n\toption a 1\nconfig u '" + taken + "'\n\toption b 2\n", &p), 0);
	qconf_section *anon = qconf_to_section(p->sections.next);
	qconf_section *named = qconf_lookup_section(d.ctx, p, taken.c_str());
	ASSERT_NE(named, nullptr);
	EXPECT_STREQ(named->type, "u");
	EXPECT_TRUE(anon->anonymous);
	EXPECT_NE(taken, anon->e.name);
	EXPECT_EQ(qconf_lookup_section(d.ctx, p, anon->e.name), anon);
	EXPECT_STREQ(qconf_lookup_option_string(d.ctx, anon, "a"), "1");
	EXPECT_EQ(qconf_lookup_option(d.ctx, anon, "b"), nullptr);
}

TEST(Parse, PointerTextIsChecked)
{
	const char *bad[] = {"", "p.", "p..o", "p.s.o.x", "p.s;x.o", "p.s.o$x", "p q.s", "p.s.o`x`=v",
			     "p.@t[x].o", "p.@t[].o", "p.@t;x[0].o"};
	Ctx c;
	qconf_package *p;
	ASSERT_EQ(parse(c.ctx, "package p\nconfig t 's'\n", &p), 0);
	for (const char *b : bad) {
		std::string buf = b;
		qconf_ptr ptr;
		// INVAL rather than NOTFOUND shows that the text itself was refused, not that an entry was
		// missing.
		EXPECT_EQ(qconf_lookup_ptr(c.ctx, &ptr, buf.data(), true), QCONF_ERR_INVAL) << b;
	}
	// The value starts after the first '=', so later dots and equals signs belong to it and are
	// not checked as names.
	std::string ok = "test.s.o=a.b=c";
	qconf_ptr ptr;
	ASSERT_EQ(qconf_lookup_ptr(c.ctx, &ptr, ok.data(), true), 0);
	EXPECT_STREQ(ptr.value, "a.b=c");
	EXPECT_STREQ(ptr.option, "o");
}
