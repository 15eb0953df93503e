// SPDX-License-Identifier: MIT
// look: writes the lines of a sorted coded stream that begin with a prefix,
// through FILE.fci when that index describes FILE as it is now.
#include "cli.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/look.h>

namespace {

constexpr int found = 0, none = 1, failure = 2;

int fail(std::string_view what, std::string_view name, int error) {
    cli::say({what, name, ": ", std::strerror(error), ", aborted"});
    return failure;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        cli::say({"expected a prefix and at most one file, aborted"});
        return failure;
    }
    const std::string_view prefix = argv[1];
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (argc == 3) {
        name = argv[2];
        fd = open(argv[2], O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("cannot open ", name, errno);
        // No index, or one that cannot be opened: the lookup reads the file.
        index = open((std::string(name) + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::look_result r = frontcode::look(
        fd, index, {reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()}, out);
    if (r.code == frontcode::status::read_error) return fail("read error on ", name, r.error);
    if (r.code == frontcode::status::write_error) return fail("write error on ", "standard output", r.error);
    if (const int error = out.close(); error != 0) return fail("write error on ", "standard output", error);
    return r.found != 0 ? found : none;
}
