// SPDX-License-Identifier: MIT
// A plain, obviously correct model of the coded line stream, written from the
// format's definition with strings, to check the programs against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// The lines of a plain stream: a last line without a line feed still counts.
inline std::vector<std::string> split_lines(std::string_view plain) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t lf = plain.find('\n', start);
        if (lf == std::string_view::npos) lf = plain.size();
        lines.emplace_back(plain.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// The plain stream as expand gives it back: every line ends with a line feed.
inline std::string with_final_line_feed(std::string_view plain) {
    std::string out(plain);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

struct coded {
    std::string bytes;     // the records written before any abort
    bool aborted = false;  // some line shared more than 255 bytes with the one before
};

inline coded encode(std::string_view plain) {
    coded result;
    std::string prev;
    for (const std::string& line : split_lines(plain)) {
        std::size_t same = 0;
        while (same < line.size() && same < prev.size() && line[same] == prev[same]) ++same;
        if (same > 255) {
            result.aborted = true;
            break;
        }
        result.bytes += static_cast<char>(same);
        result.bytes.append(line, same);
        result.bytes += '\n';
        prev = line;
    }
    return result;
}

inline std::string decode(std::string_view coded_bytes) {
    std::string out;
    std::string prev;
    std::size_t pos = 0;
    while (pos < coded_bytes.size()) {
        const std::size_t same = static_cast<unsigned char>(coded_bytes[pos++]);
        if (pos == coded_bytes.size()) break;  // a count with no rest stands for nothing
        std::size_t lf = coded_bytes.find('\n', pos);
        if (lf == std::string_view::npos) lf = coded_bytes.size();
        const std::string_view rest = coded_bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (same <= prev.size()) prev = prev.substr(0, same) + std::string(rest);
        out += prev;
        out += '\n';
    }
    return out;
}

// The lines a prefix lookup gives, each with its line feed: from the first
// line not below the prefix, those that begin with it; in a sorted stream,
// every line that begins with it.
inline std::string look(std::string_view coded_bytes, std::string_view prefix) {
    std::string out;
    bool found = false;
    for (const std::string& line : split_lines(decode(coded_bytes))) {
        if (line.starts_with(prefix)) {
            out += line + '\n';
            found = true;
        } else if (found || std::string_view(line) > prefix) {
            break;
        }
    }
    return out;
}

}  // namespace reference
