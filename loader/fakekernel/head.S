/* head: the stand-in kernel's image head, device-tree slot and entry */
	.section .head, "ax"
	.set	noreorder
	.globl	kernel_head
kernel_head:
	.space	0x400			/* zero words: no-ops */
	j	kernel_start
	nop
	.ascii	"QRVLDTB:"
	.globl	dtb_slot
dtb_slot:
	.space	0x4000
kernel_start:
	la	$sp, kernel_stack_top - 16
	la	$t9, kernel_main
	jr	$t9
	nop
