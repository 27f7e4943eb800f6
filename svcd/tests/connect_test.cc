// Bus connection attempts: 50 ms after the start, then a delay doubling up to 1 s.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <vector>

#include "svcd/connect.h"
#include "vazavuz/evloop.h"

namespace {

std::vector<long> attempts;  // ms since the start
timespec start;

long now_ms(void)
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (t.tv_sec - start.tv_sec) * 1000 + (t.tv_nsec - start.tv_nsec) / 1000000;
}

// A daemon that hangs up on every client before greeting it. It runs beside
// the loop, as the client waits for the greeting without the loop.
void refuse(int s, std::atomic<bool> *stop)
{
	while (!*stop) {
		int c = accept(s, nullptr, nullptr);
		if (c < 0) {
			usleep(1000);
			continue;
		}
		attempts.push_back(now_ms());
		close(c);
	}
}

TEST(Connect, AttemptsFollowTheGrowingDelay)
{
	char dir[] = "/tmp/svcd-connect.XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string path = std::string(dir) + "/hub.sock";
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
	ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof(a)), 0);
	ASSERT_EQ(listen(s, 8), 0);

	if (evloop_init() < 0)
		abort();
	clock_gettime(CLOCK_MONOTONIC, &start);
	std::atomic<bool> stop{false};
	std::thread daemon(refuse, s, &stop);
	connect_start(path.c_str(), nullptr);
	evloop_run_timeout(3800);
	stop = true;
	daemon.join();
	evloop_done();
	close(s);
	unlink(path.c_str());
	rmdir(dir);

	// At 50, 150, 350, 750, 1550, 2550, 3550 ms.
	const long want[] = {50, 150, 350, 750, 1550, 2550, 3550};
	ASSERT_GE(attempts.size(), 7u);
	for (size_t i = 0; i < 7; i++)
		EXPECT_NEAR(attempts[i], want[i], 60 + 15 * (long)i) << "attempt " << i;
}

}  // namespace
