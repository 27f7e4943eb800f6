// CPU timing-jitter random bytes, behind the calls of the jitter entropy library.
#pragma once

#include <cstddef>

struct rand_data;

// 0 when the clock is fine enough and its jitter passes the start-up checks, else an error code.
int jent_entropy_init(void);
// A collector with oversampling rate OSR (at least 1); none on failure. Freed with jent_entropy_collector_free.
struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags);
void jent_entropy_collector_free(struct rand_data *ec);
// Fills DATA with LEN bytes (gathered 8 at a time); LEN, or a negative error code.
long jent_read_entropy(struct rand_data *ec, char *data, size_t len);
