#!/bin/sh
# The qconf tool on temporary directories: output formats, changes, batch, errors.
set -u
Q_BIN="$QV_BUILD/qconf/qconf"
T=$(mktemp -d /tmp/qconf-tool.XXXXXX)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/c" "$T/s" "$T/st"
Q() { "$Q_BIN" -c "$T/c" -p "$T/s" "$@"; }
. "$QV_SRC/qconf/tests/check.sh"

cat > "$T/c/net" <<'EOF'
config iface 'lan'
	option proto 'static'
	option descr 'it''s'
config switch
	option name 'sw0'
config vlan
	list ports '1'
	list ports '2 6t'
config vlan
	option ports '0 6t'
EOF

check show "net.lan=iface
net.lan.proto='static'
net.lan.descr='its'
net.@switch[0]=switch
net.@switch[0].name='sw0'
net.@vlan[0]=vlan
net.@vlan[0].ports='1' '2 6t'
net.@vlan[1]=vlan
net.@vlan[1].ports='0 6t'" "$(Q show net)"
check show-section "net.@vlan[1]=vlan
net.@vlan[1].ports='0 6t'" "$(Q show 'net.@vlan[-1]')"
check show-raw-names "$(Q -X show net | sed -n 4p | sed 's/cfg[0-9a-f]*/CFG/')" "net.CFG=switch"

check get-list "1 2 6t" "$(Q get 'net.@vlan[0].ports')"
raw=$(Q -X show net | sed -n "s/^net\.\(cfg[0-9a-f]*\)=switch$/\1/p")
check get-generated-name "sw0" "$(Q get "net.$raw.name")"
check get-type "vlan" "$(Q get 'net.@vlan[-1]')"
out=$(Q -q get net.lan.nosuch 2>&1); rc=$?
check get-missing-quiet "1:" "$rc:$out"
out=$(Q get net.lan.nosuch 2>&1 >/dev/null); rc=$?
check get-missing "1:qconf: Entry not found" "$rc:$out"
out=$(Q -q get nopkg.a.b 2>&1); rc=$?
check get-no-package "1:" "$rc:$out"

# Changes are staged, listed, committed and then gone.
sec=$(Q add net vlan)
case "$sec" in cfg*) ;; *) check add-name "cfg..." "$sec" ;; esac
Q set "net.$sec.ports=3 6t" && Q set net.lan.proto=dhcp && Q set net.lan.descr= &&
	Q add_list net.lan.dns=1.1.1.1 && Q add_list "net.lan.dns=a'b" &&
	Q del_list 'net.@vlan[0].ports=1' && Q rename net.lan=home &&
	Q set net.guest=iface && Q reorder net.guest=0 && Q delete 'net.@switch[0]'
check change-status 0 $?
check changes "add net.$sec='vlan'
set net.$sec.ports='3 6t'
set net.lan.proto='dhcp'
set net.lan.descr=''
add_list net.lan.dns='1.1.1.1'
add_list net.lan.dns='a'\\''b'
del_list net.vlan_0.ports='1'
rename net.lan='home'
set net.guest='iface'
reorder net.guest='0'
delete net.SW" "$(Q changes net | sed -e "s/cfg[0-9a-f]*\.ports='1'/vlan_0.ports='1'/" -e "s/^delete net\.cfg[0-9a-f]*$/delete net.SW/")"
check export-staged "package net

config iface 'guest'

config iface 'home'
	option proto 'dhcp'
	list dns '1.1.1.1'
	list dns 'a'\\''b'

config vlan
	list ports '2 6t'

config vlan
	option ports '0 6t'

config vlan
	option ports '3 6t'" "$(Q export net)"
# A lone read sees the staged changes, a section renamed onto its name too.
check get-staged "dhcp|1.1.1.1 a'b|1:" \
	"$(Q get net.home.proto)|$(Q get net.home.dns)|$(Q get net.lan.proto 2>/dev/null; echo "$?:")"
check file-untouched 0 "$(grep -c dhcp "$T/c/net")"
Q commit && check committed "$(Q export net | tail -n +2)" "$(cat "$T/c/net")"
check save-cleared "" "$(ls "$T/s")"
Q set net.home.password=secret && check save-private "-rw-------" "$(ls -l "$T/s/net" | cut -c1-10)"
Q revert net
check export-named "config vlan 'cfg" "$(Q -n export net | grep -m1 "config vlan" | cut -c1-16)"

# Revert one section's changes, keep the others.
Q set net.home.mtu=1400 && Q set net.guest.mtu=1500 && Q revert net.home
check revert "set net.guest.mtu='1500'" "$(Q changes net)"
Q revert net && check revert-all "" "$(Q changes net)"

# Batch: single-quoted values, later lines go on after a failing one.
out=$(Q batch 2>&1 <<'EOF'
set net.home.ipaddr='192.168.9.1'
# a comment
set net.nosuch.x='1'
add_list net.home.dns='8.8.8.8 x'
set net.home.note='with '\''quote'\'' and "dq"'
EOF
); rc=$?
check batch-status "1:qconf: qconf_set: Entry not found" "$rc:$out"
check batch-applied "192.168.9.1|1.1.1.1 a'b 8.8.8.8 x|with 'quote' and \"dq\"" \
	"$(Q get net.home.ipaddr)|$(Q get net.home.dns)|$(Q get net.home.note)"
out=$(printf "set net.home.note='cut\\000here'\nset net.home.after='1'\n" | Q batch 2>&1); rc=$?
check batch-nul "1:qconf: batch: Parse error (NUL byte in value) at line 1, byte 5|with 'quote' and \"dq\"|1" \
	"$rc:$out|$(Q get net.home.note)|$(Q get net.home.after)"
Q -q batch <<'EOF'
commit net
EOF
check batch-commit "" "$(Q changes net)"

# Names never carry shell syntax; values are quoted for evaluation.
for bad in 'net.a$(touch x).o=v' 'net.home.o;x=v' "net.home.o'x=v" 'net.home.a b=v' 'net.x=ty pe'; do
	out=$(Q set "$bad" 2>&1); rc=$?
	check "bad-name $bad" "1:qconf: Invalid argument" "$rc:$(echo "$out" | sed 's/qconf_[a-z_]*: //')"
done
evil='$(touch '"$T"'/pwned) `touch '"$T"'/pwned` '\'' "; touch '"$T"'/pwned'
Q set "net.home.evil=$evil" && Q commit net
got=$(busybox ash -c '
	option() { [ "$1" = evil ] && printf "%s" "$2"; }
	config() { :; }; package() { :; }; list() { :; }
	eval "$("$1" -c "$2" -n export net)"' sh "$Q_BIN" "$T/c")
check eval-safe "$evil" "$got"
check not-run no "$( [ -e "$T/pwned" ] && echo yes || echo no)"

# Run-time values live apart and are merged on request.
"$Q_BIN" -c "$T/c" -p "$T/s" -P "$T/st" set net.home.up=1
check state-merged "1" "$("$Q_BIN" -c "$T/c" -p "$T/s" -P "$T/st" get net.home.up)"
check state-apart "" "$(Q -q get net.home.up)"
"$Q_BIN" -c "$T/c" -p "$T/s" -P "$T/st" revert net.home.up
check state-reverted "" "$("$Q_BIN" -c "$T/c" -p "$T/s" -P "$T/st" -q get net.home.up)"

# Unreadable files: one line with the position, strict unless -S.
printf "config a 'b'\n\toption x 'open\n" > "$T/c/bad"
out=$(Q show bad 2>&1); rc=$?
check parse-error "1:qconf: qconf_load: Parse error (unterminated ') at line 2, byte 11" "$rc:$out"
# A lone read parses only its section, yet fails as the whole file does.
printf "config a 'ok'\n\toption v 1\nconfig a 'b'\n\toption 'x;y' 1\n" > "$T/c/half"
out=$(Q get half.ok.v 2>&1); rc=$?
check parse-error-elsewhere "1:qconf: qconf_load: Parse error (invalid character in option name) at line 4, byte 9" "$rc:$out"
check parse-error-loose "1" "$(Q -S get half.ok.v)"
printf "config a 'b'\n\toption 'x y' 1\n\toption z 2\n" > "$T/c/loose"
check loose "loose.b=a
loose.b.z='2'" "$(Q -S show loose)"

# Import writes whole packages.
printf "package imp\nconfig t 'u'\n\toption v 'w'\n" | Q import
check import "imp.u.v='w'" "$(Q show imp.u.v)"
out=$(Q frobnicate 2>&1); rc=$?
check unknown-command "1:qconf: unknown command: frobnicate" "$rc:$out"

[ "$fails" = 0 ] && echo "qconf tool: all passed"
exit "$fails"
