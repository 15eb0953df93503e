// SPDX-License-Identifier: MIT
// Runs encode and decode in memory, with buffers as small as the codec
// allows, so that lines and records fall across buffer refills at every
// position.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <frontcode/codec.h>

#include "coders.h"
#include "isa/instruction_sets.h"

namespace harness {

// The smallest input buffer the codec works with.
constexpr std::size_t smallest = frontcode::min_input_buffer;

struct outcome {
    std::string out;
    frontcode::result result;
    bool aborted() const { return result.code == frontcode::status::same_count_exceeded; }
};

using instruction_set = frontcode::isa::instruction_set;

// The instruction sets this processor runs, from the one list of them; the
// tests and fuzz targets drive each of them directly.
inline std::vector<instruction_set> instruction_sets() {
    std::vector<instruction_set> all;
    for (const frontcode::isa::instruction_set_info& info : frontcode::isa::instruction_sets)
        if (info.runs()) all.push_back(info.id);
    return all;
}

inline const char* name(instruction_set v) { return frontcode::isa::name_of(v); }

using codec_with = frontcode::result (*)(instruction_set, frontcode::source&, frontcode::sink&,
                                         frontcode::buffers) noexcept;

inline outcome code_with(codec_with code, instruction_set v, std::string_view input, std::size_t in_size,
                         std::size_t out_size) {
    std::vector<unsigned char> in_buf(in_size), out_buf(out_size);
    frontcode::memory_source in(input);
    outcome r;
    frontcode::string_sink out(r.out);
    r.result = code(v, in, out, {in_buf, out_buf});
    return r;
}

// The encoder's whole run, with buffers of the given sizes.
inline outcome run_trunc(std::string_view input, std::size_t in_size,
                         std::size_t out_size = frontcode::min_output_buffer,
                         instruction_set v = frontcode::isa::widest()) {
    return code_with(frontcode::encode_with, v, input, in_size, out_size);
}

// The decoder's whole run, with buffers of the given sizes.
inline std::string run_expand(std::string_view input, std::size_t in_size,
                              std::size_t out_size = frontcode::min_output_buffer,
                              instruction_set v = frontcode::isa::widest()) {
    return code_with(frontcode::decode_with, v, input, in_size, out_size).out;
}

// Buffer sizes from the smallest the codec allows to a few lines' worth.
inline std::vector<std::size_t> buffer_sizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t s = smallest; s < smallest + 40; ++s) sizes.push_back(s);
    for (std::size_t s : {700, 1000, 1024, 4096, 65536}) sizes.push_back(s);
    return sizes;
}

// Where got and expected part, for a failure message; empty when they agree.
inline std::string first_difference(std::string_view got, std::string_view expected) {
    if (got == expected) return {};
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    auto byte = [](std::string_view s, std::size_t i) {
        return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("end");
    };
    return "first difference at offset " + std::to_string(at) + ": got " + byte(got, at) + ", expected " +
           byte(expected, at) + " (" + std::to_string(got.size()) + " bytes against " +
           std::to_string(expected.size()) + ")";
}

}  // namespace harness
