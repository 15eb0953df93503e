// Fuzz target: any bytes through the encoder and then the decoder must come
// back as they went in, with a final line feed added, unless two consecutive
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
    // The first byte picks the buffer size, so that lines fall across refills.
    const std::size_t buffer = harness::smallest + data[0] % 64 * 7;
    const std::string_view plain(reinterpret_cast<const char*>(data + 1), size - 1);

    const harness::run coded = harness::run_trunc(plain, buffer, buffer);
    const reference::coded expected = reference::encode(plain);
    if (coded.aborted() != expected.aborted) {
        std::fprintf(stderr, "encode %s\n", expected.aborted ? "went on past an overlong prefix" : "stopped early");
        std::abort();
    }
    expect_same("encode", coded.out, expected.bytes);

    // What was coded comes back: all of it, or the lines before the abort.
    expect_same("decode", harness::run_expand(coded.out, buffer, buffer),
                expected.aborted ? reference::decode(expected.bytes) : reference::with_final_line_feed(plain));
    return 0;
}
