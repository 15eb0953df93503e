// SPDX-License-Identifier: MIT
// The same jobs done the straightforward way, for comparison only: stdio,
// a line at a time, output flushed after every line.
// Usage: naive trunc|expand < IN > OUT
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool read_line(std::string& line) {
    line.clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') line += static_cast<char>(c);
    // A final line without a line feed still counts, and so does an empty line; only end of input
    // with nothing read gives false.
    return c != EOF || !line.empty();
}

int trunc_lines() {
    std::string prev, line;
    while (read_line(line)) {
        std::size_t same = 0;
        while (same < line.size() && same < prev.size() && line[same] == prev[same]) ++same;
        // The count goes out as one byte, so 255 is the most it can hold.
        if (same > 255) {
            std::fputs("same count exceeded 255 characters, aborted", stderr);
            return 1;
        }
        // After "/usr/lib", the line "/usr/local" becomes byte 6 and "ocal".
        std::putchar(static_cast<int>(same));
        std::fwrite(line.data() + same, 1, line.size() - same, stdout);
        std::putchar('\n');
        std::fflush(stdout);
        prev.swap(line);
    }
    return 0;
}

int expand_lines() {
    std::string prev, rest;
    int count;
    // Taken before read_line, so a count of 10 is not mistaken for a line feed.
    while ((count = std::getchar()) != EOF) {
        if (!read_line(rest)) break;
        // The restored line stays in prev for the next record: 6 and "ocal" after "/usr/lib" give
        // "/usr/local".
        if (static_cast<std::size_t>(count) <= prev.size()) prev = prev.substr(0, count) + rest;
        std::fwrite(prev.data(), 1, prev.size(), stdout);
        std::putchar('\n');
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "trunc") == 0) return trunc_lines();
    if (argc == 2 && std::strcmp(argv[1], "expand") == 0) return expand_lines();
    // Status 2 tells bad usage from the 1 of trunc_lines.
    std::fputs("usage: naive trunc|expand\n", stderr);
    return 2;
}
