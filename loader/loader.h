/* loader: addresses, variables and entry points of the kernel loader */
#ifndef QV_LOADER_LOADER_H
#define QV_LOADER_LOADER_H

#define LOADER_KERNEL_ADDR 0x80001000u /* load address, kernel destination and entry */
#define LOADER_LINK_BASE 0x82000000u   /* where the loader runs after start-up */
#define LOADER_CACHE_LINE 32u
#define LOADER_STACK_SIZE 0x2000u
#define LOADER_RESERVED 0x80000u /* unused gap behind the payload */
/* Largest kernel image that ends below the link base. */
#define LOADER_KERNEL_MAX (LOADER_LINK_BASE - LOADER_KERNEL_ADDR)

#define CACHE_D_HIT_WB_INV 0x15
#define CACHE_I_HIT_INV 0x10

#ifndef __ASSEMBLER__
#include <stdint.h>

/* Eight words behind the reserved area, zeroed by startup. */
struct loader_vars {
	uint32_t in_remaining;
	const uint8_t *in_pos;
	uint32_t lc;
	uint32_t lp;
	uint32_t pb;
	void *probs;
	uint32_t kernel_size;
	uint32_t kernel_addr;
};

extern struct loader_vars loader_vars;

uint32_t lzma_read_byte(void);
__attribute__((noreturn)) void loader_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
#endif
#endif
