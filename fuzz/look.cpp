// SPDX-License-Identifier: MIT
// Fuzz target: a prefix lookup on any bytes, step-wise in pieces, must give
// what the tests' model gives from a full decode; on the same lines sorted,
// a lookup through an index (whole, or with one byte of it changed) must
// give the same lines again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <frontcode/look.h>

#include "look_index.h"
#include "reference.h"
#include "report.h"

namespace {

std::span<const unsigned char> as_bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string look_in_pieces(std::string_view coded, std::string_view prefix, std::size_t piece, std::size_t room) {
    frontcode::looker looker(prefix);
    std::string out;
    std::vector<unsigned char> buffer(room);
    std::size_t given = 0;
    for (;;) {
        const std::size_t size = std::min(coded.size() - given, piece);
        frontcode_in in{coded.data() + given, size, 0};
        frontcode_out o{buffer.data(), room, 0};
        const frontcode::step_status status = looker.look(o, in, given + size == coded.size());
        out.append(reinterpret_cast<const char*>(buffer.data()), o.pos);
        given += in.pos;
        if (status != frontcode::step_status::more) return out;
    }
}

std::string look_indexed(std::string_view coded, std::string_view index, std::string_view prefix) {
    std::string out;
    frontcode::string_sink sink(out);
    frontcode::look(as_bytes(coded), as_bytes(index), nullptr, as_bytes(prefix), sink);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t piece = 1 + data[0] % 64, room = 1 + data[1] % 16;
    const std::size_t prefix_size = std::min<std::size_t>(data[2], size - 4);
    const std::string_view prefix(reinterpret_cast<const char*>(data + 4), prefix_size);
    const std::string_view coded(reinterpret_cast<const char*>(data + 4 + prefix_size), size - 4 - prefix_size);
    const std::string expected = reference::look(coded, prefix);
    expect_same("steps", "look", look_in_pieces(coded, prefix, piece, room), expected);
    expect_same("whole", "look", look_indexed(coded, {}, prefix), expected);

    // The same lines sorted, coded as trunc codes them, and indexed with a
    // small stride so that short inputs have restart points.
    std::vector<std::string> lines = reference::split_lines(reference::decode(coded));
    std::sort(lines.begin(), lines.end());
    std::string plain;
    for (const std::string& line : lines) plain += line + '\n';
    const reference::coded sorted = reference::encode(plain);
    if (sorted.aborted) return 0;
    std::string entries, keys, index;
    const std::size_t stride = 8 + data[3] % 64;
    frontcode::index_parts(as_bytes(sorted.bytes), entries, keys, stride);
    frontcode::index_join(as_bytes(sorted.bytes), {}, entries, keys, index, stride);
    // A prefix from the lines themselves as well, so that lookups hit.
    std::vector<std::string> prefixes = {std::string(prefix)};
    if (!lines.empty()) {
        const std::string& line = lines[data[0] % lines.size()];
        prefixes.push_back(line.substr(0, data[1] % (line.size() + 1)));
    }
    for (const std::string& p : prefixes) {
        const std::string expected = reference::look(sorted.bytes, p);
        expect_same("index", "look", look_indexed(sorted.bytes, index, p), expected);
        std::string damaged = index;
        if (!damaged.empty()) {
            damaged[(data[2] * 131 + data[3]) % damaged.size()] ^= static_cast<char>(1 << (data[0] % 8));
            expect_same("damaged index", "look", look_indexed(sorted.bytes, damaged, p), expected);
        }
    }
    return 0;
}
