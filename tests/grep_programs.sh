#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fc-grep as a program, against fc-expand | LC_ALL=C grep -a -F: options,
# exit status, messages, files, standard input and pipes, with an index.
# Usage: grep_programs.sh TRUNC EXPAND GREP INDEX [PACK]
# shellcheck disable=SC2016 # the sh -c scripts expand their own arguments
set -euo pipefail
trunc=$1 expand=$2 grep_=$3 index=$4 pack=${5:-}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "grep_programs: $*" >&2; exit 1; }
# status WANT CMD...: runs CMD, failing unless its status is WANT.
status() {
    local want=$1 got=0
    shift
    "$@" >"$dir/out" 2>"$dir/err" || got=$?
    [ "$got" = "$want" ] || fail "$* exited $got, not $want: $(cat "$dir/err")"
}
# same ARGS...: fc-grep ARGS on the coded list gives what grep -a -F gives on
# the plain one, status included.
same() {
    local want=0
    LC_ALL=C grep -a -F "$@" "$dir/list" >"$dir/want" || want=$?
    status "$want" "$grep_" "$@" "$dir/list.fc"
    cmp -s "$dir/out" "$dir/want" || fail "fc-grep $* differs from grep"
}

for i in $(seq 1 30000); do printf '/copy%d/Dir%d/file%d.so\n' $((i % 4)) $((i % 97)) "$i"; done | LC_ALL=C sort >"$dir/list"
printf 'a\0b\r\n-x\n' >>"$dir/list"  # unsorted at the end, NUL and CR
"$trunc" <"$dir/list" >"$dir/list.fc"

same /copy2/Dir5/
same -c .so
same -i dir9/FILE
same -ci dir9/FILE
same -m 3 file1
same -m3 -c file1
# As grep here, a count of none stops before reading: nothing written, 1.
same -c -m 0 file1
same -m 0 file1
status 1 "$grep_" -c -m 0 x "$dir/absent"
same --max-count=2 -e /copy3 -e Dir8/
same -e -x
same -- -x
same -e zzz
same -e '' -c
same "$(printf 'b\r')"
same -i -e DIR1 -e file2 -m 100
same "$(printf 'zzz\nfile99.')"  # a line feed parts two strings
# Options after the pattern and the file, as GNU programs take them.
status 0 "$grep_" file1.so "$dir/list.fc" -c
[ "$(cat "$dir/out")" = "$(LC_ALL=C grep -a -c -F file1.so "$dir/list")" ] || fail "an option after the file"

# Standard input, a pipe, "-".
status 0 sh -c '"$1" Dir3/ < "$2"' sh "$grep_" "$dir/list.fc"
LC_ALL=C grep -a -F Dir3/ "$dir/list" | cmp -s - "$dir/out" || fail "from standard input"
status 0 sh -c 'cat "$2" | "$1" -i dir3/' sh "$grep_" "$dir/list.fc"
LC_ALL=C grep -a -i -F dir3/ "$dir/list" | cmp -s - "$dir/out" || fail "from a pipe"
status 0 sh -c 'cat "$2" | "$1" -c Dir3/ -' sh "$grep_" "$dir/list.fc"

# With an index (of a sorted list large enough to cut), on threads: the
# same lines, in order; a failed write ends the run with its message.
seq 1 100000 | awk '{ printf "/copy%d/Dir%d/file%d.so\n", $1 % 4, $1 % 97, $1 }' | LC_ALL=C sort >"$dir/sorted"
"$trunc" <"$dir/sorted" >"$dir/sorted.fc"
status 0 "$index" "$dir/sorted.fc"
for threads in 0 1 3; do
    status 0 "$grep_" -T "$threads" .so "$dir/sorted.fc"
    LC_ALL=C grep -a -F .so "$dir/sorted" | cmp -s - "$dir/out" || fail "-T $threads differs"
done
if [ -w /dev/full ]; then
    status 2 sh -c '"$1" -T 3 "" "$2" > /dev/full' sh "$grep_" "$dir/sorted.fc"
    grep -q '^write error on standard output: No space left on device, aborted$' "$dir/err" || fail "full disk, threads"
fi

# A packed list: the same lines, its blocks searched one after another or
# on threads a block a task; a zstd file without the packed index, and a
# packed or zstd stream through a pipe, read from the start. A damaged
# block or frame ends the run with the lines before it, and status 2.
if [ -n "$pack" ]; then
    "$pack" -B 4K <"$dir/list.fc" >"$dir/list.fcz"
    # Without the zstd program, a packed file stands for a zstd one: read
    # through a pipe it is read from its start as one.
    if command -v zstd >/dev/null; then zstd -q <"$dir/list.fc" >"$dir/list.fc.zst"; else cp "$dir/list.fcz" "$dir/list.fc.zst"; fi
    for args in "-i dir9/FILE" "-c .so" "-m 3 file1" "-e -x" "-T 3 .so" "-T 0 -c -i dir9/FILE" "-T 2 -m 3 file1"; do
        # shellcheck disable=SC2086 # the options, apart
        LC_ALL=C grep -a -F ${args#-T [0-9]} "$dir/list" >"$dir/want"
        for input in "$dir/list.fcz" "$dir/list.fc.zst"; do
            # shellcheck disable=SC2086
            status 0 "$grep_" $args "$input"
            cmp -s "$dir/out" "$dir/want" || fail "$input: $args differs"
            # shellcheck disable=SC2086
            status 0 sh -c 'cat "$1" | "$2" $3' sh "$input" "$grep_" "$args"
            cmp -s "$dir/out" "$dir/want" || fail "$input through a pipe: $args differs"
        done
    done
    status 1 "$grep_" zzz "$dir/list.fcz"
    status 1 "$grep_" zzz "$dir/list.fc.zst"
    for input in list.fcz list.fc.zst; do
        size=$(wc -c <"$dir/$input")
        cp "$dir/$input" "$dir/damaged"
        printf 'X' | dd of="$dir/damaged" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
        for threads in 1 3; do
            status 2 "$grep_" -T "$threads" .so "$dir/damaged"
            grep -q 'damaged\|check failed' "$dir/err" || fail "damage in $input not named: $(cat "$dir/err")"
            # The lines before the damage, whole and in order.
            LC_ALL=C grep -a -F .so "$dir/list" >"$dir/want"
            head -n "$(wc -l <"$dir/out")" "$dir/want" | cmp -s - "$dir/out" ||
                fail "$input: the lines before the damage differ"
        done
        head -c $((size - 5)) "$dir/$input" >"$dir/cut"
        status 2 "$grep_" .so "$dir/cut"
    done
fi

# Errors: status 2, the message in the programs' form, no line feed after it.
name=$("$grep_" --version | cut -d" " -f1)
usage="(usage: $name [-ci] [-m NUM] [-T THREADS] [-e PATTERN]... [PATTERN] [FILE]), aborted"
status 2 "$grep_"
[ "$(cat "$dir/err")" = "expected a pattern $usage" ] || fail "usage message: $(cat "$dir/err")"
status 2 "$grep_" -q a
[ "$(cat "$dir/err")" = "unknown option -q $usage" ] || fail "unknown option: $(cat "$dir/err")"
status 2 "$grep_" -m x a
status 2 "$grep_" -m
status 2 "$grep_" --max=x a
[ "$(cat "$dir/err")" = "not a number of lines $usage" ] || fail "a bad count: $(cat "$dir/err")"
status 2 "$grep_" -T -1 a
status 2 "$grep_" --colour a
status 2 "$grep_" a "$dir/list.fc" "$dir/list.fc"
status 2 "$grep_" a "$dir/missing"
[ "$(cat "$dir/err")" = "cannot open $dir/missing: No such file or directory, aborted" ] || fail "open message"
status 2 "$grep_" a "$dir"
[ "$(cat "$dir/err")" = "read error on $dir: Is a directory, aborted" ] || fail "directory: $(cat "$dir/err")"
if [ -w /dev/full ]; then
    status 2 sh -c '"$1" "" "$2" > /dev/full' sh "$grep_" "$dir/list.fc"
    grep -q '^write error on standard output: No space left on device, aborted$' "$dir/err" || fail "full disk"
fi
# Output appended to the list being read would be read back: refused.
cp "$dir/list.fc" "$dir/copy.fc"
status 2 sh -c '"$1" a "$2" >> "$2"' sh "$grep_" "$dir/copy.fc"
[ "$(cat "$dir/err")" = "$dir/copy.fc and standard output are the same file, aborted" ] || fail "onto itself: $(cat "$dir/err")"
cmp -s "$dir/copy.fc" "$dir/list.fc" || fail "the list read was written to"
status 0 "$grep_" --help
grep -q '^usage: ' "$dir/out" || fail "no usage from --help"
status 0 "$grep_" --version
grep -q '(frontcode) [0-9]' "$dir/out" || fail "no version"

# The same lines as fc-expand | grep, from the coded file as trunc wrote it.
"$expand" <"$dir/list.fc" | LC_ALL=C grep -a -F -i DIR77/file >"$dir/want"
"$grep_" -i DIR77/file "$dir/list.fc" | cmp -s - "$dir/want" || fail "against fc-expand | grep"
echo "grep_programs: all passed"
