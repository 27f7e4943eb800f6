// The mtd driver: raw flash partitions listed in /proc/mtd.
#include "fsutils/volume.h"

#include "vazavuz/applog.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Opens the device on first use, so the operations below can call it freely. When it is already
// open, it only seeks back to the start and leaves size, block size and type as they are.
int mtd_load(volume *v)
{
	if (v->fd >= 0)
		return lseek(v->fd, 0, SEEK_SET) < 0 ? -1 : 0;
	int fd = open(v->chr.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
	if (fd < 0) {
		applog(LOG_ERR, "Could not open mtd device: %s", v->chr.c_str());
		return -1;
	}
	mtd_info_user info{};
	if (ioctl(fd, MEMGETINFO, &info) < 0) {
		applog(LOG_ERR, "Could not get MTD device info from %s", v->chr.c_str());
		close(fd);
		return -1;
	}
	// The descriptor is stored only after the info query has succeeded. A failure before this
	// leaves fd at -1, and the next call tries the open again.
	v->fd = fd;
	v->size = info.size;
	v->block_size = info.erasesize;
	// The type matters later: identify_magic judges a head of all ones differently on a UBI
	// volume.
	switch (info.type) {
	case MTD_NANDFLASH: v->type = VOL_NAND; break;
	case MTD_NORFLASH: v->type = VOL_NOR; break;
	case MTD_UBIVOLUME: v->type = VOL_UBI; break;
	default: v->type = VOL_OTHER; break;
	}
	// Some flash chips have no lock to release, so the result is ignored.
	erase_info_user all{0, info.size};
	(void)ioctl(fd, MEMUNLOCK, &all);
	return 0;
}

// Setting fd to -1 makes a repeated call harmless and keeps the volume destructor, which calls
// this as stop, from closing the descriptor twice.
void mtd_close(volume *v)
{
	if (v->fd >= 0) {
		close(v->fd);
		v->fd = -1;
	}
}

// The MTD number of the line of /proc/mtd whose label is exactly NAME.
int mtd_index(std::string_view name)
{
	FILE *f = fopen("/proc/mtd", "re");
	if (!f)
		return -1;
	// The quotes are part of the search text, so "rootfs" does not match the line of
	// "rootfs_data".
	std::string label = "\"" + std::string(name) + "\"";
	char line[256];
	int idx = -1;
	while (fgets(line, sizeof(line), f)) {
		const char *q = strstr(line, label.c_str());
		int n;
		// The label is the last field: a quote in front and the line's end behind.
		if (!q || (q[label.size()] != '\n' && q[label.size()]))
			continue;
		if (sscanf(line, "mtd%d:", &n) == 1) {
			idx = n;
			break;
		}
	}
	fclose(f);
	return idx;
}

volume_ptr mtd_find(std::string_view name)
{
	int idx = mtd_index(name);
	if (idx < 0)
		return nullptr;
	auto v = std::make_unique<volume>();
	v->name = name;
	v->idx = idx;
	v->blk = "/dev/mtdblock" + std::to_string(idx);
	v->chr = "/dev/mtd" + std::to_string(idx);
	// Loading here gives the caller size and block size without a volume_init. If it fails,
	// volume_find goes on to the next driver.
	if (mtd_load(v.get())) {
		applog(LOG_ERR, "reading %s failed", v->chr.c_str());
		return nullptr;
	}
	return v;
}

int mtd_init(volume *v)
{
	return mtd_load(v);
}

int mtd_identify(volume *v)
{
	unsigned char head[4];
	if (mtd_load(v)) {
		applog(LOG_ERR, "reading %s failed", v->chr.c_str());
		return -1;
	}
	// A short read is an error and returns -1, so it cannot be mistaken for FS_NONE.
	ssize_t n = pread(v->fd, head, sizeof(head), 0);
	if (n != (ssize_t)sizeof(head)) {
		applog(LOG_ERR, "reading %s failed: %m", v->chr.c_str());
		return -1;
	}
	return identify_magic(head, v->type);
}

int mtd_read(volume *v, void *buf, uint64_t offset, size_t length)
{
	if (mtd_load(v))
		return -1;
	if (lseek(v->fd, (off_t)offset, SEEK_SET) < 0) {
		applog(LOG_ERR, "lseek/read failed");
		return -1;
	}
	if (read(v->fd, buf, length) != (ssize_t)length) {
		applog(LOG_ERR, "read failed");
		return -1;
	}
	return 0;
}

// Does not erase: on raw flash the caller has to erase the range first. A short write counts as a
// failure.
int mtd_write(volume *v, const void *buf, uint64_t offset, size_t length)
{
	if (mtd_load(v))
		return -1;
	if (lseek(v->fd, (off_t)offset, SEEK_SET) < 0) {
		applog(LOG_ERR, "lseek/write failed at offset %d", (int)offset);
		return -1;
	}
	if (write(v->fd, buf, length) != (ssize_t)length) {
		applog(LOG_ERR, "write failed");
		return -1;
	}
	return 0;
}

int mtd_erase(volume *v, uint64_t offset, uint64_t length)
{
	if (mtd_load(v))
		return -1;
	// The zero test comes first because the remainders would otherwise divide by zero.
	if (!v->block_size || offset % v->block_size || length % v->block_size) {
		applog(LOG_ERR, "mtd erase needs to be block aligned");
		return -1;
	}
	int ret = 0;
	uint64_t end = offset + length;
	// An end beyond the device is cut back: with size 0x10000 and blocks of 0x1000, offset 0xf000
	// and length 0x2000 erase just the last block.
	if (end > v->size)
		end = v->size;
	for (uint64_t at = offset; at < end; at += v->block_size) {
		erase_info_user e{(uint32_t)at, v->block_size};
		applog(LOG_INFO, "erasing %x %x", (unsigned)at, v->block_size);
		(void)ioctl(v->fd, MEMUNLOCK, &e);
		if (ioctl(v->fd, MEMERASE, &e) < 0) {
			applog(LOG_ERR, "Failed to erase block at 0x%x", (unsigned)at);
			// A failed block does not stop the loop; the remaining blocks are still erased and the
			// result is -1.
			ret = -1;
		}
	}
	// The device is closed after an erase, and the next operation opens it again through mtd_load.
	mtd_close(v);
	return ret;
}

int mtd_erase_all(volume *v)
{
	// The load must come before the call below, since v->size is only known once the device has
	// been opened.
	if (mtd_load(v))
		return -1;
	return mtd_erase(v, 0, v->size);
}

} // namespace

driver mtd_driver = {
	nullptr, "mtd", nullptr, mtd_init, mtd_close, mtd_find, mtd_identify,
	mtd_read, mtd_write, mtd_erase, mtd_erase_all,
};
