// The bus daemon's connections: accepting, reading, output queues and their quotas.
#pragma once

// Starts accepting clients on the listening socket `fd`; 0 or -errno.
[[nodiscard]] int hubd_peer_listen(int fd);
// Closes every connection (at exit).
void hubd_peer_close_all(void);
