// Log reader lines: names, record parsing, the local and the network format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "sysbox/logread/logfmt.h"
#include "vazavuz/tlvmsg.h"

namespace {

// 2023-11-14 22:13:20.123 UTC
constexpr int64_t T = 1700000000123LL;

// Both helpers format into the one shared buffer and return a copy, so a result stays valid after
// the next call.
class logread_format : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The date text is in local time, so the expected strings hold only with a fixed zone;
		// tzset makes the C library take up the change.
		setenv("TZ", "UTC", 1);
		tzset();
	}
	std::string line(const logfmt_record &r, bool stamp = false)
	{
		size_t n = logfmt_line(buf, &r, stamp);
		// Checks that the returned length is the stored one and that the NUL sits right behind it,
		// also for lines that were cut.
		EXPECT_EQ(n, strlen(buf));
		return std::string(buf, n);
	}
	std::string net(const logfmt_record &r, const logfmt_net &o)
	{
		size_t n = logfmt_net_line(buf, &r, &o);
		EXPECT_EQ(n, strlen(buf));
		return std::string(buf, n);
	}
	char buf[LOGFMT_BUF];
};

// The id is fixed at 1 because neither line format prints it. Only the msg pointer is kept, so the
// text must outlive the record.
logfmt_record rec(uint32_t prio, uint32_t source, const char *msg, int64_t t = T)
{
	return logfmt_record{ msg, 1, prio, source, t };
}

TEST_F(logread_format, LocalLines)
{
	EXPECT_EQ(line(rec(6, 0, "[    1.000] eth0 up")), "Tue Nov 14 22:13:20 2023 kern.info kernel: [    1.000] eth0 up\n");
	// Priority 30 is 24 + 6, hence daemon.info. The kernel mark depends on the source alone, not
	// on the facility.
	EXPECT_EQ(line(rec(30, 1, "ntpd[12]: synced")), "Tue Nov 14 22:13:20 2023 daemon.info ntpd[12]: synced\n");
	// Through /dev/log without a priority: kern.emerg, but no kernel mark.
	EXPECT_EQ(line(rec(0, 1, "plain")), "Tue Nov 14 22:13:20 2023 kern.emerg plain\n");
	EXPECT_EQ(line(rec(30, 1, "")), "Tue Nov 14 22:13:20 2023 daemon.info \n");
}

TEST_F(logread_format, Stamp)
{
	EXPECT_EQ(line(rec(30, 1, "x"), true), "Tue Nov 14 22:13:20 2023 [1700000000.123] daemon.info x\n");
	// Five milliseconds must be padded to "005"; without the zeros the stamp would read as half a
	// second.
	EXPECT_EQ(line(rec(6, 0, "k", 1700000000005LL), true), "Tue Nov 14 22:13:20 2023 [1700000000.005] kern.info kernel: k\n");
	logfmt_net o = { nullptr, nullptr, true };
	EXPECT_EQ(net(rec(30, 1, "x"), o), "<30>Nov 14 22:13:20 [1700000000.123] x");
}

TEST_F(logread_format, NetworkLines)
{
	logfmt_net none = {};
	logfmt_net both = { "gw", "pre fix", false };
	logfmt_net host = { "gw", nullptr, false };
	EXPECT_EQ(net(rec(30, 1, "ntpd: synced"), none), "<30>Nov 14 22:13:20 ntpd: synced");
	EXPECT_EQ(net(rec(6, 0, "eth0 up"), both), "<6>Nov 14 22:13:20 gw pre fix: kernel: eth0 up");
	// The network line sends the priority as a number, 86 being 80 + 6, where the local line would
	// spell out authpriv.info.
	EXPECT_EQ(net(rec(86, 1, "login"), host), "<86>Nov 14 22:13:20 gw login");
	// A day below 10 keeps its blank, as the date text has it.
	EXPECT_EQ(net(rec(13, 1, "m", 1704067200000LL), none), "<13>Jan  1 00:00:00 m");
}

TEST_F(logread_format, LongLinesAreCut)
{
	std::string text(2000, 'x');
	std::string l = line(rec(30, 1, text.c_str()));
	ASSERT_EQ(l.size(), LOGFMT_BUF - 1);
	// The prefix takes 37 characters, which leaves 1114 of the 2000 for the text.
	EXPECT_EQ(l.substr(0, 37), "Tue Nov 14 22:13:20 2023 daemon.info ");
	EXPECT_EQ(l.back(), 'x');  // the newline is lost with the rest

	logfmt_net o = { "gw", "p", true };
	std::string n = net(rec(30, 1, text.c_str()), o);
	ASSERT_EQ(n.size(), LOGFMT_BUF - 1);
	// The pieces before the text are 4, 16, 17, 3 and 3 characters long, 43 in all, so two
	// characters of text complete the 45.
	EXPECT_EQ(n.substr(0, 45), "<30>Nov 14 22:13:20 [1700000000.123] gw p: xx");

	// A host name alone past the limit: later pieces get no room at all.
	std::string big(1200, 'h');
	logfmt_net h = { big.c_str(), "p", false };
	n = net(rec(6, 0, "text"), h);
	ASSERT_EQ(n.size(), LOGFMT_BUF - 1);
	// "<6>" and the 16-character date fill the first 19 places. Everything after them must be host
	// name, with no trace of the prefix, the kernel mark or the text.
	EXPECT_EQ(n.find_first_not_of('h', 19), std::string::npos);
}

TEST(logread_names, Facilities)
{
	// 143 is 136 + 7, so the severity bits must not disturb the facility. 1024 + 30 sets a bit
	// above the mask, which is dropped and leaves 24. 96, 120 and 200 fall on values without a
	// row.
	const struct {
		uint32_t prio;
		const char *name;
	} cases[] = {
		{ 0, "kern" }, { 8, "user" }, { 16, "mail" }, { 24, "daemon" }, { 32, "auth" },
		{ 40, "syslog" }, { 48, "lpr" }, { 56, "news" }, { 64, "uucp" }, { 72, "cron" },
		{ 80, "authpriv" }, { 88, "ftp" }, { 96, "<unknown>" }, { 120, "<unknown>" },
		{ 128, "local0" }, { 143, "local1" }, { 184, "local7" }, { 192, "mark" },
		{ 200, "<unknown>" }, { 1024 + 30, "daemon" },
	};
	for (const auto &c : cases)
		EXPECT_STREQ(logfmt_facility(c.prio), c.name) << c.prio;
	const char *sev[] = { "emerg", "alert", "crit", "err", "warn", "notice", "info", "debug" };
	// Adding 24 puts facility bits above each severity, to show that they are masked off.
	for (uint32_t i = 0; i < 8; i++)
		EXPECT_STREQ(logfmt_severity(24 + i), sev[i]) << i;
}

// A record message built the way the daemon sends it, with one member left
// out (-1: none) or given the wrong type.
std::string record_msg(int leave_out, bool wrong_type = false)
{
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	if (leave_out != 0)
		tlvmsg_add_string(&b, "msg", "hello");
	if (leave_out != 1)
		tlvmsg_add_u32(&b, "id", 7);
	if (leave_out != 2) {
		// The name stays the same and only the type differs, so a refusal must come from the type
		// check.
		if (wrong_type)
			tlvmsg_add_string(&b, "priority", "30");
		else
			tlvmsg_add_u32(&b, "priority", 30);
	}
	if (leave_out != 3)
		tlvmsg_add_u32(&b, "source", 1);
	if (leave_out != 4)
		tlvmsg_add_u64(&b, "time", (uint64_t)T);
	// The raw length includes the header, so the string holds the whole attribute that
	// logfmt_parse expects. The copy has to be made before the buffer is freed.
	std::string s((const char *)b.head, tlv_raw_len(b.head));
	tlv_buf_free(&b);
	return s;
}

TEST(logread_parse, Record)
{
	// r.msg points into m, so the text is compared before the loop below assigns m again.
	std::string m = record_msg(-1);
	logfmt_record r;
	ASSERT_TRUE(logfmt_parse((const tlv_attr *)m.data(), &r));
	EXPECT_STREQ(r.msg, "hello");
	EXPECT_EQ(r.id, 7u);
	EXPECT_EQ(r.priority, 30u);
	EXPECT_EQ(r.source, 1u);
	EXPECT_EQ(r.time_ms, T);

	// The index follows the leave_out numbers in record_msg, so each of the five members is
	// missing once while the other four are present.
	for (int i = 0; i < 5; i++) {
		m = record_msg(i);
		EXPECT_FALSE(logfmt_parse((const tlv_attr *)m.data(), &r)) << "without member " << i;
	}
	m = record_msg(-1, true);
	EXPECT_FALSE(logfmt_parse((const tlv_attr *)m.data(), &r)) << "priority as a string";
}

}  // namespace
