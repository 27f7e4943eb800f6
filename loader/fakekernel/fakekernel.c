/* fakekernel: stand-in kernel that reports what the loader handed it */
#include <stdint.h>
#include "loader/console.h"
#include "loader/uart.h"

/* Prints the four entry arguments and the header fields of the device-tree slot and the root
   stream on the loader's console, then halts, so a hand-over can be checked from its output alone. */
extern const uint8_t dtb_slot[], rootfs_start[];
extern const uint32_t rootfs_len;

__attribute__((noreturn)) void kernel_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);

static uint32_t be32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t le32(const uint8_t *p)
{
	return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

void kernel_main(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
{
	const uint8_t *r = rootfs_start;

	loader_printf("fake kernel: a0=%08x a1=%08x a2=%08x a3=%08x\n", a0, a1, a2, a3);
	loader_printf("fake kernel: device tree magic %08x, %u bytes\n", be32(dtb_slot),
		      be32(dtb_slot + 4));
	/* The 64-bit size goes out as two 32-bit fields, high word first, so an unknown size of all
	   ones reads ffffffffffffffff. */
	loader_printf("fake kernel: root stream %s, %u bytes, properties %02x, dictionary %u, size %08x%08x\n",
		      r[0] == 0x6D && r[1] == 0x00 ? "lzma-quorvel" : "unknown", rootfs_len,
		      r[0], le32(r + 1), le32(r + 9), le32(r + 5));
	loader_printf("fake kernel: halted\n");
	uart_halt();
}
