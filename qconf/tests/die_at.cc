// Test stand-in, preloaded: the process dies the moment it removes or renames
// onto a chosen path, or finds the file system full while writing a chosen file.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

static void die_at(const char *var, const char *path)
{
	const char *victim = getenv(var);
	if (victim && path && !strcmp(path, victim))
		raise(SIGKILL);
}

extern "C" int unlink(const char *path)
{
	die_at("QCONF_DIE_AT_UNLINK", path);
	static auto real = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
	return real(path);
}

extern "C" int rename(const char *from, const char *to)
{
	die_at("QCONF_DIE_AT_RENAME", to);
	static auto real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
	return real(from, to);
}

// QCONF_FULL_AT=path: the first write to that file stores half of its bytes,
// every later one fails with ENOSPC, as on a file system that fills up.
extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
	static auto real = (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
	static bool full;
	const char *victim = getenv("QCONF_FULL_AT");
	if (victim && n > 1) {
		char link[64], target[PATH_MAX];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		ssize_t len = readlink(link, target, sizeof(target) - 1);
		if (len > 0 && (target[len] = 0, !strcmp(target, victim))) {
			if (full) {
				errno = ENOSPC;
				return -1;
			}
			full = true;
			n /= 2;
		}
	}
	return real(fd, buf, n);
}
