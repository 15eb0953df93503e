#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The range splitter against its contract, on a table of lists: ranges that
# sorted and joined in order are the sorted list byte for byte (NUL bytes,
# carriage returns, a last line without a line feed), lines equal to each
# other in one range; its messages and statuses on bad arguments, an
# unreadable list (a folder, a FIFO) and a full disk, leaving no ranges
# behind. Then, where GNU parallel is installed, the spread on this machine
# alone (-S :) against sort | trunc.
# Usage: spread.sh PROGRAM_PREFIX SPLIT_RANGES TRUNC EXPAND SCRIPTS_DIR
set -euo pipefail
work=$(mktemp -d)
trap 'umount "$work/small" 2>/dev/null || true; rm -rf "$work"' EXIT
# The programs and scripts side by side under their installed names, as
# the scripts find them.
mkdir "$work/bin"
prefix=$1
ln -s "$(realpath "$2")" "$work/bin/${prefix}split-ranges"
ln -s "$(realpath "$3")" "$work/bin/${prefix}trunc"
ln -s "$(realpath "$4")" "$work/bin/${prefix}expand"
for script in sort-spread join-ranges; do ln -s "$(realpath "$5/$prefix$script")" "$work/bin/$prefix$script"; done
split=$work/bin/${prefix}split-ranges spread=$work/bin/${prefix}sort-spread trunc=$work/bin/${prefix}trunc
cd "$work"
fail() { echo "spread: $*" >&2; exit 1; }

# ---- the contract, a list at a time ----------------------------------------------
# check NAME N: splits list NAME into N ranges and checks them.
check() {
    local name=$1 n=$2 r
    rm -f part.*
    "$split" "$n" "$name" part || fail "$name: status $? splitting into $n"
    [ "$(find . -maxdepth 1 -name 'part.*' | wc -l)" -eq "$n" ] || fail "$name: not $n ranges"
    for r in part.*; do
        if [ -s "$r" ]; then LC_ALL=C sort "$r" >"$r.sorted"; else : >"$r.sorted"; fi
    done
    [ -f "$name.sorted" ] || LC_ALL=C sort "$name" >"$name.sorted"
    cat part.*.sorted | cmp -s - "$name.sorted" || fail "$name: the sorted ranges, joined, are not the sorted list"
    # Equal lines never straddle two ranges.
    LC_ALL=C awk 'FNR == 1 && NR > 1 && $0 == last { bad = 1 } { last = $0 } END { exit bad }' part.*.sorted ||
        fail "$name: a line in two ranges"
    echo "spread: $name into $n ranges: in byte order, bytes kept"
}
: >empty
echo only >one
printf 'b\0x\na\0y\nb\rz\na\r\n\n\nb\0\n' >nul-cr
printf 'zeta\nalpha\nmid' >no-last-feed
seq 5000 | sed s/.*/same/ >equal
printf 'c\nb\na\n' >few
# Large enough for probes and two threads: 20 MB of keys, and a line
# longer than a window of the mapping.
awk 'BEGIN { srand(3); for (i = 0; i < 600000; i++) printf "/k%07d/%s\n", int(rand() * 9000000), substr("abcdefghijklmnop", 1 + i % 16) }' >large
{ head -c 9000000 /dev/zero | tr '\0' 'w'; echo; } >>large
for row in "empty 3" "one 1" "one 4" "nul-cr 2" "no-last-feed 2" "equal 7" "few 1000" "large 1" "large 12" "large 100"; do
    # shellcheck disable=SC2086 # NAME N
    check $row
done
# Split again over the ranges of a larger list, each range is whole: the
# old bytes past its end are cut off.
rm -f part.* fresh.*
for run in "large part" "few part" "few fresh"; do
    # shellcheck disable=SC2086 # LIST PREFIX
    "$split" 12 $run || fail "splitting $run over old ranges"
done
for r in fresh.*; do
    cmp -s "$r" "part.${r#fresh.}" || fail "a range written over an old one is not the range"
done
echo "spread: ranges written over old ones are whole"

# ---- arguments, unreadable lists, full disks -----------------------------------
# refuse STATUS MESSAGE ARG...: the splitter's status and whole message.
refuse() {
    local status=$1 message=$2 got=0
    shift 2
    # A wait (on a FIFO, say) fails the case rather than the run.
    timeout 60 "$split" "$@" 2>said || got=$?
    [ "$got" -eq "$status" ] || fail "$*: status $got, not $status"
    if [ "$(cat said)" != "$message" ] || [ "$(tail -c 1 said | od -An -c | tr -d ' ')" = '\n' ]; then
        fail "$*: said \"$(cat said)\", not \"$message\" with no line feed"
    fi
    [ -z "$(find . -maxdepth 2 -name 'p.*' ! -type l)" ] || fail "$*: left ranges behind"
}
usage="(usage: ${prefix}split-ranges N LIST PREFIX), aborted"
for args in "" "4" "4 few" "4 few p extra"; do
    # shellcheck disable=SC2086 # the words of each case
    refuse 2 "expected N, LIST and PREFIX $usage" $args
done
for args in "0 few p" "1001 few p" "x few p" "04x few p"; do
    # shellcheck disable=SC2086 # the words of each case
    refuse 2 "N is not a number from 1 to 1000 $usage" $args
done
refuse 2 "unknown option -1 $usage" -1 few p
refuse 2 "PREFIX is empty $usage" 4 few ""
refuse 1 "read error on missing: No such file or directory, aborted" 4 missing p
mkdir folder
refuse 1 "read error on folder: Is a directory, aborted" 4 folder p
mkfifo fifo
refuse 1 "read error on fifo: Illegal seek, aborted" 4 fifo p
refuse 1 "write error on nowhere/p.000: No such file or directory, aborted" 4 few nowhere/p
cp few q.001
refuse 1 "the list and q.001 are the same file, aborted" 3 q.001 q
if ! cmp -s few q.001 || [ -e q.000 ]; then fail "the list was overwritten, or a range left behind"; fi
if [ -w /dev/full ]; then
    ln -s /dev/full p.002
    refuse 1 "write error on p.002: No space left on device, aborted" 3 large p
    [ ! -e p.002 ] || fail "the full range was left behind"
fi
# The scripts' command lines, as the programs': --help, --version, status 2 for bad usage.
join=$work/bin/${prefix}join-ranges
for script in "$join" "$spread"; do
    name=$(basename "$script")
    [[ $("$script" --help) == "usage: $name "* ]] || fail "$name --help"
    [ "$("$script" -- --version 2>/dev/null | cut -d' ' -f1-2)" != "$name (frontcode)" ] || fail "$name: -- did not end the options"
    [[ $("$script" x --version) == "$name (frontcode) "[0-9]* ]] || fail "$name --version"
    # A long option shortened to a beginning that names it alone.
    [[ $("$script" --he) == "usage: $name "* ]] || fail "$name --he"
    [[ $("$script" x --v) == "$name (frontcode) "[0-9]* ]] || fail "$name --v"
    got=0
    "$script" -q 2>said || got=$?
    { [ "$got" -eq 2 ] && [[ $(cat said) == "unknown option -q (usage: $name "*"), aborted" ]]; } ||
        fail "$name -q: status $got, $(cat said)"
done
got=0
"$join" 2>said || got=$?
{ [ "$got" -eq 2 ] && [ "$(cat said)" = "expected at least one range (usage: $(basename "$join") RANGE.fc...), aborted" ]; } ||
    fail "join-ranges with no range: status $got, $(cat said)"
# Two ranges that cannot be joined: the coder's message, then the join's on a line of its own.
long=$(printf 'z%.0s' $(seq 300))
for r in 1 2; do
    echo "$long$r" >"seam$r.last"
    "$trunc" <"seam$r.last" >"seam$r.fc"
done
got=0
"$join" seam1.fc seam2.fc >/dev/null 2>said || got=$?
{ [ "$got" -eq 1 ] && [ "$(tail -n 1 said)" = "$(basename "$join"): seam2.fc: its first line shares more than 255 characters with the range before" ]; } ||
    fail "join-ranges over a seam that cannot be coded: status $got, $(cat said)"
echo "spread: bad arguments, an unreadable list and a full disk refused, with the programs' messages"

# ---- the spread on this machine alone --------------------------------------------
if command -v parallel >/dev/null && parallel --version 2>/dev/null | grep -q GNU; then
    for name in nul-cr no-last-feed large empty; do
        HOME=$work "$spread" : "$name" "$name.fc" 5 || fail "$name: the spread failed"
        LC_ALL=C sort "$name" | "$trunc" | cmp -s - "$name.fc" || fail "$name: the spread differs from sort | trunc"
    done
    # A list that is not a file, read once into the work folder.
    HOME=$work "$spread" : - stdin.fc 3 <large || fail "standard input: the spread failed"
    cmp -s large.fc stdin.fc || fail "standard input: the spread differs from sort | trunc"
    HOME=$work "$spread" : <(cat nul-cr) pipe.fc 3 || fail "a pipe: the spread failed"
    cmp -s nul-cr.fc pipe.fc || fail "a pipe: the spread differs from sort | trunc"

    # OUT not a regular file (a FIFO, /dev/null) is written into, not
    # replaced; a symbolic link is kept, and the file it names replaced.
    mkfifo out.fifo
    timeout 60 cat out.fifo >from.fifo &
    HOME=$work "$spread" : few out.fifo 2 || fail "OUT a FIFO: the spread failed"
    wait $! || fail "OUT a FIFO: replaced, nothing came through it"
    [ -p out.fifo ] || fail "OUT a FIFO: replaced by a file"
    LC_ALL=C sort few | "$trunc" | cmp -s - from.fifo || fail "OUT a FIFO: not the bytes of sort | trunc"
    mkdir elsewhere
    echo old >elsewhere/target.fc
    ln -s elsewhere/target.fc out.link
    HOME=$work "$spread" : few out.link 2 || fail "OUT a link: the spread failed"
    [ -L out.link ] || fail "OUT a link: the link replaced"
    LC_ALL=C sort few | "$trunc" | cmp -s - elsewhere/target.fc || fail "OUT a link: its file not replaced"

    # spread_fails WHAT MESSAGE ARG...: status 1, MESSAGE (a pattern) said,
    # the result not written and said so, nothing left behind.
    spread_fails() {
        local what=$1 message=$2 got=0
        shift 2
        local out=$3
        HOME=$work "$spread" "$@" 2>said || got=$?
        [ "$got" -eq 1 ] || fail "$what: status $got, not 1: $(cat said)"
        grep -q -- "$message" said || fail "$what: did not say \"$message\": $(cat said)"
        [ "$(tail -n 1 said)" = "${prefix}sort-spread: $out not written" ] || fail "$what: did not say so: $(cat said)"
        [ -z "$(find . / -maxdepth 1 -name '.*sort-spread*')" ] || fail "$what: left its work folder"
    }
    # Every stage's status counts: the host's sort and coder, the decoding
    # here. A sort that stops half-way (its disk full) gave a short result.
    real_sort=$(command -v sort) real_expand=$(realpath "bin/${prefix}expand")
    for stage in "sort:$real_sort" "${prefix}expand:$real_expand"; do
        rm -rf failing && cp -a bin failing
        rm -f "failing/${stage%%:*}"
        printf '#!/bin/sh\n"%s" "$@" | head -n 50\necho "%s: No space left on device" >&2\nexit 2\n' \
            "${stage#*:}" "${stage%%:*}" >"failing/${stage%%:*}"
        chmod +x "failing/${stage%%:*}"
        spread="$work/failing/${prefix}sort-spread" spread_fails "a failing ${stage%%:*}" \
            "${stage%%:*}: No space left on device" : large large.out 4
        [ ! -e large.out ] || fail "a failing ${stage%%:*}: a result was written"
    done
    # A list the splitter cannot read: its message on a line of its own.
    spread_fails "a missing list" "^read error on missing: No such file or directory, aborted$" \
        : missing missing.fc
    # OUT: in a missing folder, refused before any work; a folder refused.
    spread_fails "a missing folder" "cannot write in /nonexist: No such file or directory, aborted" \
        : large /nonexist/out.fc
    mkdir out.folder
    spread_fails "OUT a folder" "out.folder: Is a directory, aborted" : few out.folder
    [ -z "$(ls out.folder)" ] || fail "OUT a folder: written into"
    # A range that cannot be coded: status 1, no result, nothing left.
    printf '%s1\n%s2\nb\n' "$long" "$long" >unfit
    spread_fails "a range that cannot be coded" "range.001 failed on :" : unfit unfit.fc 2
    [ ! -e unfit.fc ] || fail "a range that cannot be coded gave a result"
    [ ! -e .parallel ] || fail "the spread left files in ~/.parallel"
    # A disk that fills up while the ranges are coded, or while they are
    # joined: a small file system made for it, where this machine lets one
    # be mounted (as root).
    mkdir small
    if mount -t tmpfs -o size=1m tmpfs small 2>/dev/null; then
        umount small
        list_bytes=$(stat -c %s large) coded_bytes=$(stat -c %s large.fc)
        for room in "coding $((list_bytes + coded_bytes / 4))" "joining $((list_bytes + coded_bytes * 3 / 2))"; do
            mount -t tmpfs -o "size=${room#* }" tmpfs small
            # The host's message goes to the same full disk, so the failed
            # range may be all that is said.
            spread_fails "a disk full while ${room% *}" 'No space left on device\|failed on :' : large small/large.fc 4
            [ -z "$(ls -A small)" ] || fail "a disk full while ${room% *}: left $(ls -A small)"
            umount small
        done
        echo "spread: sort-spread on a disk that fills up: no result, and says so"
    else
        echo "spread: no tmpfs can be mounted here: sort-spread on a full disk not run"
    fi
    # A result from before is left as it was.
    echo old >kept.fc
    spread_fails "a failure over a result from before" "failed" : unfit kept.fc 2
    [ "$(cat kept.fc)" = old ] || fail "a failure replaced the result from before"
    echo "spread: sort-spread on this machine alone gives the bytes of sort | trunc"
else
    echo "spread: no GNU parallel: sort-spread not run"
fi
