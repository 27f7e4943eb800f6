// Upgrade hand-over: the failsafe record and the exec of /sbin/upgraded.
#include "svcd/upgrade.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Splits a NUL-separated record into strings, replaces the running program with another one inside
// a new root, or undoes that attempt when the exec fails.
bool upgrade_read_record(const char *path, upgrade_record *r)
{
	FILE *f = fopen(path, "re");
	if (!f)
		return false;
	std::string *fields[] = {&r->prefix, &r->image, &r->command};
	std::string cur;
	int n = 0, c;
	while (n < 3 && (c = getc(f)) != EOF) {
		if (c) {
			cur += (char)c;
			continue;
		}
		*fields[n++] = cur;
		cur.clear();
	}
	// Only the third field may end at end of file, and only if not empty: "a", NUL, "b", NUL
	// yields false.
	if (n == 2 && !cur.empty())
		*fields[n++] = cur;
	fclose(f);
	return n == 3;
}

static void set_cloexec(int fd, bool on)
{
	int fl = fcntl(fd, F_GETFD);
	if (fl >= 0)
		fcntl(fd, F_SETFD, on ? fl | FD_CLOEXEC : fl & ~FD_CLOEXEC);
}

int upgrade_exec(const char *prefix, const char *image, const char *command, int wdt_fd)
{
	// chroot leaves the working directory alone, so chroot(".") below can lead back out after a
	// failed exec.
	if (chroot(prefix)) {
		fprintf(stderr, "Failed to chroot for upgraded exec.\n");
		return -1;
	}
	if (wdt_fd >= 0) {
		char num[16];
		snprintf(num, sizeof(num), "%d", wdt_fd);
		set_cloexec(wdt_fd, false);
		setenv("WDTFD", num, 1);
	}
	const char *argv[] = {"/sbin/upgraded", image, command, nullptr};
	execv(argv[0], (char *const *)argv);

	fprintf(stderr, "Failed to exec upgraded.\n");
	unsetenv("WDTFD");
	if (wdt_fd >= 0)
		set_cloexec(wdt_fd, true);
	if (chroot(".")) {
		fprintf(stderr, "Failed to reset chroot, exiting.\n");
		exit(1);
	}
	return -2;
}

void upgrade_clear_env(void)
{
	// Names are copied first because unsetenv shifts the entries of environ during a walk.
	std::vector<std::string> names;
	for (char **e = environ; *e; e++)
		if (!strncmp(*e, "UPGRADE_", 8))
			names.emplace_back(*e, strcspn(*e, "="));
	for (auto &n : names)
		unsetenv(n.c_str());
}
