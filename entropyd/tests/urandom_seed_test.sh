#!/bin/sh
# The seed script with the installed getrandom: 512 bytes saved, mode 600.
. "$QV_SRC/svcd/systest/common.sh"
sandbox_run <<'IN'
rm -f /etc/urandom.seed
expect_eq "$(/sbin/urandom_seed 2>&1)" "Seed saved (/etc/urandom.seed)" "seed saved"
expect_eq "$(wc -c </etc/urandom.seed)" 512 "seed size"
expect_eq "$(stat -c %a /etc/urandom.seed)" 600 "seed mode"
IN
