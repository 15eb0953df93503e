// Fuzz target: any bytes through the compressor's and then the expander's
// line routines must come back as they went in, with a final line feed added,
// unless two consecutive lines share more than 255 bytes: then, and only then,
// the compressor stops, with the records before that line complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "harness.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the buffer size, so that lines fall across refills.
    const std::size_t buffer = harness::smallest + data[0] % 64 * 7;
    const std::string_view plain(reinterpret_cast<const char*>(data + 1), size - 1);

    const harness::trunc_run coded = harness::run_trunc(plain, buffer, buffer);
    const reference::coded expected = reference::encode(plain);
    if (coded.aborted != expected.aborted || coded.out != expected.bytes) std::abort();

    // What was coded comes back: all of it, or the lines before the abort.
    const std::string back = harness::run_expand(coded.out, buffer, buffer);
    if (back != (expected.aborted ? reference::decode(expected.bytes) : reference::with_final_line_feed(plain)))
        std::abort();
    return 0;
}
