// The `system` bus object.
#include "svcd/system.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "svcd/imagecheck.h"
#include "svcd/nullio.h"
#include "svcd/svcd.h"
#include "svcd/upgrade.h"
#include "vazavuz/applog.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Answers the calls on the `system` object. Methods that return data collect it in a reply_buf,
// whose send turns a failed append into an error status. Board and system figures come from system
// calls and from files under /proc, /sys, /tmp and /etc; image checks fork a validator and read
// its JSON through a pipe, and m_fwupgrade decides on that result before it hands over to
// upgrade_exec. The hooks are the link to process 1: system_object_add copies them before it
// publishes the object, and an unset one turns its feature off.
system_hooks hooks;

// A reply buffer freed on every path.
struct reply_buf {
	tlv_buf b = {};
	int error;  // tlv_buf_init's; appends then fail and set b.error too
	reply_buf() : error(tlv_buf_init(&b, 0)) {}
	~reply_buf() { tlv_buf_free(&b); }
	// A copy would free the same buffer a second time.
	reply_buf(const reply_buf &) = delete;
	reply_buf &operator=(const reply_buf &) = delete;

	// Sends it and answers `status`; a reply that cannot be sent (one
	// larger than the bus takes) answers an error instead.
	int send(hub_context *ctx, hub_request_data *req, int status)
	{
		// The methods do not check most single appends; a failed one is remembered in the buffer
		// and caught here, before anything is sent.
		if (error || tlv_buf_error(&b)) {
			applog(LOG_ERR, "Out of memory for a reply\n");
			return HUB_STATUS_UNKNOWN_ERROR;
		}
		if (hub_send_reply(ctx, req, b.head)) {
			applog(LOG_ERR, "Failed to send a reply of %u bytes\n", tlv_raw_len(b.head));
			return HUB_STATUS_UNKNOWN_ERROR;
		}
		return status;
	}
};

// The first line of `path` up to a tab or newline; false when it does not open.
bool first_line(const char *path, std::string &out)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return false;
	char buf[256];
	// An empty file gives true with an empty string, so a caller that tests only the result does
	// not go on to its next source. A line is cut at 255 characters.
	out.clear();
	if (fgets(buf, sizeof(buf), f))
		out.assign(buf, strcspn(buf, "\t\n"));
	fclose(f);
	return true;
}

// Base 0 accepts decimal, octal and hexadecimal: "12" and "0x1f" are numbers, while an empty
// string, "7 cores" and a value too large for unsigned long are not.
bool plain_number(const char *s)
{
	char *end;
	errno = 0;
	strtoul(s, &end, 0);
	return *s && !*end && !errno;
}

// The value of the first /proc/cpuinfo line whose key is one of `keys`
// (ignoring case); with `no_numbers`, values that are plain numbers are passed.
std::string cpuinfo_value(const char *const *keys, bool no_numbers)
{
	FILE *f = fopen("/proc/cpuinfo", "re");
	if (!f)
		return {};
	char line[256];
	std::string found;
	while (found.empty() && fgets(line, sizeof(line), f)) {
		size_t klen = strcspn(line, "\t:");
		std::string key(line, klen);
		bool wanted = false;
		for (const char *const *k = keys; *k; k++)
			wanted |= !strcasecmp(key.c_str(), *k);
		if (!wanted)
			continue;
		const char *v = line + klen;
		while (*v == '\t')
			v++;
		std::string value(v, strcspn(v, "\t\n"));
		// Drops the colon and space before the value. From "processor\t: 0" the key is "processor"
		// and the value goes from ": 0" to "0", which `no_numbers` passes over, so that a later
		// "model name" line can answer. An empty value leaves `found` empty and the search goes
		// on.
		value = value.size() > 2 ? value.substr(2) : std::string();
		if (no_numbers && plain_number(value.c_str()))
			continue;
		found = value;
	}
	fclose(f);
	return found;
}

// A release value unquoted shell-fashion: only quoted parts and escaped
// characters are kept.
std::string unquote(const char *v)
{
	std::string out;
	// The text 'it'\''s' gives it's: a quoted part, an escaped quote and another quoted part.
	// Unquoted abc is dropped, as is the newline that fgets left at the end. Within quotes a
	// backslash is plain text, and a quote that is never closed takes the rest of the line.
	for (const char *p = v; *p; p++) {
		if (*p == '\'' || *p == '"') {
			const char *q = strchr(p + 1, *p);
			size_t n = q ? (size_t)(q - p - 1) : strcspn(p + 1, "\n");
			out.append(p + 1, n);
			if (!q)
				break;
			p = q;
		} else if (*p == '\\' && p[1]) {
			out += *++p;
		}
	}
	return out;
}

// Without the file the reply has no `release` table at all; lines without '=' and unknown keys are
// passed over. Keys are compared without regard to case.
void add_release(tlv_buf *b)
{
	static const char *const keys[][2] = {
		{"DISTRIB_ID", "distribution"},     {"DISTRIB_RELEASE", "version"},
		{"DISTRIB_REVISION", "revision"},   {"DISTRIB_CODENAME", "codename"},
		{"DISTRIB_TARGET", "target"},       {"DISTRIB_DESCRIPTION", "description"},
	};
	FILE *f = fopen("/etc/quorvel_release", "re");
	if (!f)
		return;
	void *c = tlvmsg_open_table(b, "release");
	char line[512];
	while (fgets(line, sizeof(line), f)) {
		char *eq = strchr(line, '=');
		if (!eq)
			continue;
		*eq = 0;
		for (const auto &k : keys) {
			if (strcasecmp(line, k[0]))
				continue;
			if (tlvmsg_add_string(b, k[1], unquote(eq + 1).c_str()))
				applog(LOG_ERR, "Failed to allocate blob.\n");
			break;
		}
	}
	fclose(f);
	tlvmsg_close_table(b, c);
}

int m_board(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	reply_buf r;
	struct utsname u;
	if (uname(&u) == 0) {
		tlvmsg_add_string(&r.b, "kernel", u.release);
		tlvmsg_add_string(&r.b, "hostname", u.nodename);
	}
	static const char *const system_keys[] = {"system type", "processor", "cpu", "model name", nullptr};
	std::string s = cpuinfo_value(system_keys, true);
	if (!s.empty())
		tlvmsg_add_string(&r.b, "system", s.c_str());

	// The device tree as /proc shows it, or where the kernel keeps it in sysfs.
	const char *dt = access("/proc/device-tree", F_OK) == 0 ? "/proc/device-tree" : "/sys/firmware/devicetree/base";
	std::string model;
	if (!first_line("/tmp/sysinfo/model", model) && !first_line((std::string(dt) + "/model").c_str(), model)) {
		static const char *const machine_keys[] = {"machine", "hardware", nullptr};
		model = cpuinfo_value(machine_keys, false);
	}
	if (!model.empty())
		tlvmsg_add_string(&r.b, "model", model.c_str());

	std::string board;
	if (!first_line("/tmp/sysinfo/board_name", board)) {
		FILE *f = fopen((std::string(dt) + "/compatible").c_str(), "re");
		if (f) {
			char buf[256] = {};
			size_t n = fread(buf, 1, sizeof(buf) - 1, f);
			fclose(f);
			// The property is a list of zero-terminated strings, the most specific first, and
			// strnlen keeps just that one: "vendor,board-a" followed by other entries becomes
			// "vendor-board-a".
			board.assign(buf, strnlen(buf, n));
			for (auto &ch : board)
				if (ch == ',')
					ch = '-';
		}
	}
	if (!board.empty())
		tlvmsg_add_string(&r.b, "board_name", board.c_str());
	add_release(&r.b);
	return r.send(ctx, req, HUB_STATUS_OK);
}

int m_info(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *)
{
	struct sysinfo si;
	time_t now = time(nullptr);
	struct tm tm;
	if (sysinfo(&si) || !localtime_r(&now, &tm))
		return HUB_STATUS_UNKNOWN_ERROR;
	reply_buf r;
	// Seconds shifted by the zone's offset, so that reading them as UTC shows local time: at UTC+1
	// the value is 3600 above `now`.
	tlvmsg_add_u32(&r.b, "localtime", (uint32_t)(now + tm.tm_gmtoff));
	tlvmsg_add_u32(&r.b, "uptime", (uint32_t)si.uptime);
	void *c = tlvmsg_open_array(&r.b, "load");
	// The kernel's fixed-point averages over 1, 5 and 15 minutes, where 65536 stands for 1.0: a
	// load of 0.5 is sent as 32768.
	for (unsigned long l : si.loads)
		tlvmsg_add_u32(&r.b, nullptr, (uint32_t)l);
	tlvmsg_close_array(&r.b, c);
	// The sysinfo amounts count units of mem_unit bytes; the 64-bit type keeps the products from
	// overflowing where unsigned long has 32 bits.
	uint64_t unit = si.mem_unit;
	c = tlvmsg_open_table(&r.b, "memory");
	tlvmsg_add_u64(&r.b, "total", unit * si.totalram);
	tlvmsg_add_u64(&r.b, "free", unit * si.freeram);
	tlvmsg_add_u64(&r.b, "shared", unit * si.sharedram);
	tlvmsg_add_u64(&r.b, "buffered", unit * si.bufferram);
	tlvmsg_close_table(&r.b, c);
	c = tlvmsg_open_table(&r.b, "swap");
	tlvmsg_add_u64(&r.b, "total", unit * si.totalswap);
	tlvmsg_add_u64(&r.b, "free", unit * si.freeswap);
	tlvmsg_close_table(&r.b, c);
	return r.send(ctx, req, HUB_STATUS_OK);
}

int m_reboot(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *)
{
	if (!hooks.reboot)
		return HUB_STATUS_NOT_SUPPORTED;
	hooks.reboot();
	return HUB_STATUS_OK;
}

enum { SIG_PID, SIG_SIGNUM, __SIG_MAX };
const tlvmsg_policy signal_policy[] = {
	{"pid", TLVMSG_TYPE_INT32},
	{"signum", TLVMSG_TYPE_INT32},
};

// Process id 0 and negative ids address groups or every process: refused.
int m_signal(hub_context *, hub_object *, hub_request_data *, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__SIG_MAX];
	if (tlvmsg_parse_attr(signal_policy, __SIG_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	if (!tb[SIG_PID] || !tb[SIG_SIGNUM])
		return HUB_STATUS_INVALID_ARGUMENT;
	int pid = (int)tlvmsg_get_u32(tb[SIG_PID]);
	if (pid <= 0)
		return HUB_STATUS_INVALID_ARGUMENT;
	// Signal 0 passes too: it delivers nothing and only tests that the process exists and may be
	// signalled.
	if (kill(pid, (int)tlvmsg_get_u32(tb[SIG_SIGNUM])) == 0)
		return HUB_STATUS_OK;
	switch (errno) {
	case ESRCH:
		return HUB_STATUS_NOT_FOUND;
	case EPERM:
		return HUB_STATUS_PERMISSION_DENIED;
	case EINVAL:
		return HUB_STATUS_INVALID_ARGUMENT;
	default:
		return HUB_STATUS_UNKNOWN_ERROR;
	}
}

// Runs the image validator and adds the members of its JSON object to `b`.
// 0; -2 when it yields no JSON object or is killed by a signal; -12 when the
// parser cannot be made; minus errno when the pipe or fork fails.
int validate_image(const char *path, tlv_buf *b)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC))
		return -errno;
	pid_t pid = fork();
	if (pid < 0) {
		int e = errno;
		close(fds[0]);
		close(fds[1]);
		return -e;
	}
	if (pid == 0) {
		svcd_child_begin();
		nullio_redirect(true, false, true);
		// The copy on descriptor 1 does not inherit close-on-exec, so it survives the exec while
		// the pipe's original ends are closed by it.
		dup2(fds[1], 1);
		execl("/usr/libexec/validate_firmware_image", "validate_firmware_image", path,
		      (char *)nullptr);
		// Reached only when the exec fails. _exit leaves alone the stdio buffers copied from the
		// parent, which exit would write out a second time.
		_exit(errno);
	}
	// While the parent held a write end of its own, the loop below would never see end of file.
	close(fds[1]);
	imagecheck_reader reader;
	char buf[64];
	ssize_t len;
	// Read to the end, so that the exit below is the validator's own.
	while ((len = read(fds[0], buf, sizeof(buf))) != 0) {
		if (len < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		reader.feed({buf, (size_t)len});
	}
	close(fds[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	// Death by a signal overrules even a complete JSON object; after a normal exit the output
	// alone decides, whatever the exit status.
	if (WIFSIGNALED(status))
		return -2;
	return reader.finish(b);
}

enum { VAL_PATH, __VAL_MAX };
const tlvmsg_policy validate_policy[] = {{"path", TLVMSG_TYPE_STRING}};

int m_validate(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	tlv_attr *tb[__VAL_MAX];
	if (tlvmsg_parse_attr(validate_policy, __VAL_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	if (!tb[VAL_PATH])
		return HUB_STATUS_INVALID_ARGUMENT;
	reply_buf r;
	if (validate_image(tlvmsg_get_string(tb[VAL_PATH]), &r.b))
		return HUB_STATUS_UNKNOWN_ERROR;
	return r.send(ctx, req, HUB_STATUS_OK);
}

enum { UP_PATH, UP_FORCE, UP_BACKUP, UP_PREFIX, UP_COMMAND, UP_OPTIONS, __UP_MAX };
const tlvmsg_policy upgrade_policy[] = {
	{"path", TLVMSG_TYPE_STRING},   {"force", TLVMSG_TYPE_BOOL},
	{"backup", TLVMSG_TYPE_STRING}, {"prefix", TLVMSG_TYPE_STRING},
	{"command", TLVMSG_TYPE_STRING}, {"options", TLVMSG_TYPE_TABLE},
};

int refuse(hub_context *ctx, hub_request_data *req, const char *text, int status)
{
	reply_buf r;
	void *c = tlvmsg_open_table(&r.b, "error");
	tlvmsg_add_string(&r.b, "message", text);
	tlvmsg_close_table(&r.b, c);
	return r.send(ctx, req, status);
}

// A missing member, or one that is not a boolean, counts as false, so an incomplete validator
// result grants nothing.
bool flag(tlv_attr *table, const char *name)
{
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, table, rem)
		if (!strcmp(tlvmsg_name(pos), name) && tlvmsg_type(pos) == TLVMSG_TYPE_BOOL)
			return tlvmsg_get_bool(pos);
	return false;
}

// The variables go into svcd's own environment for upgrade_exec to pass on: {"keep_net": true}
// becomes UPGRADE_OPT_KEEP_NET=1. A bad name or type skips that option only. Names that differ
// just in case share a variable, and the last one wins.
void export_options(tlv_attr *options)
{
	tlv_attr *pos;
	size_t rem;
	tlvmsg_for_each_member(pos, options, rem) {
		const char *name = tlvmsg_name(pos);
		std::string var = "UPGRADE_OPT_";
		bool ok = *name != 0;
		for (const char *p = name; *p; p++) {
			ok &= isalnum((unsigned char)*p) || *p == '_';
			var += (char)toupper((unsigned char)*p);
		}
		if (!ok) {
			fprintf(stderr, "Option \"%s\" contains invalid characters\n", name);
			continue;
		}
		unsigned v;
		switch (tlvmsg_type(pos)) {
		case TLVMSG_TYPE_INT32:
			v = tlvmsg_get_u32(pos);
			break;
		case TLVMSG_TYPE_INT16:
			v = tlvmsg_get_u16(pos);
			break;
		case TLVMSG_TYPE_BOOL:
			v = tlvmsg_get_bool(pos);
			break;
		default:
			fprintf(stderr, "Option \"%s\" has unsupported type: %d\n", name, tlvmsg_type(pos));
			continue;
		}
		setenv(var.c_str(), std::to_string(v).c_str(), 1);
	}
}

int m_fwupgrade(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	// Only root replaces the firmware, whatever the access lists grant; a
	// call without the caller's uid counts as not root.
	if (req->uid != 0)
		return HUB_STATUS_PERMISSION_DENIED;
	tlv_attr *tb[__UP_MAX];
	if (tlvmsg_parse_attr(upgrade_policy, __UP_MAX, tb, msg) == -EBADMSG)
		return HUB_STATUS_INVALID_ARGUMENT;
	// Without a command upgraded would only end process 1 with its usage line.
	if (!tb[UP_PATH] || !tb[UP_PREFIX] || !tb[UP_COMMAND])
		return HUB_STATUS_INVALID_ARGUMENT;
	const char *path = tlvmsg_get_string(tb[UP_PATH]);
	// Only read for the flags below and never sent; refuse builds a reply of its own.
	reply_buf v;
	if (validate_image(path, &v.b))
		return refuse(ctx, req, "Firmware image couldn't be validated", HUB_STATUS_UNKNOWN_ERROR);
	bool valid = flag(v.b.head, "valid"), forceable = flag(v.b.head, "forceable");
	bool allow_backup = flag(v.b.head, "allow_backup");
	bool force = tb[UP_FORCE] && tlvmsg_get_bool(tb[UP_FORCE]);
	// An invalid image that is not forceable is refused even with `force`. With valid false,
	// forceable true and force true all three tests let the call through; the backup test applies
	// to valid images only.
	if (!valid && !forceable)
		return refuse(ctx, req, "Firmware image is broken and cannot be installed",
			      HUB_STATUS_NOT_SUPPORTED);
	if (!valid && !force)
		return refuse(ctx, req, "Firmware image is invalid", HUB_STATUS_NOT_SUPPORTED);
	if (valid && tb[UP_BACKUP] && !allow_backup)
		return refuse(ctx, req, "Firmware image doesn't allow preserving a backup",
			      HUB_STATUS_NOT_SUPPORTED);

	int wdt = hooks.watchdog_fd ? hooks.watchdog_fd() : -1;
	// The environment is touched only after the last refusal, so a refused call leaves no
	// variables behind.
	if (tb[UP_BACKUP])
		setenv("UPGRADE_BACKUP", tlvmsg_get_string(tb[UP_BACKUP]), 1);
	if (tb[UP_OPTIONS])
		export_options(tb[UP_OPTIONS]);
	upgrade_exec(tlvmsg_get_string(tb[UP_PREFIX]), path, tlvmsg_get_string(tb[UP_COMMAND]), wdt);
	// Still here: the hand-over failed and svcd goes on without its variables.
	upgrade_clear_env();
	return HUB_STATUS_UNKNOWN_ERROR;
}

// Six fixed entries and one free slot, which system_object_add fills with the `watchdog` method
// when there is one.
hub_method methods[7] = {
	HUB_METHOD_NOARG("board", m_board),
	HUB_METHOD_NOARG("info", m_info),
	HUB_METHOD_NOARG("reboot", m_reboot),
	HUB_METHOD("signal", m_signal, signal_policy),
	HUB_METHOD("validate_firmware_image", m_validate, validate_policy),
	HUB_METHOD("fwupgrade", m_fwupgrade, upgrade_policy),
};
hub_object_type system_type = {"system", 0, methods, 6};
hub_object system_obj;

}  // namespace

int system_object_add(hub_context *ctx, const system_hooks *h)
{
	hooks = h ? *h : system_hooks{};
	// Starts again from six on each call; otherwise a second call with a watchdog hook would write
	// to methods[7], past the end of the array.
	system_type.n_methods = 6;
	if (hooks.watchdog)
		methods[system_type.n_methods++] = *hooks.watchdog;
	system_obj.name = "system";
	system_obj.type = &system_type;
	system_obj.methods = methods;
	system_obj.n_methods = system_type.n_methods;
	return hub_add_object(ctx, &system_obj);
}
