// SPDX-License-Identifier: MIT
// What the programs do to their descriptors before coding: refuse to code a
// file onto itself, and enlarge the pipes they sit between.
#pragma once

namespace cli {

// True when in_fd and out_fd are the same regular file and bytes of it are
// still to be read: coding it onto itself would read back its own output.
bool output_is_unread_input(int in_fd, int out_fd) noexcept;

// When fd is a pipe, raises its capacity to 512 KiB (or the system's limit
// for an unprivileged process, pipe-max-size, if lower), so that a filter
// between two others moves data in large steps. Best effort: a refusal
// changes nothing.
void enlarge_pipe(int fd) noexcept;

}  // namespace cli
