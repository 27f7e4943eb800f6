#!/bin/sh
# mipssim_test: the boot image on a whole emulated MIPS machine (mipssim, with
# the loader built for its UART): the console through the hand-over and the
# stand-in kernel's report. The machine has no network and no host device;
# its one serial port writes to a file.
. "$QV_SRC/loader/tests/common.sh"
img=$L/image
qemu=${QV_QEMU_MIPSSIM:-qemu-system-mipsel}

: > "$t/console"
"$qemu" -M mipssim -accel tcg -m 64 -nodefaults -no-user-config -nographic -display none \
	-monitor none -nic none -serial "file:$t/console" -kernel "$img/boot.img" \
	< /dev/null > "$t/qemu.log" 2>&1 &
vm=$!
# The stand-in kernel spins after its last line: wait for that line (or for
# the machine to stop), then end the machine.
n=0
while ! grep -q 'halted' "$t/console" && kill -0 $vm 2>/dev/null && [ $n -lt 300 ]; do
	sleep 0.1
	n=$((n + 1))
done
kill $vm 2>/dev/null || fail "the machine stopped by itself: $(cat "$t/qemu.log")"
wait $vm 2>/dev/null || :

dtbsize=$(wc -c < "$L/board.dtb")
rootsize=$(wc -c < "$img/root.lzma")
{
	printf '\n\r\n\rQuorvel kernel loader for MIPS based SoC\n\r'
	printf 'Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r'
	printf 'fake kernel: a0=X a1=X a2=X a3=X\n\r'
	printf 'fake kernel: device tree magic d00dfeed, %s bytes\n\r' "$dtbsize"
	printf 'fake kernel: root stream lzma-quorvel, %s bytes, properties 6d, dictionary 1048576, size ffffffffffffffff\n\r' "$rootsize"
	printf 'fake kernel: halted\n\r'
} > "$t/expected"
# the boot loader's argument registers are the machine's, not ours to check
sed 's/\(a[0-3]=\)[0-9a-f]\{8\}/\1X/g' "$t/console" > "$t/got"
cmp -s "$t/expected" "$t/got" || { fail "console transcript:"; diff "$t/expected" "$t/got" | cat -v >&2; }

finish "boot image on the emulated machine"
