#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the examples on a small stream: encode_file and fc_filter must write
# what trunc would (expand gives the lines back), fc_filter -d the lines
# again, also with non-blocking descriptors, and list_prefix the lines with
# the prefix; each fails with status 1 on a missing file or a full disk.
# Usage: check.sh ENCODE_FILE LIST_PREFIX FC_FILTER EXPAND
set -eu
encode_file=$1 list_prefix=$2 fc_filter=$3 expand=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'car\ncart\ncat\ndog\ncatalog\n' >"$work/words"
"$encode_file" "$work/words" >"$work/words.fc"
printf '\000car\n\003t\n\002t\n\000dog\n\000catalog\n' | cmp - "$work/words.fc"
"$expand" <"$work/words.fc" | cmp - "$work/words"
[ "$("$list_prefix" "$work/words.fc" cat)" = "$(printf 'cat\ncatalog')" ]
[ -z "$("$list_prefix" "$work/words.fc" x)" ]
"$fc_filter" <"$work/words" | cmp - "$work/words.fc"
"$fc_filter" -d <"$work/words.fc" | cmp - "$work/words"

# Failures are reported, never a silent status 0.
for run in "$encode_file $work/missing" "$list_prefix $work/missing cat"; do
    if $run >/dev/null 2>&1; then echo "examples: $run succeeded" >&2; exit 1; fi
done
if [ -w /dev/full ]; then
    for run in "$encode_file $work/words" "$list_prefix $work/words.fc c" "$fc_filter"; do
        if $run <"$work/words" >/dev/full 2>/dev/null; then echo "examples: $run into /dev/full succeeded" >&2; exit 1; fi
    done
fi

# Non-blocking standard input and output, fed slowly through pipes.
if command -v python3 >/dev/null 2>&1; then
    nonblocking='import fcntl, os, sys
for fd in (0, 1):
    fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_NONBLOCK)
os.execv(sys.argv[1], sys.argv[1:])'
    (printf 'car\ncart\n'; sleep 0.2; printf 'cat\ndog\ncatalog\n') |
        python3 -c "$nonblocking" "$fc_filter" | cat | cmp - "$work/words.fc"
fi
echo "examples: encode_file, list_prefix and fc_filter agree with trunc and expand"
