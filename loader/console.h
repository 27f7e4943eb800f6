/* console: character runs, number fields and formatted output for the loader */
#ifndef QV_LOADER_CONSOLE_H
#define QV_LOADER_CONSOLE_H
#include <stdarg.h>
#include <stdint.h>

/* Longest literal run or formatted field that lp_Print sends. */
#define LP_MAX_FIELD 256

#ifdef __cplusplus
extern "C" {
#endif
/* Sends n characters, each line feed followed by a carriage return. A single
 * NUL (the closing call of lp_Print) and a count below 1 send nothing. */
void console_write(void *ctx, const char *s, int n);
/* Writes one number field into buf and returns its length. */
int print_num(char *buf, uint32_t value, int base, int negative, int width,
	      int left, char fill, int upper);
/* Formats fmt with its arguments and writes it through console_write. */
void lp_Print(const char *fmt, va_list ap);
void loader_printf(const char *fmt, ...);
#ifdef __cplusplus
}
#endif
#endif
