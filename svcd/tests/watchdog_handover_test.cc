// Watchdog hand-over: a descriptor named in WDTFD is taken instead of opening the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "svcd/watchdog.h"
#include "vazavuz/evloop.h"

namespace {

int opens;
int f_open(void)
{
	opens++;
	return -1;
}
int f_set_timeout(int, int *)
{
	return -1;  // a pipe takes no ioctl: the time-out stays
}
ssize_t f_write(int fd, const char *b)
{
	return write(fd, b, 1);
}
const watchdog_dev fake = {f_open, f_set_timeout, f_write, close};

TEST(WatchdogHandover, TakesTheDescriptorAndFeedsIt)
{
	if (evloop_init() < 0)
		abort();
	watchdog_device = &fake;
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	setenv("WDTFD", std::to_string(p[1]).c_str(), 1);
	watchdog_setup();
	EXPECT_EQ(opens, 0);
	EXPECT_EQ(getenv("WDTFD"), nullptr);
	EXPECT_EQ(watchdog_fd(), p[1]);
	EXPECT_TRUE(fcntl(p[1], F_GETFD) & FD_CLOEXEC);
	EXPECT_EQ(watchdog_get()->timeout, 30u);
	watchdog_feed();
	char buf[4];
	EXPECT_EQ(read(p[0], buf, sizeof(buf)), 2);
	EXPECT_EQ(std::string(buf, 2), "XX");
}

}  // namespace
