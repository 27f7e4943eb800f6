// Test stand-in, preloaded: the process dies the moment it removes or renames onto a chosen path.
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
