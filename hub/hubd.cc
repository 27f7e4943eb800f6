// The bus daemon: options, the listening socket, access-list reloads.
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "hub/hubd_acl.h"
#include "hub/hubd_bus.h"
#include "hub/hubd_peer.h"
#include "vazavuz/evloop.h"

namespace {

// Starts the daemon and runs it: options, listening socket, event loop and access lists come in
// that order, then the loop, then clean-up. The socket is handed to the peer code only after the
// lists have been read, so no request is judged before that. SIGHUP arrives as a readable
// descriptor in the same loop, where its callback reads the lists again from the directory chosen
// at start.
const char *acl_dir = HUBD_ACL_DIR;
struct evloop_fd hup_fd;

void hup_cb(evloop_fd *fd, unsigned int)
{
	struct signalfd_siginfo si;
	while (read(fd->fd, &si, sizeof(si)) == sizeof(si))
		;
	int n = hubd_acl_load(acl_dir);
	syslog(LOG_INFO, "reloaded %d access lists", n);
}

int usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-s <socket>] [-A <acl directory>]\n", prog);
	return 1;
}

// The listening socket at `path`, or -1 after saying why.
int listen_at(const char *path)
{
	struct sockaddr_un sun = {};
	sun.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(sun.sun_path)) {
		fprintf(stderr, "hubd: socket path too long\n");
		return -1;
	}
	strcpy(sun.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("hubd: socket");
		return -1;
	}
	// A socket file left from an earlier run would make bind fail with EADDRINUSE.
	unlink(path);
	// Leaves 0777 & ~0111 = 0666 on the socket file, so every user can connect to it.
	mode_t old = umask(0111);
	if (bind(fd, (struct sockaddr *)&sun, sizeof(sun)) < 0 || listen(fd, SOMAXCONN) < 0) {
		fprintf(stderr, "hubd: cannot listen on %s: %s\n", path, strerror(errno));
		close(fd);
		umask(old);
		return -1;
	}
	umask(old);
	return fd;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *path = HUB_DEFAULT_SOCKET;
	int ch;
	while ((ch = getopt(argc, argv, "s:A:")) != -1) {
		switch (ch) {
		case 's':
			path = optarg;
			break;
		case 'A':
			acl_dir = optarg;
			break;
		default:
			return usage(argv[0]);
		}
	}
	openlog("hubd", LOG_PID, LOG_DAEMON);
	hubd_bus_seed((uint32_t)time(nullptr) * 2654435761u);

	int fd = listen_at(path);
	if (fd < 0)
		return 1;
	if (evloop_init() < 0) {
		fprintf(stderr, "hubd: cannot set up the event loop\n");
		return 1;
	}
	signal(SIGPIPE, SIG_IGN);
	hubd_acl_load(acl_dir);

	sigset_t ss;
	sigemptyset(&ss);
	sigaddset(&ss, SIGHUP);
	// Unblocked, SIGHUP would take its default action and end the process instead of waiting for
	// signalfd.
	sigprocmask(SIG_BLOCK, &ss, nullptr);
	hup_fd.fd = signalfd(-1, &ss, SFD_NONBLOCK | SFD_CLOEXEC);
	hup_fd.cb = hup_cb;
	if (hup_fd.fd >= 0 && evloop_fd_add(&hup_fd, EVLOOP_READ) < 0)
		syslog(LOG_ERR, "cannot watch for SIGHUP: %m");

	if (hubd_peer_listen(fd) < 0) {
		fprintf(stderr, "hubd: cannot watch the socket: %s\n", strerror(errno));
		return 1;
	}
	evloop_run();

	hubd_peer_close_all();
	evloop_done();
	unlink(path);
	close(fd);
	return 0;
}
