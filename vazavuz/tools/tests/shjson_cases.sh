# Cases for shjson.sh, run by each shell under test: "$SHELL_UNDER_TEST cases.sh LIB SCRATCH".
# The programs come from PATH; LIB is the library to source; SCRATCH is a
# writable directory that hostile input must leave untouched.
lib=$1
scratch=$2
. "$lib"
failed=0
ok() { :; }
fail() {
	echo "FAIL: $*"
	failed=1
}
# same LABEL EXPECTED ACTUAL
same() {
	[ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# Building: order kept, replace in place, arrays ignore names, nesting.
json_init
json_add_string name first
json_add_int count -12
json_add_boolean on 1
json_add_object sub
json_add_array list
json_add_string ignored a
json_add_int "" 2
json_add_object ""
json_add_boolean off false
json_close_object
json_close_array
json_close_object
json_add_string name second
json_add_null gone
json_add_double ratio 1.5
same "dump" '{ "name": "second", "count": -12, "on": true, "sub": { "list": [ "a", 2, { "off": false } ] }, "gone": null, "ratio": 1.5 }' "$(json_dump)"
same "dump -i" '{
  "name": "second",
  "count": -12,
  "on": true,
  "sub": {
    "list": [
      "a",
      2,
      {
        "off": false
      }
    ]
  },
  "gone": null,
  "ratio": 1.5
}' "$(json_dump -i)"

# Reading back what was built.
json_get_keys k
same "keys" "name count on sub gone ratio" "$k"
json_get_values v
same "values skip containers" "second -12 1  1.5" "$v"
json_get_type t sub
same "type object" object "$t"
json_is_a count int || fail "count is not an int"
json_is_a on boolean || fail "on is not a boolean"
json_is_a name int && fail "name taken for an int"
json_select sub list || fail "select a path"
json_get_keys k
same "array keys" "1 2 3" "$k"
json_get_var v 2
same "array element" 2 "$v"
json_select 3 || fail "select array element"
json_get_var v off
same "nested boolean" 0 "$v"
json_select ..
json_select ..
json_get_keys k
same "up twice" list "$k"
json_select
json_get_var v name
same "back to top" second "$v"
json_select .. && fail "went up from the top"

# Defaults and missing members.
json_get_var v missing fallback || fail "default gives status 0"
same "default" fallback "$v"
v=stale
json_get_var v missing && fail "missing member gives status 0"
same "missing clears" "" "$v"
json_get_var v count "unused"
same "present beats default" -12 "$v"
unset name mode
json_get_vars name mode:ap
same "get_vars" "second ap" "$name $mode"

# Warnings.
w=$(json_select nothere 2>&1)
same "warning" "WARNING: Variable 'nothere' does not exist or is not an array/object" "$w"
w=$(json_select name 2>&1 >/dev/null)
same "warning for a plain member" "WARNING: Variable 'name' does not exist or is not an array/object" "$w"
w=$(_json_no_warning=1 json_select nothere 2>&1)
same "no warning" "" "$w"

# Bad values are refused and change nothing.
json_add_int count 12abc 2>/dev/null && fail "int accepted 12abc"
json_add_boolean on yes 2>/dev/null && fail "boolean accepted yes"
json_get_var v count
same "refused int kept the old value" -12 "$v"
json_get_var 'a;b' name 2>/dev/null && fail "variable name with ';' accepted"

# Hostile names and values: nothing may run, everything comes back as it was.
canary=$scratch/ran
n1='$(touch '$canary')'
n2='`touch '$canary'`'
n3="it's \"quoted\" \\ back"
n4='a b;c|d&e*?[x]'
n5='new
line'
n6=''
n7='a-b'
n8='a_2d'
n9='_1'
n10='ünï €'
json_init
i=1
for n in "$n1" "$n2" "$n3" "$n4" "$n5" "$n6" "$n7" "$n8" "$n9" "$n10"; do
	json_add_string "$n" "v$i $n"
	i=$((i + 1))
done
json_add_object "$n1"
json_add_string "$n4" inner
json_close_object
doc=$(json_dump)
json_init
json_load "$doc" || fail "load hostile document"
i=1
for n in "$n1" "$n2" "$n3" "$n4" "$n5" "$n6" "$n7" "$n8" "$n9" "$n10"; do
	json_get_type t "$n"
	if [ "$n" = "$n1" ]; then
		same "hostile container replaced in place" object "$t"
	else
		json_get_var v "$n" || fail "hostile name $i missing"
		same "hostile value $i" "v$i $n" "$v"
	fi
	i=$((i + 1))
done
json_select "$n1" || fail "select hostile name"
json_get_var v "$n4"
same "hostile nested" inner "$v"
json_select
same "hostile round trip" "$doc" "$(json_dump)"
json_load '{"$(touch '"$canary"')": "`touch '"$canary"'`", "x": ["'"'"'; touch '"$canary"'; '"'"'"]}' || fail "load hostile text"
json_dump >/dev/null
json_get_keys k
json_get_values v
json_for_each_item : x
[ ! -e "$canary" ] || fail "a name or value ran as code"

# Every printable character as a member name, alone and in company: the
# names the library encodes itself must meet those the tool encodes.
json_init
ascii=' !"#$%&'"'"'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\]^_`abcdefghijklmnopqrstuvwxyz{|}~'
rest=$ascii
while [ -n "$rest" ]; do
	c=${rest%"${rest#?}"}
	rest=${rest#?}
	json_add_string "$c" "[$c]"
	json_add_string "a${c}b" "<$c>"
done
json_load "$(json_dump)" || fail "load the printable names"
rest=$ascii
while [ -n "$rest" ]; do
	c=${rest%"${rest#?}"}
	rest=${rest#?}
	json_get_var v "$c"
	same "printable name '$c'" "[$c]" "$v"
	json_get_var v "a${c}b"
	same "printable name 'a${c}b'" "<$c>" "$v"
done
[ ! -e "$canary" ] || fail "a printable name ran as code"

# Loading: types, arrays, for_each_item, replacing the held value.
json_load '{"a":[10,"b",true,null,1.25,{"c":"d"}],"o":{"p":1,"q":"r"},"s":"t"}' || fail "load"
json_get_type t a
same "loaded array" array "$t"
json_select a
for spec in "1 int 10" "2 string b" "3 boolean 1" "4 null " "5 double 1.25" "6 object"; do
	set -- $spec
	json_get_type t "$1"
	same "loaded type $1" "$2" "$t"
	[ -z "$3" ] || { json_get_var v "$1"; same "loaded value $1" "$3" "$v"; }
done
json_select ..
items=
collect() { items="$items[$2=$1]"; }
json_for_each_item collect o
same "for_each over object" "[p=1][q=r]" "$items"
items=
json_for_each_item collect s
same "for_each over plain member" "[=t]" "$items"
items=
nested() {
	json_get_type t "$2"
	[ "$t" = object ] && { json_select "$2"; json_get_var v c; items="$items<$v>"; json_select ..; }
	items="$items$2,"
}
json_for_each_item nested a
same "for_each selects the container" "1,2,3,4,5,<d>6," "$items"
json_get_keys k
same "for_each restores the selection" "a o s" "$k"
json_add_string s replaced
json_add_int z 1
same "add after load" '{ "a": [ 10, "b", true, null, 1.25, { "c": "d" } ], "o": { "p": 1, "q": "r" }, "s": "replaced", "z": 1 }' "$(json_dump)"
json_select a
json_add_string "" appended
json_get_keys k
same "append to loaded array" "1 2 3 4 5 6 7" "$k"
json_load '[1,[2]]' || fail "load top array"
same "top array" "[ 1, [ 2 ] ]" "$(json_dump)"

# Bad JSON: one line, non-zero, the held value stays.
json_load '{"keep":1}'
err=$(json_load '{"a":' 2>&1) && fail "truncated JSON accepted"
same "truncated message" "shjson: invalid JSON: unexpected end of input" "$err"
json_load '{"a":1} x' 2>/dev/null && fail "trailing data accepted"
json_load '"text"' 2>/dev/null && fail "top-level string accepted"
json_load '{"a":"x\u0000y"}' 2>/dev/null && fail "NUL byte accepted"
json_get_var v keep
same "failed load kept the value" 1 "$v"

# Namespaces: separate values, the old prefix handed back.
json_init
json_add_string who caller
json_set_namespace other old
same "old namespace" JSON "$old"
json_init
json_add_string who library
json_set_namespace "$old"
json_get_var v who
same "caller's value untouched" caller "$v"
json_set_namespace other
same "other namespace" '{ "who": "library" }' "$(json_dump)"
json_set_namespace "$old"
json_set_namespace 'x;y' 2>/dev/null && fail "bad namespace accepted"
json_set_namespace 'JSON_T_1' 2>/dev/null && fail "namespace with an underscore accepted"

# What a script builds, vevidoreri reads back into the shell (as the service
# scripts do with the manager's replies).
json_init
json_add_object dnsmasq
json_add_object instances
json_add_object instance1
json_add_boolean running 1
json_add_string "odd name" "$n1"
json_close_object
json_close_object
json_close_object
out=$(json_dump | vevidoreri -e 'r=@.dnsmasq.instances.instance1.running' -e 'o=@[*].instances[*]["odd name"]')
unset r o
eval "$out"
same "vevidoreri on a dump" "true $n1" "$r $o"
[ ! -e "$canary" ] || fail "a selected value ran as code"

# Cleanup leaves no variable of the namespace behind.
json_load '{"a":{"b":[1,2]},"c-d":3}'
json_add_object a
json_close_object
json_cleanup
left=$(set | grep '^JSON_')
same "cleanup" "" "$left"
json_get_var v a && fail "value after cleanup"

exit $failed
