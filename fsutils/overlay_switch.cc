// Late switches of the overlay root: from the tmpfs overlay to the store, and to an external root.
#include "fsutils/overlay.h"

#include "fsutils/fsutil.h"
#include "vazavuz/applog.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// Replaces a root that is already in use. jffs2_switch goes by what the store holds: an empty or
// marked one is mounted as jffs2 and filled from the tmpfs overlay, a ubifs, f2fs or ext4 one is
// laid over the root as it is, and for jffs2 or a snapshot only the state is set. Each of these
// ways ends in finish() when it succeeds. mount_extroot has the block tool mount an external root,
// and extroot_take moves it into place and switches to it.
bool is_mount_point(const std::string &p)
{
	struct stat a, b;
	// The top of a mount has another device number than its parent directory; if either stat
	// fails, the answer is no.
	return !stat(p.c_str(), &a) && !stat((p + "/..").c_str(), &b) && a.st_dev != b.st_dev;
}

int finish()
{
	// Before the state, so that ready does not reach the storage ahead of the files it stands for.
	sync();
	return fs_state_set("/overlay", FS_STATE_READY);
}

int switch2jffs(volume *v)
{
	// O_EXCL makes the file a lock: of two runs at once, only one gets to the mount.
	int fd = open("/tmp/.switch_jffs2", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
	if (fd < 0) {
		applog(LOG_ERR, "jffs2 switch already running");
		return -1;
	}
	close(fd);
	int ret = mount(v->blk.c_str(), "/rom/overlay", "jffs2", MS_NOATIME, nullptr);
	// Removed before the result is looked at, so a failed mount does not block a later try.
	unlink("/tmp/.switch_jffs2");
	if (ret) {
		applog(LOG_ERR, "failed - mount -t jffs2 %s /rom/overlay: %s", v->blk.c_str(), strerror(errno));
		return -1;
	}
	if (mount("none", "/", nullptr, MS_NOATIME | MS_REMOUNT, nullptr)) {
		applog(LOG_ERR, "failed - mount -o remount,ro none: %s", strerror(errno));
		return -1;
	}
	if (run_shell("cp -a /tmp/root/* /rom/overlay")) {
		applog(LOG_ERR, "failed - cp -a /tmp/root/* /rom/overlay: %s", strerror(errno));
		return -1;
	}
	if (pivot("/rom", "/mnt")) {
		applog(LOG_ERR, "failed - pivot /rom /mnt: %s", strerror(errno));
		return -1;
	}
	// fopivot mounts its overlay at /mnt, so the old root has to leave that place first.
	if (mount("/mnt", "/tmp/root", nullptr, MS_NOATIME | MS_MOVE, nullptr)) {
		applog(LOG_ERR, "failed - mount -o move /mnt /tmp/root %s", strerror(errno));
		return -1;
	}
	// The result is tested only after the mounts below have been moved, so they leave /tmp/root
	// even if this fails.
	ret = fopivot("/overlay", "/rom");

	// Mounts made below the tmpfs root keep their places in the new one.
	std::vector<std::string> below;
	{
		// The list is complete before anything moves, since each move changes the table being
		// read.
		std::ifstream f("/proc/mounts");
		std::string line;
		while (std::getline(f, line)) {
			std::istringstream s(line);
			std::string dev, mp;
			if (s >> dev >> mp && mp.starts_with("/tmp/root/"))
				below.push_back(mp);
		}
	}
	// Skipping the nine characters of "/tmp/root" gives the target: "/tmp/root/mnt/usb" goes to
	// "/mnt/usb".
	for (auto &mp : below)
		(void)mount(mp.c_str(), mp.c_str() + strlen("/tmp/root"), nullptr, MS_NOATIME | MS_MOVE, nullptr);

	if (ret)
		return -1;
	applog(LOG_INFO, "performing overlay whiteout");
	// Takes the old root off /tmp/root, which uncovers the tmpfs that ramoverlay mounted there;
	// the copy below reads its upper directory. Detached, because running processes may still use
	// the old root.
	umount2("/tmp/root", MNT_DETACH);
	handle_whiteout("/overlay/");
	applog(LOG_INFO, "syncronizing overlay");
	// A second copy, this time through the merged root, picks up what was written to the tmpfs
	// after the first one. A failure is logged but does not undo the switch.
	if (run_shell("cp -a /tmp/root/upper/* / 2>/dev/null"))
		applog(LOG_ERR, "failed to sync jffs2 overlay");
	return finish();
}

// Moves what the tool mounted at FROM to TO and switches the root to it (a
// whole root, or an overlay over the root); undone with a message on failure.
int extroot_take(const char *from, const char *to, bool whole, const char *what)
{
	if (mount(from, to, nullptr, MS_NOATIME | MS_MOVE, nullptr)) {
		applog(LOG_ERR, "moving %s failed - continue normal boot", what);
		umount(from);
		return -1;
	}
	if (whole ? pivot(to, "/rom") : fopivot(to, "/rom")) {
		applog(LOG_ERR, "switching to %s failed - continue normal boot", what);
		umount(to);
		return -1;
	}
	// Results are ignored: with an empty prefix there need be no store mounted at /tmp/overlay.
	umount("/tmp/overlay");
	rmdir("/tmp/overlay");
	rmdir(from);
	rmdir("/tmp/extroot");
	return 0;
}

} // namespace

int jffs2_switch(volume *v)
{
	// Nonzero means no tmpfs overlay from ramoverlay is in place, so there is nothing to switch
	// away from.
	if (find_overlay_mount("overlayfs:/tmp/root"))
		return -1;
	if (find_filesystem("overlay")) {
		applog(LOG_ERR, "overlayfs not supported by kernel");
		return -1;
	}
	if (volume_init(v))
		return -1;
	std::string mp = find_mount_point(v->blk, false);
	if (!mp.empty()) {
		applog(LOG_ERR, "rootfs_data:%s is already mounted as %s", v->blk.c_str(), mp.c_str());
		return -1;
	}
	int id = volume_identify(v);
	switch (id) {
	case FS_NONE:
		applog(LOG_ERR, "no jffs2 marker found");
		[[fallthrough]];
	case FS_DEADCODE:
		return switch2jffs(v);
	case FS_UBIFS:
	case FS_F2FS:
	case FS_EXT4: {
		const char *type = fs_type_name(id);
		mkdir("/tmp/overlay", 0755);
		if (mount(v->blk.c_str(), "/tmp/overlay", type, MS_NOATIME, nullptr)) {
			applog(LOG_ERR, "failed to mount -t %s %s /tmp/overlay: %s", type, v->blk.c_str(), strerror(errno));
			return -1;
		}
		if (mount("/tmp/overlay", "/overlay", nullptr, MS_NOATIME | MS_MOVE, nullptr) || fopivot("/overlay", "/rom")) {
			applog(LOG_ERR, "switching to %s failed", type);
			return -1;
		}
		return finish();
	}
	case FS_SNAPSHOT:
	case FS_JFFS2:
		return finish();
	default:
		applog(LOG_ERR, "identifying %s failed, keeping the tmpfs overlay", v->blk.c_str());
		return -1;
	}
}

int mount_extroot(const char *prefix)
{
	if (!prefix)
		return -1;
	std::string p = prefix;
	// Covers both layouts fopivot can leave behind, with the files in upper or directly below the
	// prefix.
	std::string libdir = is_dir(p + "/upper/lib") ? p + "/upper/lib" : p + "/lib";
	std::string tool = p + "/upper/sbin/block";
	if (!is_file(tool))
		tool = p + "/sbin/block";
	if (!is_file(tool))
		tool = "/sbin/block";
	if (!is_file(tool))
		return -1;
	if (!path_fits(tool) || !path_fits(libdir))
		return -1;
	if (is_dir(libdir)) {
		applog(LOG_INFO, "loading kmods from internal overlay");
		// "/tmp/overlay/upper/lib" gives "/tmp/overlay/upper/etc/modules-boot.d/", and "/lib"
		// gives "/etc/modules-boot.d/".
		std::string dir = libdir.substr(0, libdir.rfind('/')) + "/etc/modules-boot.d/";
		pid_t pid = fork();
		if (!pid) {
			// Set in the child only, so the block tool run later keeps the normal library path.
			setenv("LD_LIBRARY_PATH", libdir.c_str(), 1);
			execl("/sbin/modtool", "/sbin/modtool", dir.c_str(), (char *)nullptr);
			_exit(127);
		}
		int st;
		// Only a failed launch is reported, 127 being the child's own code for a failed exec; the
		// external root is tried in any case.
		if (pid < 0 || waitpid(pid, &st, 0) < 0 || !WIFEXITED(st) || WEXITSTATUS(st) == 127)
			applog(LOG_ERR, "failed to launch modtool from internal overlay");
	}
	mkdir("/tmp/extroot", 0755);
	const char *argv[] = {tool.c_str(), "extroot", nullptr};
	if (run_wait(argv))
		return -1;
	if (is_mount_point("/tmp/extroot/mnt")) {
		(void)mount("/dev/root", "/", nullptr, MS_NOATIME | MS_REMOUNT | MS_RDONLY, nullptr);
		// pivot needs these on the new root: without proc its first move fails, and rom is where
		// the old root goes.
		for (const char *d : {"proc", "dev", "sys", "tmp", "rom"})
			mkdir((std::string("/tmp/extroot/mnt/") + d).c_str(), 0755);
		return extroot_take("/tmp/extroot/mnt", "/mnt", true, "pivotroot");
	}
	if (is_mount_point("/tmp/extroot/overlay"))
		return extroot_take("/tmp/extroot/overlay", "/overlay", false, "extroot");
	return -1;
}
