#!/bin/sh
# The hook lists: registration order, splicing in front of the rest, one run
# per function across lists, hooks added while a list runs, bad names.
. "$QV_SRC/svcd/preinit-test/common.sh"

inside '
. /lib/functions/preinit.sh
for l in one two; do boot_hook_init $l; done
for f in a b c d e; do eval "$f() { echo \"$f \$1 [\$2]\" >> /scratch/ran; }"; done
b() { echo "b $1 [$2]" >> /scratch/ran; boot_hook_add one d; }
boot_hook_add one a
boot_hook_add one ""
boot_hook_add one b
boot_hook_add one "x;touch /scratch/evil" || echo refused >> /scratch/ran
boot_hook_splice_start
boot_hook_add one c
boot_hook_add two e
boot_hook_splice_finish
boot_hook_add one e
boot_hook_add two a
echo "$PI_STACK_LIST|$one_hook|$two_hook" >> /scratch/ran
boot_run_hook one
boot_run_hook two
boot_run_hook one
'
want="refused
one_hook two_hook|c a b e|e a
c one []
a one []
b one []
e one []
d one []"
[ "$(cat "$scr/ran")" = "$want" ] || { cat "$scr/ran"; fail "hook lists"; }
[ ! -e "$scr/evil" ] || fail "a function name was run as a command"
echo PASS
