// SPDX-License-Identifier: MIT
// pack: packs the coded stream on standard input into a packed file (.fcz)
// on standard output: zstd frames cut at record ends, with an index.
#include <charconv>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include <frontcode/pack.h>
#include <frontcode/version.h>

#include "cli.h"
#include "descriptors.h"

#ifndef FRONTCODE_PROGRAM_NAME
#define FRONTCODE_PROGRAM_NAME "pack"
#endif

namespace {

constexpr int refused = 2;  // bad usage, or input that is not a coded stream
constexpr int max_level = 19, max_ultra_level = 22;

constexpr std::string_view usage_text =
    "usage: " FRONTCODE_PROGRAM_NAME " [-LEVEL] [-T THREADS] [-B SIZE] < coded > packed.fcz\n";
constexpr std::string_view help_text =
    "Packs the coded stream on standard input into a packed file on standard output:\n"
    "blocks of whole records, each a zstd frame, with an index, checks and a seek table.\n"
    "\n"
    "  -LEVEL      zstd's compression level, 1 to 19 (default 3); up to 22 with --ultra\n"
    "  -T THREADS  blocks compressed at once (default 1); 0: one per processor\n"
    "  -B SIZE     coded bytes a block holds, from 4K, with K or M (default 1M, 2M from -17)\n"
    "  --help      this text      --version  the version\n";

int usage() {
    cli::say({usage_text.substr(0, usage_text.size() - 1)});
    return refused;
}

bool number(std::string_view text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// SIZE in bytes, or with K or M.
bool size_of(std::string_view text, std::size_t& size) {
    unsigned long long scale = 1, value = 0;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024 * 1024;
    if (scale != 1) text.remove_suffix(1);
    if (!number(text, value) || value > (1ULL << 30) / scale) return false;
    size = static_cast<std::size_t>(value * scale);
    return true;
}

void write_out(std::string_view text) {
    frontcode::fd_sink out(STDOUT_FILENO);
    (void)out.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace

int main(int argc, char** argv) {
    frontcode::pack_options options;
    bool ultra = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            if (i + 1 < argc) return usage();  // no files: standard input only
            break;
        }
        if (arg == "--help") {
            write_out(usage_text);
            write_out(help_text);
            return 0;
        }
        if (arg == "--version") {
            write_out(FRONTCODE_PROGRAM_NAME " (frontcode) " FRONTCODE_VERSION_STRING "\n");
            return 0;
        }
        if (arg == "--ultra") {
            ultra = true;
            continue;
        }
        if (arg.size() < 2 || arg[0] != '-') return usage();
        arg.remove_prefix(1);
        unsigned long long value = 0;
        if (arg[0] == 'T' || arg[0] == 'B') {
            const char option = arg[0];
            std::string_view text = arg.substr(1);
            if (text.empty()) {
                if (++i == argc) return usage();
                text = argv[i];
            }
            if (option == 'T') {
                if (!number(text, value) || value > 256) return usage();
                options.threads = static_cast<unsigned>(value);
            } else if (!size_of(text, options.block_size) || options.block_size < 4096) {
                cli::say({"a block size is from 4K (4096 bytes) to 1G, aborted"});
                return refused;
            }
            continue;
        }
        if (!number(arg, value) || value < 1 || value > max_ultra_level) return usage();
        options.level = static_cast<int>(value);
    }
    if (options.level > max_level && !ultra) {
        cli::say({"levels above 19 need --ultra, aborted"});
        return refused;
    }
    if (cli::output_is_unread_input(STDIN_FILENO, STDOUT_FILENO)) {
        cli::say({"standard input and standard output are the same file, aborted"});
        return 1;
    }
    cli::enlarge_pipe(STDIN_FILENO);
    cli::enlarge_pipe(STDOUT_FILENO);
    frontcode::fd_source in(STDIN_FILENO);
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::pack_result r = frontcode::pack(in, out, options);
    char buffer[24];
    using frontcode::pack_status;
    switch (r.code) {
    case pack_status::done:
        if (const int error = out.close(); error != 0) return cli::fail_on("write error on standard output", error);
        return 0;
    case pack_status::not_coded:
        cli::say({"record ", digits(r.record, buffer),
                  " of standard input reaches past the line before: not a coded stream, aborted"});
        return refused;
    case pack_status::record_too_long:
        cli::say({"record ", digits(r.record, buffer), " of standard input is longer than a block may be (1 GiB), aborted"});
        return 1;
    case pack_status::read_error:
        return cli::fail_on("read error on standard input", r.error);
    case pack_status::write_error:
        return cli::fail_on("write error on standard output", r.error);
    case pack_status::compress_error:
        cli::say({"zstd could not compress a block, aborted"});
        return 1;
    case pack_status::out_of_memory:
        return cli::fail_on("cannot start the threads or buffers", r.error);
    }
    return 1;
}
