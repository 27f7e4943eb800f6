// sandbox-guard: the part of tools/sandbox that the shell cannot do.
//
//   sandbox-guard watch ROOT UP_FD HANDOFF_FD TERM_FD CMDLINE DTB [TTY...]
//       becomes the watcher of the sandbox rooted at ROOT (see guard_watch.h);
//       TERM_FD is -1 without a terminal, CMDLINE and DTB may be empty;
//   sandbox-guard restrict HANDOFF UP -- CMD ARGS...
//       as process 1: drops the host-wide capabilities, installs the filter,
//       hands its listener to the watcher (its number written to the FIFO
//       HANDOFF, "listening" read back from the FIFO UP) and runs CMD.
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

#include "guard_restrict.h"
#include "guard_watch.h"
#include <sys/sysmacros.h>

static int usage()
{
	fprintf(stderr, "usage: sandbox-guard restrict HANDOFF UP -- CMD ARGS... | "
			"watch ROOT UP_FD HANDOFF_FD TERM_FD CMDLINE DTB [TTY...]\n");
	return 2;
}

static bool parse_fd(const char *s, int &fd)
{
	char *end;
	errno = 0;
	long v = strtol(s, &end, 10);
	if (errno || end == s || *end || v < -1 || v > 1024)
		return false;
	fd = (int)v;
	return true;
}

// Writes LISTENER's number to the FIFO HANDOFF and waits for "listening" on
// the FIFO UP; 0 or -1.
static int hand_off(const char *handoff, const char *up, int listener)
{
	// UP first: the watcher holds it open until it has answered, and
	// closes it right after.
	int u = open(up, O_RDONLY | O_CLOEXEC);
	if (u < 0)
		return -1;
	int h = open(handoff, O_WRONLY | O_CLOEXEC);
	char line[32];
	int len = snprintf(line, sizeof(line), "%d\n", listener);
	bool sent = h >= 0 && write(h, line, (size_t)len) == len;
	if (h >= 0)
		close(h);
	if (!sent) {
		close(u);
		return -1;
	}
	char buf[16];
	ssize_t n;
	do
		n = read(u, buf, sizeof(buf));
	while (n < 0 && errno == EINTR);
	close(u);
	return n >= 9 && memcmp(buf, "listening", 9) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	std::string_view cmd = argv[1];
	if (cmd == "restrict") {
		if (argc < 6 || strcmp(argv[4], "--"))
			return usage();
		int listener;
		if (int r = guard_restrict(listener); r < 0) {
			fprintf(stderr, "sandbox-guard: cannot restrict the sandbox: %s\n", strerror(-r));
			return 1;
		}
		if (hand_off(argv[2], argv[3], listener) < 0) {
			fprintf(stderr, "sandbox-guard: the watcher did not take the filter\n");
			return 1;
		}
		close(listener);
		execvp(argv[5], argv + 5);
		fprintf(stderr, "sandbox-guard: %s: %s\n", argv[5], strerror(errno));
		return 127;
	}
	if (cmd == "watch") {
		guard_watch_config c;
		int ready;
		int handoff;
		if (argc < 8 || !parse_fd(argv[3], ready) || ready < 0 || !parse_fd(argv[4], handoff) ||
		    handoff < 0 || !parse_fd(argv[5], c.term_fd))
			return usage();
		c.cmdline = argv[6];
		if (*argv[7])
			if (int r = guard_read_blob(argv[7], c.dtb); r < 0) {
				fprintf(stderr, "sandbox-guard: %s: %s\n", argv[7], strerror(-r));
				return 1;
			}
		for (int i = 8; i < argc; i++)
			c.ttys.emplace_back(argv[i]);
		// Nodes a throw-away guest lets its sandboxes make (tools/sandbox -D).
		if (const char *extra = getenv("QV_GUARD_DEVICES")) {
			unsigned maj, min;
			int used;
			for (const char *p = extra; sscanf(p, " %u:%u%n", &maj, &min, &used) == 2; p += used)
				c.extra_devices.push_back(makedev(maj, min));
		}

		if (chroot(argv[2]) || chdir("/")) {
			fprintf(stderr, "sandbox-guard: %s: %s\n", argv[2], strerror(errno));
			return 1;
		}
		// The watcher ends with the sandbox's process 1, its parent.
		prctl(PR_SET_PDEATHSIG, SIGKILL);
		signal(SIGHUP, SIG_IGN);
		int r = guard_watch(c, ready, handoff);
		return r < 0 ? 1 : 0;
	}
	return usage();
}
