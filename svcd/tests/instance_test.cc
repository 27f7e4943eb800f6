// Instance descriptions: parsing and defaults, comparison, merge, limits, facilities, fork retry.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <cstring>
#include <string>

#include "vazavuz/tlvmsg_json.h"
#include "svcd/filedigest.h"
#include "svcd/instance.h"
#include "svcd/service.h"
#include "svcd/trigger.h"

namespace {

// One instance record from the JSON of its description.
struct parsed {
	struct service srv = {};
	struct tlv_buf b = {};
	struct instance *in = nullptr;

	// Wraps the description as member "i" of a table, so the first attribute in the buffer is the
	// named one that instance_new gets. An invalid description still yields a record, with valid
	// false, which the tests can inspect.
	explicit parsed(const std::string &desc)
	{
		srv.name = "svc";
		srv.autostart = true;
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		EXPECT_TRUE(tlvmsg_add_json_from_string(&b, ("{\"i\":" + desc + "}").c_str())) << desc;
		in = instance_new(&srv, "i", (const struct tlv_attr *)tlvmsg_data(b.head));
	}
	~parsed()
	{
		if (in)
			instance_free(in);
		tlv_buf_free(&b);
	}
};

TEST(InstanceParse, Defaults)
{
	parsed p(R"({"command":["/bin/true"]})");
	ASSERT_TRUE(p.in && p.in->valid);
	EXPECT_STREQ(p.in->name, "i");
	EXPECT_EQ(p.in->term_timeout, 5u);
	EXPECT_EQ(p.in->syslog_facility, LOG_DAEMON);
	EXPECT_FALSE(p.in->respawn);
	EXPECT_EQ(p.in->out.fd, -2);
	EXPECT_EQ(p.in->err.fd, -2);
	EXPECT_EQ(p.in->nice, 0);
}

TEST(InstanceParse, RespawnItems)
{
	// The items are threshold, timeout and retry in that order; those left out keep 3600, 5 and 5,
	// and a fourth or later one is ignored. Text and numbers are both taken, and "-1" becomes
	// 0xffffffff because the fields are unsigned.
	struct {
		const char *respawn;
		uint32_t threshold, timeout, retry;
	} cases[] = {
		{"[]", 3600, 5, 5},
		{R"(["10"])", 10, 5, 5},
		{R"(["10","2","3","4","5"])", 10, 2, 3},
		{R"(["5","1","-1"])", 5, 1, 0xffffffffu},
		{R"([7,"2"])", 7, 2, 5},
	};
	for (auto &c : cases) {
		parsed p(std::string(R"({"command":["x"],"respawn":)") + c.respawn + "}");
		ASSERT_TRUE(p.in->respawn) << c.respawn;
		EXPECT_EQ(p.in->respawn_threshold, c.threshold) << c.respawn;
		EXPECT_EQ(p.in->respawn_timeout, c.timeout) << c.respawn;
		EXPECT_EQ(p.in->respawn_retry, c.retry) << c.respawn;
	}
}

TEST(InstanceParse, Validity)
{
	// A command of the wrong type counts as absent, but a wrong element inside a list or table
	// makes the whole record invalid, except in watch and data, which take mixed elements.
	struct {
		const char *desc;
		bool valid;
	} cases[] = {
		{R"({})", true},  // no command: a record that is never started
		{R"({"command":[]})", false},
		{R"({"command":["a",1]})", false},
		{R"({"command":["a"],"nice":21})", false},
		{R"({"command":["a"],"nice":-21})", false},
		{R"({"command":["a"],"nice":-20})", true},
		{R"({"command":["a"],"nice":276})", true},  // low 8 bits: 20
		{R"({"command":["a"],"env":{"A":1}})", false},
		{R"({"command":["a"],"netdev":["lo",2]})", false},
		{R"({"command":["a"],"file":[true]})", false},
		{R"({"command":["a"],"limits":{"core":0}})", false},
		{R"({"command":["a"],"error":[1]})", false},
		{R"({"command":["a"],"watch":[1,"x"]})", true},
		{R"({"command":["a"],"data":{"x":1,"y":[1]}})", true},
		{R"({"command":"a"})", true},  // wrong type: counts as absent
	};
	for (auto &c : cases) {
		parsed p(c.desc);
		EXPECT_EQ(p.in->valid, c.valid) << c.desc;
	}
	// 276 is 256 + 20, so the low byte passes the range check that 21 fails, and the record holds
	// 20.
	parsed n(R"({"command":["a"],"nice":276})");
	EXPECT_EQ(n.in->nice, 20);
}

TEST(InstanceParse, FirstOfEqualNamesAndResolution)
{
	// Two env members of one name (JSON cannot say this): the first counts.
	struct service srv = {};
	srv.name = "svc";
	struct tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	void *i = tlvmsg_open_table(&b, "i");
	void *c = tlvmsg_open_array(&b, "command");
	tlvmsg_add_string(&b, nullptr, "/bin/true");
	tlvmsg_close_array(&b, c);
	void *e = tlvmsg_open_table(&b, "env");
	tlvmsg_add_string(&b, "A", "first");
	tlvmsg_add_string(&b, "A", "second");
	tlvmsg_close_table(&b, e);
	void *n = tlvmsg_open_array(&b, "netdev");
	tlvmsg_add_string(&b, nullptr, "lo");
	tlvmsg_add_string(&b, nullptr, "no-such-dev0");
	tlvmsg_close_array(&b, n);
	tlvmsg_close_table(&b, i);
	struct instance *in = instance_new(&srv, "i", (const struct tlv_attr *)tlvmsg_data(b.head));
	ASSERT_TRUE(in && in->valid);
	struct attrlist_node *a = attrlist_find(&in->env, "A");
	ASSERT_TRUE(a);
	EXPECT_STREQ(tlvmsg_get_string(a->attr), "first");
	// An unknown device leaves the record valid with index 0, a number that no Linux interface
	// has, so it can be told from a real one such as lo.
	EXPECT_GT(attrlist_find(&in->netdev, "lo")->ifindex, 0);
	EXPECT_EQ(attrlist_find(&in->netdev, "no-such-dev0")->ifindex, 0);
	instance_free(in);
	tlv_buf_free(&b);
}

TEST(InstanceParse, UnknownUserIsKeptAndFlagged)
{
	parsed p(R"({"command":["a"],"user":"no-such-user-x","group":"no-such-group-x"})");
	ASSERT_TRUE(p.in->valid);
	EXPECT_STREQ(p.in->user, "no-such-user-x");
	EXPECT_TRUE(p.in->user_missing);
	EXPECT_TRUE(p.in->group_missing);
	// The uid of an unknown user is 0, the same as that of root. Only user_missing tells the two
	// apart, so code that uses the uid has to look at the flag first.
	EXPECT_EQ(p.in->uid, 0u);
	parsed r(R"({"command":["a"],"user":"root"})");
	EXPECT_FALSE(r.in->user_missing);
}

// Each row appends its text to the same base, so the outcome depends on that text alone. Rows
// marked false are differences that instance_config_changed does not report, such as another
// term_timeout or added triggers.
TEST(InstanceCompare, WhatCounts)
{
	const std::string base = R"("command":["/bin/sleep","1"],"env":{"A":"1"},"nice":1)";
	struct {
		const char *extra;  // appended to the base description
		bool changed;
	} cases[] = {
		{"", false},
		{R"(,"data":{"x":1})", false},
		{R"(,"term_timeout":9)", false},
		{R"(,"reload_signal":1)", false},
		{R"(,"stdout":true,"stderr":true)", false},
		{R"(,"triggers":[["a",[["run_script","x"]]]])", false},
		{R"(,"watch":["obj"])", false},
		{R"(,"no_new_privs":true)", false},
		{R"(,"facility":"user")", true},
		{R"(,"user":"root")", true},
		{R"(,"group":"root")", true},
		{R"(,"pidfile":"/tmp/x.pid")", true},
		{R"(,"respawn":[])", true},
		{R"(,"limits":{"core":"0"})", true},
		{R"(,"error":["broken"])", true},
		{R"(,"file":["/nonexistent"])", true},
		{R"(,"netdev":["lo"])", true},
		{R"(,"seccomp":"/x")", true},
	};
	parsed old("{" + base + "}");
	for (auto &c : cases) {
		parsed n("{" + base + c.extra + "}");
		EXPECT_EQ(instance_config_changed(old.in, n.in), c.changed) << c.extra;
	}
	parsed cmd(R"({"command":["/bin/sleep","2"],"env":{"A":"1"},"nice":1})");
	EXPECT_TRUE(instance_config_changed(old.in, cmd.in));
	parsed env(R"({"command":["/bin/sleep","1"],"env":{"A":"2"},"nice":1})");
	EXPECT_TRUE(instance_config_changed(old.in, env.in));
	// Here the old record is the invalid one, and a valid successor has to be reported as changed.
	parsed invalid(R"({"command":[]})");
	EXPECT_TRUE(instance_config_changed(invalid.in, old.in));
}

TEST(InstanceCompare, FileContent)
{
	char path[] = "/tmp/svcd-file-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "one\n", 4), 4);
	std::string desc = std::string(R"({"command":["a"],"file":[")") + path + "\"]}";
	parsed a(desc);
	parsed same(desc);
	EXPECT_FALSE(instance_config_changed(a.in, same.in));
	// The description stays the same while the content grows from "one\n" to "one\ntwo\n". The
	// difference shows because the first record holds the digest taken when it was parsed, before
	// this write.
	ASSERT_EQ(write(fd, "two\n", 4), 4);
	parsed changed(desc);
	EXPECT_TRUE(instance_config_changed(a.in, changed.in));
	close(fd);
	unlink(path);
}

// What a `file` entry may name: only regular files are read, without
// blocking on a FIFO or reading a device for ever, and within a size bound.
TEST(InstanceParse, FileDigestOnlyOfRegularFiles)
{
	char dir[] = "/tmp/svcd-digest-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string d = dir;
	ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
	int fd = open((d + "/abc").c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_EQ(write(fd, "abc", 3), 3);
	close(fd);
	ASSERT_EQ(symlink((d + "/abc").c_str(), (d + "/link").c_str()), 0);
	fd = open((d + "/huge").c_str(), O_CREAT | O_WRONLY, 0600);
	// ftruncate makes a sparse file one byte over the bound, so the size check is reached without
	// writing that much data.
	ASSERT_EQ(ftruncate(fd, (off_t)FILE_DIGEST_MAX + 1), 0);
	close(fd);

	static const uint8_t abc[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
					0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
	// Expected where no content is digested: the record stays valid and the digest is left as zero
	// bytes, so a missing file and a FIFO look alike.
	static const uint8_t zero[16] = {};
	struct {
		std::string path;
		const uint8_t *digest;
	} cases[] = {
		{d + "/abc", abc},
		{d + "/link", abc},
		{d + "/fifo", zero},
		{"/dev/zero", zero},
		{d + "/huge", zero},
		{d + "/missing", zero},
	};
	for (auto &c : cases) {
		parsed p(R"({"command":["a"],"file":[")" + c.path + "\"]}");
		ASSERT_TRUE(p.in->valid) << c.path;
		struct attrlist_node *n;
		attrlist_for_each(&p.in->file, n)
			EXPECT_EQ(memcmp(n->md5, c.digest, 16), 0) << c.path;
	}
	for (const char *f : {"/abc", "/link", "/fifo", "/huge"})
		unlink((d + f).c_str());
	rmdir(dir);
}

// The argument vector has room for 63 arguments: a longer command is
// refused rather than started without its tail.
TEST(InstanceParse, ArgumentLimit)
{
	auto command = [](int n) {
		std::string c = R"({"command":[)";
		for (int i = 0; i < n; i++)
			c += std::string(i ? "," : "") + "\"a" + std::to_string(i) + "\"";
		return c + "]}";
	};
	// The temporary record lives to the end of the statement, so valid is read before the
	// destructor frees it.
	EXPECT_TRUE(parsed(command(INSTANCE_ARGS_MAX)).in->valid);
	EXPECT_FALSE(parsed(command(INSTANCE_ARGS_MAX + 1)).in->valid);
}

TEST(InstanceMerge, TakesDescriptionKeepsTimeouts)
{
	parsed old(R"({"command":["a"],"data":{"v":1},"term_timeout":3,"reload_signal":1})");
	parsed n(R"({"command":["b"],"data":{"v":2},"term_timeout":9,"reload_signal":0,"respawn":["1","2","3"]})");
	// The old record takes over command, data and respawn but keeps its own term_timeout,
	// reload_signal and name. Both records are freed by their destructors afterwards, so the move
	// must leave the new one fit to be freed too.
	instance_config_move(old.in, n.in);
	EXPECT_EQ(old.in->term_timeout, 3u);
	EXPECT_EQ(old.in->reload_signal, 1);
	EXPECT_TRUE(old.in->respawn);
	EXPECT_EQ(old.in->respawn_retry, 3u);
	EXPECT_STREQ(tlvmsg_get_string((struct tlv_attr *)tlvmsg_data(old.in->command)), "b");
	struct attrlist_node *v = attrlist_find(&old.in->data, "v");
	ASSERT_TRUE(v);
	EXPECT_EQ(tlvmsg_get_u32(v->attr), 2u);
	EXPECT_STREQ(old.in->name, "i");
}

TEST(InstanceLimits, ParseAndApply)
{
	// In a child, so that the test process keeps its own limits.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct rlimit before, after;
		getrlimit(RLIMIT_NOFILE, &before);
		// Each failed check sets a bit of its own, so the exit status names them: 5 means that the
		// first call was refused (1) and that junk or an empty string was accepted (4).
		int bad = 0;
		if (!instance_apply_limit(RLIMIT_NOFILE, "64"))
			bad |= 1;
		getrlimit(RLIMIT_NOFILE, &after);
		// A single number sets the soft limit and leaves the hard one alone. The pair "32 48" has
		// to come after this: it lowers the hard limit to 48, and an unprivileged process could
		// not go back up to 64.
		if (after.rlim_cur != 64 || after.rlim_max != before.rlim_max)
			bad |= 2;
		if (instance_apply_limit(RLIMIT_NOFILE, "junk") || instance_apply_limit(RLIMIT_NOFILE, ""))
			bad |= 4;
		if (!instance_apply_limit(RLIMIT_NOFILE, "32 48"))
			bad |= 8;
		getrlimit(RLIMIT_NOFILE, &after);
		if (after.rlim_cur != 32 || after.rlim_max != 48)
			bad |= 16;
		_exit(bad);
	}
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InstanceFacility, Names)
{
	// Names match without regard to case, "security" is another name for the auth facility, and an
	// unknown name gives -1 rather than a default.
	EXPECT_EQ(instance_facility("LOCAL3"), LOG_LOCAL3);
	EXPECT_EQ(instance_facility("security"), LOG_AUTH);
	EXPECT_EQ(instance_facility("Daemon"), LOG_DAEMON);
	EXPECT_EQ(instance_facility("local8"), -1);
}

TEST(TriggerType, Match)
{
	// Only the text before the first ".*" is compared, so "a.*.b" comes down to "a" and matches
	// "a.x". Without ".*" the whole strings must be equal.
	struct {
		const char *trigger, *type;
		bool match;
	} cases[] = {
		{"interface.*", "interface.update", true},
		{"interface.*", "interface.down", true},
		{"interface.*", "interfaces", true},  // a plain prefix of the text before ".*"
		{"interface.*", "iface.update", false},
		{"config.change", "config.change", true},
		{"config.change", "config.changed", false},
		{"a.*.b", "a.x", true},
	};
	for (auto &c : cases)
		EXPECT_EQ(trigger_type_match(c.trigger, c.type), c.match) << c.trigger << " " << c.type;
}

// A fork that fails for want of processes leaves a supervised instance on its
// restart timer, and it starts once forking works again.
TEST(InstanceStart, ForkFailureRetriedOnRespawnTimer)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to change to an unprivileged user";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		int bad = 0;
		// The group goes first, since setgid would be refused once setuid has given up root. Root
		// itself would not do for this test, as Linux does not hold it to RLIMIT_NPROC.
		if (setgid(65534) || setuid(65534))
			_exit(100);
		if (evloop_init() < 0)
			abort();
		trigger_init();
		// The limit counts the processes of the user, and this child is already one, so with a
		// soft limit of 1 the next fork fails. The hard limit of 64 lets the soft one be raised
		// again later without privileges.
		struct rlimit rl = {1, 64};
		setrlimit(RLIMIT_NPROC, &rl);
		parsed sup(R"({"command":["/bin/sleep","5"],"respawn":["3600","1","5"]})");
		parsed plain(R"({"command":["/bin/sleep","5"]})");
		instance_start(sup.in);
		instance_start(plain.in);
		if (instance_running(sup.in) || !sup.in->timer.pending)
			bad |= 1;  // not waiting for a retry
		if (instance_running(plain.in) || plain.in->timer.pending)
			bad |= 2;
		rl.rlim_cur = 64;
		setrlimit(RLIMIT_NPROC, &rl);
		// The respawn timeout of sup is 1 s, so its retry falls within these 1500 ms, and the 5 s
		// sleep is still running when it is checked. The plain instance has no timer and must stay
		// down.
		evloop_run_timeout(1500);
		if (!instance_running(sup.in))
			bad |= 4;  // the retry did not start it
		if (instance_running(plain.in))
			bad |= 8;
		// The started sleep is a process of its own and would outlive this child's _exit.
		if (instance_running(sup.in))
			kill(sup.in->proc.pid, SIGKILL);
		_exit(bad);
	}
	int status;
	waitpid(pid, &status, 0);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
