// upgraded: process 1 during an upgrade: back to the full root, keep the watchdog fed, run stage two, reboot.
#include <cstdarg>
#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>

#include "svcd/svcd.h"
#include "svcd/watchdog.h"
#include "vazavuz/applog.h"
#include "vazavuz/evloop.h"

static evloop_process stage2;

static void stage2_done(evloop_process *, int status)
{
	if (status)
		fprintf(stderr, "fwupgrade aborted with return code: %d\n", status);
	evloop_end();
}

__attribute__((format(printf, 1, 2))) static int fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	return 1;
}

int main(int argc, char **argv)
{
	if (getpid() != 1)
		return fail("this tool needs to run as pid 1\n");

	// The prefix is our root; the full old root is the working directory.
	int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		return fail("unable to open prefix directory: %m\n");
	if (chroot("."))
		return fail("failed to chroot: %m\n");
	if (fchdir(dir))
		return fail("failed to chdir to prefix directory: %m\n");
	close(dir);

	if (argc != 3)
		return fail("fwupgrade stage 2 failed, invalid command line\n");

	applog_open(0, LOG_DAEMON, "upgraded");
	if (evloop_init() < 0) {
		applog(LOG_ERR, "Failed to start the event loop: %m\n");
		return 1;
	}
	// The hand-over is always logged here; feeds stay quiet.
	svcd_debug = 2;
	watchdog_setup();

	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "Failed to fork fwupgrade\n");
	} else if (pid == 0) {
		evloop_done();
		execl("/lib/upgrade/stage2", "/lib/upgrade/stage2", argv[1], argv[2], (char *)nullptr);
		fprintf(stderr, "Failed to exec fwupgrade\n");
		_exit(255);
	} else {
		stage2.pid = pid;
		stage2.cb = stage2_done;
		evloop_process_add(&stage2);
		evloop_run();
	}
	sync();
	reboot(RB_AUTOBOOT);
	return 0;
}
