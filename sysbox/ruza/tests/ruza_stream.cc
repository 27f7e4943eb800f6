// Test client of the log daemon: a streaming reader, and a raw datagram sender.
//   ruza-stream [-l LINES] [-o] [-n COUNT]
// makes one `log read` call and prints "id priority source text" per record
// until end of file ("EOF") or COUNT records;
//   ruza-stream -d TEXT [-c COUNT]
// sends TEXT (COUNT times, "%d" in it replaced by the number) to /dev/log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "hub/libhub.h"
#include "sysbox/logread/logfmt.h"

namespace {

bool print_record(const tlv_attr *a)
{
	logfmt_record r;
	if (!logfmt_parse(a, &r))
		return false;
	printf("%u %u %u %s\n", r.id, r.priority, r.source, r.msg);
	fflush(stdout);
	return true;
}

int send_datagrams(const char *text, long count)
{
	int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	if (fd < 0 || connect(fd, (sockaddr *)&sun, sizeof(sun)) < 0) {
		perror("ruza-stream: /dev/log");
		return 1;
	}
	static char line[8192];
	for (long i = 0; i < count; i++) {
		int n = snprintf(line, sizeof(line), text, (int)i);
		while (send(fd, line, (size_t)n, 0) < 0) {
			if (errno != EAGAIN && errno != ENOBUFS) {
				perror("ruza-stream: send");
				return 1;
			}
			usleep(1000);
		}
	}
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	long lines = -1, count = -1;
	bool oneshot = false;
	const char *dgram = nullptr;
	long dgrams = 1;
	int ch;
	while ((ch = getopt(argc, argv, "l:on:d:c:")) != -1) {
		if (ch == 'd')
			dgram = optarg;
		else if (ch == 'c')
			dgrams = atol(optarg);
		else if (ch == 'l')
			lines = atol(optarg);
		else if (ch == 'o')
			oneshot = true;
		else if (ch == 'n')
			count = atol(optarg);
		else
			return 2;
	}
	if (dgram)
		return send_datagrams(dgram, dgrams);
	hub_context *ctx = hub_connect(nullptr);
	uint32_t id;
	if (!ctx || hub_lookup_id(ctx, "log", &id)) {
		fprintf(stderr, "ruza-stream: no log object\n");
		return 1;
	}
	tlv_buf b = {};
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	if (lines >= 0)
		tlvmsg_add_u32(&b, "lines", (uint32_t)lines);
	tlvmsg_add_bool(&b, "oneshot", oneshot);

	static int fd = -1;
	hub_request req;
	if (hub_invoke_async_fd(ctx, id, "read", b.head, &req, -1))
		return 1;
	req.fd_cb = [](hub_request *, int f) { fd = f; };
	int ret = hub_complete_request(ctx, &req, 5000);
	if (ret || fd < 0) {
		fprintf(stderr, "ruza-stream: read failed: %s\n", hub_strerror(ret));
		return 1;
	}
	// The pipe carries whole attributes back to back.
	static char buf[1 << 16];
	size_t have = 0;
	for (;;) {
		while (have >= 4) {
			auto *a = (tlv_attr *)buf;
			size_t len = tlv_pad_len(a);
			if (len < 4 || len > sizeof(buf)) {
				fprintf(stderr, "ruza-stream: bad attribute\n");
				return 1;
			}
			if (have < len)
				break;
			if (!print_record(a)) {
				fprintf(stderr, "ruza-stream: bad record\n");
				return 1;
			}
			memmove(buf, buf + len, have - len);
			have -= len;
			if (count > 0 && --count == 0)
				return 0;
		}
		ssize_t n = read(fd, buf + have, sizeof(buf) - have);
		if (n <= 0)
			break;
		have += (size_t)n;
	}
	printf("EOF\n");
	return 0;
}
