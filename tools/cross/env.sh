# env: where the mipsel build root lives and what goes into it (sourced)
# The caller sets cross_dir to this folder.
cross_top=$(cd "$cross_dir/../.." && pwd)
cross_cache=${QV_CROSS_CACHE:-/var/cache/quorvel}
cross_root=$cross_cache/mipsel-bookworm
cross_mirror=http://deb.debian.org/debian

# lines FILE: the entries of a one-a-line list, without comments and blanks
lines() {
	sed 's/#.*//; s/[[:space:]]*$//' "$1" | grep -v '^$'
}

# cross_packages: every package the build root must hold, one a line. The
# mipsel libraries are the -dev packages the host build lists (less the
# host-only ones), so adding a library to tools/debian-packages.txt brings
# it into the cross build too.
cross_packages() {
	lines "$cross_dir/root-packages.txt"
	lines "$cross_top/tools/debian-packages.txt" | grep -E '^lib.*-dev$' |
		grep -vxF "$(lines "$cross_dir/host-only.txt")" | sed 's/$/:mipsel/'
	lines "$cross_dir/mipsel-packages.txt" | sed 's/$/:mipsel/'
}
