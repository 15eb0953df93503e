// The codec over in-memory data: a sorted path list read from memory and
// written to /dev/null, so only the line routines and the byte layer are timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <frontcode/codec.h>

#include "reference.h"

namespace {

std::string sorted_paths(std::size_t bytes) {
    std::mt19937 rng(1);
    const char* parts[] = {"usr", "lib", "share", "doc", "x86_64-linux-gnu", "python3", "site-packages",
                           "include", "man", "man1", "locale", "LC_MESSAGES", "icons", "src"};
    std::vector<std::string> lines;
    for (std::size_t total = 0; total < bytes;) {
        std::string path;
        for (int depth = 1 + static_cast<int>(rng() % 7); depth > 0; --depth)
            path += std::string("/") + parts[rng() % std::size(parts)] + std::to_string(rng() % 50);
        total += path.size() + 1;
        lines.push_back(std::move(path));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + '\n';
    return out;
}

frontcode::default_buffers work;

void run(benchmark::State& state, const std::string& input, bool expanding) {
    const int null_fd = open("/dev/null", O_WRONLY);
    const auto lines = static_cast<double>(std::count(input.begin(), input.end(), '\n'));
    for (auto _ : state) {
        frontcode::memory_source in(input);
        frontcode::fd_sink out(null_fd);
        const frontcode::result r = expanding ? frontcode::decode(in, out, work) : frontcode::encode(in, out, work);
        if (!r) state.SkipWithError("the run failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
    state.counters["lines"] = benchmark::Counter(lines * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    close(null_fd);
}

const std::string& plain() {
    static const std::string data = sorted_paths(32 << 20);
    return data;
}

void BM_trunc(benchmark::State& state) { run(state, plain(), false); }
void BM_expand(benchmark::State& state) {
    static const std::string coded = reference::encode(plain()).bytes;
    run(state, coded, true);
}

BENCHMARK(BM_trunc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_expand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
