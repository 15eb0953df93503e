// SPDX-License-Identifier: MIT
// A decoder that hands out whole lines, for callers that search or index
// them: the step-wise decoder's output, cut at its line feeds.
#include <cstring>

#include <frontcode/codec.h>

#include "reads.h"

namespace frontcode {

struct line_decoder::state {
    explicit state(source& in) : from(in) {}

    source& from;
    decoder core;
    frontcode_in in{input, 0, 0};
    frontcode_out out{output, sizeof output, 0};
    std::size_t taken = 0;  // output handed out as lines
    bool end = false;       // the source has ended
    bool done = false;      // and the decoder has handed out everything, or a read failed
    result outcome;
    alignas(64) unsigned char input[default_buffer_size];
    alignas(64) unsigned char output[64 * 1024];
};

line_decoder::line_decoder(source& in) : state_(std::make_unique<state>(in)) {}

line_decoder::~line_decoder() = default;

bool line_decoder::next(std::string& line) {
    state& st = *state_;
    line.clear();
    for (;;) {
        const char* const start = reinterpret_cast<const char*>(st.output) + st.taken;
        const std::size_t made = st.out.pos - st.taken;
        if (const auto* lf = static_cast<const char*>(std::memchr(start, '\n', made)); lf != nullptr) {
            line.append(start, lf);
            st.taken += static_cast<std::size_t>(lf - start) + 1;
            return true;
        }
        line.append(start, made);  // a line longer than the output buffer goes on
        if (st.done) {
            line.clear();  // every line the decoder makes ends with a line feed
            return false;
        }
        st.out.pos = 0;
        st.taken = 0;
        if (st.in.pos == st.in.size && !st.end) {
            int error = 0;
            const std::size_t n = read_checked(st.from, {st.input, sizeof st.input}, error);
            if (n == 0 && error != 0) {
                // The line the error cut short is dropped, and the source
                // is never read again: what it gives later would go on
                // from bytes that were lost.
                st.outcome = {status::read_error, 0, 0, 0, error};
                st.done = true;
                line.clear();
                return false;
            }
            st.end = n == 0;
            st.in = {st.input, n, 0};
        }
        st.done = st.core.decode(st.out, st.in, st.end) == step_status::done;
    }
}

result line_decoder::outcome() const noexcept { return state_->outcome; }

}  // namespace frontcode
