// SPDX-License-Identifier: MIT
// Fuzz target: the merge of up to four streams against the string model.
// The first byte picks how many, whether -u, whether the streams are
// taken as coded bytes as they are (malformed and unsorted ones among them)
// or as plain lines to sort and code first, and for those whether they are
// merged, intersected or subtracted; the second how many bytes a read
// gives, so that lines fall across refills.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "merge_harness.h"
#include "reference.h"

namespace {

// Sorted and coded; a stream that trunc cannot code (two lines sharing more
// than 255 bytes) has every line coded whole instead, as no coder writes it.
std::string sorted_and_coded(std::string_view plain) {
    std::vector<std::string> lines = reference::split_lines(plain);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& line : lines) text += line + '\n';
    const reference::coded c = reference::encode(text);
    if (!c.aborted) return c.bytes;
    std::string whole;
    for (const std::string& line : lines) whole += '\0' + line + '\n';
    return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t count = 1 + data[0] % 4;
    const bool unique = (data[0] & 0x10) != 0, as_coded = (data[0] & 0x20) != 0;
    const std::size_t piece = 1 + data[1] % 64 * 37;
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // The streams are the rest cut at 0xff bytes, up to `count` of them.
    std::vector<std::string> inputs;
    std::size_t start = 0;
    while (inputs.size() < count) {
        const std::size_t cut =
            inputs.size() + 1 == count ? rest.size() : std::min(rest.find('\xff', start), rest.size());
        const std::string_view part = rest.substr(start, cut - start);
        inputs.push_back(as_coded ? std::string(part) : sorted_and_coded(part));
        start = std::min(cut + 1, rest.size());
    }
    // Set operations on sorted streams: the model's order of passing lines
    // is the merge's only where the inputs are in order.
    const unsigned set = as_coded ? 0 : (data[0] >> 6) % 3;
    using frontcode::merge_mode;
    const merge_mode mode = set == 1 ? merge_mode::intersect : set == 2 ? merge_mode::subtract : merge_mode::all;
    const reference::merged want =
        set == 0 ? reference::merge(inputs, unique)
                 : reference::set_merge(
                       inputs, set == 1 ? reference::set_mode::intersect : reference::set_mode::subtract, unique);
    const std::string problem = merge_harness::differs(merge_harness::run(inputs, unique, piece, mode), want);
    if (!problem.empty()) {
        std::fprintf(stderr, "merge (mode %u) of %zu streams%s, reads of %zu: %s\n", set, count, unique ? " (-u)" : "",
                     piece, problem.c_str());
        std::abort();
    }
    return 0;
}
