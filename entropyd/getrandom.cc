// getrandom: writes the given number of bytes from getrandom(2) to standard output.
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Copies random bytes in chunks of at most 256 until the requested count is written, and refuses a
// terminal as output. Text that atoi reads as 0 is rejected like a negative count.
int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "Usage: %s <nb>\n", argv[0]);
		fprintf(stderr, " => return <nb> bytes from getrandom()\n");
		return 1;
	}
	if (isatty(STDOUT_FILENO)) {
		fprintf(stderr, "Not outputting random to a tty\n");
		return 1;
	}
	int nb = atoi(argv[1]);
	if (nb <= 0) {
		fprintf(stderr, "Invalid <nb> param (must be > 0)\n");
		return 1;
	}
	unsigned char buf[256];
	while (nb > 0) {
		size_t want = nb < (int)sizeof(buf) ? (size_t)nb : sizeof(buf);
		ssize_t got = getrandom(buf, want, 0);
		if (got < 0) {
			perror("getrandom() failed");
			return 1;
		}
		if (write(STDOUT_FILENO, buf, (size_t)got) != got) {
			perror("write() failed");
			return 1;
		}
		// Counts what arrived, not what was asked for: 600 goes 256, 256, 88 when each call is
		// filled.
		nb -= (int)got;
	}
	return 0;
}
