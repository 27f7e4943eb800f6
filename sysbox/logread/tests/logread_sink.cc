// Test listener standing in for a syslog server:
//   logread-sink -u PORT COUNT      prints COUNT datagrams, each as "[data]\n"
//   logread-sink [-c] PORT COUNT    TCP: copies the bytes received to standard
//                                   output until COUNT lines (ended by "\n" or a
//                                   NUL) have come; -c closes the connection
//                                   after each line and takes the next one.
// "listening" goes to standard error once the socket is bound.
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "vazavuz/netsock.h"

int main(int argc, char **argv)
{
	bool udp = false, close_each = false;
	int ch;
	while ((ch = getopt(argc, argv, "uc")) != -1) {
		if (ch == 'u')
			udp = true;
		else if (ch == 'c')
			close_each = true;
		else
			return 2;
	}
	if (argc - optind != 2)
		return 2;
	long count = atol(argv[optind + 1]);
	int fd = netsock((udp ? NETSOCK_UDP : NETSOCK_TCP) | NETSOCK_SERVER | NETSOCK_NUMERIC | NETSOCK_IPV4ONLY,
			 "127.0.0.1", argv[optind]);
	if (fd < 0) {
		perror("logread-sink");
		return 1;
	}
	fprintf(stderr, "listening\n");
	static char buf[65536];
	if (udp) {
		for (long i = 0; i < count; i++) {
			ssize_t n = recv(fd, buf, sizeof(buf), 0);
			if (n < 0)
				return 1;
			printf("[%.*s]\n", (int)n, buf);
			fflush(stdout);
		}
		return 0;
	}
	while (count > 0) {
		int c = accept(fd, nullptr, nullptr);
		if (c < 0)
			return 1;
		ssize_t n;
		while (count > 0 && (n = read(c, buf, 1)) == 1) {
			fwrite(buf, 1, 1, stdout);
			if (buf[0] == '\n' || buf[0] == '\0') {
				fflush(stdout);
				count--;
				if (close_each)
					break;
			}
		}
		close(c);
	}
	return 0;
}
