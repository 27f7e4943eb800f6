/* payload: the compressed kernel stream, placed behind the loader's strings */
	.section .payload, "a"
	.incbin "kernel.lzma"
