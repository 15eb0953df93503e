// SPDX-License-Identifier: MIT
// What encode and decode share around their line loops: checking the
// buffers they are given and turning the end of a run into its result.
#pragma once

#include <cassert>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "isa/block.h"
#include "records.h"

namespace frontcode {

static_assert(min_input_buffer >= previous_line_behind + store_capacity + scan::slack,
              "a line's head must fit the input buffer after the line before it");
static_assert(min_output_buffer >= max_same + store_capacity + 1 + scan::slack &&
                  min_output_buffer >= store_capacity + 2 + scan::slack,
              "a short record or line must fit the output buffer whole");

inline void check_buffers([[maybe_unused]] const buffers& work) {
    assert(work.input.size() >= min_input_buffer && work.output.size() >= min_output_buffer);
}

// Ends a run that stopped with `r`: a read error drops the line it cut
// short; otherwise everything is written out, and a sink failure outranks r.
inline result finish_run(const line_reader& in, writer& out, result r) {
    if (in.error() != 0) return {status::read_error, 0, out.written(), in.error()};
    out.flush();
    if (out.error() != 0) return {status::write_error, 0, out.written(), out.error()};
    r.written = out.written();
    return r;
}

}  // namespace frontcode
