// Log reader lines: name tables, record parsing and the two line formats.
#include "sysbox/logread/logfmt.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "vazavuz/tlvmsg.h"

namespace {

// The value is the priority already masked but not shifted, so facilities step by 8: priority 30 &
// 0x3f8 is 24, the "daemon" row.
struct code_name {
	uint32_t value;
	const char *name;
};

// In name order; the first match wins, so the alias rows never do.
constexpr code_name facilities[] = {
	{ 32, "auth" }, { 80, "authpriv" }, { 72, "cron" }, { 24, "daemon" },
	{ 88, "ftp" }, { 0, "kern" }, { 48, "lpr" }, { 16, "mail" },
	{ 192, "mark" }, { 56, "news" }, { 32, "security" }, { 40, "syslog" },
	{ 8, "user" }, { 64, "uucp" },
	{ 128, "local0" }, { 136, "local1" }, { 144, "local2" }, { 152, "local3" },
	{ 160, "local4" }, { 168, "local5" }, { 176, "local6" }, { 184, "local7" },
};

// Each value from 0 to 7 has a row, so logfmt_severity never falls through to "<unknown>".
constexpr code_name severities[] = {
	{ 1, "alert" }, { 2, "crit" }, { 7, "debug" }, { 0, "emerg" },
	{ 3, "err" }, { 3, "error" }, { 6, "info" }, { 16, "none" },
	{ 5, "notice" }, { 0, "panic" }, { 4, "warn" }, { 4, "warning" },
};

// N is deduced from the table, so rows can be added without keeping a count. The result is a
// string literal that callers must not free.
template <size_t N>
const char *lookup(const code_name (&table)[N], uint32_t value)
{
	for (const auto &c : table)
		if (c.value == value)
			return c.name;
	return "<unknown>";
}

// These indexes address both record_policy and the parsed tb array, so the two orders must stay
// the same.
enum { M_MSG, M_ID, M_PRIO, M_SOURCE, M_TIME, M_MAX };
constexpr tlvmsg_policy record_policy[M_MAX] = {
	{ "msg", TLVMSG_TYPE_STRING },
	{ "id", TLVMSG_TYPE_INT32 },
	{ "priority", TLVMSG_TYPE_INT32 },
	{ "source", TLVMSG_TYPE_INT32 },
	{ "time", TLVMSG_TYPE_INT64 },
};

// The C library's date text ("Thu Jan  1 00:00:00 1970") without its newline.
struct date_text {
	char s[64] = "";
	explicit date_text(int64_t ms)
	{
		time_t t = (time_t)(ms / 1000);
		// ctime_r returns null for a year it cannot express; the date is then empty and the rest
		// of the line is still built.
		if (!ctime_r(&t, s))
			s[0] = '\0';
		s[strcspn(s, "\n")] = '\0';
	}
};

// "[seconds.millis] ", the -t stamp.
struct stamp_text {
	char s[48] = "";
	stamp_text(int64_t ms, bool want)
	{
		if (want)
			snprintf(s, sizeof(s), "[%lu.%03u] ", (unsigned long)(ms / 1000), (unsigned)(ms % 1000));
	}
};

// Appends pieces as far as they fit before the last byte of the buffer.
struct line_builder {
	logfmt_buf buf;
	size_t len = 0;
	void add(std::string_view piece)
	{
		// One byte stays reserved for the NUL. Since len grows by at most room, it never passes
		// size - 1 and this subtraction cannot wrap; once the buffer is full, later pieces add
		// nothing.
		size_t room = buf.size() - 1 - len;
		size_t n = piece.size() < room ? piece.size() : room;
		if (n)
			memcpy(buf.data() + len, piece.data(), n);
		len += n;
		buf[len] = '\0';
	}
};

}  // namespace

const char *logfmt_facility(uint32_t priority)
{
	return lookup(facilities, priority & 0x3f8);
}

const char *logfmt_severity(uint32_t priority)
{
	return lookup(severities, priority & 7);
}

logfmt_frame logfmt_next_frame(std::span<const char> data, size_t buffer_len)
{
	// The length sits in the header, so it cannot be read until the whole header is at hand.
	if (data.size() < TLV_ATTR_HDR_LEN)
		return {logfmt_frame::MORE, 0};
	auto *attr = (const tlv_attr *)data.data();
	// The raw length counts the header itself, so a smaller one is impossible and gives no point
	// from which to find the next record.
	if (tlv_raw_len(attr) < TLV_ATTR_HDR_LEN)
		return {logfmt_frame::BROKEN, 0};
	size_t size = tlv_pad_len(attr);
	// This test must come before the one against data.size(). With a 16384-byte buffer, a
	// 20000-byte record could never become complete, and answering MORE would wait forever.
	if (size > buffer_len)
		return {logfmt_frame::SKIP, size};
	if (size > data.size())
		return {logfmt_frame::MORE, 0};
	return {logfmt_frame::RECORD, size};
}

// On false, rec is left untouched. On true, rec->msg points into attr, which must outlive it.
bool logfmt_parse(const tlv_attr *attr, logfmt_record *rec)
{
	tlv_attr *tb[M_MAX];
	if (tlvmsg_parse(record_policy, M_MAX, tb, tlv_data(attr), tlv_len(attr)) < 0)
		return false;
	for (auto *m : tb)
		if (!m)
			return false;
	rec->msg = tlvmsg_get_string(tb[M_MSG]);
	rec->id = tlvmsg_get_u32(tb[M_ID]);
	rec->priority = tlvmsg_get_u32(tb[M_PRIO]);
	rec->source = tlvmsg_get_u32(tb[M_SOURCE]);
	rec->time_ms = (int64_t)tlvmsg_get_u64(tb[M_TIME]);
	return true;
}

size_t logfmt_line(logfmt_buf buf, const logfmt_record *rec, bool stamp)
{
	date_text date(rec->time_ms);
	stamp_text st(rec->time_ms, stamp);
	int n = snprintf(buf.data(), buf.size(), "%s %s%s.%s%s %s\n", date.s, st.s,
			 logfmt_facility(rec->priority), logfmt_severity(rec->priority),
			 rec->source == LOGFMT_SRC_KERNEL ? " kernel:" : "", rec->msg);
	if (n < 0) {
		buf[0] = '\0';
		return 0;
	}
	// snprintf returns the length it wanted, not what it stored: a line of 2038 characters is
	// reported as 1151.
	return (size_t)n < buf.size() ? (size_t)n : buf.size() - 1;
}

size_t logfmt_net_line(logfmt_buf buf, const logfmt_record *rec, const logfmt_net *net)
{
	line_builder b{ buf };
	buf[0] = '\0';
	// The longest value, "<4294967295>", takes 13 bytes with its NUL.
	char prio[16];
	snprintf(prio, sizeof(prio), "<%u>", rec->priority);
	b.add(prio);
	date_text dt(rec->time_ms);
	std::string_view date = dt.s;
	// Drops the weekday and year: "Tue Nov 14 22:13:20 2023" gives "Nov 14 22:13:20 " with its
	// trailing blank. The size check covers the empty date, for which substr(4) would throw.
	b.add(date.size() > 4 ? date.substr(4, 16) : std::string_view());
	stamp_text st(rec->time_ms, net->stamp);
	b.add(st.s);
	if (net->hostname) {
		b.add(net->hostname);
		b.add(" ");
	}
	if (net->prefix) {
		b.add(net->prefix);
		b.add(": ");
	}
	if (rec->source == LOGFMT_SRC_KERNEL)
		b.add("kernel: ");
	b.add(rec->msg);
	return b.len;
}
