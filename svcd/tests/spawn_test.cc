// Program start without copying the manager: the plan's environment, PATH,
// limits, descriptors and signal dispositions, and a program that is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "svcd/spawn.h"

namespace {

int wait_status(pid_t pid)
{
	int status = -1;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	return status;
}

std::string slurp(const std::string &path)
{
	std::string out;
	FILE *f = fopen(path.c_str(), "r");
	if (!f)
		return out;
	char buf[512];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	fclose(f);
	return out;
}

void on_usr1(int) {}

TEST(Spawn, RunsThePlan)
{
	char dir[] = "/tmp/svcd-spawn-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	std::string d = dir, probe = d + "/qvprobe", out = d + "/out";
	FILE *f = fopen(probe.c_str(), "w");
	ASSERT_TRUE(f);
	// The probe sends itself SIGUSR2 rather than reading its ignored set:
	// under user-mode emulation the kernel numbers signals as the build
	// machine does, not as the program's own architecture.
	fputs("#!/bin/sh\necho \"$X\"\n"
	      "kill -USR2 $$ && echo survived SIGUSR2\n"
	      "sed -n 's/^Max core file size *\\([0-9a-z]*\\).*/\\1/p' /proc/$$/limits\n",
	      f);
	fclose(f);
	chmod(probe.c_str(), 0755);

	// A caught signal is put back to its default before the program runs;
	// an ignored one stays ignored in the program.
	signal(SIGUSR1, on_usr1);
	signal(SIGUSR2, SIG_IGN);
	int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	spawn_plan plan;
	plan.argv = {"qvprobe"};
	plan.env = {"PATH=/nonexistent:" + d + ":/usr/bin:/bin", "X=from the plan"};
	plan.limits.push_back({RLIMIT_CORE, {4096, 4096}});
	plan.stdio[1] = fd;
	spawn_result r = spawn_run(plan);
	close(fd);
	signal(SIGUSR1, SIG_DFL);
	signal(SIGUSR2, SIG_DFL);
	ASSERT_GT(r.pid, 0);
	EXPECT_EQ(r.stage, SPAWN_STARTED);
	EXPECT_EQ(wait_status(r.pid), 0);
	std::string text = slurp(out);
	char lim[32] = "";
	char x[64] = "";
	char sig[32] = "";
	ASSERT_EQ(sscanf(text.c_str(), "%63[^\n]\n%31[^\n]\n%31s", x, sig, lim), 3) << text;
	EXPECT_STREQ(x, "from the plan");
	EXPECT_STREQ(sig, "survived SIGUSR2") << text;
	EXPECT_STREQ(lim, "4096");

	// A program that is nowhere on the PATH: the child ends with 127.
	spawn_plan missing;
	missing.argv = {"qv-no-such-program"};
	missing.env = {"PATH=" + d};
	r = spawn_run(missing);
	ASSERT_GT(r.pid, 0);
	int status = wait_status(r.pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127);

	unlink(probe.c_str());
	unlink(out.c_str());
	rmdir(dir);
}

}  // namespace
