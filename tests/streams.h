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

// Random bytes of up to `most` bytes, a third of them line feeds: coded
// streams of every kind, malformed ones included.
inline std::string random_coded(std::mt19937& rng, std::size_t most) {
    std::string bytes;
    for (std::size_t n = rng() % most; n != 0; --n) bytes += static_cast<char>(rng() % 3 == 0 ? '\n' : rng() % 256);
    return bytes;
}

// Streams trunc never writes, each a fault a reader may make: counts past
// the line before, a count alone at the end, a last record without its
// line feed, lines out of order, counts of 10 among record ends.
inline std::vector<std::string> malformed() {
    return {
        std::string("\x05"
                    "ab\n",
                    4),  // a count past the empty line: the empty line
        std::string("\0ab\n\x09zz\n\x01"
                    "c\n",
                    11),               // ab, ab again, ac
        std::string("\0ab\n\x02", 5),  // a count alone at the end
        std::string("\0ab\n\x01"
                    "c",
                    6),                             // a last record without its line feed
        std::string("\0b\n\0a\n\0b\n\0c\n", 12),    // out of order
        std::string("\0ab\n\x03\n\x02\n\n\n", 10),  // counts of 10 and record ends in one run
        std::string("\0abc\n\x01\n\x0a\n\x02"
                    "d\n",
                    12),
    };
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
            if (rng() % 4 == 0 && !lines.empty())
                line = lines.back().substr(0, rng() % (lines.back().size() + 1)) + line;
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

// The line lengths where the coders change how they copy, where they keep
// the previous line's head, and where a line is left to the line routine.
inline constexpr std::size_t awkward_lengths[] = {0,   1,   31,  32,  33,  63,  64,  65,  126,
                                                  127, 128, 129, 200, 255, 256, 257, 1000};

// Two-line streams: a line of each of `lengths` after a line of each,
// sharing none, one, half or all of what it can with it (at most 255, so
// each stream codes). Each is a stream of its own, so that its first line
// is the first a coder sees since its start.
template <class Lengths>
std::vector<std::string> length_transitions(const Lengths& lengths) {
    std::vector<std::string> out;
    // A line of n bytes that starts with the first `same` bytes of `prev`
    // and then differs from it.
    const auto after = [](const std::string& prev, std::size_t n, std::size_t same, char fill) {
        std::string line = prev.substr(0, same);
        while (line.size() < n) line += line.size() < prev.size() && prev[line.size()] == fill ? '#' : fill;
        return line;
    };
    for (std::size_t a : lengths)
        for (std::size_t b : lengths) {
            const std::size_t most = std::min({a, b, std::size_t{255}});
            for (std::size_t same : {std::size_t{0}, std::min(std::size_t{1}, most), most / 2, most}) {
                const std::string first = after("", a, 0, 'a');
                out.push_back(first + '\n' + after(first, b, same, 'b') + '\n');
            }
        }
    return out;
}

}  // namespace streams
