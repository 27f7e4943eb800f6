// Bus tests: the daemon, a test service and this process as clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hub/hubmsg.h"
#include "hub/libhub.h"
#include "hub/tests/private_ns.h"
#include "hub/tests/procstat.h"
#include "hub/tests/spawn.h"
#include "vazavuz/evloop.h"
#include "vazavuz/tlvmsg_json.h"

namespace {

// Kills and reaps a child, then sets the caller's variable to -1, so a second stop of the same
// variable does nothing. The guard also keeps 0 and -1 away from kill(), where they would signal a
// process group or every process in reach.
void stop(pid_t &pid)
{
	if (pid <= 0)
		return;
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	pid = -1;
}

// Reads one line from fd within `ms`; empty on time-out or end.
std::string read_line(int fd, int ms = 3000)
{
	std::string s;
	char c;
	// Reads byte by byte, so nothing past the newline is consumed and the next call starts at the
	// next line. The wait of `ms` starts anew for each byte, and bytes collected before a time-out
	// or the end are returned as they are.
	while (true) {
		struct pollfd p = { fd, POLLIN, 0 };
		if (poll(&p, 1, ms) <= 0 || read(fd, &c, 1) != 1)
			return s;
		if (c == '\n')
			return s;
		s += c;
	}
}

// Connects without the library and returns a descriptor the caller must close, or -1. The path has
// to fit sun_path with its terminator, which the short temporary directories ensure.
int raw_connect(const std::string &path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, path.c_str());
	int fd = socket(AF_UNIX, SOCK_STREAM, 0);
	// The socket is closed on failure, so the loops that retry until a daemon listens do not pile
	// up descriptors.
	if (connect(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

std::string to_json(const tlv_attr *msg)
{
	// The formatter hands over a heap string that is freed here. A null result becomes "(null)",
	// so a comparison fails with readable text instead of a crash.
	char *s = tlvmsg_format_json(msg, true);
	std::string r = s ? s : "(null)";
	free(s);
	return r;
}

// Appends each reply to the vector behind req->priv, so the caller must pass a vector of strings
// as the private pointer. Nothing is cleared here: tests that reuse a vector clear it first or
// look only at back().
void collect_cb(hub_request *req, int, tlv_attr *msg)
{
	((std::vector<std::string> *)req->priv)->push_back(to_json(msg));
}

// Gives each test its own daemon, test service, socket directory and client connection. Messages
// are built in the one buffer `b`, which has to be initialised again before each new message.
class Bus : public ::testing::Test {
protected:
	std::string dir, sock, acl;
	pid_t hubd = -1, testd = -1;
	int testd_out = -1;
	hub_context *ctx = nullptr;
	tlv_buf b = {};

	void SetUp() override
	{
		char tmpl[] = "/tmp/hubtest.XXXXXX";
		ASSERT_TRUE(mkdtemp(tmpl));
		dir = tmpl;
		// mkdtemp creates the directory with mode 0700. Children that switch to uid 65534 must
		// pass through it to reach the socket.
		chmod(dir.c_str(), 0755);
		sock = dir + "/hub.sock";
		acl = dir + "/acl.d";
		mkdir(acl.c_str(), 0755);
		ASSERT_EQ(evloop_init(), 0);
		// The order matters: the daemon must accept connections before the service and then the
		// client connect to it.
		start_hubd();
		start_testd();
		ctx = hub_connect(sock.c_str());
		ASSERT_TRUE(ctx);
		if (tlv_buf_init(&b, 0) < 0)
			abort();
	}

	void TearDown() override
	{
		hub_free(ctx);
		stop(testd);
		stop(hubd);
		if (testd_out >= 0)
			close(testd_out);
		tlv_buf_free(&b);
		evloop_done();
		std::string cmd = "rm -rf " + dir;
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	void start_hubd()
	{
		hubd = spawn({ HUBD_PATH, "-s", sock, "-A", acl });
		// A successful connect, not the mere presence of the socket file, proves that the daemon
		// listens; after a restart the killed daemon's file may still be there. 100 tries 10 ms
		// apart give it about a second.
		for (int i = 0; i < 100; i++) {
			int fd = raw_connect(sock);
			if (fd >= 0) {
				close(fd);
				return;
			}
			usleep(10000);
		}
		FAIL() << "hubd did not start";
	}

	void start_testd()
	{
		testd = spawn({ TESTD_PATH, "-s", sock }, &testd_out);
		// Waiting for this line lets a test body look up "test" at once without racing the
		// service's start.
		ASSERT_EQ(read_line(testd_out), "ready");
	}

	uint32_t lookup(const char *path)
	{
		uint32_t id = 0;
		// A failed lookup marks the test as failed but does not end it; the caller then goes on
		// with id 0.
		EXPECT_EQ(hub_lookup_id(ctx, path, &id), HUB_STATUS_OK);
		return id;
	}

	// Calls a method of the "test" object and returns the status. The id is looked up for each
	// call, so this still works after a daemon restart gives the object another one. A null `json`
	// sends an empty message.
	int call(const char *method, const char *json, std::vector<std::string> *replies = nullptr,
		 int timeout = 2000)
	{
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		if (json) {
			EXPECT_TRUE(tlvmsg_add_json_from_string(&b, json));
		}
		// The callback is passed only along with a vector, because collect_cb dereferences the
		// pointer unchecked.
		return hub_invoke(ctx, lookup("test"), method, b.head, replies ? collect_cb : nullptr,
				  replies, timeout);
	}

	// Runs the event loop until `done` or `ms` pass.
	template <typename F> void run_until(F done, int ms = 2000)
	{
		int64_t end = vz_monotonic_ms() + ms;
		// The loop runs in slices of 20 ms so that `done` is checked again between them. The
		// cancel flag is cleared before each slice and at the end, so a cancel in one slice does
		// not carry over. Time running out is not reported: callers must check their condition
		// themselves.
		while (!done() && vz_monotonic_ms() < end) {
			evloop_cancelled = false;
			evloop_run_timeout(20);
		}
		evloop_cancelled = false;
	}
};

TEST_F(Bus, CallsAndStatuses)
{
	std::vector<std::string> r;
	EXPECT_EQ(call("echo", R"({"s":"hello","n":5})", &r), HUB_STATUS_OK);
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0], R"({"s":"hello","n":5})");

	// Replies stay in order around a call the handler makes itself.
	r.clear();
	EXPECT_EQ(call("nested", R"({"first":1})", &r), HUB_STATUS_OK);
	EXPECT_EQ(r, (std::vector<std::string>{ R"({"first":1})", R"({"inner":4})" }));

	uint32_t id;
	EXPECT_EQ(hub_lookup_id(ctx, "missing", &id), HUB_STATUS_NOT_FOUND);
	EXPECT_EQ(call("nosuchmethod", nullptr), HUB_STATUS_METHOD_NOT_FOUND);
	EXPECT_EQ(call("status", R"({"code":8})"), HUB_STATUS_NOT_SUPPORTED);
	EXPECT_EQ(hub_invoke(ctx, 0x7fff1234, "echo", nullptr, nullptr, nullptr, 1000),
		  HUB_STATUS_NOT_FOUND);

	// A 1 KiB string and a message just under the 1 MiB limit come back whole.
	for (size_t len : { (size_t)1024, (size_t)(HUB_MAX_MSGLEN - 4096) }) {
		std::string big(len, 'x');
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		tlvmsg_add_string(&b, "s", big.c_str());
		r.clear();
		EXPECT_EQ(hub_invoke(ctx, lookup("test"), "echo", b.head, collect_cb, &r, 5000), 0);
		ASSERT_EQ(r.size(), 1u);
		// The JSON adds 8 characters around the string: six for {"s":" and two for "}. A string of
		// 1024 therefore comes back as 1032.
		EXPECT_EQ(r[0].size(), len + 8);
	}
}

TEST_F(Bus, DeferredTimeoutAndDeadPeer)
{
	std::vector<std::string> r;
	EXPECT_EQ(call("defer", R"({"ms":100})", &r), HUB_STATUS_OK);
	EXPECT_EQ(r, std::vector<std::string>{ R"({"deferred":true})" });

	int64_t t0 = vz_monotonic_ms();
	EXPECT_EQ(call("hang", nullptr, nullptr, 200), HUB_STATUS_TIMEOUT);
	// The lower bound shows that the call really waited for its time-out of 200 ms, with 10 ms of
	// slack for timer rounding.
	EXPECT_GE(vz_monotonic_ms() - t0, 190);

	// The service dies in the middle of the call: the daemon answers for it.
	EXPECT_EQ(call("die", nullptr), HUB_STATUS_NO_DATA);
	uint32_t id;
	// The object's name may outlive the failed call for a moment, so the lookup is repeated for up
	// to half a second before the final check.
	for (int i = 0; i < 50 && hub_lookup_id(ctx, "test", &id) == 0; i++)
		usleep(10000);
	EXPECT_EQ(hub_lookup_id(ctx, "test", &id), HUB_STATUS_NOT_FOUND);
}

// Collects what the three callbacks deliver. The -1 in `fd` and `status` means "not yet
// delivered", and the test waits for `status` to leave it.
struct async_state {
	std::vector<std::string> data;
	int fd = -1;
	int status = -1;
};

TEST_F(Bus, AsyncCallWithDescriptors)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "ping", 4), 4);
	// With the write end closed, a reader of p[0] gets "ping" and then the end of the stream
	// instead of blocking.
	close(p[1]);
	hub_add_evloop(ctx);

	async_state st;
	hub_request req;
	ASSERT_EQ(hub_invoke_async_fd(ctx, lookup("test"), "fd", nullptr, &req, p[0]), 0);
	// The callbacks and their state are set before hub_complete_request_async, and the loop is
	// turned only after that, in run_until, so no callback can find `priv` unset.
	req.priv = &st;
	req.data_cb = [](hub_request *r, int, tlv_attr *msg) {
		((async_state *)r->priv)->data.push_back(to_json(msg));
	};
	req.fd_cb = [](hub_request *r, int fd) { ((async_state *)r->priv)->fd = fd; };
	req.complete_cb = [](hub_request *r, int ret) { ((async_state *)r->priv)->status = ret; };
	req.timeout_ms = 2000;
	hub_complete_request_async(ctx, &req);
	run_until([&] { return st.status >= 0; });

	EXPECT_EQ(st.status, 0);
	EXPECT_EQ(st.data, std::vector<std::string>{ R"({"read":"ping"})" });
	ASSERT_GE(st.fd, 0);
	// The buffer starts zeroed, so the four bytes read are already a terminated string for the
	// comparison below.
	char buf[8] = "";
	EXPECT_EQ(read(st.fd, buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "pong");
	close(st.fd);

	// A synchronous call passes a descriptor too (and drops the reply's).
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "sync", 4), 4);
	close(p[1]);
	std::vector<std::string> r;
	EXPECT_EQ(hub_invoke_fd(ctx, lookup("test"), "fd", nullptr, collect_cb, &r, 2000, p[0]), 0);
	EXPECT_EQ(r, std::vector<std::string>{ R"({"read":"sync"})" });
}

struct notify_state {
	std::vector<std::string> got;
};

// A call with a null `type` is a set-up call: it stores the state smuggled in through `msg` in a
// static pointer. It must come before the subscriber is registered, since a real notification
// dereferences that pointer.
int subscriber_cb(hub_context *, hub_object *, hub_request_data *, const char *type, tlv_attr *msg)
{
	static notify_state *st;
	if (!type) {
		st = (notify_state *)(void *)msg;
		return 0;
	}
	st->got.push_back(std::string(type) + " " + to_json(msg));
	return 0;
}

TEST_F(Bus, Notifications)
{
	std::vector<std::string> r;
	EXPECT_EQ(call("subscribers", nullptr, &r), 0);
	// `r` is not cleared between the calls of this test, so back() picks the reply of the latest
	// one.
	EXPECT_EQ(r.back(), R"({"subscribers":false})");
	// Nobody listens: a waiting notification ends at once.
	EXPECT_EQ(call("notify", R"({"wait":true})", &r), 0);
	EXPECT_EQ(r.back(), R"({"ret":0})");

	notify_state st;
	subscriber_cb(nullptr, nullptr, nullptr, nullptr, (tlv_attr *)(void *)&st);
	hub_subscriber s = {};
	s.cb = subscriber_cb;
	hub_add_evloop(ctx);
	ASSERT_EQ(hub_register_subscriber(ctx, &s), 0);
	ASSERT_EQ(hub_subscribe(ctx, &s, lookup("test")), 0);
	EXPECT_EQ(call("subscribers", nullptr, &r), 0);
	EXPECT_EQ(r.back(), R"({"subscribers":true})");

	EXPECT_EQ(call("notify", R"({"type":"a.b","x":1})", &r), 0);
	// The notification may come in during the call or only after it, so the loop runs until it has
	// been seen.
	run_until([&] { return !st.got.empty(); });
	ASSERT_EQ(st.got.size(), 1u);
	EXPECT_EQ(st.got[0], R"(a.b {"type":"a.b","x":1})");

	// Our own object, a subscriber in another process (the tool): a
	// waiting notification returns once it has answered.
	static const hub_method none[] = { HUB_METHOD_NOARG("x", nullptr) };
	static hub_object_type t = HUB_OBJECT_TYPE("mine", none);
	hub_object mine = {};
	mine.name = "mine";
	mine.type = &t;
	ASSERT_EQ(hub_add_object(ctx, &mine), 0);
	int out;
	pid_t sub = spawn({ HUB_TOOL_PATH, "-S", "-s", sock, "subscribe", "mine" }, &out);
	// has_subscribers changes only when the loop handles news from the daemon. Without this wait
	// the notification could go out before the tool has subscribed and return 0 with nobody
	// listening.
	run_until([&] { return mine.has_subscribers; });
	EXPECT_TRUE(mine.has_subscribers);
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_u32(&b, "n", 7);
	EXPECT_EQ(hub_notify(ctx, &mine, "my.event", b.head, 2000), 0);
	EXPECT_EQ(read_line(out), R"({ "my.event": {"n":7} })");
	stop(sub);
	close(out);
	// Killing the tool ends its connection, and with it the subscription; the object learns of
	// this through the loop again.
	run_until([&] { return !mine.has_subscribers; });
	EXPECT_FALSE(mine.has_subscribers);
}

// The handler is embedded in the state, so event_cb can get from the handler pointer to the vector
// with container_of and needs no global.
struct event_state {
	hub_event_handler ev;
	std::vector<std::string> got;
};

void event_cb(hub_context *, hub_event_handler *ev, const char *type, tlv_attr *msg)
{
	event_state *st = container_of(ev, event_state, ev);
	st->got.push_back(std::string(type) + " " + to_json(msg));
}

TEST_F(Bus, EventPatternsAndObjectAdd)
{
	hub_add_evloop(ctx);
	event_state prefix = {}, exact = {}, added = {};
	prefix.ev.cb = exact.ev.cb = added.ev.cb = event_cb;
	ASSERT_EQ(hub_register_event_handler(ctx, &prefix.ev, "net*"), 0);
	ASSERT_EQ(hub_register_event_handler(ctx, &exact.ev, "net"), 0);
	ASSERT_EQ(hub_register_event_handler(ctx, &added.ev, "hub.object.add"), 0);

	// "net*" takes "net.up" and also "net", since the star may stand for nothing; "net" takes only
	// itself. "other" and "ne" must reach neither handler.
	for (const char *type : { "net.up", "net", "other", "ne" }) {
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		tlvmsg_add_string(&b, "t", type);
		EXPECT_EQ(hub_send_event(ctx, type, b.head), 0);
	}
	static const hub_method none[] = { HUB_METHOD_NOARG("x", nullptr) };
	static hub_object_type t = HUB_OBJECT_TYPE("x", none);
	hub_object obj = {};
	obj.name = "x.y";
	obj.type = &t;
	ASSERT_EQ(hub_add_object(ctx, &obj), 0);
	// The object is added after the four events, so waiting for its own event gives a wrong match
	// time to show up in the exact comparisons below.
	run_until([&] { return !added.got.empty() && prefix.got.size() >= 2; });

	EXPECT_EQ(prefix.got, (std::vector<std::string>{ R"(net.up {"t":"net.up"})", R"(net {"t":"net"})" }));
	EXPECT_EQ(exact.got, std::vector<std::string>{ R"(net {"t":"net"})" });
	char want[64];
	// The id is printed as a signed number because the JSON shows 32-bit integers that way: an id
	// above 0x7fffffff would appear negative.
	snprintf(want, sizeof(want), R"(hub.object.add {"id":%d,"path":"x.y"})", (int)obj.id);
	EXPECT_EQ(added.got, std::vector<std::string>{ want });
	// The path is taken now.
	hub_object dup = obj;
	dup.id = 0;
	EXPECT_EQ(hub_add_object(ctx, &dup), HUB_STATUS_INVALID_ARGUMENT);
}

// Posted events and batched object adds keep their order on the wire; the
// dropped statuses of the posts never answer a later call.
TEST_F(Bus, PostedEventsAndBatchedObjects)
{
	hub_add_evloop(ctx);
	static const hub_method none[] = { HUB_METHOD_NOARG("x", nullptr) };
	static hub_object_type fresh = HUB_OBJECT_TYPE("fresh", none);
	// Added before the handler is registered, so that its add event is not among those counted
	// below.
	hub_object taken = {};
	taken.name = "b.taken";
	ASSERT_EQ(hub_add_object(ctx, &taken), 0);
	event_state seen = {};
	seen.ev.cb = event_cb;
	ASSERT_EQ(hub_register_event_handler(ctx, &seen.ev, "*"), 0);

	for (int i = 0; i < 300; i++) {
		if (tlv_buf_init(&b, 0) < 0)
			abort();
		tlvmsg_add_u32(&b, "n", (uint32_t)i);
		ASSERT_EQ(hub_post_event(ctx, "posted", b.head), 0);
	}
	// Two objects of a type new to the daemon, a path already taken, one more.
	hub_object objs[4] = {};
	const char *names[] = { "b.one", "b.two", "b.taken", "b.three" };
	hub_object *list[4];
	for (int i = 0; i < 4; i++) {
		objs[i].name = names[i];
		// The first two objects share one type without an id, so the batch has to obtain that id
		// once and use it for both. The other two have no type at all.
		objs[i].type = i < 2 ? &fresh : nullptr;
		list[i] = &objs[i];
	}
	// One failure does not stop the batch: its status is returned, the failed object keeps id 0,
	// and the one after it is still added.
	EXPECT_EQ(hub_add_objects(ctx, list, 4), HUB_STATUS_INVALID_ARGUMENT);
	EXPECT_NE(objs[0].id, 0u);
	EXPECT_NE(objs[1].id, 0u);
	EXPECT_EQ(objs[2].id, 0u);
	EXPECT_NE(objs[3].id, 0u);
	EXPECT_NE(fresh.id, 0u);
	EXPECT_EQ(lookup("b.three"), objs[3].id);
	EXPECT_EQ(call("echo", R"({"k":1})"), 0);

	// 303 is the 300 posted events plus an add event for each of the three objects that succeeded.
	run_until([&] { return seen.got.size() >= 303; });
	ASSERT_GE(seen.got.size(), 303u);
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(seen.got[i], "posted {\"n\":" + std::to_string(i) + "}");
	for (int i = 0; i < 3; i++) {
		// Maps 0, 1, 2 to the objects 0, 1, 3, leaving out the one with the taken path.
		hub_object *o = list[i == 2 ? 3 : i];
		EXPECT_EQ(seen.got[300 + i],
			  "hub.object.add {\"id\":" + std::to_string((int32_t)o->id) + ",\"path\":\"" + o->name + "\"}");
	}
	EXPECT_EQ(hub_add_objects(ctx, list, 0), 0);
}

TEST_F(Bus, DaemonRestartRepublishes)
{
	uint32_t before = lookup("test");
	stop(hubd);
	// This context belongs to the killed daemon, so it is replaced. The service is not restarted:
	// it has to reconnect and publish its object by itself, for which the loop below allows about
	// three seconds.
	hub_free(ctx);
	start_hubd();
	ctx = hub_connect(sock.c_str());
	ASSERT_TRUE(ctx);
	uint32_t id = 0;
	for (int i = 0; i < 300 && hub_lookup_id(ctx, "test", &id) != 0; i++)
		usleep(10000);
	ASSERT_NE(id, 0u);
	(void)before;
	std::vector<std::string> r;
	EXPECT_EQ(call("echo", R"({"a":true})", &r), 0);
	EXPECT_EQ(r, std::vector<std::string>{ R"({"a":true})" });
}

TEST_F(Bus, ConnectStatuses)
{
	// No daemon at the path: 10.
	hub_context c;
	EXPECT_EQ(hub_connect_ctx(&c, (dir + "/none.sock").c_str()), HUB_STATUS_CONNECTION_FAILED);
	EXPECT_FALSE(hub_connect((dir + "/none.sock").c_str()));

	// Something that answers with anything but the greeting: 9.
	std::string fake = dir + "/fake.sock";
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, fake.c_str());
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_EQ(bind(l, (struct sockaddr *)&sun, sizeof(sun)), 0);
	ASSERT_EQ(listen(l, 1), 0);
	// The socket already listens before the fork, so the client below can connect even if the
	// child has not reached accept() yet.
	pid_t pid = fork();
	if (pid == 0) {
		int a = accept(l, nullptr, nullptr);
		// Twelve bytes, the size of a real greeting, with version 0 and a valid body length of 4.
		// Only the type differs, so the refusal must come from that.
		std::string m(8, '\0');
		m[1] = HUB_MSG_STATUS;
		uint32_t body = cpu_to_be32(4);
		m.append((const char *)&body, 4);
		(void)!write(a, m.data(), m.size());
		// Keeps the connection open, so the client has to judge the message itself and not a
		// hang-up. The parent kills the child long before this ends.
		sleep(5);
		_exit(0);
	}
	close(l);
	EXPECT_EQ(hub_connect_ctx(&c, fake.c_str()), HUB_STATUS_UNKNOWN_ERROR);
	stop(pid);
}

TEST_F(Bus, AutoConnectWaitsForTheDaemon)
{
	stop(hubd);
	int out;
	pid_t late = spawn({ TESTD_PATH, "-s", sock, "-o", "late" }, &out, true);
	// The report of a failed attempt proves that the service started without a daemon; only then
	// is one started.
	EXPECT_EQ(read_line(out), "failed to connect to hub");
	start_hubd();
	EXPECT_EQ(read_line(out, 3000), "ready");
	hub_free(ctx);
	ctx = hub_connect(sock.c_str());
	ASSERT_TRUE(ctx);
	uint32_t id;
	EXPECT_EQ(hub_lookup_id(ctx, "late", &id), 0);
	stop(late);
	close(out);
}

// Bytes of a message with that header and body members.
std::string raw_msg(int version, int type, const std::string &members, int32_t len_fix = 0)
{
	// Eight header bytes, with version and type first and the rest zero, are followed by a
	// big-endian length that counts its own four bytes. An empty body thus has length 4. `len_fix`
	// makes the length lie: -4 declares 0, less than the length field itself.
	std::string m(8, '\0');
	m[0] = (char)version;
	m[1] = (char)type;
	uint32_t body = cpu_to_be32((uint32_t)(4 + members.size() + len_fix));
	m.append((const char *)&body, 4);
	return m + members;
}

std::string raw_attr(int id, const std::string &payload)
{
	// The id sits in the top byte and the length below it includes this header but not the
	// padding. A payload of 2 bytes gives length 6, and the result is padded to 8 bytes.
	uint32_t h = cpu_to_be32(((uint32_t)id << 24) | (uint32_t)(4 + payload.size()));
	std::string a((const char *)&h, 4);
	a += payload;
	a.resize((a.size() + 3) & ~3u, '\0');
	return a;
}

TEST_F(Bus, BadPeersAreDropped)
{
	std::string bad_member = raw_attr(HUB_ATTR_DATA, raw_attr(0, "junk"));  // not a typed member
	std::string bad_int = raw_attr(HUB_ATTR_OBJID, std::string("\0\0", 2));
	struct {
		const char *what;
		std::string bytes;
	} cases[] = {
		{ "version", raw_msg(1, HUB_MSG_PING, "") },
		{ "oversized", raw_msg(0, HUB_MSG_PING, "", HUB_MAX_MSGLEN) },
		{ "short body", raw_msg(0, HUB_MSG_PING, "", -4) },
		{ "unknown type", raw_msg(0, 99, "") },
		{ "daemon-only type", raw_msg(0, HUB_MSG_EVENT, "") },
		{ "malformed data", raw_msg(0, HUB_MSG_INVOKE, bad_member) },
		{ "short integer", raw_msg(0, HUB_MSG_INVOKE, bad_int) },
	};
	for (auto &c : cases) {
		int fd = raw_connect(sock);
		ASSERT_GE(fd, 0);
		char hello[16];
		ASSERT_EQ(read(fd, hello, sizeof(hello)), 12) << c.what;
		ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), (ssize_t)c.bytes.size());
		struct pollfd p = { fd, POLLIN, 0 };
		ASSERT_EQ(poll(&p, 1, 2000), 1) << c.what;
		char buf[64];
		// poll() also wakes for data, so only a read of 0 shows that the daemon closed the
		// connection rather than answered.
		EXPECT_EQ(read(fd, buf, sizeof(buf)), 0) << c.what << ": not dropped";
		close(fd);
	}
	// A ping is answered; the daemon still serves the others.
	int fd = raw_connect(sock);
	char buf[64];
	ASSERT_EQ(read(fd, buf, sizeof(buf)), 12);
	std::string ping = raw_msg(0, HUB_MSG_PING, "");
	ASSERT_EQ(write(fd, ping.data(), ping.size()), (ssize_t)ping.size());
	// More than the 12 bytes of an empty message, so the answer carries at least one attribute.
	EXPECT_GT(read(fd, buf, sizeof(buf)), 12);
	close(fd);
	EXPECT_EQ(call("echo", nullptr), 0);
}

TEST_F(Bus, StuckReaderIsDropped)
{
	// A client that never reads while events pile up for it.
	int fd = raw_connect(sock);
	hub_context *slow = hub_connect(sock.c_str());
	ASSERT_TRUE(slow);
	hub_event_handler ev = {};
	ASSERT_EQ(hub_register_event_handler(slow, &ev, "flood"), 0);
	std::string big(60000, 'y');
	if (tlv_buf_init(&b, 0) < 0)
		abort();
	tlvmsg_add_string(&b, "s", big.c_str());
	// About 12 MB are sent to a client that reads nothing. Each send must still succeed, as a
	// stuck receiver may not hold up the sender.
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(hub_send_event(ctx, "flood", b.head), 0);
	// Its socket was closed by the daemon: reading reaches the end.
	char buf[65536];
	ssize_t n;
	int64_t end = vz_monotonic_ms() + 3000;
	// Reads the raw socket past the library: first whatever was still queued, then the end. A
	// negative result only means nothing is there yet, so it is retried until the deadline.
	while ((n = read(slow->sock.fd, buf, sizeof(buf))) != 0 && vz_monotonic_ms() < end)
		if (n < 0)
			usleep(1000);
	EXPECT_EQ(n, 0);
	hub_free(slow);
	close(fd);
	EXPECT_EQ(call("echo", nullptr), 0);
}

// Runs `fn` as nobody in a child; its exit status.
template <typename F> int as_nobody(F fn)
{
	pid_t pid = fork();
	if (pid == 0) {
		// The group goes first, because after setuid() the process may no longer change it. Exit
		// status 100 marks a failed switch and 200, below, a child that did not exit normally.
		if (setgid(65534) || setuid(65534))
			_exit(100);
		_exit(fn());
	}
	int st;
	waitpid(pid, &st, 0);
	return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

TEST_F(Bus, PartialInputIsBoundedPerUser)
{
	// Connections of one user each start a message of 1 MiB and never end
	// it; past the user's input quota the daemon drops them.
	std::string sock_path = sock;
	int dropped = as_nobody([&] {
		signal(SIGPIPE, SIG_IGN);  // writes to a dropped connection fail
		// The declared body is 4 + (limit - 12), which with the 8 bytes before it makes a message
		// of exactly the limit. Cut to one byte less, it stays incomplete for good.
		std::string part = raw_msg(0, HUB_MSG_PING, "", HUB_MAX_MSGLEN - 12);
		part.resize(HUB_MAX_MSGLEN - 1, 'p');
		std::vector<int> fds;
		for (int i = 0; i < 8; i++) {
			int fd = raw_connect(sock_path);
			char hello[16];
			if (fd < 0 || read(fd, hello, sizeof(hello)) != 12)
				return 100;
			for (size_t off = 0; off < part.size();) {
				ssize_t n = write(fd, part.data() + off, part.size() - off);
				if (n <= 0)
					break;
				off += n;
			}
			fds.push_back(fd);
		}
		// Wait (up to 20 s) until at least the expected 4 are dropped, then a
		// little longer for any surplus drop the bound below would catch.
		std::vector<struct pollfd> ps;
		for (int fd : fds)
			ps.push_back({ fd, POLLIN, 0 });
		int n = 0;
		for (int round = 0; round < 100; round++) {
			int wait = n >= 4 ? 300 : 200;
			if (poll(ps.data(), ps.size(), wait) <= 0) {
				if (n >= 4)
					break;
				continue;
			}
			for (auto &p : ps) {
				char c;
				// A dropped connection is counted once: its fd becomes -1, which poll() skips. A
				// read that fails instead of returning 0 leaves the entry for the next round.
				if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP)) && read(p.fd, &c, 1) == 0) {
					n++;
					p.fd = -1;
				}
			}
		}
		return n;
	});
	// 4 MiB of the 8 may wait; the rest is dropped.
	EXPECT_GE(dropped, 4);
	EXPECT_LE(dropped, 5);
	EXPECT_EQ(call("echo", nullptr), 0);
}

TEST_F(Bus, AccessLists)
{
	if (getuid() != 0)
		GTEST_SKIP() << "needs root to change users";
	uint32_t id = lookup("test");
	// Status of the call as nobody, times 16, plus the status of the lookup.
	auto try_call = [&](const char *method) {
		return as_nobody([&] {
			hub_context *c = hub_connect(sock.c_str());
			if (!c)
				return 255;
			uint32_t found;
			int lk = hub_lookup_id(c, "test", &found);
			// Both statuses must fit the 8 bits of an exit status, four bits each. The id comes
			// from the privileged client, as this user cannot find the name yet.
			return hub_invoke(c, id, method, nullptr, nullptr, nullptr, 1000) * 16 + lk;
		});
	};
	const int denied = HUB_STATUS_PERMISSION_DENIED * 16;
	EXPECT_EQ(try_call("echo"), denied + HUB_STATUS_NOT_FOUND);
	int ev = as_nobody([&] {
		hub_context *c = hub_connect(sock.c_str());
		return c ? hub_send_event(c, "x", nullptr) : 255;
	});
	EXPECT_EQ(ev, HUB_STATUS_PERMISSION_DENIED);

	FILE *f = fopen((acl + "/test.json").c_str(), "w");
	ASSERT_TRUE(f);
	fputs(R"({ "user": "nobody", "access": { "te*": { "methods": [ "echo" ] } } })", f);
	fclose(f);
	kill(hubd, SIGHUP);
	int ret = -1;
	// The daemon handles the signal in its own time, so the call is repeated for up to two
	// seconds. 0 means that lookup and call both succeed.
	for (int i = 0; i < 100 && ret != 0; i++) {
		usleep(20000);
		ret = try_call("echo");
	}
	EXPECT_EQ(ret, 0);
	// The method is still refused, but the low four bits are now 0: the object has become visible
	// through "te*".
	EXPECT_EQ(try_call("status"), denied);
}

// A client speaking the wire format by hand; next() skips to a message of
// the given type (-1: any), false when none comes within 2 s.
struct raw_peer {
	int fd;
	// The buffer and the offset outlive each next(), so messages received behind the returned one
	// are kept for the following call.
	hub_rxbuf rx = {};
	uint32_t off = 0;

	explicit raw_peer(int fd) : fd(fd) {}
	~raw_peer()
	{
		hub_rx_free(&rx);
		if (fd >= 0)
			close(fd);
	}
	bool next(int type, hub_msg *m)
	{
		for (;;) {
			bool bad;
			// Buffered messages are used up before the socket is read again. The two seconds apply
			// to each wait, so skipped messages extend the total time.
			while (hub_rx_next(&rx, &off, m, &bad)) {
				if (m->fd >= 0)
					close(m->fd);
				if (type < 0 || m->type == type)
					return true;
			}
			struct pollfd p = { fd, POLLIN, 0 };
			if (bad || poll(&p, 1, 2000) != 1 || hub_rx_read(fd, &rx, 65536) <= 0)
				return false;
		}
	}
	void send(int type, uint16_t seq, uint32_t peer, const std::string &members)
	{
		std::string m = raw_msg(0, type, members);
		// raw_msg leaves the sequence and peer fields zero; the real header is laid over its first
		// bytes, and the length behind it stays as computed.
		hub_msghdr h;
		hub_msghdr_fill(&h, type, seq, peer);
		memcpy(&m[0], &h, sizeof(h));
		ASSERT_EQ(write(fd, m.data(), m.size()), (ssize_t)m.size());
	}
};

std::string be32(uint32_t v)
{
	v = cpu_to_be32(v);
	return std::string((const char *)&v, 4);
}

std::string str0(const char *s)
{
	// The terminating zero is part of the attribute's payload, hence the + 1.
	return std::string(s, strlen(s) + 1);
}

// Calls `method` of object `id` by hand with `extra` ahead of the usual
// attributes: the reply table as JSON, or "status N" when none came.
std::string raw_call(const std::string &sock, uint32_t id, const char *method, const std::string &extra)
{
	raw_peer c(raw_connect(sock));
	hub_msg m;
	if (c.fd < 0 || !c.next(HUB_MSG_HELLO, &m))
		return "no greeting";
	c.send(HUB_MSG_INVOKE, 1, 0,
	       extra + raw_attr(HUB_ATTR_OBJID, be32(id)) + raw_attr(HUB_ATTR_METHOD, str0(method)) +
		       raw_attr(HUB_ATTR_DATA, ""));
	while (c.next(-1, &m)) {
		if (m.type == HUB_MSG_DATA && m.tb[HUB_ATTR_DATA])
			return to_json(m.tb[HUB_ATTR_DATA]);
		if (m.type == HUB_MSG_STATUS)
			return "status " + std::to_string((int)hub_msg_u32(&m, HUB_ATTR_STATUS));
	}
	return "no answer";
}

std::string ids_json(long uid, long gid)
{
	return "{\"uid\":" + std::to_string(uid) + ",\"gid\":" + std::to_string(gid) + "}";
}

TEST_F(Bus, HandlersSeeTheCallersCredentials)
{
	uint32_t id = lookup("test");
	const std::string me = ids_json(getuid(), getgid());
	std::vector<std::string> r;
	EXPECT_EQ(call("whoami", nullptr, &r), 0);
	EXPECT_EQ(r, std::vector<std::string>{ me });
	// Credentials a caller sends itself never reach the handler, however
	// many and wherever they stand.
	const std::string claim_root = raw_attr(HUB_ATTR_UID, be32(0)) + raw_attr(HUB_ATTR_GID, be32(0)) +
				       raw_attr(HUB_ATTR_UID, be32(0));
	// The order is reversed here and the ids are not the caller's, so a handler that saw either
	// claim would answer 4242.
	const std::string claim_other = raw_attr(HUB_ATTR_GID, be32(4242)) + raw_attr(HUB_ATTR_UID, be32(4242));
	EXPECT_EQ(raw_call(sock, id, "whoami", claim_other), me);
	// A call of the largest size leaves no room for them: refused, and the
	// owner keeps its connection.
	const size_t rest = 8 + 4 + 8 + 12 + 4 + 4;  // headers, OBJID, METHOD, DATA, filler's header
	// `rest` is 40 bytes: "echo" with its zero is 5, which with a header makes 9, padded to 12.
	// The filler brings the message to exactly the limit, so adding credentials would exceed it.
	EXPECT_EQ(raw_call(sock, id, "echo", raw_attr(50, std::string(HUB_MAX_MSGLEN - rest, 'f'))), "status 2");
	EXPECT_EQ(call("echo", nullptr), 0);

	if (getuid() != 0)
		GTEST_SKIP() << "needs root to change users";
	FILE *f = fopen((acl + "/whoami.json").c_str(), "w");
	ASSERT_TRUE(f);
	fputs(R"({ "user": "nobody", "access": { "test": { "methods": [ "whoami" ] } } })", f);
	fclose(f);
	kill(hubd, SIGHUP);
	// The library's call and a forged one, as uid 65534, one line each.
	auto as_nobody_calls = [&] {
		// An exit status is too small for the two lines of text, so the child sends them through a
		// pipe.
		int p[2];
		if (pipe(p) < 0)
			return std::string("no pipe");
		pid_t pid = fork();
		if (pid == 0) {
			close(p[0]);
			if (setgroups(0, nullptr) || setresgid(65534, 65534, 65534) ||
			    setresuid(65534, 65534, 65534))
				_exit(1);
			std::string out = "no connection\n";
			if (hub_context *c = hub_connect(sock.c_str())) {
				std::vector<std::string> rr;
				int st = hub_invoke(c, id, "whoami", nullptr, collect_cb, &rr, 1000);
				out = (rr.size() == 1 ? rr[0] : "status " + std::to_string(st)) + "\n";
				out += raw_call(sock, id, "whoami", claim_root) + "\n";
			}
			(void)!write(p[1], out.data(), out.size());
			_exit(0);
		}
		// Without closing this copy of the write end, the read loop below would never see the end
		// of the stream.
		close(p[1]);
		std::string out;
		char buf[256];
		ssize_t n;
		while ((n = read(p[0], buf, sizeof(buf))) > 0)
			out.append(buf, n);
		close(p[0]);
		waitpid(pid, nullptr, 0);
		return out;
	};
	const std::string nobody = ids_json(65534, 65534);
	std::string got;
	// Waits only until the first line is right, which shows the new access list is in force. The
	// forged call on the second line is judged by the comparison after the loop.
	for (int i = 0; i < 100 && got.rfind(nobody, 0) != 0; i++) {
		usleep(20000);
		got = as_nobody_calls();
	}
	EXPECT_EQ(got, nobody + "\n" + nobody + "\n");
}

TEST_F(Bus, CredentialsMissingFromTheDaemon)
{
	// A daemon that forwards calls without credentials: the handler sees
	// -1, never root.
	std::string old = dir + "/old.sock";
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, old.c_str());
	int l = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_EQ(bind(l, (struct sockaddr *)&sun, sizeof(sun)), 0);
	ASSERT_EQ(listen(l, 1), 0);
	int out;
	pid_t srv = spawn({ TESTD_PATH, "-s", old }, &out);
	// The wait is bounded, so a service that never connects fails the test here instead of
	// blocking accept() for good.
	struct pollfd p = { l, POLLIN, 0 };
	ASSERT_EQ(poll(&p, 1, 3000), 1);
	raw_peer d(accept(l, nullptr, nullptr));
	close(l);
	d.send(HUB_MSG_HELLO, 0, 0x100, "");
	hub_msg m;
	ASSERT_TRUE(d.next(HUB_MSG_ADD_OBJECT, &m));
	uint16_t seq = m.seq;
	// Plays the daemon's side of the registration: the ids for object and type, then a status of
	// 0, both under the sequence number of the request. The service prints "ready" only after
	// this.
	d.send(HUB_MSG_DATA, seq, 0, raw_attr(HUB_ATTR_OBJID, be32(0x200)) + raw_attr(HUB_ATTR_OBJTYPE, be32(0x200)));
	d.send(HUB_MSG_STATUS, seq, 0, raw_attr(HUB_ATTR_STATUS, be32(0)));
	EXPECT_EQ(read_line(out), "ready");
	// The request names a caller, 0x300, but has neither a UID nor a GID attribute.
	d.send(HUB_MSG_INVOKE, 9, 0x300,
	       raw_attr(HUB_ATTR_OBJID, be32(0x200)) + raw_attr(HUB_ATTR_METHOD, str0("whoami")) +
		       raw_attr(HUB_ATTR_DATA, ""));
	ASSERT_TRUE(d.next(HUB_MSG_DATA, &m));
	ASSERT_TRUE(m.tb[HUB_ATTR_DATA]);
	EXPECT_EQ(to_json(m.tb[HUB_ATTR_DATA]), ids_json(-1, -1));
	stop(srv);
	close(out);
}

}  // namespace

namespace {

// True when a new connection is greeted within `ms`.
bool greeted(const std::string &sock, int ms, int *keep = nullptr)
{
	int fd = raw_connect(sock);
	if (fd < 0)
		return false;
	struct pollfd p = { fd, POLLIN, 0 };
	char hello[16];
	// The kernel completes a connect from the backlog even if the daemon never accepts it, so only
	// the 12-byte greeting proves that the client is served.
	bool ok = poll(&p, 1, ms) == 1 && read(fd, hello, sizeof(hello)) == 12;
	// On success with `keep` the descriptor passes to the caller, who must close it; in the other
	// cases it is closed here.
	if (keep && ok)
		*keep = fd;
	else
		close(fd);
	return ok;
}

}  // namespace

TEST(BusLimits, ShortOfDescriptorsTheDaemonIdlesAndRecovers)
{
	char tmpl[] = "/tmp/hubtest.XXXXXX";
	ASSERT_TRUE(mkdtemp(tmpl));
	std::string dir = tmpl, sock = dir + "/hub.sock";
	pid_t pid = fork();
	if (pid == 0) {
		// The limit is set in the child before exec, so it holds for the daemon and not for the
		// test process.
		struct rlimit rl = { 24, 24 };
		setrlimit(RLIMIT_NOFILE, &rl);
		execl(HUBD_PATH, HUBD_PATH, "-s", sock.c_str(), "-A", dir.c_str(), (char *)nullptr);
		_exit(127);
	}
	int probe = -1;
	for (int i = 0; i < 200 && probe < 0; i++) {
		int fd = raw_connect(sock);
		if (fd >= 0)
			probe = fd;
		else
			usleep(10000);
	}
	ASSERT_GE(probe, 0);
	close(probe);
	// Connect until the daemon can take no more.
	std::vector<int> held;
	// 40 attempts exceed the daemon's limit of 24 descriptors, so the loop ends at the first
	// client that gets no greeting within 300 ms.
	for (int i = 0; i < 40; i++) {
		int fd = -1;
		if (!greeted(sock, 300, &fd))
			break;
		held.push_back(fd);
	}
	ASSERT_LT(held.size(), 24u);
	// Further clients wait in the backlog while the daemon sleeps.
	std::vector<int> waiting;
	for (int i = 0; i < 4; i++)
		waiting.push_back(raw_connect(sock));
	long before = proc_cpu_ticks(pid);
	usleep(500000);
	long used = proc_cpu_ticks(pid) - before;
	// At the usual 100 ticks per second, a daemon spinning on the pending connections would use
	// about 50 in this time.
	EXPECT_LT(used, 10) << "ticks in half a second while short of descriptors";
	// Once a descriptor is freed, the waiting clients are served again.
	close(held.back());
	held.pop_back();
	struct pollfd p = { waiting[0], POLLIN, 0 };
	EXPECT_EQ(poll(&p, 1, 3000), 1);
	for (int fd : held)
		close(fd);
	for (int fd : waiting)
		close(fd);
	EXPECT_TRUE(greeted(sock, 3000));
	kill(pid, SIGKILL);
	waitpid(pid, nullptr, 0);
	std::string cmd = "rm -rf " + dir;
	ASSERT_EQ(system(cmd.c_str()), 0);
}

int main(int argc, char **argv)
{
	// Runs first, so it gets the complete argument list: InitGoogleTest removes the flags it
	// recognises from argv.
	enter_private_namespaces(argv);
	::testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
