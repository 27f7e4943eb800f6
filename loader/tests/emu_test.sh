#!/bin/sh
# emu_test: the boot image on the emulated core: console transcript, hand-over
# registers, decoded kernel, cache maintenance order and the error paths
. "$QV_SRC/loader/tests/common.sh"
emu=$L/qvemu
field() { sed -n "s/^$1 //p" "$2"; }

banner='\n\r\n\rQuorvel kernel loader for MIPS based SoC\n\r'
ksize=$(wc -c < "$img/kernel.img")
dtbsize=$(wc -c < "$L/board.dtb")
rootsize=$(wc -c < "$img/root.lzma")
loaded=$(wc -c < "$img/loader.bin")
vars=$((0x$(mipsel-linux-gnu-nm "$img/loader.elf" | sed -n 's/^[0-9a-f]*\([0-9a-f]\{8\}\) [Bb] loader_vars_start$/\1/p')))
# the variables start at the first word behind the payload and the 512 KiB gap
[ "$vars" -eq $(( (0x82000000 + loaded + 0x80000 + 3) / 4 * 4 )) ] || fail "variables at $vars"

# cache_pass FIRST END: expected log lines for the lines FIRST..END (exclusive)
cache_pass() {
	a=$1
	while [ "$a" -lt "$2" ]; do
		printf '15 %08x\n10 %08x\n' "$a" "$a"
		a=$((a + 32))
	done
}
cache_pass $((0x82000000)) $((vars / 32 * 32)) > "$t/startup.cache"
cache_pass $((0x80001000)) $(( (0x80001000 + ksize - 1) / 32 * 32 + 32 )) > "$t/kernel.cache"

# run NAME IMAGE [qvemu options]: transcript in $t/NAME.out, report in $t/NAME.rep
run() {
	name=$1 image=$2
	shift 2
	"$emu" -r "$t/$name.rep" -c "$t/$name.cache" "$@" "$image" > "$t/$name.out" ||
		fail "$name: qvemu exit $?"
}
expect_out() {
	printf "$2" > "$t/$1.exp"
	cmp -s "$t/$1.exp" "$t/$1.out" || { fail "$1: transcript"; od -c "$t/$1.out" | tail -8 >&2; }
}

# --- the whole start: loader, hand-over, stand-in kernel
kernel_out="fake kernel: a0=11223344 a1=aabbccdd a2=00000000 a3=ffffffff\n\r"
kernel_out="${kernel_out}fake kernel: device tree magic d00dfeed, $dtbsize bytes\n\r"
kernel_out="${kernel_out}fake kernel: root stream lzma-quorvel, $rootsize bytes, properties 6d, dictionary 1048576, size ffffffffffffffff\n\r"
kernel_out="${kernel_out}fake kernel: halted\n\r"
ok_out="${banner}Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r"

run boot "$img/boot.img" -k -a 11223344,aabbccdd,00000000,ffffffff -d "80001000:$ksize:$t/kernel.bin"
expect_out boot "$ok_out$kernel_out"
[ "$(field result "$t/boot.rep")" = kernel-halt ] || fail "boot: $(field result "$t/boot.rep")"
for r in "a0 11223344" "a1 aabbccdd" "a2 00000000" "a3 ffffffff"; do
	grep -qx "$r" "$t/boot.rep" || fail "boot: hand-over register ${r% *} is not ${r#* }"
done
status=$((0x$(field status "$t/boot.rep")))
[ $((status & 0x1000001f)) -eq $((0x10000000)) ] || fail "boot: Status $status at hand-over"
cmp -s "$t/kernel.bin" "$img/kernel.img" || fail "boot: decoded kernel differs from the kernel image"
cat "$t/startup.cache" "$t/kernel.cache" | cmp -s - "$t/boot.cache" || fail "boot: cache passes"
bytes=$(field uart_bytes "$t/boot.rep")
[ "$(field uart_lsr_reads "$t/boot.rep")" -eq $((2 * bytes)) ] || fail "boot: UART not polled before and after each character"
[ "$(field uart_bad_access "$t/boot.rep")" -eq 0 ] || fail "boot: UART accessed other than by 32-bit words"

# a slow transmitter: every character waits for it before and after
run slow "$img/boot.img" -b 3
expect_out slow "$ok_out"
[ "$(field uart_overruns "$t/slow.rep")" -eq 0 ] || fail "slow: characters written while the transmitter was busy"
bytes=$(field uart_bytes "$t/slow.rep")
[ "$(field uart_lsr_reads "$t/slow.rep")" -eq $((5 * bytes)) ] || fail "slow: UART not polled until empty after each character"

# --- started at the link base: no copy, no start-up cache pass, same output
run link "$img/boot.img" -l -a 11223344,aabbccdd,00000000,ffffffff -d "80001000:$ksize:$t/klink.bin"
expect_out link "$ok_out"
[ "$(field result "$t/link.rep")" = handover ] || fail "link: $(field result "$t/link.rep")"
cmp -s "$t/kernel.cache" "$t/link.cache" || fail "link: cache passes"
cmp -s "$t/klink.bin" "$img/kernel.img" || fail "link: decoded kernel"

# --- error paths and unusual streams
halt='\n\rSystem halted!\n\r'
while IFS='|' read -r case result out; do
	run "$case" "$L/cases/$case/boot.img"
	expect_out "$case" "$banner$out"
	[ "$(field result "$t/$case.rep")" = "$result" ] || fail "$case: $(field result "$t/$case.rep")"
	if [ "$result" = halt ]; then
		! grep -qv ' 82' "$t/$case.cache" || fail "$case: cache maintenance of the kernel area after a failure"
	fi
done <<END
cut|halt|Decompressing kernel... failed, data error!\n\r$halt
early|halt|Decompressing kernel... failed, data error!\n\r$halt
badprops|halt|Incorrect LZMA stream properties!\n\r$halt
oversize|halt|Incorrect kernel size!\n\r$halt
zerosize|halt|Incorrect kernel size!\n\r$halt
props224|handover|Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r
highsize|handover|Decompressing kernel... done!\n\rStarting kernel at 80001000...\n\r\n\r
END
run high "$L/cases/highsize/boot.img" -k -a 11223344,aabbccdd,00000000,ffffffff
expect_out high "$ok_out$kernel_out"

finish "loader emulator checks"
