// netmsg ADDRESS TEXT: TEXT in one broadcast UDP datagram, as the board's BusyBox applet sends it.
//
// The datagram is 1001 bytes to port 4919: the bytes DE AD, the text (cut at
// 998 bytes) and zero bytes up to the end.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: netmsg ADDRESS TEXT\n");
		return 2;
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(0x1337);
	if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
		fprintf(stderr, "netmsg: not an address: %s\n", argv[1]);
		return 2;
	}
	unsigned char msg[1001] = {0xde, 0xad};
	size_t len = strnlen(argv[2], 998);
	memcpy(msg + 2, argv[2], len);
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int on = 1;
	if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) ||
	    sendto(s, msg, sizeof(msg), 0, (const sockaddr *)&to, sizeof(to)) != (ssize_t)sizeof(msg)) {
		fprintf(stderr, "netmsg: %s\n", strerror(errno));
		return 1;
	}
	close(s);
	return 0;
}
