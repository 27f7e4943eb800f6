// The bus daemon's registry and access lists driven directly, without sockets.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hub/hubd_acl.h"
#include "hub/hubd_bus.h"
#include "vazavuz/tlvmsg.h"

namespace {

// Drives the daemon's registry and access lists in-process and checks quotas, size limits and
// pattern rules. The Registry fixture points hubd_send at capture, which rebuilds the wire bytes
// of each outgoing message and appends them to the outbox. request builds a message, checks that
// it would parse on receipt, hands it to hubd_bus_handle and looks in the outbox for the status;
// add uses it to register an object. Tests then parse the captured bytes as a receiver would. The
// Acl fixture instead writes a grant file to a temporary directory and loads it.
struct sent {
	hubd_client *to;
	int type;
	uint16_t seq;
	std::vector<uint8_t> body;
	hub_msg m;  // parsed from `bytes`
	std::vector<uint8_t> bytes;
};

// Global so that the capture function, which has no fixture to refer to, can reach it. The fixture
// empties it before and after each test.
std::vector<sent> outbox;

void capture(hubd_client *c, int type, uint16_t seq, uint32_t peer_id, const tlv_attr *body, int fd)
{
	// Nothing here passes the descriptor on, so the stub closes it, or it would leak.
	if (fd >= 0)
		close(fd);
	sent s{ c, type, seq, {}, {}, {} };
	hub_msghdr h;
	hub_msghdr_fill(&h, type, seq, peer_id);
	s.bytes.assign((const uint8_t *)&h, (const uint8_t *)&h + sizeof(h));
	s.bytes.insert(s.bytes.end(), (const uint8_t *)body, (const uint8_t *)body + tlv_raw_len(body));
	outbox.push_back(std::move(s));
}

// Parses what was sent; false when a receiver would drop it.
bool parse(sent &s)
{
	if (s.bytes.size() > HUB_MAX_MSGLEN)
		return false;
	return hub_msg_parse(s.bytes.data(), s.bytes.size(), &s.m);
}

class Registry : public ::testing::Test {
protected:
	std::vector<hubd_client *> clients;

	void SetUp() override
	{
		hubd_send = capture;
		// Cleared here because one test installs its own hook, which would otherwise stay in force
		// for later tests.
		hubd_fd_room = nullptr;
		outbox.clear();
	}

	void TearDown() override
	{
		for (auto *c : clients)
			hubd_client_free(c);
		// Emptied after the clients are freed: this drops whatever freeing them sent, and entries
		// that still point to them.
		outbox.clear();
	}

	hubd_client *client(uid_t uid)
	{
		int st;
		// The uid doubles as the gid. Tests that expect a refusal call hubd_client_new themselves,
		// since this helper expects success.
		hubd_client *c = hubd_client_new(hubd_cred{ uid, uid }, &st);
		EXPECT_TRUE(c);
		clients.push_back(c);
		return c;
	}

	// Hands the client a message built by `fill`; the status it got back.
	template <typename F> int request(hubd_client *c, int type, F fill, uint16_t seq = 1)
	{
		tlv_builder b;
		fill(b.buf());
		EXPECT_EQ(b.error(), 0);
		hub_msghdr h;
		hub_msghdr_fill(&h, type, seq, 0);
		std::vector<uint8_t> w((const uint8_t *)&h, (const uint8_t *)&h + sizeof(h));
		w.insert(w.end(), (const uint8_t *)b.head(), (const uint8_t *)b.head() + tlv_raw_len(b.head()));
		hub_msg m;
		// -1 means the message would already fail on receipt and never reached the bus; -2 further
		// down means it was handled but no status came back.
		if (!hub_msg_parse(w.data(), w.size(), &m))
			return -1;
		size_t before = outbox.size();
		EXPECT_TRUE(hubd_bus_handle(c, &m));
		// Searches only what this call sent, newest first, so an older status with the same
		// sequence number is not mistaken for the answer.
		for (size_t i = outbox.size(); i-- > before;) {
			sent &s = outbox[i];
			if (s.to == c && s.type == HUB_MSG_STATUS && s.seq == seq && parse(s))
				return (int)tlv_get_u32(s.m.tb[HUB_ATTR_STATUS]);
		}
		return -2;  // none
	}

	// Adds an object; its id (0 when refused), the status in *status.
	uint32_t add(hubd_client *c, const char *path, unsigned sig_bytes = 0, int *status = nullptr)
	{
		size_t before = outbox.size();
		std::string filler(sig_bytes, 's');
		int st = request(c, HUB_MSG_ADD_OBJECT, [&](tlv_buf *b) {
			// A null path adds an object without a name.
			if (path)
				tlv_put_string(b, HUB_ATTR_OBJPATH, path);
			if (sig_bytes) {
				// The signature is a single entry "m" whose string has sig_bytes characters, which
				// lets a test set the size to the byte.
				void *sig = tlv_nest_start(b, HUB_ATTR_SIGNATURE);
				tlvmsg_add_string(b, "m", filler.c_str());
				tlv_nest_end(b, sig);
			}
		});
		if (status)
			*status = st;
		for (size_t i = before; i < outbox.size(); i++)
			if (outbox[i].type == HUB_MSG_DATA && parse(outbox[i]))
				return tlv_get_u32(outbox[i].m.tb[HUB_ATTR_OBJID]);
		return 0;
	}
};

TEST_F(Registry, EveryInvokeIsWholeAndPendingCallsAreBounded)
{
	// The owner never answers; a caller keeps calling.
	hubd_client *owner = client(0), *caller = client(0);
	uint32_t id = add(owner, "svc");
	ASSERT_TRUE(id);
	unsigned limit = hubd_root_limits.calls;
	int refused = 0;
	// No call is ever completed, so each accepted one stays pending: calls 0 to limit-1 go through
	// and the last ten are refused.
	for (unsigned i = 0; i < limit + 10; i++) {
		int st = request(caller, HUB_MSG_INVOKE, [&](tlv_buf *b) {
			tlv_put_u32(b, HUB_ATTR_OBJID, id);
			tlv_put_string(b, HUB_ATTR_METHOD, "get");
		}, (uint16_t)i);
		refused += st == HUB_STATUS_PERMISSION_DENIED;
	}
	EXPECT_EQ(refused, 10);
	unsigned invokes = 0;
	for (auto &s : outbox) {
		if (s.to != owner || s.type != HUB_MSG_INVOKE)
			continue;
		ASSERT_TRUE(parse(s));
		EXPECT_STREQ(hub_msg_str(&s.m, HUB_ATTR_METHOD), "get");
		EXPECT_TRUE(s.m.tb[HUB_ATTR_UID] && s.m.tb[HUB_ATTR_GID]);
		invokes++;
	}
	EXPECT_EQ(invokes, limit);
}

TEST_F(Registry, ObjectAndSignatureQuotas)
{
	hubd_client *u = client(1000), *u2 = client(1000), *root = client(0);
	unsigned n = 0;
	int st = HUB_STATUS_OK;
	// Objects are added in turn on two connections of the same uid. The bound on n ends the loop
	// one past the quota if nothing is refused, and the check below then fails.
	while (st == HUB_STATUS_OK && n <= hubd_user_limits.objects)
		n += add(n % 2 ? u : u2, nullptr, 0, &st) != 0;
	// The count is per uid, across its connections.
	EXPECT_EQ(n, hubd_user_limits.objects);
	EXPECT_EQ(st, HUB_STATUS_PERMISSION_DENIED);
	EXPECT_TRUE(add(root, nullptr));

	hubd_client *v = client(1001);
	unsigned big = 300000, fitted = 0;
	while (add(v, nullptr, big, &st))
		fitted++;
	// Integer division gives the number of whole signatures that fit; a limit of 1000000 would
	// take three of 300000.
	EXPECT_EQ(fitted, hubd_user_limits.sig_bytes / big);
	EXPECT_EQ(st, HUB_STATUS_PERMISSION_DENIED);
	// Freed with its connection.
	hubd_client_free(v);
	// Taken off the list because TearDown would otherwise free it a second time.
	clients.erase(std::find(clients.begin(), clients.end(), v));
	v = client(1001);
	EXPECT_TRUE(add(v, nullptr, big));
}

TEST_F(Registry, CallsWithDescriptorsStopAtTheOwnersRoom)
{
	// Static so that the hook, a lambda without captures, can read it.
	static unsigned room;
	hubd_fd_room = [](const hubd_client *) { return room > 0; };
	hubd_client *owner = client(0), *caller = client(0);
	uint32_t id = add(owner, "svc");
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	auto call_with_fd = [&](uint16_t seq) {
		tlv_builder b;
		tlv_put_u32(b.buf(), HUB_ATTR_OBJID, id);
		tlv_put_string(b.buf(), HUB_ATTR_METHOD, "take");
		hub_msghdr h;
		hub_msghdr_fill(&h, HUB_MSG_INVOKE, seq, 0);
		std::vector<uint8_t> w((const uint8_t *)&h, (const uint8_t *)&h + sizeof(h));
		w.insert(w.end(), (const uint8_t *)b.head(), (const uint8_t *)b.head() + tlv_raw_len(b.head()));
		hub_msg m;
		EXPECT_TRUE(hub_msg_parse(w.data(), w.size(), &m));
		// Each call gets its own duplicate, as it is closed either by capture or below, while
		// fds[0] must serve both calls.
		m.fd = dup(fds[0]);
		EXPECT_TRUE(hubd_bus_handle(caller, &m));
		if (m.fd >= 0)
			close(m.fd);  // not taken: the connection layer closes it
		// Returns a copy with its own bytes, so the caller parses it afterwards; parsed pointers
		// lead into the bytes of the entry that was parsed.
		return outbox.back();
	};
	room = 1;
	EXPECT_EQ(call_with_fd(1).type, HUB_MSG_INVOKE);
	room = 0;
	sent refused = call_with_fd(2);
	ASSERT_EQ(refused.type, HUB_MSG_STATUS);
	ASSERT_TRUE(parse(refused));
	EXPECT_EQ(tlv_get_u32(refused.m.tb[HUB_ATTR_STATUS]), (uint32_t)HUB_STATUS_PERMISSION_DENIED);
	close(fds[0]);
	close(fds[1]);
}

TEST_F(Registry, ConnectionQuota)
{
	for (unsigned i = 0; i < hubd_user_limits.connections; i++)
		client(1002);
	int st;
	// The connection one past the quota yields null and puts the reason in st.
	EXPECT_FALSE(hubd_client_new(hubd_cred{ 1002, 1002 }, &st));
	EXPECT_EQ(st, HUB_STATUS_PERMISSION_DENIED);
}

TEST_F(Registry, NothingForwardedExceedsTheLimit)
{
	hubd_client *root = client(0), *listener = client(0);
	uint32_t lid = add(listener, nullptr);
	ASSERT_EQ(request(listener, HUB_MSG_REGISTER_EVENT, [&](tlv_buf *b) {
		tlv_put_u32(b, HUB_ATTR_OBJID, lid);
		tlv_put_string(b, HUB_ATTR_PATTERN, "*");
	}), HUB_STATUS_OK);

	// Requests that fit on receipt but not once forwarded.
	// Header, outer attribute, path or method, nesting and name: 32 bytes.
	unsigned near = HUB_MAX_MSGLEN - 33;
	int st;
	EXPECT_FALSE(add(root, "big", near, &st));
	EXPECT_EQ(st, HUB_STATUS_INVALID_ARGUMENT);
	std::string filler(near, 'e');
	EXPECT_EQ(request(root, HUB_MSG_SEND_EVENT, [&](tlv_buf *b) {
		tlv_put_string(b, HUB_ATTR_METHOD, "ev");
		void *d = tlv_nest_start(b, HUB_ATTR_DATA);
		tlvmsg_add_string(b, "x", filler.c_str());
		tlv_nest_end(b, d);
	}), HUB_STATUS_INVALID_ARGUMENT);
	// At the edge: a forwarded form of exactly the limit goes through and
	// reaches the listener whole; four bytes more do not.
	auto event = [&](size_t n) {
		return request(root, HUB_MSG_SEND_EVENT, [&](tlv_buf *b) {
			tlv_put_string(b, HUB_ATTR_METHOD, "ev");
			void *d = tlv_nest_start(b, HUB_ATTR_DATA);
			// Uses the last n characters of filler, so n must not exceed its size, HUB_MAX_MSGLEN
			// - 33. Both calls below stay under that.
			tlvmsg_add_string(b, "x", filler.c_str() + (filler.size() - n));
			tlv_nest_end(b, d);
		});
	};
	// The forwarded event carries eight bytes more than the request: 33 + 8 = 41 bytes besides the
	// text, so this text fills the limit exactly.
	EXPECT_EQ(event(HUB_MAX_MSGLEN - 41), HUB_STATUS_OK);
	EXPECT_EQ(event(HUB_MAX_MSGLEN - 37), HUB_STATUS_INVALID_ARGUMENT);
	EXPECT_FALSE(add(root, "big", HUB_MAX_MSGLEN - 45));
	// An object's stored form needs more room than an event, so the longest signature accepted is
	// eight characters shorter; four more, as above, are refused.
	EXPECT_TRUE(add(root, "big", HUB_MAX_MSGLEN - 49));
	// Makes the daemon send the full description of "big", so that its size is measured below too.
	EXPECT_EQ(request(listener, HUB_MSG_LOOKUP, [&](tlv_buf *b) {
		tlv_put_string(b, HUB_ATTR_OBJPATH, "big");
	}), HUB_STATUS_OK);
	size_t largest = 0;
	for (auto &s : outbox)
		largest = std::max(largest, s.bytes.size());
	EXPECT_EQ(largest, (size_t)HUB_MAX_MSGLEN);
	unsigned events = 0;
	for (auto &s : outbox) {
		EXPECT_TRUE(parse(s)) << "type " << s.type << " of " << s.bytes.size() << " bytes";
		events += s.to == listener && s.type == HUB_MSG_EVENT;
	}
	// The refused requests must produce no event, and the listener's own object was added before
	// it registered.
	EXPECT_EQ(events, 2u);  // hub.object.add and ev
}

// Access lists from a file granting `nobody`.
class Acl : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override
	{
		char tmpl[] = "/tmp/hubdacl.XXXXXX";
		// mkdtemp writes the final name into the array, hence a local array and not a literal.
		ASSERT_TRUE(mkdtemp(tmpl));
		dir = tmpl;
	}
	void TearDown() override
	{
		hubd_acl_free();
		std::string cmd = "rm -rf " + dir;
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	void grant(const std::string &json)
	{
		FILE *f = fopen((dir + "/a.json").c_str(), "w");
		ASSERT_TRUE(f);
		fputs(json.c_str(), f);
		fclose(f);
		ASSERT_EQ(hubd_acl_load(dir.c_str()), 1);
	}
};

TEST_F(Acl, ListenPatternsMayNotWidenAGrant)
{
	grant(R"({"user": "nobody", "listen": ["net?", "wifi.*", "a*b*", "log.[ab]*", "exact"]})");
	// The file grants by user name, so the test relies on "nobody" being uid 65534 on the machine.
	hubd_cred nobody{ 65534, 65534 };
	struct {
		const char *pattern;
		bool allowed;
	} cases[] = {
		{ "net1", true },        { "net*", false },     { "net", false },
		{ "net?", true },        // the name "net?" itself: `?` is no wildcard here
		{ "wifi.*", true },      { "wifi.radio*", true }, { "wifi*", false },
		{ "*", false },          { "a*", false },        { "ab*", true },
		{ "axxb*", true },       { "log.a*", true },     { "log.c*", false },
		{ "log.*", false },      { "exact", true },      { "exact*", false },
	};
	for (auto &c : cases)
		EXPECT_EQ(hubd_acl_may(&nobody, HUBD_ACL_LISTEN, c.pattern), c.allowed) << c.pattern;
	// Root needs no grant; other lists still match plainly.
	hubd_cred root{ 0, 0 };
	EXPECT_TRUE(hubd_acl_may(&root, HUBD_ACL_LISTEN, "*"));
}

}  // namespace
