// Bus round trips against dbus-daemon and a raw relay; daemon memory with 100 clients.
// Usage: hub_bench [calls]; pin it to one CPU (taskset -c 0) for steady figures.
// It runs itself in private namespaces with its own /tmp, like the tests.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/libhub.h"
#include "hub/tests/private_ns.h"
#include "hub/tests/procstat.h"
#include "hub/tests/spawn.h"
#include "vazavuz/evloop.h"
#include "vazavuz/netsock.h"

namespace {

// Path of this executable. The bench functions spawn it again with a role flag to get their server
// processes.
std::string self;
// Temporary directory that holds the sockets of each run; main creates it and removes it at the
// end.
std::string dir;

// Ends a child and reaps it. The wait has no limit, so the child must exit on SIGTERM or have
// exited already.
void stop(pid_t pid)
{
	kill(pid, SIGTERM);
	waitpid(pid, nullptr, 0);
}

// Polls every 10 ms, 500 times, so about 5 s, then ends the program. The path exists from bind
// onwards, which can be shortly before the owner listens.
void wait_socket(const std::string &path)
{
	for (int i = 0; i < 500; i++) {
		struct stat st;
		if (stat(path.c_str(), &st) == 0)
			return;
		usleep(10000);
	}
	fprintf(stderr, "no socket %s\n", path.c_str());
	exit(1);
}

// Connects to the Unix socket at path, waiting up to 5 s for it to appear.
int unix_connect(const std::string &path)
{
	for (int i = 0; i < 500; i++) {
		int fd = netsock(NETSOCK_UNIX, path.c_str(), nullptr);
		if (fd >= 0)
			return fd;
		usleep(10000);
	}
	return -1;
}

int unix_listen(const std::string &path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, path.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	// bench_raw uses the same path for each payload, and bind fails on a socket file left from the
	// round before.
	unlink(path.c_str());
	if (bind(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0 || listen(fd, 8) < 0)
		exit(1);
	return fd;
}

// Loops because a stream socket may hand over a message in pieces. End of file and errors both
// give false, even after part of the data.
bool read_full(int fd, char *buf, size_t len)
{
	while (len) {
		ssize_t n = read(fd, buf, len);
		if (n <= 0)
			return false;
		buf += n;
		len -= n;
	}
	return true;
}

// --- servers --------------------------------------------------------------

int hub_echo(hub_context *ctx, hub_object *, hub_request_data *req, const char *, tlv_attr *msg)
{
	hub_send_reply(ctx, req, msg);
	return 0;
}

int run_hub_server(const char *sock)
{
	static const hub_method methods[] = { HUB_METHOD_NOARG("echo", hub_echo) };
	static hub_object_type type = HUB_OBJECT_TYPE("bench", methods);
	static hub_object obj;
	obj.name = "bench";
	obj.type = &type;
	if (evloop_init() < 0)
		abort();
	hub_context *ctx = hub_connect(sock);
	if (!ctx || hub_add_object(ctx, &obj))
		return 1;
	hub_add_evloop(ctx);
	evloop_run();
	return 0;
}

// The string read here points into m and is not freed. A negative return makes sd-bus answer the
// caller with an error.
int dbus_echo(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *s;
	int32_t i;
	if (sd_bus_message_read(m, "si", &s, &i) < 0)
		return -EINVAL;
	return sd_bus_reply_method_return(m, "si", s, i);
}

const sd_bus_vtable dbus_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("Echo", "si", "si", dbus_echo, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_VTABLE_END,
};

// Being a bus client makes sd-bus say Hello to the daemon on start, which a connection needs
// before it can own names or make calls.
sd_bus *dbus_open(const char *addr)
{
	sd_bus *bus = nullptr;
	if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, addr) < 0 ||
	    sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
		return nullptr;
	return bus;
}

int run_dbus_server(const char *addr)
{
	sd_bus *bus = dbus_open(addr);
	// The name is requested last, so a client that can reach it finds the object already in place.
	if (!bus || sd_bus_add_object_vtable(bus, nullptr, "/bench", "org.quorvel.Bench", dbus_vtable, nullptr) < 0 ||
	    sd_bus_request_name(bus, "org.quorvel.Bench", 0) < 0)
		return 1;
	for (;;) {
		int r = sd_bus_process(bus, nullptr);
		if (r < 0)
			return 1;
		// A positive result means that something was handled and more may be queued, so it sleeps
		// only on 0.
		if (r == 0)
			sd_bus_wait(bus, UINT64_MAX);
	}
}

// The relay takes the server's connection first, then the client's, and
// copies bytes both ways.
int run_raw_relay(const char *sock)
{
	int l = unix_listen(sock);
	int a = accept(l, nullptr, nullptr);
	int b = accept(l, nullptr, nullptr);
	char buf[65536];
	struct pollfd p[2] = { { a, POLLIN, 0 }, { b, POLLIN, 0 } };
	for (;;) {
		if (poll(p, 2, -1) < 0)
			return 1;
		for (int i = 0; i < 2; i++) {
			// POLLHUP counts as readable so that a closed peer reaches the read below, which
			// returns 0 and ends the relay.
			if (!(p[i].revents & (POLLIN | POLLHUP)))
				continue;
			ssize_t n = read(p[i].fd, buf, sizeof(buf));
			if (n <= 0)
				return 0;
			// 1 - i is the other side: bytes from p[0] go to p[1] and the reverse.
			if (write(p[1 - i].fd, buf, n) != n)
				return 1;
		}
	}
}

// Answers only once len bytes are in, so len must equal the client's message size or both sides
// wait forever. It ends when the relay closes the connection.
int run_raw_server(const char *sock, size_t len)
{
	int fd = unix_connect(sock);
	std::vector<char> buf(len);
	while (read_full(fd, buf.data(), len))
		if (write(fd, buf.data(), len) != (ssize_t)len)
			return 1;
	return 0;
}

// --- clients --------------------------------------------------------------

struct figure {
	double us;
	double per_s;
};

// Runs n / 10 untimed calls first (2000 for 20000) to warm up, then times n calls as one block and
// returns the mean. n must be at least 1, as it divides.
template <typename F> figure measure(int n, F call)
{
	for (int i = 0; i < n / 10; i++)
		call();
	int64_t t0 = vz_monotonic_ms();
	struct timespec a, b;
	clock_gettime(CLOCK_MONOTONIC, &a);
	for (int i = 0; i < n; i++)
		call();
	clock_gettime(CLOCK_MONOTONIC, &b);
	(void)t0;
	// The nanosecond difference may be negative: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2 s.
	double sec = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
	return { sec / n * 1e6, n / sec };
}

// Leaves b initialised; the caller releases it with tlv_buf_free.
void build_table(tlv_buf *b, const std::string &s)
{
	if (tlv_buf_init(b, 0) < 0)
		abort();
	tlvmsg_add_string(b, "s", s.c_str());
	tlvmsg_add_u32(b, "n", 42);
}

// Also stores the size of the request in *msg_len, which main passes to bench_raw so that the raw
// run moves equally long messages.
figure bench_hub(const std::string &payload, int n, size_t *msg_len)
{
	std::string sock = dir + "/hub.sock";
	pid_t d = spawn({ HUBD_PATH, "-s", sock });
	wait_socket(sock);
	pid_t s = spawn({ self, "--hub-server", sock });
	if (evloop_init() < 0)
		abort();
	hub_context *ctx = hub_connect(sock.c_str());
	uint32_t id = 0;
	// The server registers its object some time after the spawn, so the lookup is repeated until
	// it returns 0.
	for (int i = 0; i < 500 && hub_lookup_id(ctx, "bench", &id); i++)
		usleep(10000);
	tlv_buf b = {};
	build_table(&b, payload);
	// The INVOKE message: header, object id, method, data.
	*msg_len = 8 + 4 + 8 + 12 + 4 + tlv_raw_len(b.head) - 4;
	figure f = measure(n, [&] {
		if (hub_invoke(ctx, id, "echo", b.head, nullptr, nullptr, 5000))
			exit(2);
	});
	tlv_buf_free(&b);
	hub_free(ctx);
	evloop_done();
	stop(s);
	stop(d);
	return f;
}

figure bench_dbus(const std::string &payload, int n)
{
	std::string sock = dir + "/dbus.sock";
	std::string addr = "unix:path=" + sock;
	pid_t d = spawn({ "/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
			  "--address=" + addr });
	wait_socket(sock);
	pid_t s = spawn({ self, "--dbus-server", addr });
	sd_bus *bus = dbus_open(addr.c_str());
	if (!bus)
		exit(3);
	// Calls Echo until one succeeds, which shows that the server owns its name; these calls stay
	// out of the timing.
	for (int i = 0; i < 500; i++) {
		if (sd_bus_call_method(bus, "org.quorvel.Bench", "/bench", "org.quorvel.Bench", "Echo",
				       nullptr, nullptr, "si", "x", 1) >= 0)
			break;
		usleep(10000);
	}
	figure f = measure(n, [&] {
		sd_bus_message *reply = nullptr;
		sd_bus_error err = SD_BUS_ERROR_NULL;
		if (sd_bus_call_method(bus, "org.quorvel.Bench", "/bench", "org.quorvel.Bench", "Echo",
				       &err, &reply, "si", payload.c_str(), 42) < 0)
			exit(3);
		const char *s;
		int32_t i;
		// The string points into reply, so the read has to come before the unref.
		sd_bus_message_read(reply, "si", &s, &i);
		sd_bus_message_unref(reply);
	});
	sd_bus_flush_close_unref(bus);
	stop(s);
	stop(d);
	return f;
}

figure bench_raw(size_t len, int n)
{
	std::string sock = dir + "/raw.sock";
	pid_t r = spawn({ self, "--raw-relay", sock });
	wait_socket(sock);
	pid_t s = spawn({ self, "--raw-server", sock, std::to_string(len) });
	// Gives the server time to connect first, the order in which the relay accepts.
	usleep(100000);
	int fd = unix_connect(sock);
	std::vector<char> buf(len, 'x');
	figure f = measure(n, [&] {
		if (write(fd, buf.data(), len) != (ssize_t)len || !read_full(fd, buf.data(), len))
			exit(4);
	});
	// The relay reads end of file and exits, which in turn ends the server, so stop may find both
	// already gone.
	close(fd);
	stop(s);
	stop(r);
	return f;
}

void bench_memory()
{
	std::string sock = dir + "/mem.sock";
	pid_t d = spawn({ HUBD_PATH, "-s", sock });
	wait_socket(sock);
	usleep(50000);
	long idle = proc_rss_kib(d);
	static const hub_method methods[] = { HUB_METHOD_NOARG("echo", hub_echo) };
	static hub_object_type type = HUB_OBJECT_TYPE("bench", methods);
	std::vector<hub_context *> ctxs;
	// Sized once and never grown, because the library is given the address of each element.
	std::vector<hub_object> objs(100);
	std::vector<std::string> names;
	// All names are built before any c_str() is taken: growing the vector moves the strings, and
	// short ones may keep their characters inside the string object.
	for (int i = 0; i < 100; i++)
		names.push_back("bench.client" + std::to_string(i));
	for (int i = 0; i < 100; i++) {
		hub_context *c = hub_connect(sock.c_str());
		objs[i].name = names[i].c_str();
		objs[i].type = &type;
		if (!c || hub_add_object(c, &objs[i]))
			exit(5);
		ctxs.push_back(c);
	}
	// Read while all 100 connections are still open.
	long loaded = proc_rss_kib(d);
	printf("hubd RSS: %ld KiB idle, %ld KiB with 100 clients owning one object each\n", idle, loaded);
	for (auto *c : ctxs)
		hub_free(c);
	stop(d);
}

}  // namespace

int main(int argc, char **argv)
{
	// A write to a closed socket then returns an error instead of killing the process. Ignored
	// signals stay ignored across exec, so spawned children inherit this.
	signal(SIGPIPE, SIG_IGN);
	// The roles are handled before the namespace setup, so a spawned server stays in its parent's
	// namespaces and sees the same sockets.
	if (argc >= 3 && !strcmp(argv[1], "--hub-server"))
		return run_hub_server(argv[2]);
	if (argc >= 3 && !strcmp(argv[1], "--dbus-server"))
		return run_dbus_server(argv[2]);
	if (argc >= 3 && !strcmp(argv[1], "--raw-relay"))
		return run_raw_relay(argv[2]);
	if (argc >= 4 && !strcmp(argv[1], "--raw-server"))
		return run_raw_server(argv[2], atol(argv[3]));

	char buf[4096];
	ssize_t l = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	// readlink adds no terminator; a failure leaves an empty path.
	buf[l > 0 ? l : 0] = 0;
	self = buf;
	enter_private_namespaces(argv);

	int n = argc > 1 ? atoi(argv[1]) : 20000;
	char tmpl[] = "/tmp/hubbench.XXXXXX";
	// Created after the namespaces are entered, so that it lies in the private /tmp. mkdtemp
	// writes the final name into tmpl, hence the array.
	dir = mkdtemp(tmpl);

	printf("%-22s %12s %12s %12s %12s %12s %12s\n", "payload", "hub us", "hub calls/s",
	       "dbus us", "dbus calls/s", "raw us", "raw calls/s");
	struct {
		const char *name;
		std::string s;
	} cases[] = { { "table {string,int}", "hello" }, { "1 KiB string", std::string(1024, 'x') } };
	for (auto &c : cases) {
		size_t len;
		// Has to run before bench_raw, since it sets len.
		figure h = bench_hub(c.s, n, &len);
		figure d = bench_dbus(c.s, n);
		figure r = bench_raw(len, n);
		printf("%-22s %12.1f %12.0f %12.1f %12.0f %12.1f %12.0f\n", c.name, h.us, h.per_s,
		       d.us, d.per_s, r.us, r.per_s);
		// Ratios of time per call, so below 1 the hub is faster: 30 us against 60 us prints 0.50.
		printf("%-22s hub/dbus %.2f, hub/raw %.2f (message %zu bytes)\n", "", h.us / d.us,
		       h.us / r.us, len);
	}
	bench_memory();
	std::string cmd = "rm -rf " + dir;
	return system(cmd.c_str());
}
