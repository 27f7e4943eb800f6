// udp_catch PORT FILE: waits for one UDP datagram on PORT of any address and writes it to FILE (a test helper).
// It prints "bound" once it listens.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc != 3)
		return 2;
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)atoi(argv[1]));
	if (s < 0 || bind(s, (const sockaddr *)&a, sizeof(a)))
		return 1;
	printf("bound\n");
	fflush(stdout);
	unsigned char buf[65536];
	ssize_t n = recv(s, buf, sizeof(buf), 0);
	FILE *f = fopen(argv[2], "we");
	if (n < 0 || !f || fwrite(buf, 1, (size_t)n, f) != (size_t)n || fclose(f))
		return 1;
	return 0;
}
