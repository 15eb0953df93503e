// SPDX-License-Identifier: MIT
// Drives a step-wise coder as a caller would, over its input in pieces and
// output rooms of random sizes, checking that every call makes progress.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <frontcode/c.h>

namespace pieces {

// Runs a coder over `input` in pieces and output rooms whose sizes (at
// most `most`) `next_size` gives, checking each call's progress; returns
// the output and the last status.
template <class Coder, class Call, class Sizes>
std::pair<std::string, int> run_in_sizes(Coder& coder, Call call, std::string_view input, Sizes next_size,
                                         std::size_t most) {
    std::string out;
    std::vector<unsigned char> room(most);
    std::size_t fed = 0;
    frontcode_in in{input.data(), 0, 0};
    for (;;) {
        // Grow the input by a piece, keeping what is unconsumed.
        if (in.pos == in.size && fed < input.size()) {
            const std::size_t n = std::min<std::size_t>(next_size(), input.size() - fed);
            in = {input.data() + fed, n, 0};
            fed += n;
        }
        const bool end = fed == input.size();
        frontcode_out o{room.data(), next_size(), 0};
        const std::size_t in_before = in.pos;
        const int status = static_cast<int>((coder.*call)(o, in, end));
        out.append(reinterpret_cast<const char*>(room.data()), o.pos);
        if (status != FRONTCODE_MORE) return {out, status};
        EXPECT_TRUE(in.pos != in_before || o.pos != 0) << "a call made no progress";
        if (in.pos == in_before && o.pos == 0) return {out, -99};
        // Unconsumed input stays for the next call, with the next piece after it.
        if (in.pos == in.size && fed < input.size()) continue;
        if (in.pos < in.size && fed < input.size() && next_size() % 2 == 0) {
            const std::size_t n = std::min<std::size_t>(next_size(), input.size() - fed);
            in.size += n;
            fed += n;
        }
    }
}

// Pieces and rooms drawn by `rng`, of sizes from 1 to `most`.
template <class Coder, class Call>
std::pair<std::string, int> run_in_pieces(Coder& coder, Call call, std::string_view input, std::mt19937& rng,
                                          std::size_t most) {
    return run_in_sizes(
        coder, call, input, [&rng, most] { return 1 + rng() % most; }, most);
}

// Pieces and rooms all of `size` bytes.
template <class Coder, class Call>
std::pair<std::string, int> run_in_pieces_of(Coder& coder, Call call, std::string_view input, std::size_t size) {
    return run_in_sizes(
        coder, call, input, [size] { return size; }, size);
}

}  // namespace pieces
