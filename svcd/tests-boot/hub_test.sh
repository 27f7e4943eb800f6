# hubd killed and respawned with svcd reconnecting; the watchdog fed through a handed-over pipe and stopped over the bus.
. "$QV_SRC/svcd/tests-boot/common.sh"

late 'r=/scratch/result
hub call service list >/dev/null || echo "no service object" >> $r
old=$(pidof hubd)
kill "$old"
n=0
until [ -n "$(pidof hubd)" ] && [ "$(pidof hubd)" != "$old" ] && hub call service list >/dev/null 2>&1 &&
	hub call system board >/dev/null 2>&1; do
	n=$((n + 1)); [ $n -lt 100 ] || { echo "not back after a restart of hubd" >> $r; break; }
	usleep 50000
done
hub call system watchdog '\''{}'\'' | tr -d '\'' \n\t'\'' >> /scratch/wdt-status
echo >> /scratch/wdt-status
hub call system watchdog '\''{"frequency": 1}'\'' >/dev/null
sleep 7
hub call system watchdog '\''{"magicclose": true, "stop": true}'\'' | tr -d '\'' \n\t'\'' >> /scratch/wdt-status
echo >> /scratch/wdt-status
hub call system watchdog '\''{"stop": false}'\'' | tr -d '\'' \n\t'\'' >> /scratch/wdt-status
echo >> /scratch/wdt-status
kill -TERM 1'
setup "S00wait=$WAITLOG" <<'TAB'
::sysinit:/etc/init.d/rcS S boot
::respawnlate:/scratch/late.sh
TAB
# The watchdog stand-in: descriptor 3 appends every feed to $T/wdt.
BOARD="-w 3" boot
[ "$rc" = 129 ] || fail "process 1 ended with $rc"
[ -s "$T/result" ] && fail "$(cat "$T/result")"
has console.log "Watchdog handover: fd=3" || fail "no watchdog hand-over"
feeds=$(tr -cd X < "$T/wdt" | wc -c)
# Two at set-up; the 5 s feed already armed still comes, then one a second.
[ "$feeds" -ge 4 ] || fail "only $feeds feeds reached the pipe"
[ "$(tail -c1 "$T/wdt")" = V ] || fail "no magic close byte after stop"
s1=$(sed -n 1p "$T/wdt-status") s2=$(sed -n 2p "$T/wdt-status") s3=$(sed -n 3p "$T/wdt-status")
case $s1 in *'"status":"running"'*'"timeout":30'*'"frequency":5'*'"magicclose":false'*) ;; *) fail "status: $s1" ;; esac
case $s2 in *'"status":"offline"'*'"frequency":1'*'"magicclose":true'*) ;; *) fail "after stop: $s2" ;; esac
# The device cannot be opened again in the sandbox: the timer runs, the status stays offline.
case $s3 in *'"status":"offline"'*) ;; *) fail "after a restart: $s3" ;; esac
echo PASS
