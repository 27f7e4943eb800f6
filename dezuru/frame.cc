// Process-wide frame: paths from the command line, the saved argument vector and the restart timer.
#include "dezuru/frame.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "dezuru/iface.h"
#include "dezuru/log.h"
#include "vazavuz/evloop.h"

std::string main_path = "/lib/dezuru";
std::string hotplug_cmd = "/sbin/hotplug-call";
char **saved_argv;

static void restart_cb(evloop_timeout *)
{
	execvp(saved_argv[0], saved_argv);
	dz_log(L_WARNING, "Failed to restart (%s), running on\n", strerror(errno));
}

static evloop_timeout restart_timer = {{}, false, restart_cb, {}};

void dezuru_restart(void)
{
	interface_down_all();
	(void)evloop_timeout_set(&restart_timer, 1000);
}
