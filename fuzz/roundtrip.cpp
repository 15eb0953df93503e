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

namespace {

// Where the compressor must stop: the byte offset of the first line that
// shares more than 255 bytes with the line before it, or npos.
std::size_t first_overlong_line(std::string_view in) {
    std::string_view prev;
    std::size_t start = 0;
    while (start < in.size()) {
        std::size_t lf = in.find('\n', start);
        if (lf == std::string_view::npos) lf = in.size();
        const std::string_view line = in.substr(start, lf - start);
        std::size_t same = 0;
        while (same < line.size() && same < prev.size() && line[same] == prev[same]) ++same;
        if (same > 255) return start;
        prev = line;
        start = lf + 1;
    }
    return std::string_view::npos;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the buffer size, so that lines fall across refills.
    const std::size_t buffer = harness::smallest + data[0] % 64 * 7;
    const std::string_view plain(reinterpret_cast<const char*>(data + 1), size - 1);

    const harness::trunc_run coded = harness::run_trunc(plain, buffer, buffer);
    const std::size_t stop = first_overlong_line(plain);
    check(coded.aborted == (stop != std::string_view::npos));

    const std::string back = harness::run_expand(coded.out, buffer, buffer);
    const std::string_view expected = coded.aborted ? plain.substr(0, stop) : plain;
    std::string want(expected);
    if (!want.empty() && want.back() != '\n') want += '\n';
    check(back == want);
    return 0;
}
