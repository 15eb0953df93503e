// The compressor's line routine: codes one line against the previous one.
#pragma once

#include "format.h"
#include "io.h"

namespace frontcode {

enum class trunc_result { coded, same_count_exceeded };

// The message written when a line shares more than max_same bytes with the previous one.
constexpr const char* same_count_exceeded_message = "same count exceeded 255 characters, aborted";

// Length of the common prefix of a and b. It compares 32 bytes at a time:
// each side must have common_prefix_slack readable bytes past its size.
constexpr std::size_t common_prefix_slack = 32;
std::size_t common_prefix(const unsigned char* a, std::size_t a_size, const unsigned char* b,
                          std::size_t b_size);

// The line handled last. A short line read in one piece is not copied: it
// still stands in the reader's buffer, just before the line after it, and
// only its length is kept. Longer lines leave their first bytes in `store`.
static_assert(reader::slack >= common_prefix_slack && copy_slack >= common_prefix_slack,
              "the input buffer and the store leave room for whole-block compares");
struct previous_line {
    line_store store;
    bool in_input = false;
};

// Codes the line whose first piece is `head` (the whole line, or at least
// store_capacity bytes of it) against `prev`, and writes its record to `out`,
// passing the rest of a longer line through from `in`. Leaves the line's first
// bytes in `prev`. Writes nothing when the shared prefix is too long to code.
trunc_result trunc(const piece& head, previous_line& prev, reader& in, writer& out);

// Codes every line of `in` onto `out`, from the empty previous line. Returns
// same_count_exceeded, with the earlier records written to `out`, at the first
// line that cannot be coded.
trunc_result trunc_lines(reader& in, writer& out);

}  // namespace frontcode
