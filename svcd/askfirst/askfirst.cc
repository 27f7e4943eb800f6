// askfirst: waits for Enter on the console, then runs the console program.
#include <unistd.h>
#include <cstdio>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "%s needs to be called with at least 1 parameter\n", argv[0]);
		return 255;
	}
	fputs("Please press Enter to activate this console.\n", stdout);
	fflush(stdout);
	for (;;) {
		char c;
		if (read(0, &c, 1) != 1)
			return 255;
		if (c == '\n')
			break;
	}
	execvp(argv[1], &argv[1]);
	fprintf(stderr, "Failed to execute %s\n", argv[1]);
	return 255;
}
