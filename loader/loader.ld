/* loader.ld: the loader image at its link base, variables and stack behind it */
OUTPUT_ARCH(mips)
ENTRY(startup)
SECTIONS
{
	. = 0x82000000;
	.text : {
		KEEP(*(.text.entry))
		*(.text .text.*)
	}
	.rodata : {
		*(.rodata .rodata.*)
		*(.data .data.* .sdata .sdata.*)
		. = ALIGN(4);
	}
	.payload : {
		lzma_payload_start = .;
		KEEP(*(.payload))
		lzma_payload_end = .;
	}
	. = lzma_payload_end + 0x80000;
	.bss ALIGN(4) (NOLOAD) : SUBALIGN(4) {
		loader_vars_start = .;
		*(.bss .bss.* .sbss .sbss.* COMMON .scommon)
		loader_vars_end = .;
	}
	ASSERT(loader_vars_end - loader_vars_start == 32, "the loader's variables must be eight words")
	loader_stack_top = loader_vars_end + 0x2000;
	loader_probs = loader_stack_top;
	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes)
		*(.note .note.*) *(.mdebug.*) *(.eh_frame)
	}
}
