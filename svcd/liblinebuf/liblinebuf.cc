// Preload library: unbuffered standard output for programs whose output is relayed to the log.
#include <cstdio>

__attribute__((constructor)) static void linebuf_init(void)
{
	setbuf(stdout, nullptr);
}
