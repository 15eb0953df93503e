#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the example programs of frontcode(3), as built from the page: the
# encoder writes what the format says, the decoder gives the lines back,
# and both fail on a full disk. Every .EX block of the page must be one of
# the examples named here, so that none goes unbuilt.
# Usage: check-examples.sh PAGE ENCODE DECODE
set -eu
page=$1 encode=$2 decode=$3
fail() { echo "check-examples: $*" >&2; exit 1; }
blocks=$(grep -c '^\.EX$' "$page")
names=$(sed -n 's/^\.\\" example: //p' "$page" | sort | tr '\n' ' ')
# A new example: a `.\" example: NAME` line before its .EX, NAME in the
# list of man/CMakeLists.txt, and a run of it below.
[ "$names" = "decode encode " ] || fail "the page's examples are $names; this test runs decode and encode"
[ "$blocks" = 2 ] || fail "the page has $blocks .EX blocks, two of them named examples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'car\ncart\ncat\ndog\n' >"$work/words"
"$encode" <"$work/words" >"$work/words.fc"
printf '\000car\n\003t\n\002t\n\000dog\n' | cmp - "$work/words.fc" || fail "encode wrote other bytes"
"$decode" <"$work/words.fc" | cmp - "$work/words" || fail "decode did not give the words back"
# More than a buffer of lines, the last without its line feed (which the
# lines come back with).
awk 'BEGIN { for (i = 0; i < 30000; i++) printf "/usr/share/item%06d/file\n", i; printf "last" }' >"$work/list"
{ cat "$work/list"; echo; } >"$work/lines"
"$encode" <"$work/list" | "$decode" | cmp - "$work/lines" ||
    fail "a round trip through the examples changed the list"
# Malformed input decodes as the format defines: a count beyond the line
# before stands for it.
[ "$(printf '\000ab\n\005xyz' | "$decode" | od -An -c | tr -d ' ')" = 'ab\nab\n' ] ||
    fail "decode gave other lines for a count beyond the line before"
# Errors end with a message and status 1.
x=$(awk 'BEGIN { for (i = 0; i < 300; i++) printf "x" }')
if printf '%s\n%sy\n' "$x" "$x" | "$encode" >/dev/null 2>"$work/err"; then fail "encode coded a shared prefix of 300"; fi
grep -q '^line 2: same count exceeded 255 characters$' "$work/err" || fail "encode said: $(cat "$work/err")"
if [ -w /dev/full ]; then
    if "$encode" <"$work/list" >/dev/full 2>/dev/null; then fail "encode into /dev/full succeeded"; fi
    if "$decode" <"$work/words.fc" >/dev/full 2>/dev/null; then fail "decode into /dev/full succeeded"; fi
fi
echo "check-examples: the page's two example programs build and run"
