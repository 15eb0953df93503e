#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks a manual page with groff's warnings all on; exits 77 (skipped)
# where groff is not installed.
# Usage: check-page.sh PAGE
set -eu
if ! command -v groff >/dev/null 2>&1; then
    echo "skipped: groff is not installed (Debian package groff-base)"
    exit 77
fi
out=$(groff -man -ww -z "$1" 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }
