// SPDX-License-Identifier: MIT
// The search of an indexed list on threads, for the whole searches.
#pragma once

#include <span>

#include <frontcode/grep.h>

namespace frontcode {

// Searches `coded` on up to `threads` threads (0: one a processor, up to a
// few) over the pieces between restart points of `index`, handing the
// lines to write(context, bytes) in order; write returns false to stop
// (having set what failed in `result`). False, with nothing done, when the
// search is not for threads: one thread, a small list, a count to stop at,
// or an index that does not describe the list.
bool grep_blocks(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const pattern> patterns, grep_options options, unsigned threads, grep_result& result,
                 bool (*write)(void*, std::span<const unsigned char>), void* context) noexcept;

}  // namespace frontcode
