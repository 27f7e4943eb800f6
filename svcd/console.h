// Console of process 1: the kernel's console name and redirection of the standard streams.
#pragma once

#include <string>

// The value of the first "console=" word of /proc/cmdline, at most `max`
// characters, cut at the first comma; empty when there is none.
std::string console_from_cmdline(size_t max);
// Whether `name` opens read-only: unchanged when absolute, else below /dev.
bool console_opens(const char *name);
// Standard input, output and error reopened on /dev/<name>; standard error
// then non-blocking. Logs "failed to set stdio" when a step fails.
void console_redirect(const char *name);
// The console for the shutdown messages: the command line's, else tty0,
// else console; the streams are redirected to the first that opens.
void console_choose(void);
// Standard streams opened one by one on `name` (absolute, or below /dev),
// /dev/null for one that does not open; "Failed to redirect %s to %s" for
// one that cannot be set up at all. Whether all three were set up.
bool console_stdio(const char *name);
