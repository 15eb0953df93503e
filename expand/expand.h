// The expander's line routine: rebuilds one line from one record.
#pragma once

#include "format.h"
#include "io.h"

namespace frontcode {

enum class expand_result : int { rebuilt = 0, ended = 1 };

// Reads one record from `in`, writes the line it stands for and a line feed
// to `out`, and leaves the line's first bytes in `prev`. Returns ended, having
// written nothing, when the input ends before the record has a byte of its
// rest or its line feed.
expand_result expand(line_store& prev, reader& in, writer& out);

// Restores every line of `in` onto `out`, from the empty previous line.
void expand_lines(reader& in, writer& out);

}  // namespace frontcode
