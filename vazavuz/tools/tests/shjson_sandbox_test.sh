#!/bin/sh
# shjson.sh in the staged firmware: /bin/ash, /usr/bin/shjson and the installed library.
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$here/shjson_cases.sh" "$scratch/cases.sh"
mkdir "$scratch/w"
"$QV_SANDBOX" -r "$QV_ROOT" -s "$scratch" -- /bin/ash /scratch/cases.sh /usr/share/vazavuz/shjson.sh /scratch/w ||
	{ echo "shjson.sh failed in the staged root"; exit 1; }
echo "shjson (staged root): ok"
