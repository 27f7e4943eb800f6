// The rootdisk driver: the data area behind the squashfs root on a block disk.
#include "fsutils/volume.h"

#include "fsutils/fsutil.h"
#include "vazavuz/applog.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr uint64_t data_align = 64 * 1024;
// Exactly 100 MiB. Only a larger area gets f2fs; one of just this size gets ext4.
constexpr uint64_t f2fs_threshold = 104857600;

uint64_t get_le64(const unsigned char *p)
{
	uint64_t v = 0;
	// Starts with the last byte, which is the highest: 01 02 followed by six zeros gives 0x0201.
	for (int i = 7; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

// The block device in /dev with device number DEV, or "".
std::string dev_by_number(dev_t dev)
{
	std::string found;
	DIR *d = opendir("/dev");
	if (!d)
		return found;
	while (dirent *e = readdir(d)) {
		std::string path = std::string("/dev/") + e->d_name;
		struct stat st;
		// lstat keeps symbolic links out, so the result is a device node itself and not an alias
		// for it.
		if (lstat(path.c_str(), &st) || !S_ISBLK(st.st_mode) || st.st_rdev != dev)
			continue;
		found = path;
		break;
	}
	closedir(d);
	return found;
}

// The squashfs root device and the start of the data area behind it.
bool root_device(std::string &dev, uint64_t &offset)
{
	struct stat st;
	// Major number 0 means that / is on no real block device, as with an overlay mount. The lower
	// root is then looked up at /rom, which is also tried when /dev has no node for /.
	if (stat("/", &st) || !major(st.st_dev) || (dev = dev_by_number(st.st_dev)).empty()) {
		if (stat("/rom", &st) || (dev = dev_by_number(st.st_dev)).empty())
			return false;
	}
	// Flash-backed roots have no data area behind the image for this driver to use.
	if (dev.starts_with("/dev/mtdblock") || dev.starts_with("/dev/ubiblock"))
		return false;
	unique_fd fd(open(dev.c_str(), O_RDONLY | O_CLOEXEC));
	unsigned char sb[48];
	if (!fd || pread(fd.get(), sb, sizeof(sb), 0) != (ssize_t)sizeof(sb) || memcmp(sb, "hsqs", 4))
		return false;
	// Byte 40 of the squashfs superblock holds the number of bytes used by the image, so 48 bytes
	// are enough to read.
	uint64_t used = get_le64(sb + 40);
	// Rounds up to the next 64 KiB: 65537 becomes 131072, while 65536 stays as it is.
	offset = (used + data_align - 1) / data_align * data_align;
	return true;
}

// Only looks and changes nothing on the disk. Size, blk and loop are not set until rootdisk_init
// has run.
volume_ptr rootdisk_find(std::string_view name)
{
	if (name != "rootfs_data")
		return nullptr;
	std::string dev;
	uint64_t offset;
	if (!root_device(dev, offset))
		return nullptr;
	auto v = std::make_unique<volume>();
	v->name = name;
	v->chr = dev;   // the root disk itself
	v->offset = offset;
	return v;
}

// A loop device mapping the data area: one already bound to it, else the first free one.
int attach_loop(volume *v)
{
	// Reusing a binding from an earlier run avoids mapping the same area twice. Offset and backing
	// name must both match, since another loop device may use the same disk at a different offset.
	for (int n = 0; n < 8; n++) {
		char path[32];
		snprintf(path, sizeof(path), "/dev/loop%d", n);
		unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
		if (!fd)
			continue;
		loop_info64 info{};
		if (!ioctl(fd.get(), LOOP_GET_STATUS64, &info) && info.lo_offset == v->offset &&
		    !strcmp((const char *)info.lo_file_name, v->chr.c_str())) {
			v->loop = path;
			return 0;
		}
	}
	for (int n = 0; n < 8; n++) {
		char path[32];
		snprintf(path, sizeof(path), "/dev/loop%d", n);
		unique_fd fd(open(path, O_RDWR | O_CLOEXEC));
		if (!fd)
			continue;
		loop_info64 info{};
		// ENXIO is the answer of an unbound loop device. Success means that it is in use, and
		// other errors rule it out too.
		if (!ioctl(fd.get(), LOOP_GET_STATUS64, &info) || errno != ENXIO)
			continue; // bound already
		unique_fd back(open(v->chr.c_str(), O_RDWR | O_CLOEXEC));
		// The kernel keeps its own reference to the backing disk, so back may be closed at the end
		// of this round. If someone else binds the device first, this call fails and the next one
		// is tried.
		if (!back || ioctl(fd.get(), LOOP_SET_FD, back.get()) < 0)
			continue;
		info = {};
		info.lo_offset = v->offset;
		snprintf((char *)info.lo_file_name, sizeof(info.lo_file_name), "%s", v->chr.c_str());
		// Without the offset the device would map the disk from its start, and a format would
		// overwrite the root image. It is therefore unbound again.
		if (ioctl(fd.get(), LOOP_SET_STATUS64, &info) < 0) {
			(void)ioctl(fd.get(), LOOP_CLR_FD, 0);
			continue;
		}
		v->loop = path;
		return 0;
	}
	applog(LOG_ERR, "unable to create loop device");
	return -1;
}

// Reads through v->blk, so rootdisk_init must have set that first.
int rootdisk_identify(volume *v)
{
	unique_fd fd(open(v->blk.c_str(), O_RDONLY | O_CLOEXEC));
	// Long enough for both marks: f2fs has its magic at 0x400, and ext4 has its own at 0x38 within
	// the superblock at 0x400. Both are little-endian.
	unsigned char buf[0x440];
	if (!fd || pread(fd.get(), buf, sizeof(buf), 0) != (ssize_t)sizeof(buf)) {
		applog(LOG_ERR, "reading %s failed: %m", v->blk.c_str());
		return -1;
	}
	uint32_t f2 = buf[0x400] | buf[0x401] << 8 | buf[0x402] << 16 | (uint32_t)buf[0x403] << 24;
	if (f2 == 0xF2F52010)
		return FS_F2FS;
	if ((buf[0x438] | buf[0x439] << 8) == 0xEF53)
		return FS_EXT4;
	return FS_NONE;
}

int rootdisk_init(volume *v)
{
	// A volume that already has its loop device keeps it on a repeated init.
	if (v->loop.empty() && attach_loop(v))
		return -1;
	v->type = VOL_BLOCKDEV;
	v->blk = v->loop;
	unique_fd disk(open(v->chr.c_str(), O_RDONLY | O_CLOEXEC));
	off_t end = disk ? lseek(disk.get(), 0, SEEK_END) : -1;
	// If the disk cannot be opened or ends before the offset, the size is 0. A 200 MiB disk with
	// its data area at 16 MiB gives 184 MiB, which is formatted as f2fs.
	v->size = end > (off_t)v->offset ? (uint64_t)end - v->offset : 0;
	int id = rootdisk_identify(v);
	if (id < 0)
		return -1; // unreadable is not unformatted: never format on an error
	if (id != FS_NONE)
		return 0;
	applog(LOG_INFO, "rootdisk overlay filesystem has not been formatted yet");
	const char *argv_f2fs[] = {"mkfs.f2fs", "-q", "-l", "rootfs_data", v->blk.c_str(), nullptr};
	const char *argv_ext4[] = {"mkfs.ext4", "-q", "-L", "rootfs_data", v->blk.c_str(), nullptr};
	return run_wait(v->size > f2fs_threshold ? argv_f2fs : argv_ext4) ? -1 : 0;
}

} // namespace

// There are no raw read, write or erase operations, so those generic calls return -1. With no stop
// either, the loop device stays bound after the volume is gone.
driver rootdisk_driver = {
	nullptr, "rootdisk", nullptr, rootdisk_init, nullptr, rootdisk_find, rootdisk_identify,
	nullptr, nullptr, nullptr, nullptr,
};
