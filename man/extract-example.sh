#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the example program that a page names with the comment line
# `.\" example: NAME` before its .EX block, as a reader copies it: the roff
# escapes \e and \- become \ and -. Any other escape in it fails, since the
# page would show the program otherwise than it is compiled.
# Usage: extract-example.sh PAGE NAME OUT
set -eu
page=$1 name=$2 out=$3
mkdir -p "$(dirname "$out")"
awk -v marker=".\\\\\" example: $name" '
    $0 == marker { found = 1; next }
    found == 1 && $0 == ".EX" { found = 2; next }
    found == 2 && $0 == ".EE" { exit }
    found == 2 {
        line = $0
        gsub(/\\e/, "\001", line)
        gsub(/\\-/, "-", line)
        if (index(line, "\\")) { print "unexpected escape: " $0 > "/dev/stderr"; bad = 1; exit }
        gsub(/\001/, "\\", line)
        print line
    }
    END { if (bad) exit 1; if (found != 2) { print "no example " marker > "/dev/stderr"; exit 1 } }
' "$page" >"$out.tmp"
mv "$out.tmp" "$out"
