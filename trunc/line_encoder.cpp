// SPDX-License-Identifier: MIT
// An encoder that takes lines one at a time, for callers whose lines are in
// memory: the step-wise encoder into a fixed buffer, written to a sink.
#include <frontcode/codec.h>

namespace frontcode {

line_encoder::line_encoder(sink& out) noexcept : buffer_{}, sink_(out) {}

bool line_encoder::flush() noexcept {
    if (used_ == 0) return true;
    if (const int error = sink_.write({buffer_, used_}); error != 0) {
        result_.code = status::write_error;
        result_.error = error;
        return false;
    }
    result_.written += used_;
    used_ = 0;
    // Everything made so far is written: its last whole record is too.
    result_.whole = encoder_.whole();
    return true;
}

bool line_encoder::feed(std::string_view bytes, bool end) noexcept {
    frontcode_in in{bytes.data(), bytes.size(), 0};
    for (;;) {
        frontcode_out out{buffer_, sizeof buffer_, used_};
        const step_status code = encoder_.encode(out, in, end);
        used_ = out.pos;
        if (code == step_status::same_count_exceeded) {
            if (flush()) {
                result_.code = status::same_count_exceeded;
                result_.line = encoder_.line();
            }
            return false;
        }
        if (code == step_status::done || (in.pos == in.size && !end)) return true;
        if (!flush()) return false;  // the buffer is full
    }
}

bool line_encoder::put(std::string_view line) noexcept { return result_ && feed(line, false) && feed("\n", false); }

result line_encoder::finish() noexcept {
    if (result_ && feed({}, true)) flush();
    return result_;
}

}  // namespace frontcode
