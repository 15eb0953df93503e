#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the two examples on a small stream: encode_file must write what trunc
# would (expand gives the lines back), list_prefix the lines with the prefix.
# Usage: check.sh ENCODE_FILE LIST_PREFIX EXPAND
set -eu
encode_file=$1 list_prefix=$2 expand=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'car\ncart\ncat\ndog\ncatalog\n' >"$work/words"
"$encode_file" "$work/words" >"$work/words.fc"
printf '\000car\n\003t\n\002t\n\000dog\n\000catalog\n' | cmp - "$work/words.fc"
"$expand" <"$work/words.fc" | cmp - "$work/words"
[ "$("$list_prefix" "$work/words.fc" cat)" = "$(printf 'cat\ncatalog')" ]
[ -z "$("$list_prefix" "$work/words.fc" x)" ]
echo "examples: encode_file and list_prefix agree with trunc and expand"
