// SPDX-License-Identifier: MIT
// Runs frontcode::merge over coded streams in memory, each read back a few
// bytes at a time so that lines fall across refills, and checks it against
// the string model; shared by the tests and the fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <frontcode/io.h>
#include <frontcode/merge.h>

#include "reference.h"

namespace merge_harness {

// Hands out its bytes at most `piece` at a time.
class piece_source final : public frontcode::source {
public:
    piece_source(std::string_view bytes, std::size_t piece) : left_(bytes), piece_(piece) {}
    std::size_t read(std::span<unsigned char> into, int&) noexcept override {
        const std::size_t n = std::min({into.size(), piece_, left_.size()});
        std::copy_n(left_.data(), n, into.data());
        left_.remove_prefix(n);
        return n;
    }

private:
    std::string_view left_;
    std::size_t piece_;
};

struct outcome {
    std::string out;
    frontcode::merge_result result;
};

inline outcome run(const std::vector<std::string>& coded, bool unique, std::size_t piece,
                   frontcode::merge_mode mode = frontcode::merge_mode::all) {
    std::vector<piece_source> sources;
    for (const std::string& c : coded) sources.emplace_back(c, piece);
    std::vector<frontcode::source*> from;
    for (piece_source& s : sources) from.push_back(&s);
    outcome r;
    frontcode::string_sink out(r.out);
    r.result = frontcode::merge(from, out, {unique, mode});
    return r;
}

// An empty string when the merge gives what the model gives, else what differs.
inline std::string differs(const outcome& got, const reference::merged& want) {
    using frontcode::merge_status;
    using end = reference::merged::end;
    const merge_status code = got.result.code;
    const bool same_end =
        (want.how == end::done && code == merge_status::done) ||
        (want.how == end::same_count_exceeded && code == merge_status::same_count_exceeded) ||
        (want.how == end::unsorted && code == merge_status::unsorted) ||
        (want.how == end::input_same_count_exceeded && code == merge_status::input_same_count_exceeded);
    if (!same_end)
        return "ended with status " + std::to_string(static_cast<int>(code)) + ", the model with " +
               std::to_string(static_cast<int>(want.how));
    if ((want.how == end::unsorted || want.how == end::input_same_count_exceeded) &&
        (got.result.input != want.input || got.result.line != want.line))
        return "named input " + std::to_string(got.result.input) + " line " + std::to_string(got.result.line) +
               ", the model input " + std::to_string(want.input) + " line " + std::to_string(want.line);
    if (got.out != want.bytes)
        return "wrote other bytes than the model (" + std::to_string(got.out.size()) + " against " +
               std::to_string(want.bytes.size()) + ")";
    if (got.result.written != got.out.size() || got.result.whole != got.out.size())
        return "reported " + std::to_string(got.result.written) + " written, " + std::to_string(got.result.whole) +
               " whole, of " + std::to_string(got.out.size());
    return {};
}

}  // namespace merge_harness
