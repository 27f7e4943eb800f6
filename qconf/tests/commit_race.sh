#!/bin/sh
# Commit under contention: concurrent committers keep every change, and a
# commit killed at any moment leaves the old or the new file, whole.
set -u
Q_BIN="$QV_BUILD/qconf/qconf"
T=$(mktemp -d /tmp/qconf-race.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/c"
fails=0
fail() { echo "FAIL $*"; fails=$((fails + 1)); }

# A file of some size, so that a commit takes a while.
i=0
{
	echo "config target 'target'"
	echo "	option v '0'"
	while [ $i -lt 3000 ]; do
		echo "config host"
		echo "	option name 'host$i'"
		echo "	option ip '10.0.$((i / 250)).$((i % 250))'"
		i=$((i + 1))
	done
} > "$T/c/big"
"$Q_BIN" -c "$T/c" -p "$T/s0" set big.target.v=1 && "$Q_BIN" -c "$T/c" -p "$T/s0" commit big ||
	fail "first commit"

# Two committers with their own staged changes, started together.
round=0
while [ $round -lt 20 ]; do
	"$Q_BIN" -c "$T/c" -p "$T/sa" set "big.target.a=$round"
	"$Q_BIN" -c "$T/c" -p "$T/sb" set "big.target.b=$round"
	"$Q_BIN" -c "$T/c" -p "$T/sa" commit big &
	pa=$!
	"$Q_BIN" -c "$T/c" -p "$T/sb" commit big &
	pb=$!
	wait $pa || fail "committer a, round $round"
	wait $pb || fail "committer b, round $round"
	got="$("$Q_BIN" -c "$T/c" get big.target.a) $("$Q_BIN" -c "$T/c" get big.target.b)"
	[ "$got" = "$round $round" ] || fail "round $round kept '$got'"
	round=$((round + 1))
done

# Many writers staging into one save directory at once, then one commit.
n=0
while [ $n -lt 16 ]; do
	"$Q_BIN" -c "$T/c" -p "$T/sm" set "big.target.m$n=$n" &
	n=$((n + 1))
done
wait
"$Q_BIN" -c "$T/c" -p "$T/sm" commit big || fail "shared commit"
[ "$("$Q_BIN" -c "$T/c" show big.target | grep -c "\.m[0-9]*=")" = 16 ] || fail "staged writers lost changes"

# SIGKILL at random moments: old or new file, and the change never lost.
rand() { od -An -N2 -tu2 /dev/urandom | tr -d ' '; }
k=0 killed_old=0 killed_new=0
while [ $k -lt 150 ]; do
	old=$(cat "$T/c/big")
	cur=$("$Q_BIN" -c "$T/c" get big.target.v)
	next=$((cur + 1))
	"$Q_BIN" -c "$T/c" -p "$T/sk" set "big.target.v=$next"
	new=$(printf '%s\n' "$old" | sed "s/^	option v '$cur'\$/	option v '$next'/")
	"$Q_BIN" -c "$T/c" -p "$T/sk" commit big &
	pid=$!
	sleep "0.00$(( $(rand) % 10 ))$(( $(rand) % 10 ))"
	kill -9 $pid 2>/dev/null
	wait $pid 2>/dev/null
	now=$(cat "$T/c/big")
	"$Q_BIN" -c "$T/c" show big >/dev/null 2>&1 || fail "kill $k: file does not parse"
	if [ "$now" = "$old" ]; then
		killed_old=$((killed_old + 1))
		# Not written yet: the change must still be staged.
		[ "$("$Q_BIN" -c "$T/c" -p "$T/sk" get big.target.v)" = "$next" ] ||
			fail "kill $k: staged change lost"
	elif [ "$now" = "$new" ]; then
		killed_new=$((killed_new + 1))
	else
		fail "kill $k: file is neither old nor new"
	fi
	# Finish whatever is left staged, as the next boot would.
	"$Q_BIN" -c "$T/c" -p "$T/sk" commit big || fail "kill $k: recovery commit"
	[ "$("$Q_BIN" -c "$T/c" get big.target.v)" = "$next" ] || fail "kill $k: value not $next"
	k=$((k + 1))
done
echo "killed commits: $killed_old left the old file, $killed_new the new one"
# The recovery commits cleared what the killed ones left behind.
[ -z "$(ls -a "$T/c" | grep '^\.big\.qconf-')" ] || fail "temporary files remain"

[ "$fails" = 0 ] && echo "qconf commit race: all passed"
exit "$fails"
