// init: process 1 during preinit: early file systems, console, watchdog, boot modules, the preinit shell and the hand-over.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "svcd/console.h"
#include "svcd/nullio.h"
#include "svcd/svcd.h"
#include "svcd/upgrade.h"
#include "svcd/watchdog.h"
#include "vazavuz/applog.h"
#include "vazavuz/evloop.h"

// init's debug level is the one the shared modules (the watchdog) log by.
static unsigned &debug_level = svcd_debug;
// Both records are handed to the event loop by address, so they have to outlive start_preinit. A
// plugd_proc.pid of 0 means there is no plugd to kill at the hand-over.
static evloop_process plugd_proc;
static evloop_process preinit_proc;


// Runs in signal context, hence write() instead of stdio. reboot() does not flush file systems
// itself, so sync() has to come first.
static void reboot_on_signal(int, siginfo_t *, void *)
{
	static const char msg[] = "reboot\n";
	if (write(2, msg, sizeof(msg) - 1) < 0) {
	}
	sync();
	sleep(2);
	reboot(RB_AUTOBOOT);
}

static bool in_container(void)
{
	return access("/.dockerenv", F_OK) == 0 || getenv("container");
}

// One node per "major:minor" link of `dir`, named after the link target's last component.
static void make_nodes(const char *dir, mode_t type, const char *kind)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		unsigned maj, min;
		char end;
		// The trailing %c catches leftovers: "8:0" converts two fields and is taken, "8:0x"
		// converts three and "." none, so both are skipped.
		if (sscanf(e->d_name, "%u:%u%c", &maj, &min, &end) != 2)
			continue;
		std::string path = std::string(dir) + "/" + e->d_name;
		char target[4096];
		// readlink does not terminate its result; one byte of the buffer is held back for the null
		// written below.
		ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
		if (len < 0)
			continue;
		target[len] = 0;
		const char *name = strrchr(target, '/');
		if (!name)
			continue;
		name++;
		SVCD_DEBUG(4, "Creating %s device %s(%d,%d)\n", kind, name, (int)maj, (int)min);
		// The name is relative, so the node lands in the current directory; make_devices has to
		// have changed to /dev before.
		mknod(name, 0600 | type, makedev(maj, min));
	}
	closedir(d);
}

static void make_devices(void)
{
	if (chdir("/dev"))
		return;
	make_nodes("/sys/dev/block", S_IFBLK, "block");
	make_nodes("/sys/dev/char", S_IFCHR, "character");
	if (chdir("/")) {
	}
}

static void early_mounts(void)
{
	// With the mask cleared, the modes given below take effect exactly, such as 01777 for
	// /tmp/shm. The old mask is put back before returning.
	mode_t old = umask(0);
	if (!in_container()) {
		mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, nullptr);
		mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME, nullptr);
		mount("cgroup", "/sys/fs/cgroup", "cgroup", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
		// The order matters from here: /dev has to be mounted before anything is made in it, and
		// make_devices reads the links of the sysfs mounted above. The /dev/shm link dangles until
		// /tmp/shm is made further down.
		mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOATIME, "mode=0755,size=512K");
		symlink("/tmp/shm", "/dev/shm");
		mkdir("/dev/pts", 0755);
		mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC | MS_NOATIME, "mode=600");
		make_devices();
		mknod("/dev/null", 0666 | S_IFCHR, makedev(1, 3));
	}
	struct stat st;
	if (stat("/dev/console", &st) == 0) {
		// Standard error is made non-blocking, so a console that takes no more output makes a
		// write fail instead of stalling process 1.
		if (console_stdio("/dev/console"))
			fcntl(2, F_SETFL, fcntl(2, F_GETFL) | O_NONBLOCK);
		else
			applog(LOG_ERR, "Failed to setup i/o redirection\n");
	} else {
		applog(LOG_ERR, "Failed to stat %s: %m\n", "/dev/console");
	}
	mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOATIME, "mode=01777");
	mkdir("/tmp/shm", 01777);
	mkdir("/tmp/run", 0755);
	mkdir("/tmp/lock", 0755);
	mkdir("/tmp/state", 0755);
	umask(old);
	setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
	applog(LOG_INFO, "Console is alive\n");
}

// init_debug=N on the kernel command line.
static void cmdline_debug(void)
{
	char buf[2049];
	int fd = open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	ssize_t len = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	if (len <= 0)
		return;
	buf[len] = 0;
	for (char *save, *w = strtok_r(buf, " \t\n", &save); w; w = strtok_r(nullptr, " \t\n", &save)) {
		if (strncmp(w, "init_debug=", 11) || !w[11])
			continue;
		// The first init_debug word with a value decides and ends the search: "init_debug=4" gives
		// 4, a bare "init_debug=" is passed over. At most 19 characters are looked at, and a
		// number above UINT_MAX leaves the level as it was.
		std::string value(w + 11, strnlen(w + 11, 19));
		errno = 0;
		unsigned long v = strtoul(value.c_str(), nullptr, 10);
		if (errno != ERANGE && v <= UINT_MAX)
			debug_level = (unsigned)v;
		return;
	}
}

[[noreturn]] static void exec_child(const char *const *argv, const char *name)
{
	// An ignored SIGPIPE would survive the exec, so the default is restored for the new program.
	signal(SIGPIPE, SIG_DFL);
	execv(argv[0], (char *const *)argv);
	applog(LOG_ERR, "Failed to start %s: %m\n", name);
	// _exit rather than exit, so that the forked copy does not run init's exit handlers or flush
	// its inherited stdio buffers.
	_exit(255);
}

static void boot_modules(void)
{
	pid_t pid = fork();
	if (pid < 0) {
		applog(LOG_ERR, "Failed to start modtool instance: %m\n");
		return;
	}
	if (pid == 0) {
		if (debug_level < 3)
			nullio_redirect(true, true, true);
		static const char *const argv[] = {"/sbin/modtool", "/etc/modules-boot.d/", nullptr};
		exec_child(argv, "modtool");
	}
	// At most 12 s; a loader still running then is reaped by the loop later.
	for (int i = 0; i < 1200; i++) {
		if (waitpid(pid, nullptr, WNOHANG) > 0)
			break;
		// The event loop is not running yet, so the watchdog is fed by hand every 10 ms while
		// waiting.
		usleep(10000);
		watchdog_feed();
	}
}

// Takes over a level of 1 to 4 left in /tmp during preinit. The file is removed once read, so it
// counts for one hand-over; other numbers leave the level alone.
static void read_debug_file(void)
{
	FILE *f = fopen("/tmp/debug_level", "re");
	if (!f)
		return;
	int level;
	int n = fscanf(f, "%d", &level);
	if (n == EOF)
		applog(LOG_ERR, "failed to read debug level: %m\n");
	fclose(f);
	unlink("/tmp/debug_level");
	if (n == 1 && level >= 1 && level <= 4)
		debug_level = (unsigned)level;
}

// Ends preinit. It is the exit callback of the preinit shell, but start_preinit also calls it with
// a null process when a fork fails, so the arguments must stay unused. A recorded upgrade takes
// precedence over starting svcd.
static void handover(evloop_process *, int)
{
	int wdt = watchdog_fd();
	if (plugd_proc.pid > 0)
		kill(plugd_proc.pid, SIGKILL);
	unsetenv("INITRAMFS");
	unsetenv("PREINIT");
	unlink("/tmp/.preinit");

	upgrade_record rec;
	if (chdir("/") == 0 && upgrade_read_record("/tmp/fwupgrade", &rec)) {
		upgrade_exec(rec.prefix.c_str(), rec.image.c_str(), rec.command.c_str(), wdt);
		// The hand-over failed: stop here, unfed, so a watchdog resets the board.
		for (;;)
			sleep(1);
	}

	SVCD_DEBUG(2, "Exec to real svcd now\n");
	if (wdt >= 0)
		setenv("WDTFD", std::to_string(wdt).c_str(), 1);
	read_debug_file();
	if (debug_level)
		setenv("DBGLVL", std::to_string(debug_level).substr(0, 1).c_str(), 1);
	// The exec keeps the process id, so svcd carries on as process 1. It returns only on failure.
	execl("/sbin/svcd", "/sbin/svcd", (char *)nullptr);
}

// Forgets the id once plugd has been reaped; otherwise handover could send SIGKILL to an unrelated
// process that got the same number.
static void plugd_gone(evloop_process *p, int)
{
	p->pid = 0;
}

static void start_preinit(void)
{
	applog(LOG_INFO, "- preinit -\n");
	pid_t pid = fork();
	if (pid < 0) {
		// Boot without preinit rather than idle here for good.
		applog(LOG_ERR, "Failed to start new plugd instance: %m\n");
		handover(nullptr, 0);
		return;
	}
	if (pid == 0) {
		static const char *const argv[] = {"/sbin/svcd", "-h", "/etc/hotplug-preinit.json", nullptr};
		exec_child(argv, "plugd");
	}
	plugd_proc.pid = pid;
	plugd_proc.cb = plugd_gone;
	evloop_process_add(&plugd_proc);

	// Set after plugd was forked, so the preinit shell inherits PREINIT and plugd does not.
	// handover clears it again before svcd is started.
	setenv("PREINIT", "1", 1);
	int fd = open("/tmp/.preinit", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0)
		applog(LOG_ERR, "Failed to create sentinel file: %m\n");
	else
		close(fd);

	// Without the preinit shell nothing would ever end preinit: go on to svcd.
	pid = fork();
	if (pid < 0) {
		applog(LOG_ERR, "Failed to start new preinit instance: %m\n");
		handover(nullptr, 0);
		return;
	}
	if (pid == 0) {
		static const char *const argv[] = {"/bin/sh", "/etc/preinit", nullptr};
		exec_child(argv, "preinit");
	}
	preinit_proc.pid = pid;
	preinit_proc.cb = handover;
	evloop_process_add(&preinit_proc);
	SVCD_DEBUG(4, "Launched preinit instance, pid=%d\n", (int)pid);
}

int main(int, char **)
{
	applog_open(APPLOG_KMSG, LOG_DAEMON, "init");
	// Signal handlers and mounts are set up only as process 1; a run under another id leaves them
	// alone.
	if (getpid() == 1) {
		struct sigaction sa = {};
		sa.sa_sigaction = reboot_on_signal;
		sa.sa_flags = SA_SIGINFO;
		sigemptyset(&sa.sa_mask);
		for (int sig : {SIGTERM, SIGUSR1, SIGUSR2, SIGPWR})
			sigaction(sig, &sa, nullptr);
		early_mounts();
	}
	// Has to follow early_mounts, which mounts the /proc it reads from.
	cmdline_debug();
	if (evloop_init())
		return 1;
	// Every program init starts, and svcd after the hand-over, inherits it.
	watchdog_setup();
	watchdog_inherit(false);
	boot_modules();
	start_preinit();
	// SIGINT ends a run of the loop; nothing but the hand-over leaves init.
	for (;;) {
		evloop_run();
		evloop_cancelled = false;
	}
}
