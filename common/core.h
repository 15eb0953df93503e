// SPDX-License-Identifier: MIT
// What the encoder and the decoder do in the same order, written once: the
// step loop over a direction's hooks, and the public calls over it.
#pragma once

#include <frontcode/codec.h>

#include "isa/instruction_sets.h"
#include "run.h"
#include "step.h"

namespace frontcode::step {

// One call of a direction's core over a window. Core gives its state
// (Core::state, with `held`, `at` and `common`) and its hooks:
//   buffered(st, w)     runs the buffered loop at a line's or record's start,
//                       and says where it stopped (a run_end)
//   begin(st, w)        starts the line routine on the next line or record
//   gather(st, w, end)  takes the line or rest on; false when it needs more
//                       input
//   room                the output room the buffered loop needs; with less,
//                       a caller who asked for it gets its output back first
// In order: held-back output goes out, a long line's rest passes through,
// and at a line's start the buffered loop runs, or else the line routine.
template <class Core>
int run(typename Core::state& st, window& w, bool end) noexcept {
    tally t(st.common.progress, w);
    int status = FRONTCODE_MORE;
    for (;;) {
        if (!hand_out(st.held, w, t)) break;
        if (st.at == phase::failed) {
            status = FRONTCODE_SAME_COUNT_EXCEEDED;
            break;
        }
        if (st.at == phase::rest || st.at == phase::skip) {
            if (!pass_to_line_end(w, end, st.at == phase::skip, t)) break;
            st.at = phase::start;
        }
        if (st.at == phase::start) {
            if (w.in_left() == 0) {
                if (end) status = FRONTCODE_DONE;
                break;
            }
            if (w.hand_back(Core::room)) break;
            if (const run_end r = Core::buffered(st, w); r.lines != 0) {
                // What the run coded is whole records, or lines.
                st.common.lines += r.lines;
                w.in_pos = static_cast<std::size_t>(r.in - w.in);
                w.out_pos = static_cast<std::size_t>(r.out - w.out);
                t.mark_whole(w);
                continue;
            }
            Core::begin(st, w);
        }
        if (!Core::gather(st, w, end)) break;
    }
    t.close(w);
    return status;
}

}  // namespace frontcode::step

// The public calls of one direction over its core, written once for both:
// CODER's constructor, reset() and CODE(), reset_CODER, and CODE_with and
// CODE over a source and over a mapped source. The public coder starts in
// the widest instruction set, a reset keeps the one it has; a whole run
// keeps Core::keep_behind bytes before its input. CODER names a type in
// parameters, where parentheses cannot go.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define FRONTCODE_PUBLIC_CALLS(CODER, CODE, Core)                                                                     \
    CODER::CODER() noexcept { step::start<Core::state>(state_, isa::widest()); }                                      \
    void CODER::reset() noexcept { step::start<Core::state>(state_, step::state_in<step::common>(state_).set); }      \
    step_status CODER::CODE(frontcode_out& out, frontcode_in& in, bool end) noexcept {                                \
        return static_cast<step_status>(                                                                              \
            step::call(step::state_in<Core::state>(state_), in, out, end, &step::run<Core>));                         \
    }                                                                                                                 \
    void reset_##CODER(CODER& coder, isa::instruction_set set) noexcept {                                             \
        /* The state is all the coder holds, at its start. */                                                         \
        step::start<Core::state>(reinterpret_cast<unsigned char*>(&coder), set);                                      \
    }                                                                                                                 \
    result CODE##_with(isa::instruction_set set, source& from, sink& to, buffers work) noexcept {                     \
        return code_stream<Core::state>(set, from, to, work, Core::keep_behind, &step::run<Core>);                    \
    }                                                                                                                 \
    result CODE##_with(isa::instruction_set set, mapped_source& from, sink& to, buffers work) noexcept {              \
        return code_stream<Core::state>(set, from, to, work, Core::keep_behind, &step::run<Core>);                    \
    }                                                                                                                 \
    result CODE(source& from, sink& to, buffers work) noexcept { return CODE##_with(isa::widest(), from, to, work); } \
    result CODE(mapped_source& from, sink& to, buffers work) noexcept {                                               \
        return CODE##_with(isa::widest(), from, to, work);                                                            \
    }
// NOLINTEND(bugprone-macro-parentheses)
