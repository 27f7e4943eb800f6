// logread: the log daemon's records to standard output, a file or a syslog server.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <regex.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "hub/libhub.h"
#include "sysbox/logread/logfmt.h"
#include "vazavuz/bstream.h"
#include "vazavuz/evloop.h"
#include "vazavuz/netsock.h"

namespace {

constexpr int RETRIES = 10;
constexpr int RECONNECT_MS = 1000;
// A send to a syslog server that takes longer than this counts as failed:
// the connection is dropped and made again, so a stalled peer holds the
// loop for at most this long per record.
constexpr int SEND_TIMEOUT_MS = 2000;
// Room for the largest record the daemon sends (a kernel line of 4095
// characters in its message) with plenty to spare.
constexpr int INPUT_BUF = 16384;

enum out_kind { OUT_STDOUT, OUT_FILE, OUT_NET };

struct options {
	const char *socket = nullptr;
	const char *file = nullptr;
	const char *pidfile = nullptr;
	const char *server = nullptr;
	const char *port = nullptr;
	logfmt_net net = {};
	long lines = 0;
	long long size_limit = 0;  // bytes; 0: no rotation
	bool follow = false;
	bool udp = false;
	bool nul_trailer = false;
	bool have_re = false;
	regex_t re;
};

options opt;

int out_kind = OUT_STDOUT;
bool out_chosen = false;
int out_fd = -1;
int retries = RETRIES;

evloop_timeout reconnect_timer;
evloop_fd net_sock;

// The pipe that came with the reply to `read`.
bstream_fd input;
bool input_open = false;
size_t input_skip = 0;  // bytes of an attribute too large to hold, still to drop

hub_request read_req;
bool read_fd_came = false;

const char usage_text[] =
	"Usage: %s [options]\n"
	"Options:\n"
	"    -s <path>\t\tPath to hub socket\n"
	"    -l\t<count>\t\tGot only the last 'count' messages\n"
	"    -e\t<pattern>\tFilter messages with a regexp\n"
	"    -r\t<server> <port>\tStream message to a server\n"
	"    -F\t<file>\t\tLog file\n"
	"    -S\t<bytes>\t\tLog size\n"
	"    -p\t<file>\t\tPID file\n"
	"    -h\t<hostname>\tAdd hostname to the message\n"
	"    -P\t<prefix>\tPrefix custom text to streamed messages\n"
	"    -f\t\t\tFollow log messages\n"
	"    -u\t\t\tUse UDP as the protocol\n"
	"    -t\t\t\tAdd an extra timestamp\n"
	"    -0\t\t\tUse \\0 instead of \\n as trailer when using TCP\n"
	"\n";

[[noreturn]] void usage(const char *prog)
{
	fprintf(stderr, usage_text, prog);
	exit(1);
}

[[noreturn]] void finish(int status)
{
	if (opt.follow && opt.pidfile)
		unlink(opt.pidfile);
	exit(status);
}

// The pid file is replaced whole, so a reader never sees it half written.
void write_pidfile(const char *path)
{
	std::string tmp = std::string(path) + ".tmp";
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	char buf[24];
	int n = snprintf(buf, sizeof(buf), "%d", (int)getpid());
	bool ok = write(fd, buf, (size_t)n) == n && fsync(fd) == 0;
	if (close(fd) == 0 && ok && rename(tmp.c_str(), path) == 0)
		return;
	unlink(tmp.c_str());
}

int open_file(void)
{
	int fd = open(opt.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0) {
		fprintf(stderr, "failed to open %s: %m\n", opt.file);
		finish(255);
	}
	return fd;
}

// With -S: a file over the limit becomes "<file>.old" and a new one starts.
void rotate_if_full(void)
{
	struct stat st;
	if (!opt.size_limit || fstat(out_fd, &st) < 0 || st.st_size <= opt.size_limit)
		return;
	close(out_fd);
	std::string old = std::string(opt.file) + ".old";
	rename(opt.file, old.c_str());
	out_fd = open_file();
}

void net_disconnect(void)
{
	evloop_fd_delete(&net_sock);
	close(out_fd);
	out_fd = -1;
	evloop_timeout_set(&reconnect_timer, RECONNECT_MS);
}

// Whatever the server says is read and dropped; its end closes the link.
void net_sock_cb(evloop_fd *fd, unsigned int)
{
	char buf[512];
	for (;;) {
		ssize_t n = recv(fd->fd, buf, sizeof(buf), MSG_DONTWAIT);
		if (n > 0 || (n == 0 && opt.udp))
			continue;
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return;
		// A datagram socket only reports an earlier refusal here: the next
		// send fails and reconnects. A stream has ended or broken.
		if (n < 0 && opt.udp)
			return;
		net_disconnect();
		return;
	}
}

void reconnect_cb(evloop_timeout *)
{
	int fd = netsock(opt.udp ? NETSOCK_UDP : NETSOCK_TCP, opt.server, opt.port);
	if (fd < 0) {
		fprintf(stderr, "failed to connect: %m\n");
		evloop_timeout_set(&reconnect_timer, RECONNECT_MS);
		return;
	}
	timeval tv = { SEND_TIMEOUT_MS / 1000, (SEND_TIMEOUT_MS % 1000) * 1000 };
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
	out_fd = fd;
	net_sock.fd = fd;
	net_sock.cb = net_sock_cb;
	if (evloop_fd_add(&net_sock, EVLOOP_READ | EVLOOP_BLOCKING | EVLOOP_ERROR_CB) < 0)
		fprintf(stderr, "failed to watch the connection: %m\n");
	syslog(LOG_INFO, "Logread connected to %s:%s\n", opt.server, opt.port);
}

// One send of the whole line; a short or failed one drops the connection.
void net_send(char *line, size_t len)
{
	if (!opt.udp)
		line[len++] = opt.nul_trailer ? '\0' : '\n';
	ssize_t n;
	do
		n = send(out_fd, line, len, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	if (n == (ssize_t)len)
		return;
	syslog(LOG_INFO, "failed to send log data to %s:%s via %s\n", opt.server, opt.port,
	       opt.udp ? "udp" : "tcp");
	net_disconnect();
}

void handle_record(const tlv_attr *attr)
{
	if (out_fd < 0)
		return;
	logfmt_record rec;
	if (!logfmt_parse(attr, &rec))
		return;
	if (out_kind == OUT_FILE)
		rotate_if_full();
	if (opt.have_re && regexec(&opt.re, rec.msg, 0, nullptr, 0) != 0)
		return;

	// One byte more than a line needs, for the TCP trailer.
	static char line[LOGFMT_BUF + 1];
	logfmt_buf buf(line, LOGFMT_BUF);
	if (out_kind == OUT_NET) {
		net_send(line, logfmt_net_line(buf, &rec, &opt.net));
		return;
	}
	size_t len = logfmt_line(buf, &rec, opt.net.stamp);
	if (write(out_fd, line, len) < 0)
		return;
	if (out_kind == OUT_FILE)
		fsync(out_fd);
}

// Every complete attribute at the front of the stream is one record.
void input_read_cb(bstream *s, int)
{
	for (;;) {
		int len;
		char *data = bstream_get_read_buf(s, &len);
		if (!data || len <= 0)
			return;
		if (input_skip) {
			int n = input_skip < (size_t)len ? (int)input_skip : len;
			bstream_consume(s, n);
			input_skip -= (size_t)n;
			continue;
		}
		logfmt_frame f = logfmt_next_frame({data, (size_t)len}, (size_t)s->r.buffer_len);
		switch (f.kind) {
		case logfmt_frame::MORE:
			return;
		case logfmt_frame::BROKEN:
			// Not a record stream: nothing after this can be framed.
			s->eof = true;
			bstream_state_change(s);
			return;
		case logfmt_frame::SKIP:
			input_skip = f.size;
			continue;
		case logfmt_frame::RECORD:
			handle_record((const tlv_attr *)data);
			bstream_consume(s, (int)f.size);
		}
	}
}

// The daemon closed the pipe or went away.
void input_state_cb(bstream *)
{
	if (opt.follow)
		retries = RETRIES;
	evloop_end();
}

void input_close(void)
{
	if (!input_open)
		return;
	bstream_free(&input.stream);
	close(input.fd.fd);
	input_open = false;
	input_skip = 0;
}

void read_fd_cb(hub_request *, int fd)
{
	input_close();
	input = {};
	input.stream.notify_read = input_read_cb;
	input.stream.notify_state = input_state_cb;
	input.stream.r.buffer_len = INPUT_BUF;
	bstream_fd_init(&input, fd);
	input_open = true;
	read_fd_came = true;
}

int read_status = HUB_STATUS_OK;

// A call that ends without a pipe leaves nothing to wait for.
void read_complete_cb(hub_request *, int status)
{
	if (read_fd_came)
		return;
	read_status = status ? status : HUB_STATUS_NO_DATA;
	fprintf(stderr, "Failed to read log: %s\n", hub_strerror(read_status));
	evloop_end();
}

void choose_output(void)
{
	out_chosen = true;
	if (opt.server && opt.port) {
		out_kind = OUT_NET;
		openlog("logread", LOG_PID, LOG_DAEMON);
		reconnect_timer.cb = reconnect_cb;
		evloop_timeout_set(&reconnect_timer, RECONNECT_MS);
	} else if (opt.file) {
		out_kind = OUT_FILE;
		out_fd = open_file();
	} else {
		out_kind = OUT_STDOUT;
		out_fd = STDOUT_FILENO;
	}
}

void parse_options(int argc, char **argv)
{
	int ch;
	// "+": options end at the first other word, on every C library alike.
	while ((ch = getopt(argc, argv, "+u0fcs:l:r:F:p:S:P:h:e:t")) != -1) {
		switch (ch) {
		case 'u':
			opt.udp = true;
			break;
		case '0':
			opt.nul_trailer = true;
			break;
		case 'f':
			opt.follow = true;
			break;
		case 's':
			opt.socket = optarg;
			break;
		case 'l':
			opt.lines = strtol(optarg, nullptr, 10);
			break;
		case 'r':
			opt.server = optarg;
			if (optind < argc)
				opt.port = argv[optind++];
			break;
		case 'F':
			opt.file = optarg;
			break;
		case 'p':
			opt.pidfile = optarg;
			break;
		case 'S': {
			long long kib = strtoll(optarg, nullptr, 10);
			if (kib < 1)
				kib = 1;
			if (kib > (1LL << 40))
				kib = 1LL << 40;
			opt.size_limit = kib * 1024;
			break;
		}
		case 'P':
			opt.net.prefix = optarg;
			break;
		case 'h':
			opt.net.hostname = optarg;
			break;
		case 'e':
			if (opt.have_re)
				regfree(&opt.re);
			opt.have_re = regcomp(&opt.re, optarg, REG_NOSUB) == 0;
			break;
		case 't':
			opt.net.stamp = true;
			break;
		default:
			usage(argv[0]);
		}
	}
}

}  // namespace

int main(int argc, char **argv)
{
	signal(SIGPIPE, SIG_IGN);
	parse_options(argc, argv);
	if (evloop_init() < 0) {
		fprintf(stderr, "Failed to start the event loop: %m\n");
		return 1;
	}
	hub_context *ctx = hub_connect(opt.socket);
	if (!ctx) {
		fprintf(stderr, "Failed to connect to hub\n");
		return 255;
	}
	hub_add_evloop(ctx);
	if (opt.follow && opt.pidfile)
		write_pidfile(opt.pidfile);

	tlv_buf req = {};
	if (tlv_buf_init(&req, 0) < 0) {
		fprintf(stderr, "Out of memory\n");
		return 1;
	}
	tlvmsg_add_bool(&req, "stream", true);
	if (!opt.follow)
		tlvmsg_add_bool(&req, "oneshot", true);
	if (opt.lines)
		tlvmsg_add_u32(&req, "lines", (uint32_t)opt.lines);
	else if (opt.follow)
		tlvmsg_add_u32(&req, "lines", 0);

	int ret;
	for (;;) {
		uint32_t id;
		ret = hub_lookup_id(ctx, "log", &id);
		if (ret) {
			fprintf(stderr, "Failed to find log object: %s\n", hub_strerror(ret));
			sleep(1);
		} else {
			int left = retries;
			retries = 0;
			if (!out_chosen)
				choose_output();
			read_fd_came = false;
			read_status = hub_invoke_async_fd(ctx, id, "read", req.head, &read_req, -1);
			if (read_status == HUB_STATUS_OK) {
				read_req.fd_cb = read_fd_cb;
				read_req.complete_cb = read_complete_cb;
				hub_complete_request_async(ctx, &read_req);
				evloop_run();
			} else {
				fprintf(stderr, "Failed to read log: %s\n", hub_strerror(read_status));
			}
			ret = read_status;
			input_close();
			// A call that failed (the object went away between the lookup and
			// the call) is one more attempt for a follower, a second apart.
			if (ret && opt.follow && !evloop_cancelled) {
				retries = left;
				sleep(1);
			}
		}
		// SIGTERM or SIGINT: no further attempts.
		if (evloop_cancelled || retries == 0)
			break;
		retries--;
	}

	// A call still out (a signal came first) ends without a word.
	if (read_req.list.next && !list_empty(&read_req.list))
		hub_abort_request(ctx, &read_req);
	hub_free(ctx);
	evloop_done();
	tlv_buf_free(&req);
	if (opt.have_re)
		regfree(&opt.re);
	finish(ret);
}
