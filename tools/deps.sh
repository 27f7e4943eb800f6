#!/bin/sh
# Install the Debian packages listed in tools/debian-packages.txt that are missing.
set -e
here=$(cd "$(dirname "$0")" && pwd)
want=$(grep -v '^#' "$here/debian-packages.txt" | grep -v '^$' | tr '\n' ' ')
missing=
for p in $want; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
done
if [ -n "$missing" ]; then
	echo "installing:$missing"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq
	apt-get install -y -qq --no-install-recommends $missing
fi
# The VM lane's guest kernel, fetched once into its cache.
sh "$here/vm/setup" || echo "deps: the VM lane's kernel is not ready: the vm tests will fail" >&2
# Its headers, for the modules the VM tests build against it.
sh "$here/vm/headers" >/dev/null || echo "deps: no headers for the VM lane's kernel: the switch tests will fail" >&2
