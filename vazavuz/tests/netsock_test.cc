// Sockets: Unix stream and datagram, TCP and UDP, flags and failures.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vazavuz/netsock.h"

namespace {

// Ports are taken in a network namespace of the test's own, with lo up.
class Netsock : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (unshare(CLONE_NEWNET) < 0)
			return;  // not privileged: the machine's loopback then
		int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		struct ifreq ifr = {};
		strcpy(ifr.ifr_name, "lo");
		// The flags are read first and written back with IFF_UP added, so that the other bits keep
		// their values.
		if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
			ifr.ifr_flags |= IFF_UP;
			ioctl(fd, SIOCSIFFLAGS, &ifr);
		}
		close(fd);
	}
	char dir[32] = "/tmp/vz-netsock-XXXXXX";
	// mkdtemp replaces the X characters in dir itself; gtest builds a new fixture object for each
	// test, so the template is intact every time.
	void SetUp() override { ASSERT_NE(mkdtemp(dir), nullptr); }
	// rmdir removes an empty directory only, hence the unlink of each socket file in the tests.
	void TearDown() override { rmdir(dir); }
};

// Servers here bind to port "0" and the kernel picks a free one; getsockname is how the test
// learns which. The text form is what netsock takes as its service argument.
std::string port_of(int fd)
{
	struct sockaddr_storage ss;
	socklen_t len = sizeof(ss);
	getsockname(fd, (struct sockaddr *)&ss, &len);
	int port = ss.ss_family == AF_INET6 ? ntohs(((struct sockaddr_in6 *)&ss)->sin6_port)
					    : ntohs(((struct sockaddr_in *)&ss)->sin_port);
	return std::to_string(port);
}

// Works in a single thread because the client has already connected and written: the kernel queues
// both until accept and read. The zeroed 8-byte buffer keeps the 4 bytes read terminated for the
// string comparison.
void exchange_stream(int server)
{
	int peer = accept(server, nullptr, nullptr);
	ASSERT_GE(peer, 0);
	char buf[8] = {};
	ASSERT_EQ(read(peer, buf, sizeof(buf)), 4);
	EXPECT_STREQ(buf, "ping");
	close(peer);
}

TEST_F(Netsock, UnixStreamAndDatagram)
{
	std::string path = std::string(dir) + "/s";
	int srv = netsock(NETSOCK_UNIX | NETSOCK_SERVER, path.c_str(), nullptr);
	ASSERT_GE(srv, 0);
	EXPECT_TRUE(fcntl(srv, F_GETFD) & FD_CLOEXEC);
	int cli = netsock(NETSOCK_UNIX, path.c_str(), nullptr);
	ASSERT_GE(cli, 0);
	ASSERT_EQ(write(cli, "ping", 4), 4);
	exchange_stream(srv);
	close(cli);
	close(srv);
	// Closing a Unix socket leaves its file behind. Removing it also makes the later connect to
	// this path fail with ENOENT instead of ECONNREFUSED.
	unlink(path.c_str());

	std::string dpath = std::string(dir) + "/d";
	int dsrv = netsock(NETSOCK_UNIX | NETSOCK_UDP | NETSOCK_SERVER | NETSOCK_NONBLOCK, dpath.c_str(), nullptr);
	ASSERT_GE(dsrv, 0);
	EXPECT_TRUE(fcntl(dsrv, F_GETFL) & O_NONBLOCK);
	int dcli = netsock(NETSOCK_UNIX | NETSOCK_UDP | NETSOCK_NOCLOEXEC, dpath.c_str(), nullptr);
	ASSERT_GE(dcli, 0);
	EXPECT_FALSE(fcntl(dcli, F_GETFD) & FD_CLOEXEC);
	ASSERT_EQ(send(dcli, "dgram", 5, 0), 5);
	char buf[16] = {};
	EXPECT_EQ(recv(dsrv, buf, sizeof(buf), 0), 5);
	close(dcli);
	close(dsrv);
	unlink(dpath.c_str());

	// Nothing listening, and a path that does not fit.
	errno = 0;
	EXPECT_EQ(netsock(NETSOCK_UNIX, path.c_str(), nullptr), -ENOENT);
	EXPECT_EQ(errno, ENOENT);
	// 200 characters exceed sun_path, which holds 108 bytes on Linux.
	std::string longpath(200, 'x');
	EXPECT_EQ(netsock(NETSOCK_UNIX | NETSOCK_SERVER, longpath.c_str(), nullptr), -ENAMETOOLONG);
	EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Netsock, TcpConnectByNameAndNumber)
{
	int srv = netsock(NETSOCK_TCP | NETSOCK_SERVER | NETSOCK_IPV4ONLY, "127.0.0.1", "0");
	ASSERT_GE(srv, 0);
	std::string port = port_of(srv);

	for (int flags : { NETSOCK_TCP, NETSOCK_TCP | NETSOCK_NONBLOCK, NETSOCK_TCP | NETSOCK_NUMERIC }) {
		const char *host = (flags & NETSOCK_NUMERIC) ? "127.0.0.1" : "localhost";
		int cli = netsock(flags | NETSOCK_IPV4ONLY, host, port.c_str());
		ASSERT_GE(cli, 0) << strerror(errno);
		EXPECT_EQ((bool)(fcntl(cli, F_GETFL) & O_NONBLOCK), (bool)(flags & NETSOCK_NONBLOCK));
		// A non-blocking connect may still be in progress here. Clearing the status flags makes
		// the descriptor blocking again, so the write waits for the connection instead of failing
		// with EAGAIN.
		if (flags & NETSOCK_NONBLOCK) {
			int on = 0;
			fcntl(cli, F_SETFL, on);
		}
		ASSERT_EQ(write(cli, "ping", 4), 4);
		exchange_stream(srv);
		close(cli);
	}
	close(srv);

	// Refused once the server is gone; numeric mode does no look-up.
	errno = 0;
	EXPECT_EQ(netsock(NETSOCK_TCP | NETSOCK_NUMERIC, "127.0.0.1", port.c_str()), -ECONNREFUSED);
	EXPECT_EQ(errno, ECONNREFUSED);
	EXPECT_EQ(netsock(NETSOCK_TCP | NETSOCK_NUMERIC, "localhost", port.c_str()), -ENOENT);
	// The .invalid domain is reserved and does not resolve. Just the sign is checked, since the
	// resolver's reason can differ between machines.
	EXPECT_LT(netsock(NETSOCK_TCP, "no-such-host.invalid", "80"), 0);
}

TEST_F(Netsock, UdpServerAndClient)
{
	int srv = netsock(NETSOCK_UDP | NETSOCK_SERVER | NETSOCK_NUMERIC, "127.0.0.1", "0");
	ASSERT_GE(srv, 0);
	int type;
	socklen_t len = sizeof(type);
	getsockopt(srv, SOL_SOCKET, SO_TYPE, &type, &len);
	EXPECT_EQ(type, SOCK_DGRAM);
	int cli = netsock(NETSOCK_UDP | NETSOCK_NUMERIC, "127.0.0.1", port_of(srv).c_str());
	ASSERT_GE(cli, 0);
	ASSERT_EQ(send(cli, "hello", 5, 0), 5);
	char buf[16] = {};
	EXPECT_EQ(recv(srv, buf, sizeof(buf), 0), 5);
	EXPECT_STREQ(buf, "hello");
	close(cli);
	close(srv);
}

} // namespace
