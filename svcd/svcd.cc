// Process-wide values of the service manager.
#include "svcd/svcd.h"

#include <csignal>

#include "vazavuz/evloop.h"

// Holds the debug level and bus connection, and remembers the channels of the last svcd_log_open
// so svcd_log_restore can reopen them.
unsigned int svcd_debug;
struct hub_context *svcd_hub;

static int log_channels;

void svcd_log_open(int channels)
{
	log_channels = channels;
	applog_open(channels, LOG_DAEMON, "svcd");
}

void svcd_log_restore(void)
{
	applog_open(log_channels, LOG_DAEMON, "svcd");
}

void svcd_child_begin(void)
{
	evloop_done();
	signal(SIGPIPE, SIG_DFL);
}
