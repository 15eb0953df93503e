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

// The lines a range gives, each with its line feed: from the first line at
// or after `from`, those before the first line at or after `to` (nothing
// when `from` is not below `to`); in a sorted stream, every line between.
inline std::string range(std::string_view coded_bytes, std::string_view from, std::string_view to) {
    std::string out;
    if (from >= to) return out;
    bool in = false;
    for (const std::string& line : split_lines(decode(coded_bytes))) {
        in = in || line >= from;
        if (!in) continue;
        if (line >= to) break;
        out += line + '\n';
    }
    return out;
}

// The merge of coded streams, as decoding each, LC_ALL=C sort -m (-u) of
// their lines and coding the result give; and where fc-merge stops on an
// input that is out of order, or whose line shares more than 255 bytes
// with the line before it (the order past those is not known to it).
struct merged {
    enum class end { done, same_count_exceeded, unsorted, input_same_count_exceeded };
    std::string bytes;  // the records written
    end how = end::done;
    std::size_t input = 0;  // unsorted, input_same_count_exceeded: which input, and its 1-based line
    std::size_t line = 0;
};

inline std::size_t shared(std::string_view a, std::string_view b) {
    std::size_t same = 0;
    while (same < a.size() && same < b.size() && a[same] == b[same]) ++same;
    return same;
}

// Moves input i past `line`, and checks the line after it as fc-merge
// does: false, with where it stops in `result`, when it shares more than
// 255 bytes with `line` or comes before it.
inline bool passed(const std::vector<std::vector<std::string>>& lines, std::vector<std::size_t>& next, std::size_t i,
                   const std::string& line, merged& result) {
    const std::size_t at = ++next[i];
    if (at == lines[i].size()) return true;
    const std::string& after = lines[i][at];
    if (shared(after, line) > 255) {
        result.how = merged::end::input_same_count_exceeded;
    } else if (after < line) {
        result.how = merged::end::unsorted;
    } else {
        return true;
    }
    result.input = i;
    result.line = at + 1;
    return false;
}

// The merged lines coded, as the merge's output: `result` with its bytes.
inline merged coded_as_merged(const std::string& plain, merged result) {
    const coded out = encode(plain);
    result.bytes = out.bytes;
    if (out.aborted) result.how = merged::end::same_count_exceeded;
    return result;
}

// The lines a merge writes: with `unique`, a line equal to the one written
// before it is left out.
struct written_lines {
    bool unique = false;
    std::string plain = {}, last = {};
    bool any = false;
    void add(const std::string& line) {
        if (unique && any && line == last) return;
        plain += line;
        plain += '\n';
        last = line;
        any = true;
    }
};

inline std::vector<std::vector<std::string>> lines_of(const std::vector<std::string>& coded_inputs) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& coded_bytes : coded_inputs) lines.push_back(split_lines(decode(coded_bytes)));
    return lines;
}

inline merged merge(const std::vector<std::string>& coded_inputs, bool unique) {
    const std::vector<std::vector<std::string>> lines = lines_of(coded_inputs);
    std::vector<std::size_t> next(lines.size(), 0);
    merged result;
    written_lines out{unique};
    for (;;) {
        std::size_t best = lines.size();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (next[i] < lines[i].size() && (best == lines.size() || lines[i][next[i]] < lines[best][next[best]]))
                best = i;
        if (best == lines.size()) break;
        const std::string& line = lines[best][next[best]];
        out.add(line);
        if (!passed(lines, next, best, line, result)) break;
    }
    return coded_as_merged(out.plain, result);
}

// A set operation over coded streams, as fc-merge --intersect or
// --subtract makes it: step by step the least line, and the inputs whose
// next line it is; every input's line taken when it is in all of them
// (intersect), else passed; the first input's line paired off with the
// next input's that has it, or taken when none has (subtract). With
// `unique` a line equal to the one written before it is left out. The
// inputs are checked as the merge checks them, as their lines are passed.
enum class set_mode { intersect, subtract };

inline merged set_merge(const std::vector<std::string>& coded_inputs, set_mode mode, bool unique) {
    const std::vector<std::vector<std::string>> lines = lines_of(coded_inputs);
    std::vector<std::size_t> next(lines.size(), 0);
    merged result;
    written_lines out{unique};
    while (result.how == merged::end::done) {
        const std::string* least = nullptr;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (next[i] < lines[i].size() && (least == nullptr || lines[i][next[i]] < *least))
                least = &lines[i][next[i]];
        if (least == nullptr) break;
        const std::string line = *least;
        std::vector<std::size_t> equal;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (next[i] < lines[i].size() && lines[i][next[i]] == line) equal.push_back(i);
        bool write = false;
        if (mode == set_mode::intersect) {
            write = equal.size() == lines.size();
        } else if (equal[0] == 0) {
            write = equal.size() == 1;
            equal.resize(write ? 1 : 2);
        }
        if (write) out.add(line);
        for (std::size_t i : equal)
            if (!passed(lines, next, i, line, result)) break;
    }
    return coded_as_merged(out.plain, result);
}

}  // namespace reference
