// Runs a built program with chosen standard streams and collects what it
// writes, feeding its input through a pipe in pieces of a chosen size.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace process {

enum class input { bytes, directory, closed };
enum class output { pipe, dev_full, closed };

struct options {
    std::vector<std::string> args;
    input in = input::bytes;
    output out = output::pipe;
    std::size_t piece = 4096;  // bytes per write into the program's input pipe, at most 4096
    std::chrono::seconds deadline{60};
};

struct result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or 128 + the signal that ended the program
};

result run(const std::string& program, std::string_view in, const options& opts = {});

}  // namespace process
