// Console of process 1: the kernel's console name and redirection of the standard streams.
#include "svcd/console.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstring>

#include "svcd/svcd.h"

// Finds a console device and puts the standard streams on it. console_choose tries the kernel's
// console and two fallbacks, then hands the first that opens to console_redirect, which treats the
// three streams as one unit. console_stdio instead handles each stream separately and falls back
// to /dev/null.
std::string console_from_cmdline(size_t max)
{
	char buf[2049];
	int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (len <= 0)
		return {};
	buf[len] = 0;
	char *save;
	for (char *w = strtok_r(buf, " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save)) {
		if (strncmp(w, "console=", 8))
			continue;
		// "console=ttyS0,115200" gives "ttyS0"; the limit is applied before the comma is looked
		// for.
		std::string v(w + 8, strnlen(w + 8, max));
		size_t comma = v.find(',');
		if (comma != std::string::npos)
			v.resize(comma);
		return v;
	}
	return {};
}

bool console_opens(const char *name)
{
	int dir = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// O_NONBLOCK keeps a serial line without carrier from stalling the probe. An absolute name
	// ignores dir, so it works even if /dev did not open.
	int fd = openat(dir, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
	if (dir >= 0)
		close(dir);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

void console_redirect(const char *name)
{
	static const int flags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
	bool ok = chdir("/dev") == 0;
	for (int i = 0; ok && i < 3; i++) {
		int fd = open(name, flags[i] | O_NOCTTY);
		ok = fd >= 0;
		// When the stream was closed, open may return i itself; closing it then would undo the
		// redirection.
		if (ok && fd != i) {
			ok = dup2(fd, i) == i;
			close(fd);
		}
	}
	// chdir comes first in the condition so that the working directory is restored even after a
	// failed step.
	ok = chdir("/") == 0 && ok;
	if (ok)
		fcntl(STDERR_FILENO, F_SETFL, fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
	else
		applog(LOG_ERR, "failed to set stdio: %m\n");
}

void console_choose(void)
{
	std::string named = console_from_cmdline(19);
	const char *candidates[] = {named.empty() ? nullptr : named.c_str(), "tty0", "console"};
	if (chdir("/dev")) {
		applog(LOG_ERR, "failed to change dir to /dev: %m\n");
		return;
	}
	const char *chosen = nullptr;
	for (const char *c : candidates) {
		if (!c)
			continue;
		int fd = open(c, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
		if (fd >= 0) {
			close(fd);
			chosen = c;
			break;
		}
	}
	if (chdir("/"))
		applog(LOG_ERR, "failed to change dir to /: %m\n");
	if (chosen)
		console_redirect(chosen);
}

// Opens `name` (below /dev unless absolute; /dev/null when it fails) onto `target`.
static bool redirect_one(int devdir, const char *name, int target, int flags, const char *what)
{
	flags |= O_NOCTTY;  // a caller that wants a controlling terminal asks for it
	int fd = name[0] == '/' ? open(name, flags) : openat(devdir, name, flags);
	// /dev/null is not tried a second time when it was the name asked for.
	if (fd < 0 && strcmp(name, "/dev/null"))
		fd = open("/dev/null", flags);
	if (fd < 0) {
		applog(LOG_ERR, "Failed to redirect %s to %s: %m\n", what, name);
		return false;
	}
	if (fd != target) {
		dup2(fd, target);
		close(fd);
	}
	return true;
}

bool console_stdio(const char *name)
{
	int devdir = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	bool ok = redirect_one(devdir, name, 0, O_RDONLY, "stdin");
	// &= does not short-circuit, so the later streams are still set up after one fails.
	ok &= redirect_one(devdir, name, 1, O_WRONLY, "stdout");
	ok &= redirect_one(devdir, name, 2, O_WRONLY, "stderr");
	if (devdir >= 0)
		close(devdir);
	return ok;
}
