// SPDX-License-Identifier: MIT
// What the programs do to their descriptors around coding: refuse to code a
// file onto itself, enlarge the pipes they sit between, and cut a failed
// run's output back to whole records.
#pragma once

#include <cstdint>

#include <sys/types.h>

namespace cli {

// Where the output starts in a regular file that a failed run may cut back
// to its last whole record: one written at its end (as `>` and `>>` open
// it), so that all past the start is the run's own.
struct output_start {
    bool cuttable = false;
    off_t at = 0;
};

output_start where_output_starts(int fd) noexcept;

// Cuts a cuttable output back to `whole` bytes past its start, if more
// stands, and leaves the offset there for whoever writes on after.
void cut_back(int fd, output_start start, std::uint64_t whole) noexcept;

// True when in_fd and out_fd are the same regular file and bytes of it are
// still to be read: coding it onto itself would read back its own output.
bool output_is_unread_input(int in_fd, int out_fd) noexcept;

// When fd is a pipe, raises its capacity to 512 KiB (or the system's limit
// for an unprivileged process, pipe-max-size, if lower), so that a filter
// between two others moves data in large steps. Best effort: a refusal
// changes nothing.
void enlarge_pipe(int fd) noexcept;

}  // namespace cli
