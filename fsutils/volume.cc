// Volumes of the writable store: the driver list and the generic operations.
#include "fsutils/volume.h"

#include <unistd.h>

#include <cstring>

namespace {
driver *drivers = nullptr;
}

// The driver's stop runs first and may close fd itself; mtd_close then sets it to -1, so the test
// below does not close it again.
volume::~volume()
{
	if (drv && drv->stop)
		drv->stop(this);
	if (fd >= 0)
		close(fd);
}

void volume_register_driver(driver *drv)
{
	drv->next = drivers;
	drivers = drv;
}

void volume_register_all()
{
	static bool done;
	if (done)
		return;
	// Registering the drivers twice would turn the list into a ring.
	done = true;
	volume_register_driver(&mtd_driver);
	volume_register_driver(&ubi_driver);
	volume_register_driver(&rootdisk_driver);
}

volume_ptr volume_find(std::string_view name)
{
	volume_register_all();
	for (driver *d = drivers; d; d = d->next) {
		if (!d->find)
			continue;
		if (volume_ptr v = d->find(name)) {
			// The generic calls below reach the driver through drv without testing it, so the
			// volumes they are given should come from here.
			v->drv = d;
			return v;
		}
	}
	return nullptr;
}

int volume_init(volume *v)
{
	return v && v->drv->init ? v->drv->init(v) : -1;
}

int volume_identify(volume *v)
{
	return v && v->drv->identify ? v->drv->identify(v) : -1;
}

int volume_read(volume *v, void *buf, uint64_t offset, size_t length)
{
	return v && v->drv->read ? v->drv->read(v, buf, offset, length) : -1;
}

int volume_write(volume *v, const void *buf, uint64_t offset, size_t length)
{
	return v && v->drv->write ? v->drv->write(v, buf, offset, length) : -1;
}

int volume_erase(volume *v, uint64_t offset, uint64_t length)
{
	return v && v->drv->erase ? v->drv->erase(v, offset, length) : -1;
}

int volume_erase_all(volume *v)
{
	return v && v->drv->erase_all ? v->drv->erase_all(v) : -1;
}

int identify_magic(const unsigned char head[4], int type)
{
	static const unsigned char deadcode[4] = {0xde, 0xad, 0xc0, 0xde};
	static const unsigned char ones[4] = {0xff, 0xff, 0xff, 0xff};
	if (!memcmp(head, "QRVL", 4))
		return FS_SNAPSHOT;
	// This is the JFFS2 magic 0x1985 in little-endian order.
	if (head[0] == 0x85 && head[1] == 0x19)
		return FS_JFFS2;
	// A head of all ones counts as JFFS2 on a UBI volume only; with other types it falls through
	// to FS_NONE.
	if (type == VOL_UBI && !memcmp(head, ones, 4))
		return FS_JFFS2;
	if (!memcmp(head, deadcode, 4))
		return FS_DEADCODE;
	return FS_NONE;
}

const char *fs_type_name(int id)
{
	switch (id) {
	case FS_UBIFS: return "ubifs";
	case FS_F2FS: return "f2fs";
	case FS_EXT4: return "ext4";
	// Also covers FS_NONE, FS_SNAPSHOT and FS_DEADCODE, so a result of jffs2 does not prove that
	// the volume holds one.
	default: return "jffs2";
	}
}
