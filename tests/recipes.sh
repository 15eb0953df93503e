#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's and the pages' recipes, run as written there against the
# built programs: checking a coded file, joining coded streams, coding in
# parallel chunks, NUL-separated lists, a compressor after trunc, and merging
# coded lists with fc-merge when it is given.
# Usage: recipes.sh TRUNC EXPAND [MERGE]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Under the names the README's install gives them.
ln -s "$(realpath "$1")" "$work/bin/fc-trunc"
ln -s "$(realpath "$2")" "$work/bin/fc-expand"
if [ -n "${3:-}" ]; then ln -s "$(realpath "$3")" "$work/bin/fc-merge"; fi
PATH=$work/bin:$PATH
cd "$work"

ok() { echo "recipe ok: $*"; }

# A sorted list with shared prefixes, long enough to split.
for d in usr/lib usr/share/doc usr/share/man/man1 etc var/lib/dpkg; do
    for i in $(seq 1 400); do echo "/$d/file-$i.$((i % 7))"; done
done | LC_ALL=C sort >list
fc-trunc <list >list.fc

# Checking a coded file: a stream trunc wrote comes back identical.
# shellcheck disable=SC2094 # list.fc is read twice, never written
fc-expand <list.fc | fc-trunc | cmp - list.fc
ok "fc-expand < f.fc | fc-trunc | cmp - f.fc"

# Joining: every coded stream starts from the empty line.
head -n 700 list >a
tail -n +701 list >b
fc-trunc <a >a.fc
fc-trunc <b >b.fc
cat a.fc b.fc | fc-expand | cmp - list
ok "cat a.fc b.fc | fc-expand"

# Coding in parallel chunks gives one stream whose expansion is the list,
# run twice in one folder to show the coded chunks are not taken for more.
for round in 1 2; do
    split -n l/4 list chunk.
    # shellcheck disable=SC2016 # $1 is for the inner sh
    printf '%s\n' chunk.?? | xargs -P 4 -n 1 sh -c 'fc-trunc < "$1" > "$1.fc"' sh
    cat chunk.??.fc | fc-expand | cmp - list
    ok "split -n l/4, xargs -P 4, cat chunk.??.fc | fc-expand (round $round)"
done

# NUL-separated lists: names with line feeds survive the swap.
mkdir tree
touch "tree/plain" "tree/with
line feed" "tree/with	tab"
find tree -print0 | LC_ALL=C sort -z >names0
tr '\0\n' '\n\0' <names0 | fc-trunc >names.fc
fc-expand <names.fc | tr '\0\n' '\n\0' | cmp - names0
ok "find -print0 | sort -z | tr | fc-trunc, and back"

# With a compressor after fc-trunc.
if command -v zstd >/dev/null; then
    set -o pipefail
    fc-trunc <list | zstd -q -19 >list.fc.zst
    zstd -q -dc list.fc.zst | fc-expand | cmp - list
    ok "fc-trunc | zstd -19, zstd -dc | fc-expand"
fi

# Noticing a stop inside a pipeline: pipefail gives trunc's status.
long=$(printf 'x%.0s' $(seq 1 300))
printf '%s\n%s\n' "$long" "$long" >logs
set +e
(set -o pipefail; fc-trunc <logs 2>/dev/null | gzip >logs.fc.gz)
status=$?
set -e
[ "$status" -eq 1 ]
ok "set -o pipefail reports the stop at a long shared prefix"

# Telling which program failed by its status.
said=$(LC_ALL=C sort logs | fc-trunc 2>/dev/null >logs.fc; [ "${PIPESTATUS[1]}" -eq 0 ] || echo "fc-trunc failed")
[ "$said" = "fc-trunc failed" ]
ok "PIPESTATUS tells which program failed"

# Merging coded lists, as the README's section on updating them does.
if [ -n "${3:-}" ]; then
    printf '/etc/new-%s\n' 3 1 2 1 >new
    LC_ALL=C sort -u new | fc-trunc > new.fc
    fc-merge -u list.fc new.fc > merged.fc
    LC_ALL=C sort -m -u <(fc-expand < list.fc) <(fc-expand < new.fc) | fc-trunc | cmp - merged.fc
    ok "fc-merge -u list.fc new.fc"
    cp list big
    split -n l/4 big part.
    # shellcheck disable=SC2016 # $1 is for the inner sh
    printf '%s\n' part.?? | xargs -P 4 -n 1 sh -c 'LC_ALL=C sort "$1" | fc-trunc > "$1.fc"' sh
    fc-merge part.??.fc > big.fc
    LC_ALL=C sort big | fc-trunc | cmp - big.fc
    ok "fc-merge of parts sorted in parallel"
fi
