// SPDX-License-Identifier: MIT
// What the programs that read packed files say of them.
#pragma once

#include <string_view>

#include <frontcode/pack.h>

namespace cli {

// Says why reading the packed file `name` failed ("NAME: block 17 of 240
// damaged, aborted"); returns `status`.
int packed_failure(std::string_view name, const frontcode::unpack_result& r, int status);

// What a pipe holds, told by its first bytes without taking them from it: a
// zstd stream (a zstd or skippable frame's magic, a packed file's start
// frame included, read from its start as zstd reads it), or a coded stream
// (anything else, and anything but a pipe).
frontcode::file_kind pipe_kind(int fd);

// What an input is: a regular file by its first and last bytes, read
// through `file` (made over fd, `error` what making it set), a pipe by its
// first bytes; anything else is read as a coded stream.
frontcode::file_kind input_kind(int fd, const frontcode::fd_positioned& file, int error);

}  // namespace cli
