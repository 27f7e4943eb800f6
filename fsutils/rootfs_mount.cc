// rootfs_mount: the overlay root at preinit, and the switch to the store at the end of boot.
#include "fsutils/fsutil.h"
#include "fsutils/overlay.h"
#include "fsutils/volume.h"
#include "vazavuz/applog.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Chooses the writable layer of the root at two points of the boot. Without an argument, start()
// first tries an external root, then goes by the store: a tmpfs overlay if it is empty, marked or
// unreadable, otherwise the store itself. With "done", done() follows up by moving from the tmpfs
// to the store, or by setting the state of a store already in use to ready.
int start()
{
	struct stat st;
	if (!getenv("PREINIT") && stat("/tmp/.preinit", &st))
		return -1;
	volume_ptr data = volume_find("rootfs_data");
	if (!data) {
		volume_ptr root = volume_find("rootfs");
		if (root)
			(void)volume_init(root.get());
		applog(LOG_NOTICE, "mounting /dev/root");
		(void)mount("/dev/root", "/", nullptr, MS_NOATIME | MS_REMOUNT, nullptr);
	}
	if (!mount_extroot("")) {
		applog(LOG_NOTICE, "switched to extroot");
		return 0;
	}
	if (!data)
		return 0;
	// A failed initialisation becomes -1 and so shares the default case with a store that cannot
	// be identified.
	int id = volume_init(data.get()) ? -1 : volume_identify(data.get());
	switch (id) {
	case FS_NONE:
		applog(LOG_WARNING, "no usable overlay filesystem found, using tmpfs overlay");
		return ramoverlay();
	case FS_DEADCODE:
		applog(LOG_NOTICE, "jffs2 not ready yet, using temporary tmpfs overlay");
		return ramoverlay();
	case FS_JFFS2:
	case FS_UBIFS:
	case FS_F2FS:
	case FS_EXT4:
		(void)mount_overlay(data.get());
		return 0;
	case FS_SNAPSHOT:
		(void)mount_snapshot(data.get());
		return 0;
	default:
		// An unreadable store is left alone: nothing may format or wipe it.
		applog(LOG_ERR, "rootfs_data cannot be read, using tmpfs overlay; changes will not persist");
		return ramoverlay();
	}
}

int done()
{
	volume_ptr data = volume_find("rootfs_data");
	if (!data)
		return -1;
	int id = volume_init(data.get()) ? -1 : volume_identify(data.get());
	switch (id) {
	case FS_NONE:
	case FS_DEADCODE:
		return jffs2_switch(data.get());
	case FS_JFFS2:
	case FS_UBIFS:
	case FS_F2FS:
	case FS_EXT4:
		// Without this the store would stay pending, and mount_overlay would delete its files at
		// the next boot.
		return fs_state_set("/overlay", FS_STATE_READY);
	case FS_SNAPSHOT:
		return 0;
	default:
		applog(LOG_ERR, "rootfs_data cannot be read, keeping the present overlay");
		return -1;
	}
}

} // namespace

int main(int argc, char **argv)
{
	applog_open(0, LOG_DAEMON, "rootfs_mount");
	int ret;
	if (argc < 2)
		ret = start();
	else if (!strcmp(argv[1], "ram"))
		ret = ramoverlay();
	else if (!strcmp(argv[1], "stop"))
		ret = getenv("SHUTDOWN") ? 0 : -1;
	else if (!strcmp(argv[1], "done"))
		ret = done();
	else
		ret = -1;
	// An exit status has eight bits, so -1 leaves as 255.
	return ret & 0xff;
}
