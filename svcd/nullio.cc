// Standard streams of a child onto /dev/null.
#include "svcd/nullio.h"

#include <fcntl.h>
#include <unistd.h>

bool nullio_redirect(bool in, bool out, bool err)
{
	int fd = open("/dev/null", O_RDWR);
	if (fd < 0)
		return false;
	const bool want[3] = {in, out, err};
	for (int i = 0; i < 3; i++)
		if (want[i] && fd != i)
			dup2(fd, i);
	if (fd > 2)
		close(fd);
	return true;
}
