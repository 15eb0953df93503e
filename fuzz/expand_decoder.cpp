// SPDX-License-Identifier: MIT
// Fuzz target: any bytes through the decoder, in every instruction set
// the processor runs, must give what the tests' model of the format
// gives, the decoded size its length, and the line decoder the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "bounds.h"
#include "harness.h"
#include "reference.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t buffer = harness::smallest + data[0] % 64 * 7;
    const std::string_view coded(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string expected = reference::decode(coded);
    for (harness::instruction_set v : harness::instruction_sets()) {
        expect_same(harness::name(v), "decode", harness::run_expand(coded, buffer, buffer, v), expected);
        // Read in place from the fuzzer's buffer, which ends where the input does.
        const std::span<const unsigned char> bytes(data + 1, size - 1);
        if (const std::size_t n = frontcode::decoded_size_with(v, bytes, SIZE_MAX); n != expected.size()) {
            std::fprintf(stderr, "decoded size (%s): %zu, not %zu\n", harness::name(v), n, expected.size());
            std::abort();
        }
    }

    frontcode::memory_source in(coded);
    frontcode::line_decoder lines(in);
    std::string all, line;
    while (lines.next(line)) all += line + '\n';
    expect_same("widest", "line_decoder", all, expected);
    return 0;
}
