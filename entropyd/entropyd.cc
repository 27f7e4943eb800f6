// entropyd: feeds the kernel's random pool from CPU timing jitter.
#include "entropyd/jitterentropy.h"

#include "vazavuz/applog.h"
#include "vazavuz/evloop.h"

#include <fcntl.h>
#include <linux/random.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds the kernel's pool once at start and then every ten minutes from an event loop timer. The
// collector, the pool record and the device descriptor live in one shared state; main must fill
// all three before the first inject, which uses them without checks. A setup step that fails once
// the log is open ends the process with 255, while a failed feed is only logged.
constexpr size_t entropy_bytes = 64;
// Fed again now and then; the kernel reports /dev/random writable all the
// time on newer kernels, so a watcher on it would run without pause.
constexpr int refeed_ms = 10 * 60 * 1000;

struct daemon_state {
	rand_data *ec = nullptr;
	rand_pool_info *rpi = nullptr;
	int fd = -1;
	evloop_timeout refeed{};
} state;

void inject()
{
	char buf[entropy_bytes];
	if (jent_read_entropy(state.ec, buf, sizeof(buf)) < 0) {
		applog(LOG_ERR, "cannot read entropy\n");
		explicit_bzero(buf, sizeof(buf));
		return;
	}
	// The kernel takes the credit in bits but buf_size in bytes: 64 * 4 claims 256 bits for 512
	// bits of data, half of what is handed over.
	state.rpi->entropy_count = (int)entropy_bytes * 4;
	state.rpi->buf_size = (int)entropy_bytes;
	memcpy(state.rpi->buf, buf, sizeof(buf));
	explicit_bzero(buf, sizeof(buf));
	if (ioctl(state.fd, RNDADDENTROPY, state.rpi) < 0) {
		applog(LOG_ERR, "error injecting entropy: %s\n", strerror(errno));
		applog(LOG_ERR, "injected %zub of entropy, less then %zub expected\n", (size_t)0, entropy_bytes);
	}
	// Wipes the header along with the data, so entropy_count and buf_size have to be set again on
	// every call.
	explicit_bzero(state.rpi, sizeof(*state.rpi) + entropy_bytes);
}

void refeed(evloop_timeout *t)
{
	inject();
	// Re-arms whether or not inject succeeded, so a failed feed is tried again after ten minutes.
	evloop_timeout_set(t, refeed_ms);
}

void usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [options]\nOptions:\n\t-S\t\tPrint messages to stdout\n\n", prog);
}

} // namespace

int main(int argc, char **argv)
{
	int channels = APPLOG_KMSG, c;
	opterr = 0;
	while ((c = getopt(argc, argv, "S")) != -1) {
		if (c != 'S') {
			usage(argv[0]);
			return 1;
		}
		channels = APPLOG_STDIO;
	}
	applog_open(channels, LOG_DAEMON, "entropyd");

	int err = jent_entropy_init();
	if (err) {
		applog(LOG_ERR, "jent-rng init failed, err: %d\n", err);
		return 255;
	}
	state.ec = jent_entropy_collector_alloc(1, 0);
	if (!state.ec) {
		applog(LOG_ERR, "jent-rng alloc failed\n");
		return 255;
	}
	// The struct ends in a flexible array, so the 64 data bytes need room behind it.
	state.rpi = (rand_pool_info *)calloc(1, sizeof(rand_pool_info) + entropy_bytes);
	if (!state.rpi) {
		applog(LOG_ERR, "rand pool alloc failed\n");
		return 255;
	}
	// Descriptor 0 is as good as any: only a negative result is a failure.
	state.fd = open("/dev/random", O_WRONLY | O_CLOEXEC);
	if (state.fd < 0) {
		applog(LOG_ERR, "/dev/random open failed: %s\n", strerror(errno));
		return 255;
	}
	applog(LOG_INFO, "v%s started.\n", "1.0.0");
	inject();

	if (evloop_init()) {
		applog(LOG_ERR, "event loop init failed\n");
		return 255;
	}
	state.refeed.cb = refeed;
	evloop_timeout_set(&state.refeed, refeed_ms);
	evloop_run();
	evloop_done();

	jent_entropy_collector_free(state.ec);
	explicit_bzero(state.rpi, sizeof(*state.rpi) + entropy_bytes);
	free(state.rpi);
	close(state.fd);
	return 0;
}
