# Inittab reading: 127-character pieces, word splitting, unknown actions, the console lines with and without console=.
. "$QV_SRC/svcd/tests-boot/common.sh"

# The action respawns: each run writes a file of its own and renames it over
# the last, so a run cut short by the shutdown never leaves an empty result.
printf '#!/bin/sh\no=/scratch/$(basename $0).out\nprintf "%%s:%%s|%%s" "$#" "$1" "$2" > $o.$$ && mv -f $o.$$ $o\n' > "$T/w.sh"
chmod 755 "$T/w.sh"
cp "$T/w.sh" "$T/w2.sh"
late 'for i in $(seq 200); do [ -e /scratch/w.sh.out ] && [ -e /scratch/w2.sh.out ] && break; usleep 50000; done; sleep 1; kill -USR2 1'
# 28 characters of head and 102 of argument: 130 in all, read as 127 and 3.
long="::respawnlate:/scratch/w.sh $(printf '%0102d' 0)"
tab=$(printf '\t')
setup "S00wait=$WAITLOG" <<TAB
::sysinit:/etc/init.d/rcS S boot
$long
::respawnlate:/scratch/w2.sh  x${tab}y z
::bogus:/bin/true
::askconsole:/bin/sh
ttyS0::askfirst:/bin/sh
::respawnlate:/scratch/late.sh
TAB
KCMD="console=ttyS0,115200" boot
[ "$rc" = 130 ] || fail "process 1 ended with $rc"
[ "$(cat "$T/w.sh.out")" = "1:$(printf '%099d' 0)|" ] || fail "long line: $(cat "$T/w.sh.out")"
[ "$(cat "$T/w2.sh.out")" = "2:x${tab}y|z" ] || fail "word splitting: $(cat "$T/w2.sh.out")"
has console.log "Unknown init handler bogus" || fail "unknown action not reported"
has console.log "Skipping ttyS0" || fail "the askfirst line on the console's own terminal ran"
has console.log "Launched new askconsole action" || fail "no askconsole shell"

# Without console= the console program runs on /dev/null: askfirst reads end
# of input, ends with 255 and comes back every 500 ms.
late 'for i in $(seq 200); do [ "$(cat /scratch/messages /scratch/console.log 2>/dev/null | grep -c "Launched new askconsole action")" -ge 4 ] && break; usleep 50000; done; kill -USR2 1'
setup "S00wait=$WAITLOG" <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::askconsole:/bin/sh
::respawnlate:/scratch/late.sh
TAB
KCMD="quiet" boot
n=$(grep -c "Launched new askconsole action" "$T/messages" "$T/console.log" | awk -F: '{s += $2} END {print s}')
[ "$n" -ge 4 ] || fail "the console program on /dev/null was started only $n times"
echo PASS
