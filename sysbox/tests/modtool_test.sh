#!/bin/sh
# The module loader against synthetic module files, in the staged root, with
# the recording kernel stand-in in place of the module system calls.
set -e
scr=$(mktemp -d)
trap '[ -n "$KEEP" ] || rm -rf "$scr"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$QV_BUILD/sysbox/modtool-rec" "$scr/modtool-rec"
mkdir -p "$scr/ko" "$scr/lists"
echo 'int modtool_test_object;' > "$scr/e.c"
cc -c "$scr/e.c" -o "$scr/e.o"

# mkko NAME ENTRY...: a module file whose .modinfo holds name=NAME and the entries.
mkko() {
	n=$1; shift
	printf 'name=%s\0' "$n" > "$scr/mi"
	for e; do printf '%s\0' "$e" >> "$scr/mi"; done
	objcopy --add-section .modinfo="$scr/mi" "$scr/e.o" "$scr/ko/$n.ko"
}
mkko ppp_async depends=ppp_generic,crc-ccitt license=GPL alias=tty-ldisc-3 parm=flag:int parmtype=flag:int
mkko ppp_generic depends=slhc license=GPL
mkko slhc depends=
mkko crc-ccitt depends=-
mkko leds-gpio alias=platform:leds-gpio
mkko alpha
mkko zeta
mkko lonely depends=nosuch,zeta

# run [SETUP] -- CMD...: runs CMD in a fresh sandbox with the modules installed
# and the stand-in's state in /tmp/rec; leaves its output in $scr/out, its
# messages (kernel log) in $scr/klog, the stand-in's calls in $scr/log and
# its status in $rc. SETUP is shell text run first inside the sandbox.
run() {
	setup=$1; shift; shift
	rm -f "$scr/out" "$scr/klog" "$scr/log"
	set +e
	"$QV_SANDBOX" -s "$scr" -- sh -c '
		d=/lib/modules/$(uname -r)
		mkdir -p $d /tmp/bin /tmp/rec /etc/modules.d
		rm -rf /etc/modules.d/*
		cp /scratch/ko/*.ko $d/
		cp /scratch/lists/* /etc/modules.d/ 2>/dev/null
		: > /tmp/rec/modules
		: > /dev/kmsg
		for l in modtool insmod rmmod lsmod modinfo modprobe; do ln -s /scratch/modtool-rec /tmp/bin/$l; done
		export MODREC=/tmp/rec PREINIT=1 PATH=/tmp/bin:$PATH
		eval "$1"; shift
		# By path: the shell would take its own applets of these names first.
		cmd=/tmp/bin/$1; shift
		"$cmd" "$@" > /scratch/out 2>&1
		rc=$?
		cp /dev/kmsg /scratch/klog; cp /tmp/rec/log /scratch/log 2>/dev/null
		exit $rc' run "$setup" "$@"
	rc=$?
	set -e
	touch "$scr/log" "$scr/klog" "$scr/out"
}
expect_rc() { [ "$rc" = "$1" ] || fail "$2: status $rc, want $1 ($(cat "$scr/out" "$scr/klog"))"; }
klog_has() { grep -qF -- "$1" "$scr/klog" || fail "kernel log lacks '$1': $(cat "$scr/klog")"; }
inserts() { sed -n 's/^insert //p' "$scr/log" | tr '\n' '|'; }

# modinfo: file order, two tabs after short keys, parm entries left out.
run '' -- modinfo ppp_async
expect_rc 0 modinfo
printf 'module:\t\t/lib/modules/%s/ppp_async.ko\nname:\t\tppp_async\ndepends:\tppp_generic,crc-ccitt\nlicense:\tGPL\nalias:\t\ttty-ldisc-3\n' \
	"$(uname -r)" > "$scr/want"
cmp -s "$scr/out" "$scr/want" || fail "modinfo output: $(cat "$scr/out")"
run '' -- modinfo tty-ldisc-3
expect_rc 0 "modinfo by alias"
grep -q '^module:.*/ppp_async.ko$' "$scr/out" || fail "modinfo by alias: $(cat "$scr/out")"
run '' -- modinfo nosuch
expect_rc 255 "modinfo of an unknown module"
klog_has "cannot find module - nosuch"
run '' -- modinfo
expect_rc 255 "modinfo without argument"

# Boot-time loading from a letter-named list: dependencies need no lines of
# their own and go in first, one level per pass, in name order per pass.
echo ppp_async > "$scr/lists/ppp"
run '' -- modtool
expect_rc 0 "boot loader"
[ "$(inserts)" = "crc-ccitt |slhc |ppp_generic |ppp_async |" ] || fail "insertion order: $(inserts)"
klog_has "<6>modtool: loading kernel modules from /etc/modules.d/*"
klog_has "<6>modtool: done loading kernel modules from /etc/modules.d/*"
rm "$scr/lists/"*

# A digit-named list probes after each line (line order); a letter-named one
# only at the end (name order).
printf 'zeta\nalpha\n' > "$scr/lists/10-early"
run '' -- modtool
[ "$(inserts)" = "zeta |alpha |" ] || fail "digit list order: $(inserts)"
mv "$scr/lists/10-early" "$scr/lists/late"
run '' -- modtool
[ "$(inserts)" = "alpha |zeta |" ] || fail "letter list order: $(inserts)"
rm "$scr/lists/"*

# Options run to the end of the line; a module already loaded is left alone;
# a directory argument replaces /etc/modules.d/.
printf 'slhc  a=1 b=2\nalpha x=1\n' > "$scr/lists/opts"
run 'echo "alpha 100 0 - Live 0x0" > /tmp/rec/modules; mkdir /tmp/boot; mv /etc/modules.d/opts /tmp/boot/' -- modtool /tmp/boot/
expect_rc 0 "boot loader with a directory"
[ "$(inserts)" = "slhc  a=1 b=2|" ] || fail "options or loaded module: $(inserts)"
klog_has "loading kernel modules from /tmp/boot/*"
rm "$scr/lists/"*

# A dependency that exists nowhere keeps its user back; it is listed at the end.
echo lonely > "$scr/lists/l"
run '' -- modtool
expect_rc 0 "boot loader with a missing dependency"
[ "$(inserts)" = "zeta |" ] || fail "missing dependency order: $(inserts)"
klog_has "failed to find dependency nosuch"
klog_has "1 module could not be probed"
klog_has "missing dependency nosuch"
klog_has "- lonely - 1"
rm "$scr/lists/"*

# A module that fails until an undeclared one is in gets a retry pass.
printf 'alpha\nzeta\n' > "$scr/lists/r"
run 'echo "alpha zeta" > /tmp/rec/needs' -- modtool
[ "$(inserts)" = "alpha |zeta |alpha |" ] || fail "retry pass: $(inserts)"
klog_has "done loading kernel modules"
# One that always fails is reported, and does not stop the others.
run 'echo alpha > /tmp/rec/fail' -- modtool
expect_rc 0 "boot loader with a failing module"
klog_has "failed to insert /lib/modules/"
klog_has "1 module could not be probed"
klog_has "- alpha - 0"
grep -qx "insert zeta " "$scr/log" || fail "zeta not inserted beside the failing alpha"
rm "$scr/lists/"*

# modprobe: "_" finds "-", aliases work, dependencies come along.
run '' -- modprobe leds_gpio
expect_rc 0 "modprobe leds_gpio"
[ "$(inserts)" = "leds-gpio |" ] || fail "modprobe leds_gpio: $(inserts)"
run '' -- modprobe tty-ldisc-3
[ "$(inserts)" = "crc-ccitt |slhc |ppp_generic |ppp_async |" ] || fail "modprobe by alias: $(inserts)"
run '' -- modprobe nosuch
expect_rc 255 "modprobe of an unknown module"
klog_has "failed to find a module named nosuch"
run '' -- modprobe -q nosuch
expect_rc 255 "quiet modprobe"
[ ! -s "$scr/klog" ] || fail "quiet modprobe logged: $(cat "$scr/klog")"
run 'echo "slhc 1 0 - Live 0x0" > /tmp/rec/modules' -- modprobe slhc
expect_rc 0 "modprobe of a loaded module"
klog_has "<3>"
klog_has "slhc is already loaded"
run '' -- modprobe lonely
expect_rc 0 "modprobe with a missing dependency"
klog_has "1 module could not be probed"
klog_has "- lonely"
run '' -- modprobe -x alpha
expect_rc 255 "modprobe with an unknown option"
klog_has "Usage:"

# lsmod: name order, the dependency field without its trailing comma.
run 'printf "zz 300 2 a,b, Live 0x0\naa 20 0 - Live 0x0\nshort 1 2\n" > /tmp/rec/modules' -- lsmod
expect_rc 0 lsmod
printf '%-20s%8d%3d \n%-20s%8d%3d a,b\n' aa 20 0 zz 300 2 > "$scr/want"
cmp -s "$scr/out" "$scr/want" || fail "lsmod output: $(cat "$scr/out")"

# insmod: parameters joined by blanks, no dependencies, its own failures.
run '' -- insmod ppp_async flag=1 debug=2
expect_rc 0 insmod
[ "$(inserts)" = "ppp_async flag=1 debug=2|" ] || fail "insmod: $(inserts)"
run '' -- insmod /scratch/ko/alpha.ko
expect_rc 0 "insmod of a file"
[ "$(inserts)" = "alpha |" ] || fail "insmod of a file: $(inserts)"
run 'echo "alpha 1 0 - Live 0x0" > /tmp/rec/modules' -- insmod alpha
expect_rc 255 "insmod of a loaded module"
klog_has "module is already loaded - alpha"
run '' -- insmod builtin
expect_rc 255 "insmod of an unknown module"
grep -qxF "Failed to find builtin. Maybe it is a built in module ?" "$scr/out" || fail "insmod unknown: $(cat "$scr/out")"
run 'rm -r /lib/modules' -- insmod alpha
expect_rc 255 "insmod without a module folder"
grep -qxF "Failed to find the folder holding the modules" "$scr/out" || fail "insmod no folder: $(cat "$scr/out")"
# The boot-time loader on a kernel without modules: a failed scan, quietly.
run 'rm -r /lib/modules' -- modtool
expect_rc 255 "loader without a module folder"
[ ! -s "$scr/klog" ] || fail "loader without a module folder logged: $(cat "$scr/klog")"
run '' -- insmod
expect_rc 255 "insmod without argument"
klog_has "insmod filename [args]"

# rmmod
run 'echo "alpha 1 0 - Live 0x0" > /tmp/rec/modules' -- rmmod alpha
expect_rc 0 rmmod
grep -qx "remove alpha" "$scr/log" || fail "rmmod: $(cat "$scr/log")"
run '' -- rmmod alpha
expect_rc 255 "rmmod of a module not loaded"
klog_has "module is not loaded"
run '' -- rmmod
expect_rc 255 "rmmod without argument"

# No list of loaded modules: every command but modinfo stops.
run 'rm /tmp/rec/modules' -- modprobe alpha
expect_rc 255 "modprobe without /proc/modules"
klog_has "failed to open /proc/modules"

# Damaged module files make the scan fail before anything is loaded.
cp "$scr/ko/alpha.ko" "$scr/good.ko"
head -c 100 "$scr/good.ko" > "$scr/ko/broken.ko"
run '' -- modprobe zeta
expect_rc 255 "modprobe with a truncated module file"
klog_has "failed to load the .modinfo section from /lib/modules/$(uname -r)/broken.ko"
[ ! -s "$scr/log" ] || fail "a module was inserted despite the failed scan"
rm "$scr/ko/broken.ko"
{ head -c 5 "$scr/good.ko"; printf '\002'; tail -c +7 "$scr/good.ko"; } > "$scr/ko/bigend.ko"
run '' -- modinfo bigend
klog_has "invalid endianess: 2"
expect_rc 255 "modinfo when the scan fails"
rm "$scr/ko/bigend.ko"
: > "$scr/ko/empty.ko"
run '' -- modprobe alpha
expect_rc 255 "modprobe with an empty module file"
klog_has "failed to mmap /lib/modules/$(uname -r)/empty.ko"
rm "$scr/ko/empty.ko"

echo "modtool: ok"
