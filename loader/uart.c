/* uart: polled transmit on the board's serial port and the halt spin */
#include "loader/uart.h"

#if LOADER_UART_WIDTH == 8
/* Sends characters by busy-waiting on the line status register, with accesses as wide as the build
   selects, and offers an endless loop to stop in. */
typedef uint8_t uart_reg_t;
#elif LOADER_UART_WIDTH == 16
typedef uint16_t uart_reg_t;
#elif LOADER_UART_WIDTH == 32
typedef uint32_t uart_reg_t;
#else
#error "LOADER_UART_WIDTH must be 8, 16 or 32"
#endif

static inline uint32_t uart_reg_read(uint32_t addr)
{
	return *(volatile uart_reg_t *)addr;
}

void uart_putc(uint32_t c)
{
	while (!(uart_reg_read(UART_LSR) & UART_LSR_TEMT))
		;
	*(volatile uart_reg_t *)UART_THR = (uart_reg_t)(c & 0xFF);
	/* Also waits for the shift register, so the byte is fully sent on return. */
	while (!(uart_reg_read(UART_LSR) & UART_LSR_TEMT))
		;
}

void uart_halt(void)
{
	__asm__ volatile("1: b 1b\n\tnop" ::: "memory");
	__builtin_unreachable();
}
