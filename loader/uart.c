/* uart: polled transmit on the board's serial port and the halt spin */
#include "loader/uart.h"

static inline uint32_t uart_reg_read(uint32_t addr)
{
	return *(volatile uint32_t *)addr;
}

void uart_putc(uint32_t c)
{
	while (!(uart_reg_read(UART_LSR) & UART_LSR_TEMT))
		;
	*(volatile uint32_t *)UART_THR = c & 0xFF;
	while (!(uart_reg_read(UART_LSR) & UART_LSR_TEMT))
		;
}

void uart_halt(void)
{
	__asm__ volatile("1: b 1b\n\tnop" ::: "memory");
	__builtin_unreachable();
}
