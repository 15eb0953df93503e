#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fc-look and fc-index as programs: exit status, messages, standard input,
# the index written beside the file and used or refused.
# Usage: look_programs.sh TRUNC LOOK INDEX
# shellcheck disable=SC2016 # the sh -c scripts expand their own arguments
set -euo pipefail
trunc=$1 look=$2 index=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "look_programs: $*" >&2; exit 1; }
# status WANT CMD...: runs CMD, failing unless its status is WANT.
status() {
    local want=$1 got=0
    shift
    "$@" >"$dir/out" 2>"$dir/err" || got=$?
    [ "$got" = "$want" ] || fail "$* exited $got, not $want: $(cat "$dir/err")"
}

for i in $(seq 1 30000); do printf '/copy%d/dir%d/file%d\n' $((i % 4)) $((i % 97)) "$i"; done | LC_ALL=C sort >"$dir/list"
"$trunc" <"$dir/list" >"$dir/list.fc"

# Found, not found, every line, standard input.
status 0 "$look" /copy2/dir5 "$dir/list.fc"
grep '^/copy2/dir5' "$dir/list" | cmp - "$dir/out" || fail "the lines of /copy2/dir5 differ"
status 1 "$look" /copy9 "$dir/list.fc"
[ ! -s "$dir/out" ] || fail "output for a prefix not found"
status 0 "$look" "" "$dir/list.fc"
cmp "$dir/out" "$dir/list" || fail "the empty prefix did not give every line"
status 0 sh -c '"$1" /copy1/dir3 < "$2"' sh "$look" "$dir/list.fc"
grep '^/copy1/dir3' "$dir/list" | cmp - "$dir/out" || fail "from standard input"
status 0 sh -c 'cat "$2" | "$1" /copy3/dir9' sh "$look" "$dir/list.fc"
grep '^/copy3/dir9' "$dir/list" | cmp - "$dir/out" || fail "from a pipe"

# The command line as GNU programs take it; look(1)'s statuses.
name=$("$look" --version | cut -d' ' -f1)
[[ $name == *look ]] || fail "--version: $name"
status 0 "$look" --help
[[ $(head -n 1 "$dir/out") == "usage: $name [-c] PREFIX [FILE] | [-c] -r FROM TO [FILE]" ]] || fail "--help: $(head -n 1 "$dir/out")"
printf '/a\n-a\n-ab\n' | LC_ALL=C sort | "$trunc" >"$dir/dash.fc"
status 0 "$look" -- -a "$dir/dash.fc"
[ "$(cat "$dir/out")" = "$(printf -- '-a\n-ab')" ] || fail "a prefix after --: $(cat "$dir/out")"
status 0 sh -c '"$1" -- -ab - < "$2"' sh "$look" "$dir/dash.fc"
[ "$(cat "$dir/out")" = "-ab" ] || fail "- for standard input"

# Errors: status 2, the message in the programs' form, no line feed after it.
for args in "" "a b c" "-a $dir/dash.fc"; do
    # shellcheck disable=SC2086 # the words of each case
    status 2 "$look" $args
done
[ "$(cat "$dir/err")" = "unknown option -a (usage: $name [-c] PREFIX [FILE] | [-c] -r FROM TO [FILE]), aborted" ] || fail "usage message: $(cat "$dir/err")"
status 2 "$look" a "$dir/missing"
[ "$(cat "$dir/err")" = "cannot open $dir/missing: No such file or directory, aborted" ] || fail "open message"
[ "$(tail -c 1 "$dir/err" | od -An -c | tr -d ' ')" = d ] || fail "a message ends with a line feed"
status 2 "$look" a "$dir"
[ "$(cat "$dir/err")" = "read error on $dir: Is a directory, aborted" ] || fail "directory: $(cat "$dir/err")"
# Plain lines appended to the coded list being read: refused, the list kept.
cp "$dir/list.fc" "$dir/own.fc"
status 2 sh -c '"$1" /copy1 "$2" >> "$2"' sh "$look" "$dir/own.fc"
[ "$(cat "$dir/err")" = "$dir/own.fc and standard output are the same file, aborted" ] || fail "own output: $(cat "$dir/err")"
cmp -s "$dir/own.fc" "$dir/list.fc" || fail "the list read was appended to"
if [ -w /dev/full ]; then
    status 2 sh -c '"$1" "" "$2" > /dev/full' sh "$look" "$dir/list.fc"
    grep -q '^write error on standard output: No space left on device, aborted$' "$dir/err" || fail "full disk"
fi

# The index: beside the file, the file unchanged, the answers the same.
cp "$dir/list.fc" "$dir/before.fc"
chmod 640 "$dir/list.fc"
status 0 "$index" "$dir/list.fc"
[ -f "$dir/list.fc.fci" ] || fail "no index written"
cmp "$dir/list.fc" "$dir/before.fc" || fail "the coded file changed"
[ "$(stat -c %a "$dir/list.fc.fci")" = 640 ] || fail "the index has not the file's permissions"
[ "$(find "$dir" -name 'list.fc.fci.*' | wc -l)" = 0 ] || fail "a temporary file was left"
for prefix in /copy0 /copy2/dir5 /copy3/dir96/file29999 /copy1/dir1/file1 /copy9 /a ""; do
    want=0
    grep -q "^$prefix" "$dir/list" || want=1
    status $want "$look" "$prefix" "$dir/list.fc"
    { grep "^$prefix" "$dir/list" || true; } | cmp - "$dir/out" || fail "with the index, $prefix differs"
done
# Changed after indexing: the index is not used, the answers stay right.
sed 's|^/copy2/|/copy2/new|' "$dir/list" | LC_ALL=C sort | "$trunc" >"$dir/list.fc"
status 0 "$look" /copy2/new "$dir/list.fc"
[ "$(wc -l <"$dir/out")" = 7500 ] || fail "a stale index was used"
# A link in the index's place is replaced, not followed.
ln -sf "$dir/target" "$dir/list.fc.fci"
status 0 "$index" "$dir/list.fc"
if [ -e "$dir/target" ] || [ -L "$dir/list.fc.fci" ]; then fail "the index was written through a link"; fi
# A file size limit stops the new index: the old one stays, no new file is
# left, whether the limit's signal ends the run or, ignored, fails a write
# (an emulator takes the signal itself: there, only the write's failure).
awk 'BEGIN { for (i = 0; i < 200000; i++) printf "/d%03d/f%07d\n", i % 1000, i }' | LC_ALL=C sort |
    "$trunc" >"$dir/big.fc"
status 0 "$index" "$dir/big.fc"
cp "$dir/big.fc.fci" "$dir/big.before"
for signal in default ignored; do
    [ -z "${FRONTCODE_EMULATED:-}" ] || [ $signal = ignored ] || continue
    got=0
    (if [ $signal = ignored ]; then trap '' XFSZ; fi && ulimit -f 1 && exec "$index" "$dir/big.fc") 2>"$dir/err" ||
        got=$?
    [ "$got" != 0 ] || fail "an index past the file size limit was written"
    cmp -s "$dir/big.fc.fci" "$dir/big.before" || fail "the old index was not kept (the limit's signal $signal)"
    [ -z "$(find "$dir" -name 'big.fc.fci.*')" ] || fail "a new index was left (the limit's signal $signal)"
done
[ "$(cat "$dir/err")" = "write error on $dir/big.fc.fci: File too large, aborted" ] || fail "size limit: $(cat "$dir/err")"

# An unsorted list gets no index, so that its lookups stay as a read gives them.
{ echo b; seq -f 'a%06g' 1 100000; } | "$trunc" >"$dir/u.fc"
status 2 "$index" "$dir/u.fc"
[ "$(cat "$dir/err")" = "line 2 of $dir/u.fc is out of byte order, aborted" ] || fail "unsorted: $(cat "$dir/err")"
[ ! -e "$dir/u.fc.fci" ] || fail "an index of an unsorted list was written"
status 0 "$look" b "$dir/u.fc"
[ "$(cat "$dir/out")" = b ] || fail "the unsorted list's lookup of b"
# Only a regular file is indexed; a FIFO is refused, not waited on.
mkfifo "$dir/fifo"
status 1 timeout 20 "$index" "$dir/fifo"
[ "$(cat "$dir/err")" = "not a regular file: $dir/fifo, aborted" ] || fail "FIFO: $(cat "$dir/err")"

status 2 "$index"
[ "$(cat "$dir/err")" = "expected one file (usage: $("$index" --version | cut -d' ' -f1) FILE), aborted" ] ||
    fail "index usage message: $(cat "$dir/err")"
status 2 "$index" --fast "$dir/list.fc"
status 1 "$index" "$dir/missing"
status 1 sh -c '"$1" /dev/stdin < /dev/null' sh "$index"
echo "look_programs: passed"
