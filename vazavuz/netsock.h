// Socket helper: Unix, TCP and UDP sockets, connected or bound.
#pragma once

#define NETSOCK_TCP       0
#define NETSOCK_UDP       1
#define NETSOCK_SERVER    0x0100
#define NETSOCK_NOCLOEXEC 0x0200  // sockets are close-on-exec unless this is set
#define NETSOCK_NONBLOCK  0x0400
#define NETSOCK_NUMERIC   0x0800  // host and service are numeric, no name look-up
#define NETSOCK_IPV4ONLY  0x2000
#define NETSOCK_IPV6ONLY  0x4000
#define NETSOCK_UNIX      0x8000

// With NETSOCK_UNIX a socket at the path `host` (stream, or datagram with
// NETSOCK_UDP), else TCP or UDP to host:service. NETSOCK_SERVER binds (and
// listens for stream sockets) instead of connecting. The descriptor, or
// -errno (errno set as well).
[[nodiscard]] int netsock(int type, const char *host, const char *service);
