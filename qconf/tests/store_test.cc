// Store operations on real directories: staged changes, revert, state, commit.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "qconf/qconf_priv.h"

namespace {

// A missing file reads as empty text, so tests that care about the difference also call exists.
std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs. Old content is replaced; a missing directory is not created.
void spit(const std::string &path, const std::string &text)
{
	std::ofstream(path) << text;
}

bool exists(const std::string &path)
{
	return access(path.c_str(), F_OK) == 0;
}

// Each test gets its own directory tree. SetUp makes just the config directory: a save has to
// create save or state itself, and a test that writes a save file by hand makes the directory
// first.
class Store : public ::testing::Test {
protected:
	std::string root, conf, save, state;

	void SetUp() override
	{
		// mkdtemp fills in the X characters in place, so the template must be a writable array.
		char tmpl[] = "/tmp/qconf-store-XXXXXX";
		root = mkdtemp(tmpl);
		conf = root + "/config";
		save = root + "/save";
		state = root + "/state";
		mkdir(conf.c_str(), 0755);
		spit(conf + "/net",
		     "config iface 'lan'\n\toption proto 'static'\n\toption ipaddr '192.168.1.1'\n"
		     "config iface 'wan'\n\toption proto 'dhcp'\n"
		     "config switch\n\toption name 'sw0'\n");
	}

	void TearDown() override
	{
		std::string cmd = "rm -rf '" + root + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	// The caller frees the context. Without with_state no state directory is set, and run-time
	// values are then not seen.
	qconf_context *context(bool with_state = false)
	{
		qconf_context *ctx = qconf_alloc_context();
		qconf_set_confdir(ctx, conf.c_str());
		qconf_set_savedir(ctx, save.c_str());
		if (with_state)
			qconf_set_statedir(ctx, state.c_str());
		return ctx;
	}

	// Runs one change through a pointer text.
	static int change(qconf_context *ctx, int (*op)(qconf_context *, qconf_ptr *), const char *text)
	{
		// The lookup takes a writable buffer, so the text is copied, and the copy lives until op
		// has returned. A failed lookup returns its own code and op does not run.
		std::string buf = text;
		qconf_ptr ptr;
		int err = qconf_lookup_ptr(ctx, &ptr, buf.data(), true);
		return err ? err : op(ctx, &ptr);
	}

	static std::string get(qconf_context *ctx, const char *text)
	{
		std::string buf = text;
		qconf_ptr ptr;
		if (qconf_lookup_ptr(ctx, &ptr, buf.data(), true) || !(ptr.flags & QCONF_PTR_COMPLETE))
			return "<none>";
		if (!ptr.o)
			return ptr.s->type;
		if (ptr.o->type == QCONF_OPT_STRING)
			return ptr.o->v.string;
		std::string r;
		qconf_element *i;
		qconf_foreach_item(i, ptr.o)
			r += std::string(r.empty() ? "" : "|") + i->name;
		return r;
	}
};

}

TEST_F(Store, StagedChangesReplayAndCommit)
{
	qconf_context *a = context();
	qconf_package *p;
	ASSERT_EQ(qconf_load(a, "net", &p), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.ipaddr=10.0.0.1"), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.proto="), 0);	// empty value deletes
	ASSERT_EQ(change(a, qconf_add_list, "net.lan.dns=1.1.1.1"), 0);
	ASSERT_EQ(change(a, qconf_add_list, "net.lan.dns=it's"), 0);
	ASSERT_EQ(change(a, qconf_set, "net.wan.proto=pppoe"), 0);
	// The rename comes after a change made under the old name, so a replay has to apply the lines
	// in the order they were staged.
	ASSERT_EQ(change(a, qconf_rename, "net.wan=uplink"), 0);
	ASSERT_EQ(change(a, qconf_set, "net.guest=iface"), 0);
	qconf_section *s;
	ASSERT_EQ(qconf_add_section(a, p, "vlan", &s), 0);
	// The new section has no name of its own, so the generated one is used to address it; the
	// staged lines must lead a later process to the same section.
	std::string opt = std::string("net.") + s->e.name + ".vid=2";
	ASSERT_EQ(change(a, qconf_set, opt.c_str()), 0);
	ASSERT_EQ(qconf_reorder_section(a, qconf_lookup_section(a, p, "guest"), 0), 0);
	ASSERT_EQ(qconf_save(a, p), 0);
	// Saving writes the staged lines elsewhere and leaves the configuration file as it was.
	EXPECT_EQ(slurp(conf + "/net").find("10.0.0.1"), std::string::npos);

	// A second process sees the staged state and commits it.
	qconf_context *b = context();
	EXPECT_EQ(get(b, "net.lan.dns"), "1.1.1.1|it's");
	EXPECT_EQ(get(b, "net.uplink.proto"), "pppoe");
	EXPECT_EQ(get(b, "net.@vlan[-1].vid"), "2");
	EXPECT_EQ(get(b, "net.@iface[0]"), "iface");
	ASSERT_EQ(qconf_commit_name(b, "net"), 0);
	// The guest section comes first because of the reorder, proto is gone from lan because of the
	// empty value, and the new vlan section is written without its generated name.
	EXPECT_EQ(slurp(conf + "/net"),
		  "\nconfig iface 'guest'\n"
		  "\nconfig iface 'lan'\n\toption ipaddr '10.0.0.1'\n\tlist dns '1.1.1.1'\n"
		  "\tlist dns 'it'\\''s'\n"
		  "\nconfig iface 'uplink'\n\toption proto 'pppoe'\n"
		  "\nconfig switch\n\toption name 'sw0'\n"
		  "\nconfig vlan\n\toption vid '2'\n\n");
	// A commit uses up the staged changes; a save file left behind would be applied again on the
	// next load.
	EXPECT_FALSE(exists(save + "/net"));
	qconf_free_context(a);
	qconf_free_context(b);
}

TEST_F(Store, RevertDropsOnlyTheGivenPath)
{
	qconf_context *a = context();
	qconf_package *p;
	ASSERT_EQ(qconf_load(a, "net", &p), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.ipaddr=10.0.0.1"), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.mtu=1400"), 0);
	ASSERT_EQ(change(a, qconf_set, "net.wan.proto=none"), 0);
	ASSERT_EQ(qconf_save(a, p), 0);

	std::string buf = "net.lan.mtu";
	qconf_ptr ptr;
	// The path is only split here, not looked up; revert itself fills in ptr.p with the reloaded
	// package.
	ASSERT_EQ(qconf_parse_ptr(a, &ptr, buf.data()), 0);
	ASSERT_EQ(qconf_revert(a, &ptr), 0);
	ASSERT_NE(ptr.p, nullptr);	// reloaded
	EXPECT_EQ(get(a, "net.lan.mtu"), "<none>");
	EXPECT_EQ(get(a, "net.lan.ipaddr"), "10.0.0.1");

	buf = "net.lan";
	ASSERT_EQ(qconf_parse_ptr(a, &ptr, buf.data()), 0);
	ASSERT_EQ(qconf_revert(a, &ptr), 0);
	// Reverting a section also drops the changes staged for its options, so ipaddr is back to the
	// file's value, while the change to wan stays staged.
	EXPECT_EQ(get(a, "net.lan.ipaddr"), "192.168.1.1");
	EXPECT_EQ(get(a, "net.wan.proto"), "none");
	EXPECT_EQ(slurp(save + "/net"), "set net.wan.proto='none'\n");

	buf = "net";
	ASSERT_EQ(qconf_parse_ptr(a, &ptr, buf.data()), 0);
	ASSERT_EQ(qconf_revert(a, &ptr), 0);
	// With no changes left the save file is removed, not left empty.
	EXPECT_FALSE(exists(save + "/net"));
	EXPECT_EQ(get(a, "net.wan.proto"), "dhcp");
	qconf_free_context(a);
}

TEST_F(Store, RunTimeValuesMergeButAreNeverCommitted)
{
	qconf_context *a = context(true);
	qconf_package *p;
	ASSERT_EQ(qconf_load(a, "net", &p), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.up=1"), 0);
	// With a state directory set, a save goes there and not to the save directory.
	ASSERT_EQ(qconf_save(a, p), 0);
	EXPECT_TRUE(exists(state + "/net"));
	EXPECT_FALSE(exists(save + "/net"));

	qconf_context *plain = context();
	EXPECT_EQ(get(plain, "net.lan.up"), "<none>");
	ASSERT_EQ(change(plain, qconf_set, "net.lan.mtu=1500"), 0);
	// The package was loaded by the lookup inside change, so it has to be fetched from the
	// context's list before it can be saved.
	qconf_element *e;
	ASSERT_EQ(qconf_lookup_next(plain, &e, &plain->packages, "net"), 0);
	ASSERT_EQ(qconf_save(plain, qconf_to_package(e)), 0);

	// Staged and run-time values both show; commit takes only the staged.
	qconf_context *b = context(true);
	EXPECT_EQ(get(b, "net.lan.up"), "1");
	EXPECT_EQ(get(b, "net.lan.mtu"), "1500");
	// This context has merged the run-time value into its tree, so writing that tree out as it
	// stands would put "up" into the configuration file. The state file must also survive the
	// commit.
	ASSERT_EQ(qconf_commit_name(b, "net"), 0);
	std::string file = slurp(conf + "/net");
	EXPECT_NE(file.find("option mtu '1500'"), std::string::npos);
	EXPECT_EQ(file.find("option up"), std::string::npos);
	EXPECT_TRUE(exists(state + "/net"));
	qconf_free_context(a);
	qconf_free_context(plain);
	qconf_free_context(b);
}

TEST_F(Store, CommitRereadsTheFileAndKeepsOtherCommits)
{
	qconf_context *a = context(), *b = context();
	qconf_package *pa, *pb;
	// Both contexts load before either commits, so the tree in a does not know b's change. If a
	// wrote its own tree, wan.mtu would be lost; it has to read the file again and apply its
	// changes to that.
	ASSERT_EQ(qconf_load(a, "net", &pa), 0);
	ASSERT_EQ(qconf_load(b, "net", &pb), 0);
	ASSERT_EQ(change(a, qconf_set, "net.lan.mtu=1400"), 0);
	ASSERT_EQ(change(b, qconf_set, "net.wan.mtu=1492"), 0);
	ASSERT_EQ(qconf_commit(b, &pb, false), 0);
	ASSERT_EQ(qconf_commit(a, &pa, false), 0);
	EXPECT_EQ(get(a, "net.wan.mtu"), "1492");	// the tree follows the file
	qconf_context *c = context();
	EXPECT_EQ(get(c, "net.lan.mtu"), "1400");
	EXPECT_EQ(get(c, "net.wan.mtu"), "1492");
	qconf_free_context(a);
	qconf_free_context(b);
	qconf_free_context(c);
}

TEST_F(Store, CommitLeavesAnUnreadableFileAndTheChangesAlone)
{
	qconf_context *a = context();
	ASSERT_EQ(change(a, qconf_set, "net.lan.mtu=1400"), 0);
	qconf_element *e;
	ASSERT_EQ(qconf_lookup_next(a, &e, &a->packages, "net"), 0);
	ASSERT_EQ(qconf_save(a, qconf_to_package(e)), 0);
	const std::string broken = "config iface 'lan'\n\toption x 'unterminated\n";
	// The file is broken after the change is staged, so the commit is the first to meet the error.
	// Both files must keep their exact content, so that the change can still be committed once the
	// file parses again.
	spit(conf + "/net", broken);
	EXPECT_EQ(qconf_commit_name(a, "net"), QCONF_ERR_PARSE);
	EXPECT_EQ(slurp(conf + "/net"), broken);
	EXPECT_EQ(slurp(save + "/net"), "set net.lan.mtu='1400'\n");
	qconf_free_context(a);
}

TEST_F(Store, ErrorsAreCodesWithTexts)
{
	qconf_context *a = context();
	// A non-null start value shows that a failed load clears the pointer.
	qconf_package *p = (qconf_package *)1;
	EXPECT_EQ(qconf_load(a, "missing", &p), QCONF_ERR_NOTFOUND);
	EXPECT_EQ(p, nullptr);
	char *s;
	ASSERT_EQ(qconf_get_errorstr(a, &s, "load: "), 0);
	EXPECT_STREQ(s, "load: qconf_load: Entry not found");
	free(s);
	// A name that climbs out of the directory is refused, unlike "./other" below, which is taken
	// as a path.
	EXPECT_EQ(qconf_load(a, "../x", &p), QCONF_ERR_INVAL);
	EXPECT_EQ(qconf_load(a, "net", &p), 0);
	qconf_package *again;
	EXPECT_EQ(qconf_load(a, "net", &again), QCONF_ERR_DUPLICATE);
	EXPECT_EQ(change(a, qconf_set, "net.nosuch.x=1"), QCONF_ERR_NOTFOUND);
	EXPECT_EQ(change(a, qconf_add_list, "net.nosuch.x=1"), QCONF_ERR_NOTFOUND);
	EXPECT_EQ(change(a, qconf_rename, "net.lan=wan"), QCONF_ERR_DUPLICATE);
	EXPECT_EQ(change(a, qconf_rename, "net.lan=bad-name"), QCONF_ERR_INVAL);
	EXPECT_EQ(change(a, qconf_set, "net.x=bad type"), QCONF_ERR_INVAL);
	EXPECT_EQ(change(a, qconf_delete, "net.lan.nosuch"), QCONF_ERR_NOTFOUND);
	// None of the refused changes above may leave a staged entry behind, or a later save would
	// write it out.
	EXPECT_TRUE(list_empty(&p->delta));
	for (int i = 0; i <= QCONF_ERR_LAST; i++)
		EXPECT_NE(qconf_errstr(i), nullptr);
	// Pins the numeric value of the parse error, which callers may see as a bare number; a code
	// outside the table still gets a text.
	EXPECT_STREQ(qconf_errstr(5), "Parse error");
	EXPECT_STREQ(qconf_errstr(99), "Unknown error");

	// A path is loaded as is, named after its last component.
	qconf_package *q;
	spit(root + "/other", "config a 'b'\n");
	// The relative path needs this. The working directory stays changed for the rest of the
	// process, so other tests rely on absolute paths.
	ASSERT_EQ(chdir(root.c_str()), 0);
	ASSERT_EQ(qconf_load(a, "./other", &q), 0);
	EXPECT_STREQ(q->e.name, "other");
	// Its changes never go through a save file, which belongs to the
	// package of that name; commit writes the path itself.
	ASSERT_EQ(qconf_apply(a, q, QCONF_CMD_SET, "b", "c", "d", true), 0);
	EXPECT_EQ(qconf_save(a, q), QCONF_ERR_INVAL);
	mkdir(save.c_str(), 0700);
	// Staged for the package called other in the config directory, not for the path loaded above:
	// the commit must neither apply this line nor remove the file.
	spit(save + "/other", "set other.b.stray='x'\n");
	ASSERT_EQ(qconf_commit(a, &q, false), 0);
	EXPECT_EQ(slurp(root + "/other"), "\nconfig a 'b'\n\toption c 'd'\n\n");
	EXPECT_EQ(slurp(save + "/other"), "set other.b.stray='x'\n");

	// Without staged changes a commit leaves the file alone.
	spit(conf + "/plain", "# kept\nconfig a 'b'\n");
	// The comment shows whether the file was rewritten, since a commit that writes the file drops
	// comments.
	EXPECT_EQ(qconf_commit_name(a, "plain"), 0);
	EXPECT_EQ(slurp(conf + "/plain"), "# kept\nconfig a 'b'\n");
	// Nothing is staged for this name and it has no file, so the commit succeeds and must not
	// create one.
	EXPECT_EQ(qconf_commit_name(a, "absent"), 0);
	EXPECT_FALSE(exists(conf + "/absent"));
	qconf_free_context(a);
}

// A commit whose changes stay inside their sections streams the file; it
// must write exactly what the whole tree would. A change outside any section
// (a reorder of no section) makes the other commit go through the tree.
TEST_F(Store, OnePassCommitWritesWhatTheTreeWrites)
{
	std::string many;
	for (int i = 0; i < 300; i++)
		many += "config rule\n\toption a '1'\n";	// generated names collide at 0 and 256
	struct {
		const char *what;
		std::string file;
		std::string changes;	// @N: the generated name of the Nth section
	} cases[] = {
		{"options, lists, quotes and comments",
		 "# kept out\nconfig iface 'lan'\n\toption proto 'static'\n\tlist dns '1.1.1.1'\n\tlist dns ''\n"
		 "config rule\n\toption name 'a'\nconfig iface wan\n\toption x \"q'uo\\\"te\"\n\toption x again\n",
		 "set net.lan.proto='dhcp'\nadd_list net.lan.dns='2.2.2.2'\ndel_list net.lan.dns='1.1.1.1'\n"
		 "rename net.wan.x='y'\ndelete net.lan.nosuch\nset net.gone.a='1'\nset net.@1.name='b'\n"
		 "delete net.wan.y\nset net.wan.z='1'\n"},
		{"colliding generated names", many, "set net.@0.a='first'\nset net.@256.a='again'\n"},
		{"a repeated header", "config iface 'lan'\n\toption a 1\nconfig iface 'wan'\nconfig iface 'lan'\n\toption b 2\n",
		 "set net.lan.c='3'\nset net.wan.d='4'\n"},
		{"a named section on a generated name", "config rule\n\toption a 1\nconfig iface '@0'\n\toption b 2\n",
		 "set net.@0.c='3'\n"},
		{"an empty file", "", "set net.lan.a='1'\n"},
		// Sections without changes, which the tree merges or drops parts of.
		{"an option repeated", "config t 'a'\n\toption x 1\n\toption x 2\nconfig t 'z'\n", "set net.z.a='1'\n"},
		{"list items apart", "config t 'b'\n\tlist l 1\n\toption o 1\n\tlist l 2\nconfig t 'z'\n", "set net.z.a='1'\n"},
		{"an empty option", "config t 'c'\n\toption e ''\n\toption f 3\nconfig t 'z'\n", "set net.z.a='1'\n"},
		{"a list then an option", "config t 'd'\n\tlist l 1\n\toption l 2\nconfig t 'z'\n", "set net.z.a='1'\n"},
		{"an option then a list", "config t 'e'\n\toption l 1\n\tlist l 2\nconfig t 'z'\n", "set net.z.a='1'\n"},
		{"empty list items", "config t 'f'\n\tlist m ''\n\tlist m ''\n\tlist n x\nconfig t 'z'\n", "set net.z.a='1'\n"},
	};
	for (auto &tc : cases) {
		spit(conf + "/net", tc.file);
		// Generated names as a whole read of the text before any of them gives them.
		std::string file = tc.file, changes = tc.changes;
		// A section whose own name is a placeholder cannot be read yet, so the text is cut before
		// it. In the other cases find gives npos and the whole text is written.
		spit(conf + "/net", file.substr(0, file.find("config iface '@")));
		qconf_context *r = context();
		qconf_package *p;
		ASSERT_EQ(qconf_load(r, "net", &p), 0) << tc.what;
		// Names are kept in file order, counted from 0 and including named sections: with lan, a
		// rule and wan, @1 is the rule.
		std::vector<std::string> names;
		qconf_section *s;
		qconf_foreach_section(s, p)
			names.push_back(s->e.name);
		qconf_free_context(r);
		for (std::string *t : {&file, &changes}) {
			for (size_t at; (at = t->find('@')) != std::string::npos;) {
				size_t end = t->find_first_not_of("0123456789", at + 1);
				t->replace(at, end - at, names.at(std::stoul(t->substr(at + 1, end - at - 1))));
			}
		}
		std::string out[2];
		// The first pass takes the streaming commit, the second the tree. The file and the save
		// file are written again for each pass, as the commit before replaced one and removed the
		// other.
		for (int whole = 0; whole < 2; whole++) {
			spit(conf + "/net", file);
			mkdir(save.c_str(), 0700);
			// The added line names a section that does not exist, so it changes no content and
			// merely forces the way through the tree.
			spit(save + "/net", changes + (whole ? "reorder net.nosuch='0'\n" : ""));
			qconf_context *c = context();
			ASSERT_EQ(qconf_commit_name(c, "net"), 0) << tc.what;
			qconf_free_context(c);
			out[whole] = slurp(conf + "/net");
			EXPECT_FALSE(exists(save + "/net")) << tc.what;
		}
		EXPECT_EQ(out[0], out[1]) << tc.what;
		// Without this, two commits that both left the file untouched would pass as equal.
		EXPECT_NE(out[0], file) << tc.what;
	}
}
