// Script protocol handlers: handlers registered from the scripts' dump, their per-interface state machine and children.
#pragma once

#include <sys/types.h>

// The failure status of a child's wait status: the exit code, or 128 plus
// the signal that killed it.
int proto_shell_exit_code(int wait_status);

// Registers the handlers that every "./*.sh" of the directory describes.
void proto_shell_scan(int dirfd);
