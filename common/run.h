// SPDX-License-Identifier: MIT
// encode and decode from a source to a sink, over the step-wise cores: the
// caller's buffers checked, the source read into one and the core's output
// gathered in the other, written out before each read.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include <frontcode/codec.h>

#include "isa/block.h"
#include "mapped.h"
#include "reads.h"
#include "step.h"

namespace frontcode {

static_assert(min_input_buffer >= max_same + 1 + isa::slack,
              "the input buffer holds the bytes a count reaches back over, then input");
static_assert(min_output_buffer >= max_same + store_capacity + 1 + isa::slack,
              "a short line fits the output buffer whole");

// Checked in every build: a caller's buffers are its arguments.
inline bool buffers_valid(const buffers& work) noexcept {
    return work.input.data() != nullptr && work.output.data() != nullptr && work.input.size() >= min_input_buffer &&
           work.output.size() >= min_output_buffer;
}

inline result bad_buffers_result() noexcept { return {status::bad_buffers, 0, 0, 0, EINVAL}; }

// Drives a core (step(window, end) -> FRONTCODE_*) over a source and a sink.
// The input is read in after `keep_behind` bytes of the buffer, which the
// core may read before its input (stale bytes, or zero before any were
// read); both buffers end with isa::slack bytes it may touch.
class stream_driver {
public:
    stream_driver(source& from, sink& to, buffers work, std::size_t keep_behind) noexcept
        : from_(from),
          to_(to),
          in_(work.input.data() + keep_behind),
          in_cap_(work.input.size() - keep_behind - isa::slack),
          out_(work.output.data()),
          out_cap_(work.output.size() - isa::slack),
          keep_behind_(keep_behind) {}

    template <class Step>
    result drive(Step step, const step::common& coder) noexcept {
        step::window w = output_window();
        w.in = in_;
        w.in_before = keep_behind_;
        w.in_after = isa::slack;
        bool end = false;
        for (;;) {
            // About to wait for input: what is made goes out first, every
            // whole record or line of it.
            if (!flush(coder.progress)) return failed(status::write_error, error_);
            int error = 0;
            const std::size_t n = read_checked(from_, {in_, in_cap_}, error);
            if (n == 0) {
                // A line in progress at a read error is dropped.
                if (error != 0) return failed(status::read_error, error);
                end = true;  // and the source is never read again
            }
            w.in_size = n;
            w.in_pos = 0;
            if (const std::optional<result> ended = code_input(step, w, end, coder)) return *ended;
        }
    }

    // As drive, over a mapped file: each window coded where it lies, under
    // the guard that turns a file cut short into a read error; then the
    // rest, past the mapping's end, read as drive reads.
    template <class Step>
    result drive(Step step, const step::common& coder, mapped_source& from) noexcept {
        for (;;) {
            // The file's size is checked before the last window's output
            // goes out: a cut under it may have left zeros in it, in the
            // record in progress at most.
            int error = 0;
            const std::span<const unsigned char> window = from.next_window(error);
            if (error != 0) {
                (void)flush(coder.progress, keeping::the_record);
                return failed(status::read_error, error);
            }
            // About to touch pages that may have to be read: what is made goes out first.
            if (!flush(coder.progress)) return failed(status::write_error, error_);
            if (window.empty()) return drive(step, coder);
            window_job<Step> job{this, &step, &coder, window, std::nullopt};
            const std::span<const unsigned char> pages = from.mapped_pages();
            // The whole pages: some systems report a fault's page, not its byte.
            bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
            if (!guarded(guard, &window_job<Step>::code, &job)) return failed(status::read_error, EIO);
            if (job.ended) return *job.ended;
        }
    }

private:
    // One window's coding, for the guard: it stops where the window is
    // consumed, or with the run's result when the run has ended.
    template <class Step>
    struct window_job {
        stream_driver* driver;
        Step* step;
        const step::common* coder;
        std::span<const unsigned char> window;
        std::optional<result> ended;

        static void code(void* context) noexcept {
            auto& job = *static_cast<window_job*>(context);
            step::window w = job.driver->output_window();
            w.in = job.window.data();
            w.in_size = job.window.size();
            job.ended = job.driver->code_input(*job.step, w, false, *job.coder);  // the end comes after the mapping
        }
    };

    // Codes all of the window's input, writing the output out whenever it
    // fills; the run's result once it has ended (done, or an error),
    // nothing while it goes on.
    template <class Step>
    std::optional<result> code_input(Step& step, step::window& w, bool end, const step::common& coder) noexcept {
        for (;;) {
            w.out_pos = used_;
            const int code = step(w, end);
            used_ = w.out_pos;
            if (code == FRONTCODE_DONE || code < 0) {
                if (!flush(coder.progress, keeping::nothing)) return failed(status::write_error, error_);
                if (code == FRONTCODE_DONE) return result{status::done, 0, written_, written_, 0};
                return result{status::same_count_exceeded, coder.lines, written_, written_, 0};
            }
            if (w.in_pos == w.in_size && !end) return std::nullopt;
            if (!flush(coder.progress)) return failed(status::write_error, error_);  // the output is full
        }
    }

    step::window output_window() const noexcept {
        step::window w;
        w.out = out_;
        w.out_size = out_cap_;
        w.out_after = isa::slack;
        w.hand_back_early = true;
        return w;
    }

    // What a flush may keep back of the record or line in progress: never
    // at the end; at a failure, all of it (a run that fails stops at a
    // whole one); else as much as a quarter of the buffer, leaving room for
    // what the core writes at once, so that through a pipe too only a long
    // line's record is ever cut by a failure.
    enum class keeping { nothing, a_short_record, the_record };

    // Once a flush succeeds, the last whole record or line produced is the
    // last one written. A refused buffer may hold record ends of its own:
    // they never reach `whole`.
    bool flush(const step::progress& progress, keeping keep = keeping::a_short_record) noexcept {
        const std::size_t whole = static_cast<std::size_t>(progress.whole - std::min(progress.whole, written_));
        const std::size_t rest = used_ - whole;
        const bool keeps = keep == keeping::the_record || (keep == keeping::a_short_record && rest <= out_cap_ / 4 &&
                                                           out_cap_ - rest >= min_output_buffer);
        const std::size_t n = keeps ? whole : used_;
        if (n != 0) {
            error_ = to_.write({out_, n});
            if (error_ != 0) return false;
            written_ += n;
            used_ -= n;
            if (used_ != 0) std::memmove(out_, out_ + n, used_);
        }
        whole_written_ = progress.whole;
        return true;
    }

    result failed(status code, int error) const noexcept { return {code, 0, written_, whole_written_, error}; }

    source& from_;
    sink& to_;
    unsigned char* in_;
    std::size_t in_cap_;
    unsigned char* out_;
    std::size_t out_cap_;
    std::size_t keep_behind_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t whole_written_ = 0;  // of written_, the bytes up to the last whole record or line
    int error_ = 0;
};

// A whole run of a core (State, with its step function) from a source to a
// sink. The decoder keeps max_same bytes before its input, so that its
// buffered loop may load a rest from as far before it as a count shares.
// From a mapped file, each window is coded where it lies.
template <class State, class Source>
result code_stream(isa::instruction_set set, Source& from, sink& to, buffers work, std::size_t keep_behind,
                   int (*step)(State&, step::window&, bool)) noexcept {
    if (!buffers_valid(work)) return bad_buffers_result();
    State st(set);
    stream_driver driver(from, to, work, keep_behind);
    const auto code = [&](step::window& w, bool end) { return step(st, w, end); };
    if constexpr (std::is_same_v<Source, mapped_source>)
        return driver.drive(code, st.common, from);
    else
        return driver.drive(code, st.common);
}

}  // namespace frontcode
