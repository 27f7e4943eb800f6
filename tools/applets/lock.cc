// lock [-suwn] FILE: a lock on FILE that outlives the command, as the board's BusyBox applet.
//
// Plain: takes the lock (exclusive; -s shared) and leaves a holder process
// keeping it, whose id is written into FILE; -u: ends the holder named in
// FILE; -w: waits until the lock is free; -n: fails (status 1) instead of
// waiting for a lock that is taken.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

static int usage()
{
	fprintf(stderr, "usage: lock [-suwn] FILE\n");
	return 2;
}

static int unlock(const char *file)
{
	FILE *f = fopen(file, "re");
	if (!f)
		return 0;
	char line[32] = "";
	bool got = fgets(line, sizeof(line), f) != nullptr;
	fclose(f);
	char *end;
	long pid = got ? strtol(line, &end, 10) : 0;
	// Never a process group, init or garbage.
	if (pid <= 1 || (*end && *end != '\n'))
		return 0;
	kill((pid_t)pid, SIGTERM);
	return 0;
}

int main(int argc, char **argv)
{
	bool shared = false, release = false, wait_only = false, nowait = false;
	int opt;
	while ((opt = getopt(argc, argv, "suwn")) != -1) {
		switch (opt) {
		case 's': shared = true; break;
		case 'u': release = true; break;
		case 'w': wait_only = true; break;
		case 'n': nowait = true; break;
		default: return usage();
		}
	}
	if (optind != argc - 1)
		return usage();
	const char *file = argv[optind];
	if (release)
		return unlock(file);
	int fd = open(file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		fprintf(stderr, "lock: %s: %s\n", file, strerror(errno));
		return 1;
	}
	int how = (shared ? LOCK_SH : LOCK_EX) | (nowait ? LOCK_NB : 0);
	while (flock(fd, how)) {
		if (errno == EINTR)
			continue;
		if (errno != EWOULDBLOCK)
			fprintf(stderr, "lock: %s: %s\n", file, strerror(errno));
		return 1;
	}
	if (wait_only)
		return 0;
	pid_t holder = fork();
	if (holder < 0) {
		fprintf(stderr, "lock: fork: %s\n", strerror(errno));
		return 1;
	}
	if (holder == 0) {
		// The holder: the lock stays with this open file until it ends.
		setsid();
		int null = open("/dev/null", O_RDWR | O_CLOEXEC);
		for (int i = 0; i < 3; i++)
			if (null >= 0)
				dup2(null, i);
		signal(SIGHUP, SIG_IGN);
		for (;;)
			pause();
	}
	std::string id = std::to_string(holder) + "\n";
	if (ftruncate(fd, 0) || pwrite(fd, id.data(), id.size(), 0) != (ssize_t)id.size()) {
		kill(holder, SIGTERM);
		fprintf(stderr, "lock: %s: %s\n", file, strerror(errno));
		return 1;
	}
	return 0;
}
