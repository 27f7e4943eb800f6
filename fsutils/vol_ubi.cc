// The ubi driver: UBI volumes other than the one holding the root.
#include "fsutils/volume.h"

#include "vazavuz/applog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int find_filesystem(const char *name);

namespace {

const char ubi_dir[] = "/sys/devices/virtual/ubi";

// Gives the first line without its newline; false when the file cannot be opened or is empty.
bool read_line(const std::string &path, std::string &out)
{
	std::ifstream f(path);
	return f && std::getline(f, out);
}

volume_ptr ubi_find(std::string_view name)
{
	// A nonzero result makes this driver find nothing, whatever the name.
	if (find_filesystem("ubifs"))
		return nullptr;
	DIR *top = opendir(ubi_dir);
	if (!top)
		return nullptr;
	volume_ptr found;
	while (dirent *d = readdir(top)) {
		int n;
		// Takes device entries such as ubi0 and skips volume entries such as ubi0_1, which are
		// looked up inside the device directory.
		if (sscanf(d->d_name, "ubi%d", &n) != 1 || strchr(d->d_name, '_'))
			continue;
		std::string dev = std::string(ubi_dir) + "/" + d->d_name;
		DIR *sub = opendir(dev.c_str());
		if (!sub)
			continue;
		while (dirent *e = readdir(sub)) {
			int a, b;
			char tail;
			// The extra character catches trailing text: ubi0_1 converts two fields and matches,
			// ubi0_1x converts three and does not.
			if (sscanf(e->d_name, "ubi%d_%d%c", &a, &b, &tail) != 2 || a != n)
				continue;
			struct stat st;
			std::string ubiblock = "/dev/ubiblock" + std::to_string(a) + "_" + std::to_string(b);
			if (!stat(ubiblock.c_str(), &st))
				continue; // the root file system
			std::string voldir = dev + "/" + e->d_name, vname;
			if (!read_line(voldir + "/name", vname)) {
				applog(LOG_ERR, "Couldn't read %s/name", voldir.c_str());
				continue;
			}
			if (vname != name)
				continue;
			found = std::make_unique<volume>();
			found->name = vname;
			found->ubi_num = a;
			found->vol_id = b;
			// Here chr is the sysfs directory of the volume, not a device node; ubi_init reads
			// data_bytes from it.
			found->chr = voldir;
			break;
		}
		closedir(sub);
		if (found)
			break;
	}
	closedir(top);
	return found;
}

// Sets size, type and blk, which are not valid before this. If data_bytes cannot be read, they
// stay unchanged.
int ubi_init(volume *v)
{
	std::string bytes;
	if (!read_line(v->chr + "/data_bytes", bytes))
		return -1;
	v->size = strtoull(bytes.c_str(), nullptr, 10);
	v->type = VOL_UBI;
	v->blk = "/dev/ubi" + std::to_string(v->ubi_num) + "_" + std::to_string(v->vol_id);
	return 0;
}

// Answers without reading the volume, so the result says nothing about its contents.
int ubi_identify(volume *)
{
	return FS_UBIFS;
}

} // namespace

driver ubi_driver = {
	nullptr, "ubi", nullptr, ubi_init, nullptr, ubi_find, ubi_identify,
	nullptr, nullptr, nullptr, nullptr,
};
