// Fixed-period watchdog of init and upgraded: 30 s time-out, a feed every 5 s.
#pragma once

// The held watchdog descriptor, -1 when none.
extern int wdtfeed_fd;

// Takes the descriptor from WDTFD (removing it) or opens /dev/watchdog, sets
// the time-out, feeds once and arms the 5 s feed timer on the event loop (the
// loop must be initialised). `debug` is init's debug level (Ping and the open
// logged at level 4, the hand-over at 2; the descriptor stays inheritable);
// none for upgraded (hand-over always logged; close-on-exec).
void wdtfeed_setup(const unsigned *debug);
// One feed now.
void wdtfeed_ping(void);
