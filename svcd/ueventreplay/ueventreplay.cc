// ueventreplay: writes "add" into the uevent file of every device found under /sys.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static bool verbose, dry_run;

// The owner's permission bits of a sysfs attribute.
static bool attr_mode(const std::string &path, mode_t bit)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && (st.st_mode & bit);
}

static void trigger(const std::string &devpath)
{
	if (verbose)
		printf("%s\n", devpath.c_str());
	if (dry_run)
		return;
	std::string file = "/sys" + devpath + "/uevent";
	int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	if (write(fd, "add", 3) != 3)
		syslog(LOG_INFO, "%s: error on triggering %s: %m\n", "trigger_uevent", file.c_str());
	close(fd);
}

// The device path of the entry `path` (below /sys): a link's target replaces
// the last component plus one more for each leading "../". Empty when it
// cannot be resolved.
static std::string device_path(const std::string &path)
{
	std::string dev = path.substr(4);
	struct stat st;
	if (lstat(path.c_str(), &st) || !S_ISLNK(st.st_mode))
		return dev;
	char target[512];
	ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
	if (len < 0)
		return {};
	target[len] = 0;
	const char *rest = target;
	int cut = 1;
	while (!strncmp(rest, "../", 3)) {
		rest += 3;
		cut++;
	}
	while (cut-- > 0) {
		size_t s = dev.rfind('/');
		if (s == std::string::npos)
			return {};
		dev.erase(s);
	}
	return dev + "/" + rest;
}

static void scan_level(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string path = dir + "/" + e->d_name;
		if (path.size() > 511)
			continue;
		if (!attr_mode(path + "/dev", S_IRUSR) || !attr_mode(path + "/uevent", S_IWUSR))
			continue;
		std::string dev = device_path(path);
		if (!dev.empty())
			trigger(dev);
	}
	closedir(d);
}

// Every non-hidden entry of `dir`, with `sub` appended, scanned one level deep.
static void scan_parents(const char *dir, const char *sub)
{
	DIR *d = opendir(dir);
	if (!d)
		return;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		scan_level(std::string(dir) + "/" + e->d_name + sub);
	}
	closedir(d);
}

int main(int argc, char **argv)
{
	openlog("ueventreplay", LOG_PID | LOG_CONS, LOG_DAEMON);
	int ch;
	while ((ch = getopt(argc, argv, "vnh")) != -1) {
		switch (ch) {
		case 'v':
			verbose = true;
			break;
		case 'n':
			dry_run = true;
			break;
		case 'h':
			printf("Usage: ueventreplay OPTIONS\n"
			       "  -v                     print the list of devices while running\n"
			       "  -n                     do not actually trigger the events\n"
			       "  -h                     print this text\n");
			return 0;
		default:
			return 0;
		}
	}
	scan_parents("/sys/bus", "/devices");
	scan_parents("/sys/class", "");
	if (access("/sys/class/block", F_OK))
		scan_level("/sys/block");
	return 0;
}
