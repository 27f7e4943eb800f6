// Bus connection of the service manager: attempts with a growing delay, renewal after a loss.
#pragma once

// Socket path (none: the library default) and the callback run after the
// first successful connection.
void connect_start(const char *path, void (*first_cb)(void));
