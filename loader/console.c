/* console: character runs, number fields and formatted output for the loader */
#include "loader/console.h"
#include "loader/uart.h"

/* Formats text for the loader and sends it to the UART. lp_Print walks the format, sending literal
   runs directly and building each field in one fixed buffer with print_num or lp_pad. Those two do
   not check the buffer's size, so lp_Print tests the width first; whatever is too long ends in
   lp_fatal, which prints a message and halts. */
static const char lp_fatal_msg[] = "fatal error in lp_Print!";

void console_write(void *ctx, const char *s, int n)
{
	(void)ctx;
	if (n == 1 && s[0] == '\0')
		return;
	for (int i = 0; i < n; i++) {
		uart_putc((uint8_t)s[i]);
		if (s[i] == '\n')
			uart_putc('\r');
	}
}

__attribute__((noreturn)) static void lp_fatal(void)
{
	console_write(0, lp_fatal_msg, sizeof(lp_fatal_msg) - 1);
	uart_halt();
}

int print_num(char *buf, uint32_t value, int base, int negative, int width,
	      int left, char fill, int upper)
{
	int n = 0;
	/* Digits are stored lowest first; the loop runs at least once, so 0 gives "0". */
	do {
		uint32_t d = value % (uint32_t)base;
		buf[n++] = d < 10 ? (char)('0' + d) : (char)((upper ? 'A' : 'a') + d - 10);
		value /= (uint32_t)base;
	} while (value);
	if (negative)
		buf[n++] = '-';
	int len = width > n ? width : n;
	if (left)
		fill = ' ';
	/* The sign must end up before the zeros: -42 in width 6 is stored as "24000-" and reversed to
	   "-00042". */
	if (negative && !left && fill == '0') {
		for (int i = n - 1; i < len - 1; i++)
			buf[i] = '0';
		buf[len - 1] = '-';
	} else {
		for (int i = n; i < len; i++)
			buf[i] = fill;
	}
	/* Left-aligned fields reverse only the number, leaving the padding behind it. */
	int end = left ? n : len;
	for (int i = 0, j = end - 1; i < j; i++, j--) {
		char t = buf[i];
		buf[i] = buf[j];
		buf[j] = t;
	}
	return len;
}

/* Pads a field of n characters to width: the field is already in buf[0..n). */
static int lp_pad(char *buf, int n, int width, int left)
{
	if (width <= n)
		return n;
	if (left) {
		for (int i = n; i < width; i++)
			buf[i] = ' ';
	} else {
		/* Copies from the end because source and target overlap. */
		for (int i = n - 1; i >= 0; i--)
			buf[i + width - n] = buf[i];
		for (int i = 0; i < width - n; i++)
			buf[i] = ' ';
	}
	return width;
}

void lp_Print(const char *fmt, va_list ap)
{
	char buf[LP_MAX_FIELD];

	for (;;) {
		const char *p = fmt;
		while (*p && *p != '%')
			p++;
		if (p - fmt > LP_MAX_FIELD)
			lp_fatal();
		console_write(0, fmt, (int)(p - fmt));
		if (!*p)
			break;

		int left = 0, width = 0;
		char fill = ' ';
		p++;
		/* The order is fixed: 'l', '-', '0', width, precision. The precision is skipped without
		   effect. */
		if (*p == 'l')
			p++;
		if (*p == '-') {
			left = 1;
			p++;
		}
		if (*p == '0') {
			fill = '0';
			p++;
		}
		while (*p >= '0' && *p <= '9') {
			/* Anything past the limit is fatal anyway: stop counting there. */
			if (width <= LP_MAX_FIELD)
				width = width * 10 + (*p - '0');
			p++;
		}
		if (*p == '.') {
			p++;
			while (*p >= '0' && *p <= '9')
				p++;
		}
		char conv = *p;
		if (!conv)
			break;
		fmt = p + 1;

		int base = 0, sign = 0, upper = 0, len;
		switch (conv) {
		case 'b': base = 2; break;
		case 'o': case 'O': base = 8; break;
		case 'd': case 'D': base = 10; sign = 1; break;
		case 'u': case 'U': base = 10; break;
		case 'x': base = 16; break;
		case 'X': base = 16; upper = 1; break;
		case 'c':
			if (width > LP_MAX_FIELD)
				lp_fatal();
			buf[0] = (char)va_arg(ap, uint32_t);
			console_write(0, buf, lp_pad(buf, 1, width, left));
			continue;
		case 's': {
			const char *s = va_arg(ap, const char *);
			int n = 0;
			while (s[n]) {
				/* Exactly 256 characters pass; one more is fatal. */
				if (n == LP_MAX_FIELD)
					lp_fatal();
				buf[n] = s[n];
				n++;
			}
			if (width > LP_MAX_FIELD)
				lp_fatal();
			console_write(0, buf, lp_pad(buf, n, width, left));
			continue;
		}
		default:
			/* Also serves "%%"; no argument is consumed. */
			console_write(0, &conv, 1);
			continue;
		}

		uint32_t v = va_arg(ap, uint32_t);
		int negative = 0;
		if (sign && (int32_t)v < 0) {
			negative = 1;
			/* Unsigned negation also handles the lowest value: 0x80000000 gives 2147483648. */
			v = 0u - v;
		}
		if (width > LP_MAX_FIELD)
			lp_fatal();
		len = print_num(buf, v, base, negative, width, left, fill, upper);
		console_write(0, buf, len);
	}
	console_write(0, "", 1);
}

void loader_printf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	lp_Print(fmt, ap);
	va_end(ap);
}
