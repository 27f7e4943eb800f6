// Test log sink: takes /dev/log and appends each datagram whole, as one line, to a file.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: %s FILE\n", argv[0]);
		return 2;
	}
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	strcpy(sun.sun_path, "/dev/log");
	unlink(sun.sun_path);
	if (fd < 0 || bind(fd, (sockaddr *)&sun, sizeof(sun))) {
		perror("/dev/log");
		return 1;
	}
	FILE *out = fopen(argv[1], "a");
	if (!out) {
		perror(argv[1]);
		return 1;
	}
	std::vector<char> buf(1 << 16);
	for (;;) {
		ssize_t n = recv(fd, buf.data(), buf.size(), 0);
		if (n < 0)
			continue;
		fwrite(buf.data(), 1, (size_t)n, out);
		fputc('\n', out);
		fflush(out);
	}
}
