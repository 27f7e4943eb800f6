/* startup: processor set-up, relocation to the link base, stack and jump to loader_main */
#include "loader/loader.h"

	.section .text.entry, "ax"
	.set	noreorder
	.set	noat
	.globl	startup
	.ent	startup
startup:
	/* a0-a3 carry the boot loader's arguments: leave them alone. */
	mtc0	$zero, $18		/* WatchLo */
	mtc0	$zero, $19		/* WatchHi */
	mtc0	$zero, $13		/* Cause */
	mfc0	$t0, $12		/* Status: CU0 on, IE, EXL, ERL and KSU off */
	li	$t1, 0x10000000
	or	$t0, $t0, $t1
	li	$t1, ~0x1f
	and	$t0, $t0, $t1
	mtc0	$t0, $12
	ehb
	mtc0	$zero, $9		/* Count */
	mtc0	$zero, $11		/* Compare: drops a pending timer interrupt */
	ehb

	/* Where are we? Running address of 1: minus its link address. */
	bal	1f
	nop
1:	la	$t1, 1b
	subu	$t2, $ra, $t1
	beqz	$t2, 4f
	nop

	/* Copy code, strings, payload and the reserved area to the link base. */
	la	$t3, startup
	addu	$t4, $t3, $t2
	la	$t5, loader_vars_start
2:	lw	$t6, 0($t4)
	sw	$t6, 0($t3)
	addiu	$t3, $t3, 4
	bne	$t3, $t5, 2b
	addiu	$t4, $t4, 4

	/* Make the copy visible to instruction fetch. */
	li	$t6, ~(LOADER_CACHE_LINE - 1)
	la	$t3, startup
	and	$t3, $t3, $t6
	and	$t5, $t5, $t6
	b	3f
	nop
2:	cache	CACHE_D_HIT_WB_INV, 0($t3)
	cache	CACHE_I_HIT_INV, 0($t3)
	addiu	$t3, $t3, LOADER_CACHE_LINE
3:	sltu	$t7, $t3, $t5
	bnez	$t7, 2b
	nop
	sync

4:	la	$t3, loader_vars_start
	sw	$zero, 0($t3)
	sw	$zero, 4($t3)
	sw	$zero, 8($t3)
	sw	$zero, 12($t3)
	sw	$zero, 16($t3)
	sw	$zero, 20($t3)
	sw	$zero, 24($t3)
	sw	$zero, 28($t3)

	la	$sp, loader_stack_top - 16
	la	$t9, loader_main
	jr	$t9
	nop
	.end	startup
