# Shared by the qconf shell tests: check NAME EXPECTED ACTUAL counts a mismatch in fails.
fails=0
check() {
	if [ "$2" != "$3" ]; then
		printf 'FAIL %s\n--- expected\n%s\n--- got\n%s\n' "$1" "$2" "$3"
		fails=$((fails + 1))
	fi
}
