// Fuzz target: any bytes through the decoder, in every version of the vector
// steps the processor runs, must give what a short decoder written straight
// from the format's definition gives, and the line decoder the same lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness.h"
#include "report.h"

namespace {

// Each record: a count byte, a rest up to a line feed or the end. A count
// beyond the previous line stands for that line; a count with nothing after
// it at the end stands for nothing.
std::string decode(std::string_view in) {
    std::string out, prev;
    std::size_t i = 0;
    while (i + 1 < in.size()) {
        const std::size_t count = static_cast<unsigned char>(in[i++]);
        std::string rest;
        while (i < in.size() && in[i] != '\n') rest += in[i++];
        ++i;  // the line feed, or past the end
        if (count <= prev.size()) prev = prev.substr(0, count) + rest;
        out += prev + '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t buffer = harness::smallest + data[0] % 64 * 7;
    const std::string_view coded(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string expected = decode(coded);
    for (harness::version v : harness::versions())
        expect_same(harness::name(v), "decode", harness::run_expand(coded, buffer, buffer, v), expected);

    frontcode::memory_source in(coded);
    frontcode::line_decoder lines(in);
    std::string all, line;
    while (lines.next(line)) all += line + '\n';
    expect_same("widest", "line_decoder", all, expected);
    return 0;
}
