/* loader_main: banner, stream header, kernel decode, cache pass and hand-over */
#include "loader/loader.h"
#include "loader/console.h"
#include "loader/uart.h"
#include "loader/unpack.h"

/* Link-time symbols: the embedded stream and the top of the stack, where
 * the probability array goes. */
extern const uint8_t lzma_payload_start[], lzma_payload_end[];
extern uint8_t loader_probs[];

struct loader_vars loader_vars;

typedef void (*kernel_entry_fn)(uint32_t, uint32_t, uint32_t, uint32_t);

uint32_t lzma_read_byte(void)
{
	uint32_t b = *loader_vars.in_pos++;
	loader_vars.in_remaining--;
	return b;
}

__attribute__((noreturn)) static void loader_halt(void)
{
	loader_printf("\nSystem halted!\n");
	uart_halt();
}

/* Writes back and invalidates every line that holds a byte of [start, start + len). */
static void loader_cache_flush(uint32_t start, uint32_t len)
{
	uint32_t line = start & ~(LOADER_CACHE_LINE - 1);
	uint32_t last = (start + len - 1) & ~(LOADER_CACHE_LINE - 1);
	for (;; line += LOADER_CACHE_LINE) {
		__asm__ volatile("cache %0, 0(%1)\n\tcache %2, 0(%1)"
				 :: "i"(CACHE_D_HIT_WB_INV), "r"(line), "i"(CACHE_I_HIT_INV)
				 : "memory");
		if (line == last)
			break;
	}
	__asm__ volatile("sync" ::: "memory");
}

void loader_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
{
	struct loader_vars *v = &loader_vars;
	uint8_t props[5];
	uint32_t size = 0, used;

	loader_printf("\n\nQuorvel kernel loader for MIPS based SoC\n");

	v->kernel_addr = LOADER_KERNEL_ADDR;
	v->in_pos = lzma_payload_start;
	v->in_remaining = (uint32_t)(lzma_payload_end - lzma_payload_start);

	for (int i = 0; i < 5; i++)
		props[i] = (uint8_t)lzma_read_byte();
	for (int i = 0; i < 4; i++)
		size |= lzma_read_byte() << (8 * i);
	for (int i = 0; i < 4; i++)
		lzma_read_byte();
	v->kernel_size = size;

	if (unpack_props(props[0], &v->lc, &v->lp, &v->pb) != 0) {
		loader_printf("Incorrect LZMA stream properties!\n");
		loader_halt();
	}
	/* The kernel is decoded below the running loader: refuse one that would
	 * overwrite it, and an empty one, which would restart this image. */
	if (size == 0 || size > LOADER_LINK_BASE - v->kernel_addr) {
		loader_printf("Incorrect kernel size!\n");
		loader_halt();
	}

	loader_printf("Decompressing kernel... ");
	v->probs = loader_probs;
	if (unpack_kernel((uint8_t *)v->kernel_addr, size, v->in_pos, v->in_remaining,
			  props, v->probs, &used) != UNPACK_OK) {
		loader_printf("failed, ");
		loader_printf("data error!\n");
		loader_halt();
	}
	loader_printf("done!\n");

	loader_cache_flush(v->kernel_addr, v->kernel_size);

	loader_printf("Starting kernel at %08x...\n\n", v->kernel_addr);
	((kernel_entry_fn)v->kernel_addr)(a0, a1, a2, a3);
	uart_halt();
}
