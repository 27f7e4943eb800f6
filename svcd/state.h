// Process 1: boot states, signals, shutdown and halt; the start-up of svcd.
#pragma once

enum svcd_state {
	STATE_NONE,
	STATE_EARLY,
	STATE_HUB,
	STATE_INIT,
	STATE_RUNNING,
	STATE_SHUTDOWN,
	STATE_HALT,
};

extern int svcd_state;

// One state further, with its entry actions.
void svcd_state_next(void);
// Straight to the shutdown state with a reboot(2) command (restart or power
// off); ignored once shutdown has begun.
void svcd_shutdown(int cmd);
// The restart request of the `system` object.
void svcd_request_reboot(void);

// The whole program: options, logging, process-1 duties or the plain
// service manager, the event loop. The exit status.
int svcd_frame_main(int argc, char **argv);
