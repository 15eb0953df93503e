// SPDX-License-Identifier: MIT
// pack: packs the coded stream on standard input into a packed file (.fcz)
// on standard output: zstd frames cut at record ends, with an index.
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <frontcode/pack.h>
#include <frontcode/version.h>

#include "cli.h"
#include "descriptors.h"
#include "options.h"

#ifndef FRONTCODE_PROGRAM_NAME
// Used only when the build has not already defined the name shown in --help, --version and usage
// errors.
#define FRONTCODE_PROGRAM_NAME "pack"
#endif

namespace {

constexpr int refused = cli::usage_status;  // bad usage, or input that is not a coded stream
// Two limits, because a level from 20 to 22 is valid only together with --ultra, which may come
// later on the command line.
constexpr int max_level = 19, max_ultra_level = 22;

constexpr cli::option options[] = {
    {'T', 'T', "threads", "THREADS", "blocks compressed at once (default 1); 0: one per processor"},
    {'B', 'B', "block-size", "SIZE", "coded bytes a block holds, from 4K, with K or M (default 256K, 768K from -17)"},
    {256, '\0', "ultra", "", "allow levels 20 to 22"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-LEVEL] [-T THREADS] [-B SIZE] < CODED > PACKED.fcz",
    "Pack the coded stream on standard input into a packed file on standard output:\n"
    "blocks of whole records, each a zstd frame, with an index, checks and a seek\n"
    "table. -LEVEL is zstd's compression level, 1 to 19 (default 3).\n",
    options,
    "Exit status: 0 when the packed file is complete; 1 on a read or write error;\n"
    "2 for bad usage, or input that is not a coded stream.\n",
};

// The whole text has to be digits: from_chars takes no sign or leading blank for an unsigned type,
// the end check refuses "12x", and a number too large for the type comes back as an error.
bool number(std::string_view text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// SIZE in bytes, or with K or M.
bool size_of(std::string_view text, std::size_t& size) {
    unsigned long long scale = 1, value = 0;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) scale = 1ULL << 10;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1ULL << 20;
    // A bare "K" leaves an empty text here, which number() then refuses.
    if (scale != 1) text.remove_suffix(1);
    // Dividing the limit by the scale keeps the product below from overflowing: 1024M passes as
    // exactly 1 GiB, and 1025M is refused. size is left as it was on failure.
    if (!number(text, value) || value > (1ULL << 30) / scale) return false;
    size = static_cast<std::size_t>(value * scale);
    return true;
}

// The view points into the caller's buffer, which has to outlive it. The largest 64-bit number has
// 20 digits, so 24 characters are enough, and no terminator is written.
std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace

int main(int argc, char** argv) {
    frontcode::pack_options options;
    bool ultra = false;
    // -LEVEL is zstd's form, a number as an option: taken out first.
    std::vector<char*> rest{argv[0]};
    bool ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        unsigned long long value = 0;
        if (arg == "--") ended = true;
        // "-19" is a level, but "-T4" and "--ultra" are not all digits after the dash and go on to
        // the parser. After -- even "-19" is passed on, as an operand.
        if (!ended && arg.size() >= 2 && arg[0] == '-' && number(arg.substr(1), value)) {
            // Levels 20 to 22 pass here and are judged after the parse, once it is known whether
            // --ultra was given.
            if (value < 1 || value > max_ultra_level) return cli::usage_error(program, "a level is from 1 to 19");
            options.level = static_cast<int>(value);
            continue;
        }
        rest.push_back(argv[i]);
    }
    rest.push_back(nullptr);
    // The parser starts at index 1, so rest keeps argv[0], and the closing null pointer is left
    // out of the count. args holds a pointer into rest, which must not grow from here on.
    cli::command_line args(program, static_cast<int>(rest.size() - 1), rest.data());
    for (cli::given o; args.next(o);) {
        unsigned long long value = 0;
        if (o.key == 'T') {
            if (!number(o.argument, value) || value > 256)
                return cli::usage_error(program, "threads are a number from 0 to 256");
            options.threads = static_cast<unsigned>(value);
        } else if (o.key == 'B') {
            // size_of() checks only the upper limit, so the lower one is checked here: 4K gives
            // 4096 and passes, 4095 does not.
            if (!size_of(o.argument, options.block_size) || options.block_size < 4096)
                return cli::usage_error(program, "a block size is from 4K (4096 bytes) to 1G");
        } else if (o.key == 256) {
            ultra = true;
        }
    }
    // This comes before the checks below, so that --help or a refused option ends the run with its
    // own status and no second message.
    if (args.ended()) return args.status();
    if (!args.operands().empty()) return cli::usage_error(program, "no file is read but standard input");
    if (options.level > max_level && !ultra) return cli::usage_error(program, "levels above 19 need --ultra");
    // Checked before pack() writes anything, since output going to the file being read would
    // change the input under the reader.
    if (cli::refuse_same_file(STDIN_FILENO, "standard input", STDOUT_FILENO, "standard output")) return 1;
    cli::enlarge_pipe(STDIN_FILENO);
    cli::enlarge_pipe(STDOUT_FILENO);
    frontcode::fd_source in(STDIN_FILENO);
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::pack_result r = frontcode::pack(in, out, options);
    char buffer[24];
    using frontcode::pack_status;
    switch (r.code) {
    case pack_status::done:
        // Some write errors are reported only when a file is closed, so success is not returned
        // until the close has succeeded.
        if (const int error = out.close(); error != 0) return cli::fail_on("write error on standard output", error);
        return 0;
    case pack_status::not_coded:
        cli::say({"record ", digits(r.record, buffer),
                  " of standard input reaches past the line before: not a coded stream, aborted"});
        return refused;
    case pack_status::record_too_long:
        cli::say(
            {"record ", digits(r.record, buffer), " of standard input is longer than a block may be (1 GiB), aborted"});
        return 1;
    case pack_status::read_error: return cli::fail_on("read error on standard input", r.error);
    case pack_status::write_error: return cli::fail_on("write error on standard output", r.error);
    case pack_status::compress_error: cli::say({"zstd could not compress a block, aborted"}); return 1;
    case pack_status::out_of_memory: return cli::fail_on("cannot start the threads or buffers", r.error);
    }
    // Every case above returns. Without a default, a compiler can warn when a new pack_status has
    // no case, and such a code would still end in failure.
    return 1;
}
