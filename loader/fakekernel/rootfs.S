/* rootfs: the built-in root archive stream and its length word */
	.section .rodata.rootfs, "a"
	.balign	4
	.globl	rootfs_start
rootfs_start:
	.incbin	"root.lzma"
rootfs_end:
	.balign	4
	.globl	rootfs_len
rootfs_len:
	.word	rootfs_end - rootfs_start
