// SPDX-License-Identifier: MIT
// unpack: writes the coded stream of a packed file (.fcz) on standard
// output, every byte of it checked; with -t checks only.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/pack.h>
#include <frontcode/version.h>

#include "cli.h"
#include "descriptors.h"

#ifndef FRONTCODE_PROGRAM_NAME
#define FRONTCODE_PROGRAM_NAME "unpack"
#endif

namespace {

constexpr int refused = 2;  // bad usage
constexpr unsigned default_threads = 4;

constexpr std::string_view usage_text = "usage: " FRONTCODE_PROGRAM_NAME " [-t] [-T THREADS] [FILE]\n";
constexpr std::string_view help_text =
    "Writes the coded stream of the packed file FILE (or standard input, a regular file)\n"
    "on standard output, checking every block, count and check on the way.\n"
    "\n"
    "  -t          check only, write nothing\n"
    "  -T THREADS  blocks read at once (default 4, at most one per processor); 0: one per processor\n"
    "  --help      this text      --version  the version\n";

int usage() {
    cli::say({usage_text.substr(0, usage_text.size() - 1)});
    return refused;
}

void write_out(std::string_view text) {
    frontcode::fd_sink out(STDOUT_FILENO);
    (void)out.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

int damaged(std::string_view name, const frontcode::unpack_result& r) {
    using frontcode::damage_at;
    char block[24], blocks[24];
    switch (r.where) {
    case damage_at::block:
        cli::say({name, ": block ", digits(r.block + 1, block), " of ", digits(r.blocks, blocks), " damaged, aborted"});
        break;
    case damage_at::start:
        cli::say({name, ": start of the packed file damaged, aborted"});
        break;
    case damage_at::seek_table:
        cli::say({name, ": seek table damaged, or the file cut short, aborted"});
        break;
    case damage_at::footer:
        cli::say({name, ": footer damaged, aborted"});
        break;
    case damage_at::index:
        cli::say({name, ": index damaged, aborted"});
        break;
    case damage_at::stream:
    case damage_at::none:
        cli::say({name, ": the stream's check failed, aborted"});
        break;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool test = false, options_end = false;
    unsigned threads = 0;
    bool threads_given = false;
    const char* file = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_end && arg == "--") {
            options_end = true;
            continue;
        }
        if (!options_end && arg == "--help") {
            write_out(usage_text);
            write_out(help_text);
            return 0;
        }
        if (!options_end && arg == "--version") {
            write_out(FRONTCODE_PROGRAM_NAME " (frontcode) " FRONTCODE_VERSION_STRING "\n");
            return 0;
        }
        if (!options_end && arg == "--test") {
            test = true;
            continue;
        }
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            if (file != nullptr) return usage();
            file = argv[i];
            continue;
        }
        for (std::size_t k = 1; k < arg.size(); ++k) {
            if (arg[k] == 't') {
                test = true;
                continue;
            }
            if (arg[k] != 'T') return usage();
            std::string_view text = arg.substr(k + 1);
            if (text.empty()) {
                if (++i == argc) return usage();
                text = argv[i];
            }
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), threads);
            if (error != std::errc{} || end != text.data() + text.size() || threads > 256) return usage();
            threads_given = true;
            break;
        }
    }
    if (!threads_given) {
        const unsigned cores = std::thread::hardware_concurrency();
        threads = cores == 0 ? 1 : std::min(default_threads, cores);
    }

    std::string_view name = "standard input";
    int fd = STDIN_FILENO;
    if (file != nullptr && std::string_view(file) != "-") {
        name = file;
        fd = open(file, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            cli::say({"cannot open ", name, ": ", std::strerror(error), ", aborted"});
            return 1;
        }
    }
    int error = 0;
    const frontcode::fd_positioned in(fd, error);
    if (error == ESPIPE) {
        cli::say({name, " is not a regular file: a packed file is read from its end, aborted"});
        return 1;
    }
    if (error != 0) {
        cli::say({"read error on ", name, ": ", std::strerror(error), ", aborted"});
        return 1;
    }
    if (!test && cli::output_is_unread_input(fd, STDOUT_FILENO)) {
        cli::say({name, " and standard output are the same file, aborted"});
        return 1;
    }
    frontcode::fd_sink out(STDOUT_FILENO);
    const cli::output_start start = cli::where_output_starts(STDOUT_FILENO);
    if (!test) cli::enlarge_pipe(STDOUT_FILENO);
    const frontcode::unpack_result r = frontcode::unpack(in, test ? nullptr : &out, threads);
    using frontcode::unpack_status;
    switch (r.code) {
    case unpack_status::done:
        if (test) return 0;
        if (const int close_error = out.close(); close_error != 0)
            return cli::fail_on("write error on standard output", close_error);
        return 0;
    case unpack_status::not_packed:
        cli::say({name, ": not a packed file, aborted"});
        return 1;
    case unpack_status::damaged:
        return damaged(name, r);
    case unpack_status::read_error:
        cli::say({"read error on ", name, ": ", std::strerror(r.error), ", aborted"});
        return 1;
    case unpack_status::write_error:
        cli::cut_back(STDOUT_FILENO, start, r.written);
        return cli::fail_on("write error on standard output", r.error);
    case unpack_status::out_of_memory:
        return cli::fail_on("cannot start the threads or buffers", r.error);
    }
    return 1;
}
