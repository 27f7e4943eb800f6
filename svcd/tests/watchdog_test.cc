// Watchdog: the `watchdog` method's arithmetic, stop and magic close, and the device calls, over a fake device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "svcd/watchdog.h"
#include "vazavuz/evloop.h"

namespace {

std::string written;      // bytes written to the device
int timeouts_set;         // WDIOC_SETTIMEOUT calls
int last_timeout;         // value passed
int driver_max = 1000;    // the driver caps the time-out
int opens, closes;
int fake_fd = -1;

int f_open(void)
{
	opens++;
	return fake_fd = open("/dev/null", O_WRONLY);
}
int f_set_timeout(int, int *secs)
{
	timeouts_set++;
	last_timeout = *secs;
	if (*secs > driver_max)
		*secs = driver_max;
	return 0;
}
ssize_t f_write(int, const char *b)
{
	written += *b;
	return 1;
}
int f_close(int fd)
{
	closes++;
	return close(fd);
}
const watchdog_dev fake = {f_open, f_set_timeout, f_write, f_close};

// Back to a period of 5 s and a time-out of 30 s.
void reset(void)
{
	unsigned one = 1, thirty = 30, five = 5;
	watchdog_args a = {&one, nullptr, nullptr, nullptr};
	watchdog_apply(&a);
	a = {nullptr, &thirty, nullptr, nullptr};
	watchdog_apply(&a);
	a = {&five, nullptr, nullptr, nullptr};
	watchdog_apply(&a);
}

class Watchdog : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (evloop_init() < 0)
			abort();
		watchdog_device = &fake;
		unsetenv("WDTFD");
		watchdog_setup();
	}
};

TEST_F(Watchdog, SetupOpensSetsTheTimeoutAndFeeds)
{
	EXPECT_EQ(opens, 1);
	EXPECT_EQ(last_timeout, 30);
	EXPECT_EQ(written, "X");
	EXPECT_STREQ(watchdog_status(), "running");
	EXPECT_TRUE(fcntl(watchdog_fd(), F_GETFD) & FD_CLOEXEC);
	watchdog_inherit(false);
	EXPECT_FALSE(fcntl(watchdog_fd(), F_GETFD) & FD_CLOEXEC);
	watchdog_inherit(true);
	EXPECT_EQ(std::string(watchdog_fd_text()), std::to_string(watchdog_fd()));
}

TEST_F(Watchdog, PeriodAndTimeoutArithmetic)
{
	struct row {
		int frequency, timeout;  // -1: absent
		unsigned want_period, want_timeout;
	} rows[] = {
		{20, -1, 15, 30},  // half the current time-out
		{20, 60, 20, 60},  // the new time-out is the limit
		{-1, 4, 5, 10},    // not above the period: twice the period
		{1, 1, 5, 10},     // half of 1 is 0: the period stays; 1 <= 5 gives 10
		{0, -1, 5, 30},    // 0 leaves the period alone
		{-1, 0, 5, 10},    // 0 is not above the period either
	};
	for (const row &r : rows) {
		reset();
		unsigned f = (unsigned)r.frequency, t = (unsigned)r.timeout;
		watchdog_args a = {r.frequency >= 0 ? &f : nullptr, r.timeout >= 0 ? &t : nullptr, nullptr,
				   nullptr};
		watchdog_apply(&a);
		EXPECT_EQ(watchdog_get()->frequency, r.want_period) << r.frequency << "/" << r.timeout;
		EXPECT_EQ(watchdog_get()->timeout, r.want_timeout) << r.frequency << "/" << r.timeout;
	}
}

TEST_F(Watchdog, TheDriversTimeoutIsKept)
{
	reset();
	driver_max = 45;
	unsigned t = 100;
	watchdog_args a = {nullptr, &t, nullptr, nullptr};
	int calls = timeouts_set;
	watchdog_apply(&a);
	EXPECT_EQ(timeouts_set, calls + 1);
	EXPECT_EQ(last_timeout, 100);
	EXPECT_EQ(watchdog_get()->timeout, 45u);
	driver_max = 1000;
}

TEST_F(Watchdog, StopMagicCloseAndRestart)
{
	bool yes = true, no = false;
	watchdog_args stop = {nullptr, nullptr, nullptr, &yes};
	watchdog_apply(&stop);
	EXPECT_STREQ(watchdog_status(), "stopped");
	EXPECT_EQ(closes, 0);

	written.clear();
	watchdog_args magic = {nullptr, nullptr, &yes, &yes};
	watchdog_apply(&magic);
	EXPECT_STREQ(watchdog_status(), "offline");
	EXPECT_EQ(written, "V");
	EXPECT_EQ(closes, 1);
	EXPECT_EQ(watchdog_fd_text(), nullptr);

	written.clear();
	int before = opens;
	watchdog_args start = {nullptr, nullptr, nullptr, &no};
	watchdog_apply(&start);
	EXPECT_EQ(opens, before + 1);
	EXPECT_STREQ(watchdog_status(), "running");
	EXPECT_EQ(written, "X");
}

}  // namespace
