// The overlay root: switching between the tmpfs overlay, the store and an external root.
#include "fsutils/overlay.h"

#include "fsutils/fsutil.h"
#include "vazavuz/applog.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {


// Gives the system a writable root by laying a writable directory over the present one at /mnt and
// pivoting into the result. mount_overlay uses the store for that directory and ramoverlay a
// tmpfs; the first falls back to the second when mounting the store or switching to it fails. The
// .fs_state link carries the store's progress from one boot to the next, and a pending store has
// its files deleted before use. overlay_delete and handle_whiteout share the foreachdir walk.
int do_mount(const std::string &src, const std::string &target, const char *type, unsigned long flags, const std::string &data)
{
	return mount(src.c_str(), target.c_str(), type, flags, data.empty() ? nullptr : data.c_str());
}

} // namespace

int fs_state_get(const std::string &dir)
{
	char buf[8];
	// The state is the link's target text, not a file's content. readlink adds no terminating
	// zero, hence the byte held back for it.
	ssize_t n = readlink((dir + "/.fs_state").c_str(), buf, sizeof(buf) - 1);
	if (n <= 0)
		return FS_STATE_UNKNOWN;
	buf[n] = 0;
	char *end;
	long v = strtol(buf, &end, 10);
	// The whole text must be a number from 0 to 2: "2x" leaves end at the x and "3" is out of
	// range, so both count as unknown.
	if (*end || v < 0 || v > FS_STATE_READY)
		return FS_STATE_UNKNOWN;
	return (int)v;
}

int fs_state_set(const std::string &dir, int state)
{
	std::string path = dir + "/.fs_state", tmp = dir + "/.fs_state.new";
	// A leftover from an interrupted run would make symlink fail with EEXIST.
	unlink(tmp.c_str());
	if (symlink(std::to_string(state).c_str(), tmp.c_str()) || rename(tmp.c_str(), path.c_str())) {
		unlink(tmp.c_str());
		return -1;
	}
	// Syncing the directory gets the rename itself onto the storage; a failure here is not
	// reported.
	unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (d)
		(void)fsync(d.get());
	return 0;
}

void foreachdir(const std::string &dir, const std::function<void(const std::string &)> &action)
{
	std::string pattern = dir;
	if (pattern.empty() || pattern.back() != '/')
		pattern += '/';
	pattern += '*';
	glob_t g{};
	if (!glob(pattern.c_str(), GLOB_NOSORT | GLOB_ONLYDIR, nullptr, &g)) {
		for (size_t i = 0; i < g.gl_pathc; i++) {
			struct stat st;
			// GLOB_ONLYDIR is only a hint and may let links to directories through; lstat keeps
			// the walk from following them out of the tree.
			if (!lstat(g.gl_pathv[i], &st) && S_ISDIR(st.st_mode))
				foreachdir(std::string(g.gl_pathv[i]) + "/", action);
		}
	}
	globfree(&g);
	// Comes after the subdirectories, so overlay_delete can remove a directory whose children its
	// earlier calls have emptied.
	action(dir);
}

void overlay_delete(const std::string &dir, bool keep)
{
	foreachdir(dir, [keep](const std::string &d) {
		DIR *h = opendir(d.c_str());
		if (!h)
			return;
		// Names are gathered first, because deleting entries while readdir runs can disturb the
		// listing.
		std::vector<std::string> doomed;
		while (dirent *e = readdir(h)) {
			std::string name = e->d_name;
			if (name == "." || name == "..")
				continue;
			std::string p = d + (d.back() == '/' ? "" : "/") + name;
			struct stat st;
			if (lstat(p.c_str(), &st) || S_ISDIR(st.st_mode))
				continue;
			if (keep && name == "fwupgrade.tgz")
				continue;
			doomed.push_back(p);
		}
		closedir(h);
		for (auto &p : doomed)
			unlink(p.c_str());
		// Fails on a directory that still holds something, such as the kept archive or a dot-named
		// subdirectory the walk passed over; that directory then stays.
		rmdir(d.c_str());
	});
}

void handle_whiteout(const std::string &dir)
{
	foreachdir(dir, [](const std::string &d) {
		DIR *h = opendir(d.c_str());
		if (!h)
			return;
		while (dirent *e = readdir(h)) {
			std::string p = d + (d.back() == '/' ? "" : "/") + e->d_name;
			char target[32];
			ssize_t n = readlink(p.c_str(), target, sizeof(target) - 1);
			if (n < 0)
				continue;
			target[n] = 0;
			if (strcmp(target, "(overlay-whiteout)"))
				continue;
			// The merged path: the entry's path without its first component.
			size_t cut = p.find('/', 1);
			// For example, "/overlay/etc/x" is cut to "/etc/x", and that name is deleted in the
			// merged root.
			if (cut != std::string::npos)
				unlink(p.substr(cut).c_str());
		}
		closedir(h);
	});
}

int mount_move(const std::string &old_root, const std::string &new_root, const std::string &dir)
{
	std::string from = old_root + dir, to = new_root + dir;
	if (!is_dir(from) || !is_dir(to))
		return -1;
	return mount(from.c_str(), to.c_str(), nullptr, MS_NOATIME | MS_MOVE, nullptr) ? -1 : 0;
}

int pivot(const std::string &new_root, const std::string &old_root)
{
	// pivot_root needs the old root's new place to lie below the new root: "/mnt" and "/rom" give
	// "/mnt/rom".
	std::string pivot_dir = new_root + old_root;
	if (!path_fits(pivot_dir))
		return -1;
	// The one move that must succeed, done while the old root is still in place, so a failure
	// leaves the root unswitched.
	if (mount_move("", new_root, "/proc"))
		return -1;
	if (syscall(SYS_pivot_root, new_root.c_str(), pivot_dir.c_str()) < 0) {
		applog(LOG_ERR, "pivot_root failed %s %s: %s", new_root.c_str(), pivot_dir.c_str(), strerror(errno));
		return -1;
	}
	// The old root now lies below old_root, so "/rom/dev" goes to "/dev". A directory missing on
	// either side is passed over.
	for (const char *d : {"/dev", "/tmp", "/sys", "/overlay"})
		(void)mount_move(old_root, "", d);
	return 0;
}

int fopivot(const std::string &upper, const std::string &lower_root)
{
	if (find_filesystem("overlay")) {
		applog(LOG_ERR, "BUG: no suitable fs found");
		return -1;
	}
	std::string source = "overlayfs:" + upper;
	std::string up = upper + "/upper", work = upper + "/work";
	if (!path_fits(source) || !path_fits(work) || !path_fits(lower_root))
		return -1;
	std::string opts = "lowerdir=/,upperdir=" + upper;
	// The form without a work directory is tried first and keeps changes directly in UPPER. Only
	// when the kernel refuses it are upper and work created, and changes then live in UPPER/upper.
	if (do_mount(source, "/mnt", "overlayfs", MS_NOATIME, opts)) {
		mkdir(up.c_str(), 0755);
		mkdir(work.c_str(), 0755);
		std::string archive = upper + "/fwupgrade.tgz";
		// In this layout only what lies in upper shows in the merged root, so the archive has to
		// move there.
		if (is_file(archive))
			(void)rename(archive.c_str(), (up + "/fwupgrade.tgz").c_str());
		opts = "lowerdir=/,upperdir=" + up + ",workdir=" + work;
		if (do_mount(source, "/mnt", "overlay", MS_NOATIME, opts) &&
		    do_mount(source, "/mnt", "overlayfs", MS_NOATIME, opts)) {
			applog(LOG_ERR, "mount failed: %s, options %s", opts.c_str(), strerror(errno));
			return -1;
		}
	}
	return pivot("/mnt", lower_root);
}

// The place matters to others: jffs2_switch recognises this overlay by its source
// "overlayfs:/tmp/root", and switch2jffs copies from /tmp/root.
int ramoverlay()
{
	mkdir("/tmp/root", 0755);
	if (mount("tmpfs", "/tmp/root", "tmpfs", MS_NOATIME, "mode=0755")) {
		applog(LOG_ERR, "failed to mount tmpfs on /tmp/root: %s", strerror(errno));
		return -1;
	}
	return fopivot("/tmp/root", "/rom");
}

int mount_overlay(volume *v)
{
	std::string mp = find_mount_point(v->blk, false);
	if (!mp.empty()) {
		applog(LOG_ERR, "rootfs_data:%s is already mounted as %s", v->blk.c_str(), mp.c_str());
		return -1;
	}
	const char *type = fs_type_name(volume_identify(v));
	if (mkdir("/tmp/overlay", 0755) && errno != EEXIST)
		applog(LOG_ERR, "failed to mkdir /tmp/overlay: %s", strerror(errno));
	if (mount(v->blk.c_str(), "/tmp/overlay", type, MS_NOATIME, nullptr)) {
		applog(LOG_ERR, "failed to mount -t %s %s /tmp/overlay: %s", type, v->blk.c_str(), strerror(errno));
		// Going on would put the overlay on /tmp and lose every change at reboot.
		applog(LOG_WARNING, "using tmpfs overlay, changes will not persist");
		return ramoverlay();
	}
	// Asked while the store is still at /tmp/overlay, because the block tool and its libraries are
	// looked for there first.
	if (!mount_extroot("/tmp/overlay")) {
		applog(LOG_INFO, "switched to extroot");
		return 0;
	}
	switch (fs_state_get("/tmp/overlay")) {
	case FS_STATE_UNKNOWN:
		// Read back as well, so that files are deleted only if the store really took the new
		// state.
		if (fs_state_set("/tmp/overlay", FS_STATE_PENDING) || fs_state_get("/tmp/overlay") != FS_STATE_PENDING) {
			applog(LOG_ERR, "unable to set filesystem state");
			break;
		}
		[[fallthrough]]; // a store of unknown state may hold anything: start it afresh
	case FS_STATE_PENDING:
		applog(LOG_INFO, "overlay filesystem has not been fully initialized yet");
		// The state stays pending until the end of boot sets it to ready, so a boot that breaks
		// off earlier starts afresh the next time.
		overlay_delete("/tmp/overlay", true);
		break;
	default:
		break;
	}
	applog(LOG_INFO, "switching to %s overlay", type);
	if (mount("/tmp/overlay", "/overlay", nullptr, MS_NOATIME | MS_MOVE, nullptr) || fopivot("/overlay", "/rom")) {
		applog(LOG_ERR, "switching to %s failed - fallback to ramoverlay", type);
		return ramoverlay();
	}
	return 0;
}
