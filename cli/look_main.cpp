// SPDX-License-Identifier: MIT
// look: writes the lines of a sorted coded stream that begin with a prefix,
// through FILE.fci when that index describes FILE as it is now.
#include "cli.h"
#include "options.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/look.h>

namespace {

// look(1)'s: a line found, none found, a failure or bad usage.
constexpr int found = 0, none = 1, failure = 2;
static_assert(failure == cli::usage_status);

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "PREFIX [FILE]",
    "Write the lines of the sorted coded FILE (standard input when none, or -)\n"
    "that begin with PREFIX, through FILE.fci when that index is current.\n",
    {},
    "Exit status: 0 when a line was found, 1 when none was, 2 on an error.\n",
};

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
    }
    if (args.ended()) return args.status();
    const std::vector<std::string_view>& operands = args.operands();
    if (operands.empty() || operands.size() > 2) return cli::usage_error(program, "expected a prefix and at most one file");
    const std::string_view prefix = operands[0];
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (operands.size() == 2 && operands[1] != "-") {
        name = operands[1];
        const std::string path(name);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, failure);
        // No index, or one that cannot be opened: the lookup reads the file.
        index = open((path + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::look_result r = frontcode::look(
        fd, index, {reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()}, out);
    if (r.code == frontcode::status::read_error) return cli::fail("read error on", name, r.error, failure);
    if (r.code == frontcode::status::write_error) return cli::fail("write error on", "standard output", r.error, failure);
    if (const int error = out.close(); error != 0) return cli::fail("write error on", "standard output", error, failure);
    return r.found != 0 ? found : none;
}
