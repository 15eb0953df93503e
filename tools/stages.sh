# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by tools/test and tools/platforms: running a build as a quiet
# stage that prints a line when it starts, naming what it runs, and one
# when it ends, and its whole output only when it fails.

jobs=$(nproc)
stage_logs=$(mktemp -d)
trap 'rm -rf "$stage_logs"' EXIT

# stage NAME CMD...: runs CMD quietly; on failure shows its output and stops.
stage() {
    local name=$1 start=$SECONDS log=$stage_logs/log
    shift
    printf '%-28s ... %s (at %s)\n' "$name" "$*" "$(date +%T)"
    if "$@" >"$log" 2>&1; then
        printf '%-28s ok  %4ds\n' "$name" $((SECONDS - start))
        # What the stage counted or checked, a line each.
        grep -E 'tests passed|install-check:|package:|python:| passed in ' "$log" | sed 's/^/    /' || true
    else
        cat "$log"
        printf '%-28s FAILED after %ds\n' "$name" $((SECONDS - start)) >&2
        exit 1
    fi
}

# build_and_test DIR CMAKE_OPTION...: configures DIR with warnings as errors
# and no benchmark, builds it and runs its tests.
build_and_test() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -DBUILD_TESTING=ON -DFRONTCODE_WERROR=ON -DFRONTCODE_BENCH=OFF \
        -DCMAKE_INSTALL_PREFIX="$PWD/$dir/root" "$@" &&
        cmake --build "$dir" -j"$jobs" &&
        ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}
