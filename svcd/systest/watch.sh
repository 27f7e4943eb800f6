# Watches: notifications of a watched object become trigger events, also after the bus daemon restarts.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'EOF'
start_all
cat >/tmp/t.sh <<'S'
#!/bin/sh
echo "$1" >>/tmp/tlog
S
chmod +x /tmp/t.sh
: >/tmp/tlog

# An object registered before its watch exists is not subscribed.
/scratch/publisher early.obj interface.update lan >/tmp/early.out 2>&1 &
EARLY=$!
wait_until 5 grep -q published /tmp/early.out || fail "early publisher"

set_ok '{"name":"network","triggers":[["interface.*",["if",["eq","interface","lan"],["run_script","/tmp/t.sh","lan"]],0]],"instances":{"w":{"command":["/bin/sleep","1000"],"watch":["net.iface","early.obj"]}}}'
/scratch/publisher net.iface interface.update lan >/tmp/pub.out 2>&1 &
PUB=$!
wait_until 5 grep -q published /tmp/pub.out || fail "publisher"
usleep 200000

kill -USR1 $PUB
wait_until 5 grep -q lan /tmp/tlog || fail "notification did not fire the trigger"
kill -USR1 $EARLY
usleep 500000
expect_eq "$(grep -c lan /tmp/tlog)" 1 "object registered before the watch"

# The bus daemon restarts: svcd and the publisher come back, and the
# notifications reach the triggers again.
kill $HUBD
wait $HUBD 2>/dev/null
rm -f /var/run/hub.sock
start_hubd
wait_until 10 hub call service list || fail "service object not back after the restart"
wait_until 10 sh -c 'hub list | grep -q net.iface' || fail "publisher not back"
usleep 500000
: >/tmp/tlog
kill -USR1 $PUB
wait_until 5 grep -q lan /tmp/tlog || fail "watch lost after the bus restart"
# The event handler is back too: an object registered from now on is subscribed.
kill $EARLY
/scratch/publisher early.obj interface.update lan >/tmp/early2.out 2>&1 &
EARLY=$!
wait_until 5 grep -q published /tmp/early2.out || fail "early publisher again"
usleep 300000
: >/tmp/tlog
kill -USR1 $EARLY
wait_until 5 grep -q lan /tmp/tlog || fail "object added after the restart not subscribed"
EOF
