#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fc-pack and fc-unpack as programs: round trips against zstd alone, exit
# status and messages, refusals, and damage named by its block; fc-look on
# packed and zstd files; lines longer than a block through all of them.
# Usage: pack_programs.sh TRUNC PACK UNPACK LOOK MERGE INDEX GREP
# shellcheck disable=SC2016 # the sh -c scripts expand their own arguments
set -euo pipefail
trunc=$1 pack=$2 unpack=$3 look=$4 merge=$5 index=$6 grep=$7
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "pack_programs: $*" >&2; exit 1; }
# status WANT CMD...: runs CMD, failing unless its status is WANT.
status() {
    local want=$1 got=0
    shift
    "$@" >"$dir/out" 2>"$dir/err" || got=$?
    [ "$got" = "$want" ] || fail "$* exited $got, not $want: $(cat "$dir/err")"
}
message() { [ "$(cat "$dir/err")" = "$1" ] || fail "message: $(cat "$dir/err"), not: $1"; }

for i in $(seq 1 20000); do printf '/copy%d/dir%d/file%d\n' $((i % 4)) $((i % 97)) "$i"; done | LC_ALL=C sort >"$dir/list"
"$trunc" <"$dir/list" >"$dir/list.fc"

# Through pipes and files, at several levels, threads and block sizes.
for options in "" "-1" "-19 -T0" "-T 3 -B 4K" "-B64k -T2" "--ultra -20 -B 1M"; do
    # shellcheck disable=SC2086,SC2002 # the options are words; pipes on both sides, as in use
    cat "$dir/list.fc" | "$pack" $options | cat >"$dir/list.fcz" || fail "pack $options"
    if command -v zstd >/dev/null; then
        zstd -dq <"$dir/list.fcz" | cmp - "$dir/list.fc" || fail "zstd -d of pack $options"
    fi
    status 0 "$unpack" "$dir/list.fcz"
    cmp "$dir/out" "$dir/list.fc" || fail "unpack of pack $options"
    status 0 "$unpack" -T1 <"$dir/list.fcz"
    cmp "$dir/out" "$dir/list.fc" || fail "unpack from standard input, pack $options"
    status 0 "$unpack" -t "$dir/list.fcz"
    [ ! -s "$dir/out" ] || fail "-t wrote"
done

# Usage: status 2.
for args in "-x" "-0" "-23" "-T" "-T x" "-B 100" "-B 2G" "file"; do
    # shellcheck disable=SC2086
    status 2 "$pack" $args </dev/null
done
status 2 "$pack" -20 </dev/null
grep -qF "levels above 19 need --ultra (usage: " "$dir/err" || fail "ultra message: $(cat "$dir/err")"
status 2 "$unpack" -x
status 2 "$unpack" a b
status 0 "$pack" --help
grep -q -- '-T THREADS' "$dir/out" || fail "pack --help"
status 0 "$unpack" --version
grep -q '(frontcode)' "$dir/out" || fail "unpack --version"

# Input that is not coded: status 2, the record named, nothing whole written.
printf 'plain\ntext\n' >"$dir/text"
status 2 "$pack" <"$dir/text"
message "record 1 of standard input reaches past the line before: not a coded stream, aborted"
cp "$dir/out" "$dir/refused.fcz"
status 1 "$unpack" -t "$dir/refused.fcz"
{ cat "$dir/list.fc"; printf '\377x\n'; } >"$dir/bad.fc"
status 2 "$pack" <"$dir/bad.fc"
message "record 20001 of standard input reaches past the line before: not a coded stream, aborted"

# Damage: status 1, a message naming where; only whole blocks written.
"$pack" -B 4K <"$dir/list.fc" >"$dir/list.fcz"
size=$(stat -c %s "$dir/list.fcz")
flip() {  # flip FILE OFFSET: the byte at OFFSET inverted
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf '%b' "\\$(printf '%03o' $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
cp "$dir/list.fcz" "$dir/damaged.fcz"
flip "$dir/damaged.fcz" 3000
status 1 "$unpack" "$dir/damaged.fcz"
grep -qE "^$dir/damaged.fcz: block [0-9]+ of [0-9]+ damaged, aborted$" "$dir/err" || fail "block message: $(cat "$dir/err")"
cmp -s "$dir/out" "$dir/list.fc" && fail "a damaged file unpacked whole"
head -c "$(stat -c %s "$dir/out")" "$dir/list.fc" | cmp - "$dir/out" || fail "wrong bytes before the damage"
for cut in 1 100 $((size / 2)) $((size - 1)); do
    head -c "$cut" "$dir/list.fcz" >"$dir/cut.fcz"
    status 1 "$unpack" -t "$dir/cut.fcz"
done
message "$dir/cut.fcz: seek table damaged, or the file cut short, aborted"
status 1 "$unpack" "$dir/list.fc"
message "$dir/list.fc: not a packed file, aborted"
# From a pipe: read in order, checked the same.
status 0 sh -c 'cat "$1" | "$2"' sh "$dir/list.fcz" "$unpack"
cmp "$dir/out" "$dir/list.fc" || fail "unpack from a pipe"
status 1 sh -c 'cat "$1" | "$2" -t' sh "$dir/damaged.fcz" "$unpack"
# In order, before the footer: the number of blocks is not known, so not said.
grep -qE "^standard input: block [0-9]+ damaged, aborted$" "$dir/err" || fail "pipe damage: $(cat "$dir/err")"
status 1 sh -c 'head -c 5000 "$1" | "$2" -t' sh "$dir/list.fcz" "$unpack"
status 1 "$unpack" "$dir/missing"
message "cannot open $dir/missing: No such file or directory, aborted"
# fc-look: a packed file through its index, a zstd file from its start,
# as the coded file; damage is status 2, never a wrong line.
"$pack" -B 4K <"$dir/list.fc" >"$dir/list.fcz"
if command -v zstd >/dev/null; then zstd -q <"$dir/list.fc" >"$dir/list.fc.zst"; else cp "$dir/list.fcz" "$dir/list.fc.zst"; fi
for prefix in /copy2/dir5 /copy0/dir1/file1 /copy3/dir96/file20000 /copy9 "" /; do
    "$look" "$prefix" "$dir/list.fc" >"$dir/want" || true
    for file in list.fcz list.fc.zst; do
        status "$([ -s "$dir/want" ] && echo 0 || echo 1)" "$look" "$prefix" "$dir/$file"
        cmp "$dir/out" "$dir/want" || fail "look $prefix in $file"
    done
done
# From a pipe, a zstd or skippable frame's magic at the start is read as
# zstd from there: packed and zstd files alike; a coded stream as before.
for file in list.fcz list.fc.zst list.fc; do
    for prefix in /copy2/dir5 /copy9; do
        "$look" "$prefix" "$dir/list.fc" >"$dir/want" || true
        status "$([ -s "$dir/want" ] && echo 0 || echo 1)" sh -c 'cat "$1" | "$2" "$3"' sh "$dir/$file" "$look" "$prefix"
        cmp "$dir/out" "$dir/want" || fail "look $prefix in a pipe of $file"
    done
    status 0 sh -c 'cat "$1" | "$2" - "$3"' sh "$dir/$file" "$merge" "$dir/list.fc"
    "$merge" "$dir/list.fc" "$dir/list.fc" | cmp - "$dir/out" || fail "merge of a pipe of $file"
done
status 2 sh -c 'head -c 100 "$1" | "$2" /copy' sh "$dir/list.fc.zst" "$look"
# A count alone at the end is no line, packed or not, counted or looked up.
{ cat "$dir/list.fc"; printf '\003'; } >"$dir/alone.fc"
"$pack" -B 4K <"$dir/alone.fc" >"$dir/alone.fcz"
status 0 "$unpack" "$dir/alone.fcz"
cmp "$dir/out" "$dir/alone.fc" || fail "unpack of a count alone at the end"
for prefix in "" /copy0/dir18/file20000; do
    "$look" -c "$prefix" "$dir/alone.fc" >"$dir/want"
    status 0 "$look" -c "$prefix" "$dir/alone.fcz"
    cmp "$dir/out" "$dir/want" || fail "look -c '$prefix' with a count alone at the end"
done
# Counts in a packed file through its index, against the model: prefixes
# absent, first, last, spanning blocks; ranges FROM after, equal to, before TO.
while IFS= read -r query; do
    read -r -a bounds <<<"$query"
    from=${bounds[0]:-} to=${bounds[1]:-}
    if [ "${#bounds[@]}" -lt 2 ]; then
        want=$(awk -v p="$from" 'p == "" || substr($0, 1, length(p)) == p' "$dir/list" | wc -l)
        status "$([ "$want" -gt 0 ] && echo 0 || echo 1)" "$look" -c "$from" "$dir/list.fcz"
    else
        want=$(LC_ALL=C awk -v f="$from" -v t="$to" '$0 >= f && $0 < t' "$dir/list" | wc -l)
        status "$([ "$want" -gt 0 ] && echo 0 || echo 1)" "$look" -c -r "$from" "$to" "$dir/list.fcz"
    fi
    [ "$(cat "$dir/out")" = "$want" ] || fail "count [$query] in list.fcz: $(cat "$dir/out"), not $want"
done <<LIST
/copy
/copy2
/copy0/dir1/file1
/copy3/dir96
/copy3/dir96/file20000
/copy9
/a
/
/copy0/dir0/file10000 /copy3/dir9
/copy3 /copy1
/copy1 /copy1
/ /copy9
/copy1/dir50/ /copy1/dir51/
LIST
# Every line about two block edges as FROM, with TO 1 to 3 blocks on: in a
# sorted list without duplicates, the lines between them are the count.
for i in $(seq 700 1700); do
    k=$((1 + (i % 3) * 800))
    from=$(sed -n "${i}p" "$dir/list") to=$(sed -n "$((i + k))p" "$dir/list")
    [ "$("$look" -c -r "$from" "$to" "$dir/list.fcz")" = "$k" ] || fail "count from line $i, $k lines on"
done
flip "$dir/list.fcz" 3000
status 2 "$look" /copy "$dir/list.fcz"
grep -qE "^$dir/list.fcz: block [0-9]+ of [0-9]+ damaged, aborted$" "$dir/err" || fail "look's damage message: $(cat "$dir/err")"
"$look" /copy "$dir/list.fc" >"$dir/want"
head -c "$(stat -c %s "$dir/out")" "$dir/want" | cmp - "$dir/out" || fail "look wrote a wrong line"
# fc-merge takes packed and zstd inputs beside coded ones; fc-index needs
# none for a packed file.
awk 'NR % 3 == 0' "$dir/list" | "$trunc" | "$pack" -B 4K >"$dir/a.fcz"
awk 'NR % 3 == 1' "$dir/list" | "$trunc" >"$dir/b.fc"
awk 'NR % 3 == 2' "$dir/list" | "$trunc" >"$dir/c.fc"
if command -v zstd >/dev/null; then zstd -q "$dir/c.fc"; else "$pack" <"$dir/c.fc" >"$dir/c.fc.zst"; fi
status 0 "$merge" "$dir/a.fcz" "$dir/b.fc" "$dir/c.fc.zst"
cmp "$dir/out" "$dir/list.fc" || fail "merge of packed, coded and zstd inputs"
head -c 2000 "$dir/a.fcz" >"$dir/cut.fcz"
status 1 "$merge" "$dir/cut.fcz" "$dir/b.fc"
message "$dir/cut.fcz: seek table damaged, or the file cut short, aborted"
status 0 "$index" "$dir/a.fcz"
message "$dir/a.fcz is a packed file: it has an index of its own, and needs none"
[ ! -e "$dir/a.fcz.fci" ] || fail "an index written for a packed file"

# Lines longer than a block, each packed as a block of its own: the same
# bytes on one thread and on three, read back by every reader; damage in
# such a block is refused by its number.
{
    printf '/a/%s\n' "$(head -c 30000 /dev/zero | tr '\0' a)"
    awk 'NR <= 3000' "$dir/list"
    printf '/copy3/dir9/%sz\n' "$(head -c 9000 /dev/zero | tr '\0' k)"
    awk 'NR > 3000' "$dir/list"
} | LC_ALL=C sort >"$dir/long"
"$trunc" <"$dir/long" >"$dir/long.fc"
"$pack" -B 4K -T1 <"$dir/long.fc" >"$dir/long.fcz"
"$pack" -B 4K -T3 <"$dir/long.fc" | cmp - "$dir/long.fcz" || fail "long lines packed otherwise on three threads"
if command -v zstd >/dev/null; then
    zstd -dq <"$dir/long.fcz" | cmp - "$dir/long.fc" || fail "zstd -d of long lines"
fi
for threads in 1 3; do
    status 0 "$unpack" -T "$threads" "$dir/long.fcz"
    cmp "$dir/out" "$dir/long.fc" || fail "unpack -T $threads of long lines"
    for pattern in /a/aaaa kkkz dir9/kk /copy3/dir9/file2; do
        LC_ALL=C grep -F -- "$pattern" "$dir/long" >"$dir/want"
        status 0 "$grep" -T "$threads" -- "$pattern" "$dir/long.fcz"
        cmp "$dir/out" "$dir/want" || fail "grep -T $threads $pattern in long lines"
    done
done
status 0 sh -c 'cat "$1" | "$2"' sh "$dir/long.fcz" "$unpack"
cmp "$dir/out" "$dir/long.fc" || fail "unpack of long lines from a pipe"
for prefix in /a /a/aaa /copy3/dir9/k /copy3/dir9 /copy3/dir9/kkkkkkkk; do
    "$look" "$prefix" "$dir/long.fc" >"$dir/want"
    status 0 "$look" "$prefix" "$dir/long.fcz"
    cmp "$dir/out" "$dir/want" || fail "look $prefix in long lines"
done
cp "$dir/long.fcz" "$dir/damaged.fcz"
flip "$dir/damaged.fcz" 40  # inside the first block: the 30000-byte line
status 1 "$unpack" "$dir/damaged.fcz"
blocks=$(($(od -An -tu4 -j $(($(stat -c %s "$dir/long.fcz") - 9)) -N4 "$dir/long.fcz") - 3))  # the seek table's frames
message "$dir/damaged.fcz: block 1 of $blocks damaged, aborted"
[ ! -s "$dir/out" ] || fail "a damaged long block written"
status 1 sh -c 'cat "$1" | "$2" -t' sh "$dir/damaged.fcz" "$unpack"
status 2 "$look" /a "$dir/damaged.fcz"
[ ! -s "$dir/out" ] || fail "look wrote from a damaged long block"
echo "pack_programs: all passed"
