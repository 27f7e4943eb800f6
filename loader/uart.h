/* uart: polled transmit on the board's serial port and the halt spin */
#ifndef QV_LOADER_UART_H
#define QV_LOADER_UART_H
#include <stdint.h>

#define UART_THR 0xBE000C00u /* transmit holding register */
#define UART_LSR 0xBE000C14u /* line status register */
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
