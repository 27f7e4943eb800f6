# Board identity of the older boards, from the machine line of the CPU.
do_rezuvi() {
	. /lib/rezuvi.sh
	rezuvi_board_detect
}

boot_hook_add preinit_main do_rezuvi
