// SPDX-License-Identifier: MIT
// The codec alone, in every instruction set this processor runs: each data
// file read into memory, coded or restored into /dev/null, so that only the
// line routines and the byte layer are timed.
// The step-wise encoder and decoder are timed as a caller drives them, in
// 256 KiB pieces, beside encode and decode; the decoded size of a coded
// file beside decoding it in memory at once, into a buffer of that size.
// Usage: line_bench [benchmark flags] FILE...   (bench/run --instruction-sets runs it)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bounds.h"
#include "harness.h"
#include "reference.h"

namespace {

frontcode::default_buffers work;

std::string read_file(const char* path) {
    std::string bytes;
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return bytes;
    char chunk[1 << 16];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(n));
    close(fd);
    return bytes;
}

void run(benchmark::State& state, const std::string& input, harness::instruction_set v, bool expanding) {
    const int null_fd = open("/dev/null", O_WRONLY);
    const auto lines = static_cast<double>(std::count(input.begin(), input.end(), '\n'));
    for (auto _ : state) {
        frontcode::memory_source in(input);
        frontcode::fd_sink out(null_fd);
        const frontcode::result r =
            expanding ? frontcode::decode_with(v, in, out, work) : frontcode::encode_with(v, in, out, work);
        if (!r) state.SkipWithError("the run failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["lines"] =
        benchmark::Counter(lines * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    close(null_fd);
}

// The step-wise core as a caller keeping the loop drives it: the input in
// pieces of the default buffer size, the output into a buffer of that size,
// written to /dev/null whenever it is full.
template <class Coder, class Call>
void run_steps(benchmark::State& state, const std::string& input, Call call) {
    const int null_fd = open("/dev/null", O_WRONLY);
    static unsigned char out_buf[frontcode::default_buffer_size];
    for (auto _ : state) {
        Coder coder;
        std::size_t fed = 0;
        frontcode_in in{input.data(), 0, 0};
        frontcode_out out{out_buf, sizeof out_buf, 0};
        for (int status = FRONTCODE_MORE; status == FRONTCODE_MORE;) {
            if (in.pos == in.size && fed < input.size()) {
                const std::size_t n = std::min(frontcode::default_buffer_size, input.size() - fed);
                in = {input.data() + fed, n, 0};
                fed += n;
            }
            status = static_cast<int>((coder.*call)(out, in, fed == input.size()));
            if (out.pos == out.size || status != FRONTCODE_MORE) {
                if (write(null_fd, out_buf, out.pos) < 0) state.SkipWithError("write failed");
                out.pos = 0;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    close(null_fd);
}

// The decoded size in one instruction set, and the one-call decoding it sizes.
void run_decoded_size(benchmark::State& state, const std::string& coded, harness::instruction_set v) {
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(coded.data()), coded.size());
    for (auto _ : state) benchmark::DoNotOptimize(frontcode::decoded_size_with(v, bytes, SIZE_MAX));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coded.size()));
}

void run_decode_buffer(benchmark::State& state, const std::string& coded) {
    std::vector<unsigned char> lines(frontcode_decoded_size(coded.data(), coded.size()));
    for (auto _ : state) {
        std::size_t written = 0;
        if (frontcode_decode_buffer(lines.data(), lines.size(), &written, coded.data(), coded.size()) != FRONTCODE_DONE)
            state.SkipWithError("the decoding failed");
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * coded.size()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: line_bench [benchmark flags] FILE...\n");
        return 2;
    }
    // Kept alive for the benchmarks, which refer to them.
    static std::vector<std::string> plain, coded;
    plain.reserve(static_cast<std::size_t>(argc));
    coded.reserve(static_cast<std::size_t>(argc));
    for (int i = 1; i < argc; ++i) {
        plain.push_back(read_file(argv[i]));
        coded.push_back(reference::encode(plain.back()).bytes);
        std::string set = argv[i];
        set = set.substr(set.find_last_of('/') + 1);
        for (harness::instruction_set v : harness::instruction_sets()) {
            const std::string at = set + "/" + harness::name(v);
            benchmark::RegisterBenchmark(("trunc/" + at).c_str(), run, plain.back(), v, false)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("expand/" + at).c_str(), run, coded.back(), v, true)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("decoded-size/" + at).c_str(), run_decoded_size, coded.back(), v)
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("decode-buffer/" + set).c_str(), run_decode_buffer, coded.back())
            ->Unit(benchmark::kMillisecond);
        // The widest instruction set through the step-wise API, beside encode and decode.
        benchmark::RegisterBenchmark(("trunc-steps/" + set).c_str(), [&p = plain.back()](benchmark::State& st) {
            run_steps<frontcode::encoder>(st, p, &frontcode::encoder::encode);
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("expand-steps/" + set).c_str(), [&c = coded.back()](benchmark::State& st) {
            run_steps<frontcode::decoder>(st, c, &frontcode::decoder::decode);
        })->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
