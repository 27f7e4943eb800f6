// Bus connection of the service manager: attempts with a growing delay, renewal after a loss.
#pragma once

// Socket path (none: the library default) and the callback run after the
// first successful connection.
void connect_start(const char *path, void (*first_cb)(void));

struct system_hooks;
// Publishes the `system` object with these hooks on each new connection
// (none: no `system` object). Set before connect_start.
void connect_objects(const struct system_hooks *hooks);
