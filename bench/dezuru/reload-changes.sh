# Sourced by the network daemon benches inside their sandbox (as
# /scratch/reload-changes.sh, with ip(), ms() and ticks() defined and $DZ the
# daemon's pid): reload_changes WHAT OBJECTS... runs 10 unchanged reloads
# while `ip monitor OBJECTS` records the kernel's changes and prints one line
# "dezuru: unchanged reload of WHAT: ..." with the time per call, the daemon's
# CPU per call and the number of kernel changes; the changes are in /tmp/changes.
reload_changes() {
	what=$1
	shift
	ip -o monitor "$@" >/tmp/mon 2>&1 & MON=$!
	# The monitor is live once it has seen a change of our own.
	until grep -q 10.250.0.1 /tmp/mon; do ip addr add 10.250.0.1/32 dev lo 2>/dev/null; usleep 50000; ip addr del 10.250.0.1/32 dev lo 2>/dev/null; done
	before=$(wc -l </tmp/mon)
	c0=$(ticks $DZ); t0=$(ms)
	k=0; while [ $k -lt 10 ]; do hub call network reload; k=$((k + 1)); done
	t1=$(ms); c1=$(ticks $DZ)
	# And has seen everything up to here once it shows a later change of ours.
	ip addr add 10.251.0.1/32 dev lo
	until grep -q 10.251.0.1 /tmp/mon; do usleep 20000; done
	# (the kernel adds its own IPv6 link-local entries late, after DAD)
	changes=$(tail -n +$((before + 1)) /tmp/mon | grep -v -e 10.250.0.1 -e 10.251.0.1 -e " fe80::" -e "^local fe80::" -e "^multicast ff00::" | tee /tmp/changes | wc -l)
	hz=$(getconf CLK_TCK 2>/dev/null || echo 100)
	echo "dezuru: unchanged reload of $what: $(((t1 - t0) / 10)) ms per call (with the hub tool), daemon CPU $(((c1 - c0) * 1000 / hz / 10)) ms; kernel changes over 10 reloads: $changes"
	kill $MON
}
