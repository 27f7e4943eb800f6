// Hotplug dispatcher: kernel uevents, the rule file and its commands, cold plug.
#pragma once

#include <span>

struct tlv_attr;
struct tlv_buf;

// The members of one kernel uevent message (NUL-separated words, the first
// the action line without "="): one string member per "NAME=value" word
// with a non-empty name, added to b in message order. 0, or -ENOMEM.
int hotplug_uevent_table(std::span<const char> msg, tlv_buf *b);
// Whether the names an event carries stay inside the folders its commands
// use (/dev, the firmware folder, the button and hotplug scripts); the
// offending member is logged when not.
bool hotplug_event_acceptable(tlv_attr *vars);

// Opens the kernel uevent socket and runs the rule file at `rules` over every
// kernel event (loaded at the first event, kept for good). Ends the process
// with status 1 when the socket cannot be opened or bound.
void hotplug_start(const char *rules);
// `svcd -h <rules>`: hotplug_start on a fresh event loop, then runs the loop
// until it is ended. The exit status for the process.
int hotplug_run_daemon(const char *rules);
// Runs the rule file over one event table (string members) as if it had come
// from the kernel; the table is copied where a command keeps it.
void hotplug_dispatch(tlv_attr *event);

// Rebuilds /dev and starts `ueventreplay`; `done` runs once, 500 ms after the
// later of its end and the last command dispatched after it. Without `done`
// nothing is called.
void coldplug_start(void (*done)(void));
// Sets the quiet timer's action: armed for 500 ms, re-armed by every dispatched
// command; none cancels it.
void hotplug_quiet_action(void (*action)(void));
