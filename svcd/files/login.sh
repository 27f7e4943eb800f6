#!/bin/sh
# Console shell: a password login when the system asks for one.
[ "$(qconf -q get system.@system[0].ttylogin 2>/dev/null)" = 1 ] && exec /bin/login
exec /bin/ash --login
