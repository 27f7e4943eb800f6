#!/bin/sh
# Figures of the init-script framework, in the staged root:
#   sh bench/initscripts/initscripts_bench.sh BUILD_DIR [ROOT]
# 1. wall time of `/etc/init.d/<svc> start` for a typical service script
#    (configuration read and validated, one instance, reload triggers and a
#    validation declaration) sent to the real svcd, against the bare
#    dispatch of rc.common (`enabled` of a plain script) and of a USE_SVCD
#    script (`depends`);
# 2. qconf_load_validate over a 1,000-option section: valcheck and the
#    evaluation of its 1,000 assignments by ash.
# Each figure is the mean of several runs, measured inside the sandbox.
set -e
build=$(cd "${1:?usage: initscripts_bench.sh BUILD_DIR [ROOT]}" && pwd)
root=${2:-$build/root}
here=$(cd "$(dirname "$0")" && pwd)
scr=$(mktemp -d)
trap 'rm -rf "$scr"' EXIT

cat >"$scr/bench.sh" <<'IN'
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
us() { local t=$EPOCHREALTIME; echo "${t%.*}${t#*.}"; }
# mean_ms RUNS COMMAND...: mean wall time of one run, in milliseconds.
mean_ms() {
	local n=$1 i=0 t0 t1
	shift
	t0=$(us)
	while [ $i -lt $n ]; do
		"$@" >/dev/null 2>&1
		i=$((i + 1))
	done
	t1=$(us)
	awk -v d=$((t1 - t0)) -v n=$n 'BEGIN { printf "%.2f", d / n / 1000 }'
}

mkdir -p /etc/init.d /etc/config
cat >/etc/config/svc <<'C'
config svc 'main'
	option enabled '1'
	option port '2222'
	option address '192.168.1.1'
	option verbose 'yes'
	list interface 'lan'
	list interface 'wan'
C
cat >/etc/init.d/svc <<'S'
#!/bin/sh /etc/rc.common
START=50
USE_SVCD=1
PROG=/bin/sleep

validate_svc_section() {
	qconf_validate_section svc svc "${1}" \
		'enabled:bool:1' \
		'port:port:22' \
		'address:ipaddr' \
		'verbose:bool:0' \
		'interface:list(string)' \
		'timeout:uinteger:30'
}

svc_instance() {
	local enabled port address verbose interface timeout
	validate_svc_section "$1" || return 1
	[ "$enabled" = 1 ] || return 0
	svcd_open_instance
	svcd_set_param command "$PROG" 1000
	[ "$verbose" = 1 ] && svcd_append_param command "$port"
	svcd_set_param respawn
	svcd_set_param env ADDRESS="$address" TIMEOUT="$timeout"
	svcd_set_param stdout 1
	svcd_close_instance
}

start_service() {
	config_load svc
	config_foreach svc_instance svc
}

service_triggers() {
	svcd_add_reload_trigger svc
	svcd_add_validation validate_svc_section
}
S
chmod +x /etc/init.d/svc
cat >/etc/init.d/plain <<'S'
#!/bin/sh /etc/rc.common
START=10
S
chmod +x /etc/init.d/plain

/sbin/hubd &
i=0
while [ ! -S /var/run/hub.sock ] && [ $i -lt 100 ]; do usleep 20000; i=$((i + 1)); done
/sbin/svcd -S >/dev/null 2>&1 &
hub -t 5 wait_for service >/dev/null
/etc/init.d/svc start
echo "start of a typical service script: $(mean_ms 40 /etc/init.d/svc start) ms per run"
echo "rc.common dispatch alone (plain script, enabled): $(mean_ms 40 /etc/init.d/plain enabled) ms per run"
echo "USE_SVCD script dispatch (depends: svcd.sh sourced, lock taken): $(mean_ms 40 /etc/init.d/svc depends) ms per run"

{
	echo "config big 'main'"
	i=0
	while [ $i -lt 1000 ]; do
		case $((i % 4)) in
		0) echo "	option opt$i '$i'" ;;
		1) echo "	option opt$i 'host$i.example'" ;;
		3) echo "	list opt$i '$i'"; echo "	list opt$i '1$i'" ;;
		esac
		i=$((i + 1))
	done
} >/etc/config/big
set --
i=0
while [ $i -lt 1000 ]; do
	case $((i % 4)) in
	0) set -- "$@" "opt$i:or(port, portrange):80" ;;
	1) set -- "$@" "opt$i:hostname" ;;
	2) set -- "$@" "opt$i:string:x" ;;
	3) set -- "$@" "opt$i:list(uinteger)" ;;
	esac
	i=$((i + 1))
done
. /lib/functions.sh
. /lib/functions/svcd.sh
check() { [ "$2" = 0 ] && [ "$opt0" = 0 ] && [ "$opt1" = host1.example ] && [ "$opt2" = x ] && [ "$opt3" = "3 13" ]; }
qconf_load_validate big big main check "$@" 2>/dev/null || { echo "validation result wrong"; exit 1; }
echo "qconf_load_validate, 1,000 options: $(mean_ms 10 qconf_load_validate big big main "" "$@") ms per run"
echo "valcheck alone, same section: $(mean_ms 10 /sbin/valcheck big big main "$@") ms per run"
IN
sh "$here/../../tools/sandbox" -r "$root" -s "$scr" -- /bin/sh /scratch/bench.sh
