// SPDX-License-Identifier: MIT
// unpack: writes the coded stream of a packed file (.fcz) on standard
// output, every byte of it checked; with -t checks only.
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/pack.h>
#include <frontcode/version.h>

#include "cli.h"
#include "descriptors.h"
#include "options.h"
#include "packed.h"

#ifndef FRONTCODE_PROGRAM_NAME
#define FRONTCODE_PROGRAM_NAME "unpack"
#endif

namespace {

// A ceiling for runs without -T; a machine with fewer processors uses fewer threads.
constexpr unsigned default_threads = 4;

constexpr cli::option options[] = {
    {'t', 't', "test", "", "check only, write nothing"},
    {'T', 'T', "threads", "THREADS",
     "blocks read at once (default 4, at most one per processor); 0: one per processor"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-t] [-T THREADS] [FILE]",
    "Write the coded stream of the packed FILE (or of standard input, a regular\n"
    "file) on standard output, checking every block, count and check on the way.\n",
    options,
    "Exit status: 0 when the file is whole; 1 when it is damaged or not a packed\n"
    "file, or on a read or write error; 2 for bad usage.\n",
};

}  // namespace

int main(int argc, char** argv) {
    // threads_given is kept apart from threads because 0 is a valid argument, meaning one per
    // processor, and could not also stand for "not given".
    bool test = false, threads_given = false;
    unsigned threads = 0;
    cli::command_line args(program, argc, argv);
    for (cli::given o; args.next(o);) {
        if (o.key == 't') test = true;
        if (o.key == 'T') {
            const auto [end, error] =
                std::from_chars(o.argument.data(), o.argument.data() + o.argument.size(), threads);
            // Refuses trailing characters, as in "4x", and numbers too large for unsigned, as well
            // as counts above 256.
            if (error != std::errc{} || end != o.argument.data() + o.argument.size() || o.argument.empty() ||
                threads > 256)
                return cli::usage_error(program, "threads are a number from 0 to 256");
            threads_given = true;
        }
    }
    if (args.ended()) return args.status();
    if (args.operands().size() > 1) return cli::usage_error(program, "one file at most");
    // No operand and a lone - both mean standard input. The copy gives open() a terminated string,
    // and name may view it because it lives until main returns.
    const std::string file = args.operands().empty() ? "-" : std::string(args.operands()[0]);
    if (!threads_given) {
        const unsigned cores = std::thread::hardware_concurrency();
        // hardware_concurrency() may return 0 when the count is unknown, and one thread is used
        // then. Otherwise 2 processors give 2 threads and 16 give 4.
        threads = cores == 0 ? 1 : std::min(default_threads, cores);
    }

    std::string_view name = "standard input";
    int fd = STDIN_FILENO;
    if (file != "-") {
        name = file;
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, 1);
    }
    int error = 0;
    const frontcode::fd_positioned in(fd, error);
    // A pipe is read in order, on this thread, its index held against
    // what was seen once it comes.
    const bool in_order = error == ESPIPE;
    // ESPIPE only means that the input cannot be read by position, so it selects the reading in
    // order; other errors end the run.
    if (error != 0 && !in_order) {
        cli::say({"read error on ", name, ": ", std::strerror(error), ", aborted"});
        return 1;
    }
    if (!test && cli::refuse_same_file(fd, name, STDOUT_FILENO, "standard output")) return 1;
    frontcode::fd_sink out(STDOUT_FILENO);
    // Taken before a byte is written, because after a failed write cut_back() needs the place
    // where this run's output began.
    const cli::output_start start = cli::where_output_starts(STDOUT_FILENO);
    if (!test) cli::enlarge_pipe(STDOUT_FILENO);
    frontcode::fd_source stream(fd);
    if (in_order) cli::enlarge_pipe(fd);
    // A null sink makes either call check without writing. Only unpack() takes the thread count,
    // so -T is checked but has no effect on a pipe.
    const frontcode::unpack_result r = in_order ? frontcode::unpack_stream(stream, test ? nullptr : &out)
                                                : frontcode::unpack(in, test ? nullptr : &out, threads);
    using frontcode::unpack_status;
    switch (r.code) {
    case unpack_status::done:
        // With -t nothing went to the sink, so there is no close whose error could matter.
        if (test) return 0;
        if (const int close_error = out.close(); close_error != 0)
            return cli::fail_on("write error on standard output", close_error);
        return 0;
    case unpack_status::write_error:
        cli::cut_back(STDOUT_FILENO, start, r.written);
        return cli::fail_on("write error on standard output", r.error);
    // Reached for input that is not packed, damage, read errors and a lack of memory or threads.
    // packed_failure() words the message and returns the 1 passed to it.
    default: return cli::packed_failure(name, r, 1);
    }
}
