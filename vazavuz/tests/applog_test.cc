// Logging: channel choice by PREINIT and terminal, the line formats, the threshold.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vazavuz/applog.h"

namespace {

std::string slurp(int fd)
{
	std::string out;
	char buf[512];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		out.append(buf, (size_t)n);
	return out;
}

std::string file(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return "";
	std::string s = slurp(fd);
	close(fd);
	return s;
}

// The child's checks: a failure text on the report pipe and exit status 1.
int report_fd;
void check(bool ok, const std::string &what)
{
	if (ok)
		return;
	std::string line = what + "\n";
	ssize_t r = write(report_fd, line.data(), line.size());
	(void)r;
	_exit(1);
}

// Runs in a child with its own mount namespace: /dev is a tmpfs holding a
// plain file as /dev/kmsg and a datagram socket as /dev/log.
void child_main(int master, int slave)
{
	if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
	    mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") < 0)
		_exit(77);
	int k = open("/dev/kmsg", O_CREAT | O_WRONLY, 0600);
	check(k >= 0, "create /dev/kmsg");
	close(k);
	int logsock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	check(bind(logsock, (struct sockaddr *)&sun, sizeof(sun)) == 0, "bind /dev/log");

	int err[2];
	check(pipe2(err, O_NONBLOCK) == 0, "pipe");
	dup2(err[1], STDERR_FILENO);
	int out[2];
	check(pipe(out) == 0, "pipe");

	// PREINIT=1 picks the kernel log, even with a terminal.
	dup2(slave, STDOUT_FILENO);
	setenv("PREINIT", "1", 1);
	applog_open(0, LOG_DAEMON, "tester");
	applog(LOG_ERR, "early %d", 1);
	applog(LOG_INFO, "second\n");
	check(file("/dev/kmsg") == "<3>tester: early 1\n<6>tester: second\n", "kmsg: " + file("/dev/kmsg"));

	// A terminal on standard output picks standard error.
	setenv("PREINIT", "0", 1);
	applog_open(0, LOG_DAEMON, "tester");
	applog(LOG_WARNING, "to the terminal");
	check(slurp(err[0]) == "tester: to the terminal\n", "stderr");

	// Else syslog, with the facility.
	dup2(out[1], STDOUT_FILENO);
	unsetenv("PREINIT");
	applog_open(0, LOG_LOCAL2, "tester");
	applog(LOG_NOTICE, "to syslog");
	char buf[512] = {};
	ssize_t n = recv(logsock, buf, sizeof(buf) - 1, 0);
	check(n > 0, "syslog received nothing");
	std::string msg(buf, (size_t)n);
	char pri[16];
	snprintf(pri, sizeof(pri), "<%d>", LOG_LOCAL2 | LOG_NOTICE);
	check(msg.rfind(pri, 0) == 0, "syslog priority: " + msg);
	check(msg.find("tester: to syslog") != std::string::npos, "syslog text: " + msg);
	check(slurp(err[0]).empty(), "syslog leaked to stderr");

	// The threshold drops what lies above it; chosen channels stay chosen.
	applog_open(APPLOG_STDIO | APPLOG_KMSG, LOG_DAEMON, "t2");
	applog_threshold(LOG_WARNING);
	applog(LOG_INFO, "dropped");
	applog(LOG_WARNING, "kept");
	check(slurp(err[0]) == "t2: kept\n", "threshold stderr");
	std::string kmsg = file("/dev/kmsg");
	// A fresh open writes from the start of the stand-in file.
	check(kmsg.rfind("<4>t2: kept\n", 0) == 0, "threshold kmsg: " + kmsg);

	// A long message is never cut: whole on standard error and syslog, in
	// as many kernel log records as the kernel's record size needs.
	std::string text;
	for (int i = 0; text.size() < 5000; i++)
		text += std::to_string(i) + ",";
	unlink("/dev/kmsg");
	close(open("/dev/kmsg", O_CREAT | O_WRONLY, 0600));
	applog_threshold(LOG_DEBUG);
	applog_open(APPLOG_STDIO | APPLOG_KMSG | APPLOG_SYSLOG, LOG_DAEMON, "t3");
	applog(LOG_INFO, "%s\n", text.c_str());
	check(slurp(err[0]) == "t3: " + text + "\n", "long line on stderr");
	std::string joined, rest = file("/dev/kmsg");
	int records = 0;
	for (size_t nl; (nl = rest.find('\n')) != std::string::npos; rest.erase(0, nl + 1)) {
		check(rest.rfind("<6>t3: ", 0) == 0 && nl < 976, "kmsg record: " + rest.substr(0, 40));
		joined += rest.substr(7, nl - 7);
		records++;
	}
	check(joined == text && records == 6, "kmsg pieces: " + std::to_string(records));
	std::string dgram(8192, '\0');
	n = recv(logsock, dgram.data(), dgram.size(), 0);
	check(n > 0 && dgram.find("t3: " + text) != std::string::npos, "long line on syslog");
	(void)master;
	_exit(0);
}

TEST(Applog, ChannelChoiceAndFormats)
{
	int master, slave;
	ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
	int rep[2];
	ASSERT_EQ(pipe(rep), 0);
	pid_t pid = fork();
	if (pid == 0) {
		close(rep[0]);
		report_fd = rep[1];
		child_main(master, slave);
	}
	close(rep[1]);
	std::string report = slurp(rep[0]);
	close(rep[0]);
	int status;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	close(master);
	close(slave);
	if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no mount namespace here";
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
}

} // namespace
