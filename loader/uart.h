/* uart: polled transmit on the board's serial port and the halt spin */
#ifndef QV_LOADER_UART_H
#define QV_LOADER_UART_H
#include <stdint.h>

/* Where the 16550 registers are and how they are reached; the build may set
 * other values (see QV_LOADER_UART). The board's: 32-bit registers 4 bytes
 * apart at 0xBE000C00. */
#ifndef LOADER_UART_BASE
#define LOADER_UART_BASE 0xBE000C00u
#endif
#ifndef LOADER_UART_SPACING
#define LOADER_UART_SPACING 4u /* bytes from one register to the next */
#endif
#ifndef LOADER_UART_WIDTH
#define LOADER_UART_WIDTH 32 /* bits per access: 8, 16 or 32 */
#endif

#define UART_THR (LOADER_UART_BASE + 0u * LOADER_UART_SPACING) /* transmit holding register */
#define UART_LSR (LOADER_UART_BASE + 5u * LOADER_UART_SPACING) /* line status register */
#define UART_LSR_TEMT 0x40u   /* transmitter empty */

#ifdef __cplusplus
extern "C" {
#endif
/* Sends one character and returns once the transmitter is empty again. */
void uart_putc(uint32_t c);
/* Spins forever on one instruction. */
__attribute__((noreturn)) void uart_halt(void);
#ifdef __cplusplus
}
#endif
#endif
