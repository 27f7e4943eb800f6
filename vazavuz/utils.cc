// Small shared helpers.
#include "vazavuz/utils.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>

// Two independent helpers: calloc_multi walks its argument pairs twice, first to add up the
// rounded sizes and then to hand out addresses within one block, and vz_monotonic_ms reads a
// clock.
static size_t round4(size_t n)
{
	return (n + 3) & ~(size_t)3;
}

void *calloc_multi(size_t head_size, ...)
{
	va_list ap;
	size_t total = round4(head_size);
	if (total < head_size)
		return nullptr;

	va_start(ap, head_size);
	while (void **addr = va_arg(ap, void **)) {
		(void)addr;
		size_t len = va_arg(ap, size_t);
		size_t r = round4(len);
		// Catches wraparound in the rounding or the sum, which would otherwise allocate less than
		// the areas need.
		if (r < len || total + r < total) {
			va_end(ap);
			return nullptr;
		}
		total += r;
	}
	va_end(ap);

	char *base = (char *)calloc(1, total);
	if (!base)
		return nullptr;

	char *p = base + round4(head_size);
	va_start(ap, head_size);
	while (void **addr = va_arg(ap, void **)) {
		size_t len = va_arg(ap, size_t);
		*addr = p;
		p += round4(len);
	}
	va_end(ap);
	return base;
}

int64_t vz_monotonic_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
