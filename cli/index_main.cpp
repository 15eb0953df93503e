// SPDX-License-Identifier: MIT
// index: writes FILE.fci, the index of the coded file FILE, beside it; the
// old index stays whole until the new one replaces it.
#include "cli.h"
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/look.h>

namespace {

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "FILE",
    "Write FILE.fci, the index of the sorted coded FILE, beside it; a lookup of\n"
    "FILE uses it while FILE is unchanged.\n",
    {},
    "Exit status: 0 when the index is written, 1 on an error, 2 for bad usage.\n",
};

int fail(std::string_view what, std::string_view name, int error) { return cli::fail(what, name, error, 1); }

// Writes the index to a new file beside the target and renames it over,
// so that a reader sees the old index or the new one, never part of one.
int write_beside(const std::string& target, const std::string& index, mode_t mode) {
    std::string temporary = target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create", temporary, errno);
    frontcode::fd_sink out(fd);
    int error = fchmod(fd, mode & 0666) != 0 ? errno : 0;
    if (error == 0) error = out.write({reinterpret_cast<const unsigned char*>(index.data()), index.size()});
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (const int closed = out.close(); error == 0) error = closed;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error == 0) return 0;
    unlink(temporary.c_str());
    return fail("write error on", target, error);
}

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
    }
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
    std::string index;
    try {
        const frontcode::result r = frontcode::make_index(fd, index);
        if (r.code == frontcode::status::unsorted) return cli::fail_at_line(r.line, name, cli::out_of_order, 2);
        if (r.code != frontcode::status::done) {
            if (r.error == EAGAIN) {
                cli::say({name, " changed while it was read, aborted"});
                return 1;
            }
            return fail("read error on", name, r.error);
        }
    } catch (const std::bad_alloc&) {
        return fail("read error on", name, ENOMEM);
    }
    close(fd);
    return write_beside(name + ".fci", index, st.st_mode);
}
