// SPDX-License-Identifier: MIT
// index: writes FILE.fci, the index of the coded file FILE, beside it; the
// old index stays whole until the new one replaces it.
#include "cli.h"
#include "options.h"
#include "replace.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/version.h>
#if FRONTCODE_PACKED
#include <frontcode/pack.h>
#endif

namespace {

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "FILE",
    "Write FILE.fci, the index of the sorted coded FILE, beside it; a lookup of\n"
    "FILE uses it while FILE is unchanged.\n",
    {},
    "Exit status: 0 when the index is written, 1 on an error, 2 for bad usage\n"
    "or lines out of byte order.\n",
};

int fail(std::string_view what, std::string_view name, int error) { return cli::fail(what, name, error, 1); }

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {}
    if (args.ended()) return args.status();
    if (args.operands().size() != 1) return cli::usage_error(program, "expected one file");
    const std::string name(args.operands()[0]);
    // Not blocking, so that a FIFO is refused, not waited on.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return cli::cannot_open(name, errno, 1);
    struct stat st;
    if (fstat(fd, &st) != 0) return fail("read error on", name, errno);
    if (!S_ISREG(st.st_mode)) {
        cli::say({"not a regular file: ", name, ", aborted"});
        return 1;
    }
#if FRONTCODE_PACKED
    // A packed file holds an index of its own.
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    if (error == 0 && frontcode::kind_of(file, error) == frontcode::file_kind::packed) {
        cli::say({name, " is a packed file: it has an index of its own, and needs none"});
        return 0;
    }
#endif
    return cli::write_index(fd, name, st.st_mode);
}
