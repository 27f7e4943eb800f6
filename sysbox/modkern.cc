// The running kernel's side of module loading, through the module system calls and procfs.
#include "sysbox/modkern.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

int modkern_insert(const void *image, size_t len, const char *options)
{
	if (syscall(SYS_init_module, image, len, options) == 0)
		return 0;
	return -errno;
}

int modkern_remove(const char *name)
{
	if (syscall(SYS_delete_module, name, 0) == 0)
		return 0;
	return -errno;
}

FILE *modkern_open_list(void)
{
	return fopen("/proc/modules", "r");
}
