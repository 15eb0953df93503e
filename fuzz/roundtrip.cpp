// SPDX-License-Identifier: MIT
// Fuzz target: any bytes through the encoder and then the decoder, in every
// instruction set the processor runs, must come back as they
// went in, with a final line feed added, unless two consecutive
// lines share more than 255 bytes: then, and only then, the encoder stops,
// with the records before that line complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness.h"
#include "reference.h"
#include "report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the buffer size, so that lines fall across
    // refills; a quarter of its values give buffers of 20 to 32 KiB, room
    // for the loop that codes its input a piece of 8 KiB at a time, its
    // records in twice that (it is taken from a buffer's second fill on).
    const std::size_t buffer =
        data[0] < 192 ? harness::smallest + data[0] % 64 * 7 : std::size_t{20} * 1024 + data[0] % 4 * 4096;
    const std::string_view plain(reinterpret_cast<const char*>(data + 1), size - 1);

    const reference::coded expected = reference::encode(plain);
    const std::string back =
        expected.aborted ? reference::decode(expected.bytes) : reference::with_final_line_feed(plain);
    // Every instruction set this processor runs, each against the model.
    for (harness::instruction_set v : harness::instruction_sets()) {
        const harness::outcome coded = harness::run_trunc(plain, buffer, buffer, v);
        if (coded.aborted() != expected.aborted) {
            std::fprintf(stderr, "encode (%s) %s\n", harness::name(v),
                         expected.aborted ? "went on past an overlong prefix" : "stopped early");
            std::abort();
        }
        expect_same(harness::name(v), "encode", coded.out, expected.bytes);
        // What was coded comes back: all of it, or the lines before the abort.
        expect_same(harness::name(v), "decode", harness::run_expand(coded.out, buffer, buffer, v), back);
    }
    return 0;
}
