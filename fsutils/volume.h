// Volumes of the writable store: the driver list and the generic operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum vol_type { VOL_OTHER = 0, VOL_NAND = 1, VOL_NOR = 2, VOL_UBI = 3, VOL_BLOCKDEV = 4 };

// What identify finds on a volume; -1 is an I/O error, never "nothing usable".
enum fs_id { FS_NONE = 0, FS_SNAPSHOT = 1, FS_JFFS2 = 2, FS_DEADCODE = 3, FS_UBIFS = 4, FS_F2FS = 5, FS_EXT4 = 6 };

struct driver;

// One volume; the driver's own fields sit beside the common ones.
struct volume {
	const driver *drv = nullptr;
	std::string name;
	std::string blk;        // block device to mount
	uint64_t size = 0;
	uint32_t block_size = 0;
	int type = VOL_OTHER;
	// mtd
	int fd = -1;            // open character device, -1 when closed
	int idx = -1;
	std::string chr;
	// ubi
	int ubi_num = -1, vol_id = -1;
	// rootdisk
	uint64_t offset = 0;
	std::string loop;       // bound loop device

	~volume();
};

using volume_ptr = std::unique_ptr<volume>;

struct driver {
	driver *next = nullptr;
	const char *name;
	int (*probe)(volume *v);
	int (*init)(volume *v);
	void (*stop)(volume *v);
	volume_ptr (*find)(std::string_view name);
	int (*identify)(volume *v);
	int (*read)(volume *v, void *buf, uint64_t offset, size_t length);
	int (*write)(volume *v, const void *buf, uint64_t offset, size_t length);
	int (*erase)(volume *v, uint64_t offset, uint64_t length);
	int (*erase_all)(volume *v);
};

// Puts DRV at the front of the list; the list does not own it.
void volume_register_driver(driver *drv);
// Registers mtd, ubi and rootdisk (in that order, so rootdisk is asked first) once.
void volume_register_all();
// The volume NAME of the first driver that finds it, or none.
[[nodiscard]] volume_ptr volume_find(std::string_view name);

// Generic calls: -1 for a missing volume or operation.
[[nodiscard]] int volume_init(volume *v);
[[nodiscard]] int volume_identify(volume *v);
[[nodiscard]] int volume_read(volume *v, void *buf, uint64_t offset, size_t length);
[[nodiscard]] int volume_write(volume *v, const void *buf, uint64_t offset, size_t length);
[[nodiscard]] int volume_erase(volume *v, uint64_t offset, uint64_t length);
[[nodiscard]] int volume_erase_all(volume *v);

// The file-system identifier of the first bytes of a raw flash volume.
int identify_magic(const unsigned char head[4], int type);
// The mount type name of an identifier.
const char *fs_type_name(int id);

// Drivers.
extern driver mtd_driver, ubi_driver, rootdisk_driver;
