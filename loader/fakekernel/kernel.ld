/* kernel.ld: the stand-in kernel image, run at the load address */
OUTPUT_ARCH(mips)
ENTRY(kernel_head)
SECTIONS
{
	. = 0x80001000;
	.text : {
		KEEP(*(.head))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		*(.data .data.* .sdata .sdata.*)
		. = ALIGN(4);
	}
	.bss ALIGN(16) (NOLOAD) : {
		*(.bss .bss.* .sbss .sbss.* COMMON .scommon)
		. += 0x1000;
		kernel_stack_top = .;
	}
	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes)
		*(.note .note.*) *(.mdebug.*) *(.eh_frame)
	}
}
