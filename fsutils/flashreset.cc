// flashreset: erases the writable store for a factory reset; as flashmark, only marks it.
#include "fsutils/fsutil.h"
#include "fsutils/overlay.h"
#include "fsutils/volume.h"
#include "vazavuz/applog.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Writes the erase marker to the store's own device, never to a file of that name.
int write_marker(volume *v)
{
	// Kept as single bytes, so their order on the device does not depend on the machine's byte
	// order.
	static const unsigned char deadcode[4] = {0xde, 0xad, 0xc0, 0xde};
	struct stat st;
	if (volume_identify(v) < 0 || stat(v->blk.c_str(), &st) || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
		applog(LOG_ERR, "%s is not the identified store, not marking it", v->blk.c_str());
		return -1;
	}
	unique_fd fd(open(v->blk.c_str(), O_WRONLY | O_SYNC | O_CLOEXEC));
	if (!fd) {
		applog(LOG_ERR, "opening %s failed", v->blk.c_str());
		return -1;
	}
	applog(LOG_INFO, "%s will be erased on next mount", v->blk.c_str());
	if (pwrite(fd.get(), deadcode, sizeof(deadcode), 0) != (ssize_t)sizeof(deadcode)) {
		applog(LOG_ERR, "writing %s failed: %m", v->blk.c_str());
		return -1;
	}
	return fsync(fd.get()) ? -1 : 0;
}

} // namespace

// Nothing is changed before the question is answered and the store is found and initialised. Then
// there are two ways: under the name flashmark, or with the store not mounted, only the marker is
// written; a mounted store loses its files but keeps its file system. Failures on the way there
// exit with 255.
int main(int argc, char **argv)
{
	applog_open(0, LOG_DAEMON, "flashreset");
	bool yes = false, boot = false;
	int c;
	while ((c = getopt(argc, argv, "yr")) != -1) {
		if (c == 'y')
			yes = true;
		else if (c == 'r')
			boot = true;
	}
	if (!yes) {
		applog(LOG_WARNING, "This will erase all settings and remove any installed packages. Are you sure? [N/y]");
		// Only a small y goes on; end of input counts as a no.
		if (getchar() != 'y')
			return 255;
	}
	if (find_filesystem("overlay")) {
		applog(LOG_ERR, "overlayfs not supported by kernel");
		return 255;
	}
	volume_ptr v = volume_find("rootfs_data");
	if (!v) {
		applog(LOG_ERR, "MTD partition 'rootfs_data' not found");
		return 255;
	}
	if (volume_init(v.get()))
		return 255;
	if (!strcmp(argv[0], "flashmark"))
		return write_marker(v.get()) ? 255 : 0;

	std::string mp = find_mount_point(v->blk, true);
	if (mp.empty()) {
		applog(LOG_INFO, "%s is not mounted", v->blk.c_str());
		return write_marker(v.get()) ? 255 : 0;
	}
	applog(LOG_INFO, "%s is mounted as %s, only erasing files", v->blk.c_str(), mp.c_str());
	// The state goes last: deleting the files would take its link too.
	overlay_delete(mp, false);
	// mount_overlay meets the pending state when it next mounts this store, and deletes whatever
	// is left before using it.
	if (fs_state_set("/overlay", FS_STATE_PENDING))
		applog(LOG_ERR, "unable to set filesystem state");
	(void)mount(nullptr, "/", nullptr, MS_NOATIME | MS_REMOUNT, nullptr);
	if (boot) {
		// reboot() does not write out cached data itself, so the deletions and the new state link
		// have to be synced first.
		sync();
		sleep(2);
		reboot(RB_AUTOBOOT);
		for (;;)
			pause();
	}
	return 0;
}
