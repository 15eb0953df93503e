// SPDX-License-Identifier: MIT
// Seeded line streams of the kinds people pipe through the filters, with the
// awkward cases mixed in: empty and repeated lines, carriage returns, NUL
// bytes, shared prefixes around 255, long lines, a missing final line feed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace streams {

inline std::string random_text(std::mt19937& rng, std::size_t n, std::string_view alphabet) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
}

inline std::string join(const std::vector<std::string>& lines, bool final_line_feed) {
    std::string out;
    for (const std::string& line : lines) out += line + '\n';
    if (!final_line_feed && !out.empty()) out.pop_back();
    return out;
}

// A stream of the given seed; `long_line` bounds the longest line it may hold.
inline std::string generate(std::uint32_t seed, std::size_t long_line = 70000) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    const std::size_t count = rng() % 60;
    switch (seed % 5) {
    case 0:  // a sorted word list
        for (std::size_t i = 0; i < count; ++i) lines.push_back(random_text(rng, 1 + rng() % 12, "abcdefg"));
        std::sort(lines.begin(), lines.end());
        break;
    case 1:  // a sorted path list
        for (std::size_t i = 0; i < count; ++i) {
            std::string path;
            for (std::size_t depth = 1 + rng() % 6; depth != 0; --depth)
                path += "/" + random_text(rng, 1 + rng() % 8, "abc.-_");
            lines.push_back(path);
        }
        std::sort(lines.begin(), lines.end());
        break;
    case 2:  // any bytes but the line feed: NUL, carriage return, high bytes, empty lines
        for (std::size_t i = 0; i < count; ++i) {
            std::string line;
            for (std::size_t n = rng() % 20; n != 0; --n) {
                char c = static_cast<char>(rng() % 256);
                line += c == '\n' ? '\r' : c;
            }
            if (rng() % 4 == 0 && !lines.empty()) line = lines.back().substr(0, rng() % (lines.back().size() + 1)) + line;
            lines.push_back(line);
        }
        break;
    case 3: {  // shared prefixes around the 255 limit
        const std::string base = random_text(rng, 262, "xy\r");
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t keep = 250 + rng() % 12;
            lines.push_back(base.substr(0, keep) + random_text(rng, rng() % 3, std::string_view("z\0", 2)));
        }
        break;
    }
    default:  // long lines among short ones, sharing short prefixes
        for (std::size_t i = 0; i < count; ++i) {
            std::string head = random_text(rng, rng() % 20, "ab");
            std::size_t n = rng() % 4 == 0 ? rng() % long_line : rng() % 40;
            lines.push_back(head + random_text(rng, n, "abcd\r"));
        }
        break;
    }
    if (rng() % 8 == 0) lines.insert(lines.begin(), std::string());
    if (rng() % 6 == 0 && !lines.empty()) lines.push_back(lines.back());
    return join(lines, rng() % 3 != 0);
}

}  // namespace streams
