// Log reader lines: facility and severity names, the local and the network line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "vazavuz/tlv.h"

// Lines are built in a buffer of this size: a longer one is cut to
// LOGFMT_BUF - 1 characters (and so loses its newline).
constexpr size_t LOGFMT_BUF = 1152;
using logfmt_buf = std::span<char, LOGFMT_BUF>;

enum { LOGFMT_SRC_KERNEL = 0, LOGFMT_SRC_SYSLOG = 1 };

// One record as the log daemon sends it; msg points into the message.
struct logfmt_record {
	const char *msg;
	uint32_t id;
	uint32_t priority;  // facility * 8 + severity
	uint32_t source;
	int64_t time_ms;    // since the epoch
};

// What a network line carries besides the record.
struct logfmt_net {
	const char *hostname;  // none: left out
	const char *prefix;    // none: left out
	bool stamp;
};

// What the bytes at the front of a record stream hold: a whole record of
// `size` bytes (padding included), a record too large for a read buffer of
// `buffer_len` bytes that is skipped (`size` bytes, which may be more than
// are at hand), not enough for either yet, or no record at all (the
// stream cannot be framed any further).
struct logfmt_frame {
	enum { MORE, RECORD, SKIP, BROKEN } kind;
	size_t size;
};
logfmt_frame logfmt_next_frame(std::span<const char> data, size_t buffer_len);

// "kern" ... "local7", "mark" or "<unknown>" for priority & 0x3f8.
const char *logfmt_facility(uint32_t priority);
// "emerg" ... "debug" for priority & 7.
const char *logfmt_severity(uint32_t priority);

// Fills rec from a record message: the members of `attr`, a plain attribute
// whose whole length is at hand. False when one of the five is missing.
bool logfmt_parse(const tlv_attr *attr, logfmt_record *rec);

// "<date> [<stamp>]<facility>.<severity>[ kernel:] <text>\n" as printed and
// written to files. The length, at most LOGFMT_BUF - 1; buf is NUL-terminated.
size_t logfmt_line(logfmt_buf buf, const logfmt_record *rec, bool stamp);
// "<priority><month day time> [stamp][host ][prefix: ][kernel: ]text" as sent
// to a syslog server, without trailer; each piece only as far as it fits.
// The length, at most LOGFMT_BUF - 1; buf is NUL-terminated.
size_t logfmt_net_line(logfmt_buf buf, const logfmt_record *rec, const logfmt_net *net);
