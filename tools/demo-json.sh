#!/bin/sh
# demo-json.sh BUILD_DIR: build a JSON document with shjson.sh under BusyBox
# ash, print it, and select from it with vevidoreri.
set -e
build=$(cd "${1:?usage: demo-json.sh BUILD_DIR}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
PATH=$build/vazavuz/tools:$build/vevidoreri:$PATH
export PATH
for p in shjson vevidoreri; do
	command -v $p >/dev/null || { echo "demo-json: $p is not built in $build" >&2; exit 1; }
done

doc=$(busybox ash -c '
	. "$1"
	json_init
	json_add_array interface
	for i in lan:static:192.168.1.1:24 wan:dhcp:203.0.113.7:24 guest:none::; do
		IFS=: read -r name proto addr mask <<-EOF
			$i
		EOF
		json_add_object ""
		json_add_string interface "$name"
		json_add_string proto "$proto"
		if [ -n "$addr" ]; then
			json_add_boolean up 1
			json_add_array ipv4-address
			json_add_object ""
			json_add_string address "$addr"
			json_add_int mask "$mask"
			json_close_object
			json_close_array
		else
			json_add_boolean up 0
		fi
		json_close_object
	done
	json_close_array
	json_add_string "note with blanks" "it'\''s \$(not run)"
	json_dump -i
' demo "$top/vazavuz/tools/shjson.sh")
echo "== document built by shjson.sh under busybox ash"
printf '%s\n' "$doc"

show() {
	printf '== vevidoreri %s\n' "$*"
	printf '%s' "$doc" | vevidoreri "$@"
}
show -e '@.interface[*].interface'
show -F / -e "@.interface[@.interface='lan']['ipv4-address'][0][address,mask]"
show -e "@.interface[@.up && @.proto != 'static'].interface"
show -e 'note=@["note with blanks"]'

echo "== the assignment, evaluated by busybox ash"
out=$(printf '%s' "$doc" | vevidoreri -e "up=@.interface[@.up].interface")
busybox ash -c 'eval "$1"; echo "interfaces up: $up"' demo "$out"
