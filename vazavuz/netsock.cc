// Socket helper: Unix, TCP and UDP sockets, connected or bound.
#include "vazavuz/netsock.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Turns a set of type bits and an address into one ready descriptor. A path is used directly,
// while a host and service are resolved and the resulting addresses tried in order until one binds
// or connects. Both routes create the socket with the same flags and end in a shared step that
// closes it on failure.
int sock_flags(int type)
{
	int f = (type & NETSOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
	if (!(type & NETSOCK_NOCLOEXEC))
		f |= SOCK_CLOEXEC;
	if (type & NETSOCK_NONBLOCK)
		f |= SOCK_NONBLOCK;
	return f;
}

int fail(int fd)
{
	// close() may overwrite errno, so the cause is saved first and put back for the caller.
	int err = errno;
	if (fd >= 0)
		close(fd);
	errno = err;
	return -err;
}

// Binds (and listens on stream sockets) or connects; a non-blocking connect
// in progress counts as done.
int finish(int fd, int type, const struct sockaddr *addr, socklen_t len)
{
	if (type & NETSOCK_SERVER) {
		if (bind(fd, addr, len) < 0)
			return fail(fd);
		if (!(type & NETSOCK_UDP) && listen(fd, SOMAXCONN) < 0)
			return fail(fd);
		return fd;
	}
	while (connect(fd, addr, len) < 0) {
		if (errno == EINTR)
			continue;
		if (errno == EINPROGRESS && (type & NETSOCK_NONBLOCK))
			break;
		return fail(fd);
	}
	return fd;
}

int unix_socket(int type, const char *path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	// The path and its NUL must both fit: a path as long as sun_path is refused, which keeps the
	// strcpy below in bounds.
	if (!path || strlen(path) >= sizeof(sun.sun_path)) {
		errno = path ? ENAMETOOLONG : EINVAL;
		return -errno;
	}
	strcpy(sun.sun_path, path);
	int fd = socket(AF_UNIX, sock_flags(type), 0);
	if (fd < 0)
		return -errno;
	return finish(fd, type, (struct sockaddr *)&sun, sizeof(sun));
}

int inet_socket(int type, const char *host, const char *service)
{
	struct addrinfo hints = {};
	hints.ai_family = (type & NETSOCK_IPV4ONLY) ? AF_INET : (type & NETSOCK_IPV6ONLY) ? AF_INET6 : AF_UNSPEC;
	hints.ai_socktype = (type & NETSOCK_UDP) ? SOCK_DGRAM : SOCK_STREAM;
	if (type & NETSOCK_SERVER)
		hints.ai_flags |= AI_PASSIVE;
	if (type & NETSOCK_NUMERIC)
		hints.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;

	struct addrinfo *res;
	int rc = getaddrinfo(host, service, &hints, &res);
	if (rc) {
		// getaddrinfo has its own error codes, so they are mapped to errno values; an unknown host
		// (EAI_NONAME) comes back as -ENOENT.
		errno = rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : ENOENT;
		return -errno;
	}

	int fd = -EADDRNOTAVAIL;
	errno = EADDRNOTAVAIL;
	for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
		fd = socket(ai->ai_family, sock_flags(type), 0);
		if (fd < 0) {
			fd = -errno;
			continue;
		}
		if (type & NETSOCK_SERVER) {
			int on = 1;
			setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
			if (ai->ai_family == AF_INET6 && (type & NETSOCK_IPV6ONLY))
				setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
		}
		// On failure finish has already closed the socket and fd becomes -errno, so the loop can
		// move on to the next address without a leak.
		fd = finish(fd, type, ai->ai_addr, ai->ai_addrlen);
		if (fd >= 0)
			break;
	}
	int err = errno;
	freeaddrinfo(res);
	errno = err;
	return fd;
}

} // namespace

int netsock(int type, const char *host, const char *service)
{
	if (type & NETSOCK_UNIX)
		return unix_socket(type, host);
	return inet_socket(type, host, service);
}
