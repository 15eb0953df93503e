// SPDX-License-Identifier: MIT
// Fuzz target: a fixed-string search on any bytes, step-wise in pieces in
// every instruction set and whole, must give what the tests' model gives
// from a full decode: the lines that hold a pattern, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <frontcode/grep.h>

#include "grep_sets.h"
#include "harness.h"
#include "reference.h"
#include "report.h"

namespace {

std::string folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string model(std::string_view coded, const std::vector<std::string>& patterns, bool ignore_case) {
    std::string out;
    for (const std::string& line : reference::split_lines(reference::decode(coded))) {
        const std::string text = ignore_case ? folded(line) : line;
        for (const std::string& p : patterns)
            if (text.find(ignore_case ? folded(p) : p) != std::string::npos) {
                out += line + '\n';
                break;
            }
    }
    return out;
}

std::string grep_in_pieces(std::string_view coded, std::span<const frontcode::pattern> patterns, bool ignore_case,
                           frontcode::isa::instruction_set set, std::size_t piece, std::size_t room) {
    frontcode::grepper g(patterns, {.ignore_case = ignore_case});
    frontcode::choose_instruction_set(g, set);
    std::string out;
    std::vector<unsigned char> buffer(room);
    std::size_t given = 0, window = piece;
    for (;;) {
        const std::size_t size = std::min(coded.size() - given, window);
        frontcode_in in{coded.data() + given, size, 0};
        frontcode_out o{buffer.data(), room, 0};
        const frontcode::step_status status = g.grep(o, in, given + size == coded.size());
        out.append(reinterpret_cast<const char*>(buffer.data()), o.pos);
        given += in.pos;
        window = in.pos == 0 && o.pos == 0 ? window * 2 : piece;
        if (status != frontcode::step_status::more) return out;
    }
}

}  // namespace

// The input: piece and room sizes, whether case is ignored and how many
// patterns, each pattern's length and bytes, then the coded stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t piece = 1 + data[0] % 64, room = 1 + data[1] % 16;
    const bool ignore_case = (data[2] & 1) != 0;
    std::size_t at = 3;
    std::vector<std::string> patterns;
    for (std::size_t k = 1 + (data[2] >> 1) % 4; k != 0 && at < size; --k) {
        const std::size_t n = std::min<std::size_t>(data[at] % 80, size - at - 1);
        patterns.emplace_back(reinterpret_cast<const char*>(data + at + 1), n);
        at += 1 + n;
    }
    const std::string_view coded(reinterpret_cast<const char*>(data + at), size - at);
    // A pattern from the lines themselves as well, so that searches hit.
    const std::vector<std::string> lines = reference::split_lines(reference::decode(coded));
    if (!lines.empty()) {
        const std::string& line = lines[data[0] % lines.size()];
        const std::size_t from = line.empty() ? 0 : data[1] % line.size();
        patterns.push_back(line.substr(from, 1 + data[2] % 16));
    }
    std::vector<frontcode::pattern> spans;
    for (const std::string& p : patterns) spans.push_back(frontcode::pattern_of(p));
    const std::string expected = model(coded, patterns, ignore_case);
    for (const harness::instruction_set set : harness::instruction_sets())
        expect_same(harness::name(set), "grep", grep_in_pieces(coded, spans, ignore_case, set, piece, room), expected);
    std::string whole;
    frontcode::string_sink sink(whole);
    frontcode::grep(std::span{reinterpret_cast<const unsigned char*>(coded.data()), coded.size()}, {}, nullptr, spans,
                    {.ignore_case = ignore_case}, sink);
    expect_same("whole", "grep", whole, expected);
    return 0;
}
