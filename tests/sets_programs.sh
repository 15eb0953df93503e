#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fc-merge --intersect and --subtract against comm, merges in batches past
# the open-file limit against sort -m, and fc-look -c and -r against look,
# grep and awk on the decoded lists.
# Usage: sets_programs.sh TRUNC EXPAND MERGE LOOK INDEX
# shellcheck disable=SC2016 # the sh -c scripts expand their own arguments
set -euo pipefail
trunc=$1 expand=$2 merge=$3 look=$4 index=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export LC_ALL=C
fail() { echo "sets_programs: $*" >&2; exit 1; }
# status WANT CMD...: runs CMD, failing unless its status is WANT.
status() {
    local want=$1 got=0
    shift
    "$@" >"$dir/out" 2>"$dir/err" || got=$?
    [ "$got" = "$want" ] || fail "$* exited $got, not $want: $(cat "$dir/err")"
}
code() { "$trunc" <"$dir/$1" >"$dir/$1.fc"; }

# ---- Intersect and subtract against comm on the decoded lists ------------
long=$(printf 'x%.0s' $(seq 1 300))
printf '' >"$dir/empty"
printf 'a\nb\nb\nb\nc\np%s\nq%s\n' "$long" "$long" >"$dir/dups"
printf 'b\nb\nc\nc\nd\nq%s\nr%s\n' "$long" "$long" >"$dir/more"
for i in $(seq 1 3000); do printf '/usr/share/d%d/f%d\n' $((i % 13)) $((i * 7 % 1000)); done | sort >"$dir/left"
for i in $(seq 1 3000); do printf '/usr/share/d%d/f%d\n' $((i % 11)) $((i * 3 % 1000)); done | sort >"$dir/right"
for f in empty dups more left right; do code "$f"; done
pairs=("left right" "right left" "dups more" "more dups" "dups dups" "left left" "empty left" "left empty" "empty empty")
for pair in "${pairs[@]}"; do
    read -r a b <<<"$pair"
    for how in "--intersect -12" "--subtract -23"; do
        read -r option columns <<<"$how"
        comm "$columns" "$dir/$a" "$dir/$b" | "$trunc" >"$dir/want"
        status 0 "$merge" "$option" "$dir/$a.fc" "$dir/$b.fc"
        cmp -s "$dir/out" "$dir/want" || fail "$option $a $b differs from comm $columns"
        comm "$columns" "$dir/$a" "$dir/$b" | uniq | "$trunc" >"$dir/want"
        status 0 "$merge" -u "$option" "$dir/$a.fc" "$dir/$b.fc"
        cmp -s "$dir/out" "$dir/want" || fail "-u $option $a $b differs from comm $columns | uniq"
    done
done
# One input is itself; three go an input at a time, as comm after comm.
status 0 "$merge" --intersect "$dir/dups.fc"
cmp -s "$dir/out" "$dir/dups.fc" || fail "the intersection of one input"
status 0 "$merge" --subtract - <"$dir/left.fc"
cmp -s "$dir/out" "$dir/left.fc" || fail "subtracting nothing from standard input"
comm -23 "$dir/left" "$dir/right" | comm -23 - "$dir/dups" | "$trunc" >"$dir/want"
status 0 "$merge" --subtract "$dir/left.fc" "$dir/right.fc" "$dir/dups.fc"
cmp -s "$dir/out" "$dir/want" || fail "--subtract of two inputs"
comm -12 "$dir/left" "$dir/right" | comm -12 - "$dir/left" | "$trunc" >"$dir/want"
status 0 "$merge" --intersect "$dir/left.fc" "$dir/right.fc" "$dir/left.fc"
cmp -s "$dir/out" "$dir/want" || fail "--intersect of three inputs"
# The merge's order checks and messages.
printf '\0b\n\0a\n' >"$dir/unsorted.fc"
status 2 "$merge" --intersect "$dir/left.fc" "$dir/unsorted.fc"
[ "$(cat "$dir/err")" = "line 2 of $dir/unsorted.fc is out of byte order, aborted" ] || fail "order: $(cat "$dir/err")"

# ---- Past the open-file limit: batches through TMPDIR --------------------
mkdir "$dir/parts" "$dir/tmp"
for i in $(seq 0 99); do
    awk -v n="$i" 'NR % 100 == n || NR % 37 == n' "$dir/left" | "$trunc" >"$dir/parts/$i.fc"
done
parts=("$dir"/parts/*.fc)
sort -m <(for p in "${parts[@]}"; do "$expand" <"$p"; done | sort) | "$trunc" >"$dir/want"
status 0 "$merge" "${parts[@]}"
cmp -s "$dir/out" "$dir/want" || fail "the merge of 100 inputs"
for options in "" "-u" "--intersect" "--subtract" "-u --subtract" "-u --intersect"; do
    # shellcheck disable=SC2086 # the options are words
    status 0 "$merge" $options "$dir/left.fc" "${parts[@]}"
    mv "$dir/out" "$dir/all-at-once"
    # shellcheck disable=SC2086
    status 0 env TMPDIR="$dir/tmp" bash -c 'ulimit -n 16 && exec "$@"' sh "$merge" $options "$dir/left.fc" "${parts[@]}"
    cmp -s "$dir/out" "$dir/all-at-once" || fail "merged in batches with '$options', other bytes"
    [ -z "$(ls -A "$dir/tmp")" ] || fail "temporary files left after '$options'"
done
# Standard input as one of the files, and -o onto an input, in batches.
status 0 env TMPDIR="$dir/tmp" bash -c 'ulimit -n 16 && exec "$@" < "$0"' "$dir/left.fc" "$merge" --subtract - "${parts[@]}"
"$merge" --subtract "$dir/left.fc" "${parts[@]}" | cmp -s - "$dir/out" || fail "standard input in a batch"
cp "$dir/left.fc" "$dir/copy.fc"
status 0 env TMPDIR="$dir/tmp" bash -c 'ulimit -n 16 && exec "$@"' sh "$merge" -u --intersect -o "$dir/copy.fc" \
    "$dir/copy.fc" "${parts[@]}" "$dir/left.fc"
"$merge" -u --intersect "$dir/left.fc" "${parts[@]}" | cmp -s - "$dir/copy.fc" || fail "-o onto an input, in batches"
[ -z "$(ls -A "$dir/tmp")" ] || fail "temporary files left after -o"
# A failure in a batch removes its temporary files too.
status 2 env TMPDIR="$dir/tmp" bash -c 'ulimit -n 16 && exec "$@"' sh "$merge" "${parts[@]}" "$dir/unsorted.fc"
grep -q "^line 2 of $dir/unsorted.fc is out of byte order, aborted$" "$dir/err" || fail "batch error: $(cat "$dir/err")"
[ -z "$(ls -A "$dir/tmp")" ] || fail "temporary files left after a failure"
# A run ended by a signal leaves no new output beside its target: here it
# waits to open a FIFO no one writes. (An emulator takes a sent signal
# itself.)
if [ -z "${FRONTCODE_EMULATED:-}" ]; then
    mkfifo "$dir/fifo"
    "$merge" -o "$dir/killed.fc" "$dir/left.fc" "$dir/fifo" 2>/dev/null &
    pid=$!
    for _ in $(seq 1 200); do
        [ -n "$(find "$dir" -maxdepth 1 -name 'killed.fc.*')" ] && break
        sleep 0.05
    done
    made=$(find "$dir" -maxdepth 1 -name 'killed.fc.*')
    kill -TERM "$pid"
    got=0
    wait "$pid" || got=$?
    [ -n "$made" ] || fail "no new output was made"
    [ "$got" = 143 ] || fail "the killed merge exited $got"
    [ -z "$(find "$dir" -maxdepth 1 -name 'killed.fc*')" ] || fail "the new output was left after a signal"
    rm "$dir/fifo"
fi

# ---- fc-look -c and -r ------------------------------------------------------
for i in $(seq 1 30000); do printf '/copy%d/dir%d/file%d\n' $((i % 4)) $((i % 97)) "$i"; done | sort >"$dir/list"
code list
# range FROM TO FILE: what awk says lies between.
between() { awk -v from="$1" -v to="$2" '$0 >= from && $0 < to' "$3"; }
check_lookups() {
    for prefix in /copy2/dir5 /copy0 /copy3/dir96/file29999 /copy9 /a "" /copy1/dir1/; do
        want=$({ look "$prefix" "$dir/list" || true; } | wc -l)
        status $((want == 0)) "$look" -c "$prefix" "$dir/list.fc"
        [ "$(cat "$dir/out")" = "$want" ] || fail "-c $prefix: $(cat "$dir/out"), not $want ($1)"
    done
    # FROM before TO, after it, equal, an empty range, past every line.
    for range in "/copy1/dir50 /copy2/dir1" "/copy2 /copy1" "/copy2 /copy2" "/copy1/dir50/a /copy1/dir50/b" \
        "/copy9 /copz" " /copy0/dir10" "/copy3/dir99 /copy3/dir99/file9999999"; do
        read -r from to <<<"$range" || true
        [ -n "$to" ] || { to=$from; from=""; }
        between "$from" "$to" "$dir/list" >"$dir/want"
        want=$(wc -l <"$dir/want")
        status $((want == 0)) "$look" -r "$from" "$to" "$dir/list.fc"
        cmp -s "$dir/out" "$dir/want" || fail "-r '$from' '$to' differs ($1)"
        status $((want == 0)) "$look" -c -r "$from" "$to" "$dir/list.fc"
        [ "$(cat "$dir/out")" = "$want" ] || fail "-c -r '$from' '$to': $(cat "$dir/out"), not $want ($1)"
    done
}
check_lookups "without an index"
status 0 "$index" "$dir/list.fc"
check_lookups "with the index"
status 0 sh -c '"$1" -c -r /copy1 /copy2 < "$2"' sh "$look" "$dir/list.fc"
[ "$(cat "$dir/out")" = 7500 ] || fail "-c -r from standard input: $(cat "$dir/out")"
status 0 sh -c 'cat "$2" | "$1" -r /copy1/dir7 /copy1/dir8' sh "$look" "$dir/list.fc"
between /copy1/dir7 /copy1/dir8 "$dir/list" | cmp -s - "$dir/out" || fail "-r from a pipe"
status 2 "$look" -r /copy1
status 2 "$look" -c
echo "sets_programs: passed"
