// SPDX-License-Identifier: MIT
// Runs a built program with chosen standard streams: either to the end,
// feeding its input through a pipe in pieces of a chosen size and collecting
// what it writes, or started with pipes that a test drives itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace process {

enum class input { bytes, directory, closed, file };
enum class output { pipe, dev_full, closed, file };

struct options {
    std::vector<std::string> args;
    input in = input::bytes;
    output out = output::pipe;
    std::string file;          // for input::file and output::file
    std::string out_file;      // for output::file instead, when set
    bool append = false;       // output::file is opened for appending, else read-write at its start
    std::size_t piece = 4096;  // bytes per write into the program's input pipe, at most 4096
    // When set, the largest file the program may write (RLIMIT_FSIZE, with
    // SIGXFSZ ignored): a write across it is short and the next fails with
    // EFBIG, as on a disk that fills up, with no filesystem to fill.
    std::uint64_t file_size_limit = 0;
    std::chrono::seconds deadline{60};
};

struct result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or 128 + the signal that ended the program
};

result run(const std::string& program, std::string_view in, const options& opts = {});

// A started program and the ends of its pipes (-1 where a stream is not a pipe).
struct child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
};

child start(const std::string& program, const options& opts = {});

// Waits for the program to end: its exit status, or 128 + the signal that ended it.
int wait_status(pid_t pid);

// Reads exactly n bytes from fd within the deadline, or what came before it.
std::string read_within(int fd, std::size_t n, int deadline_ms);

}  // namespace process
