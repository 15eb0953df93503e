// SPDX-License-Identifier: MIT
// index: writes FILE.fci, the index of the coded file FILE, beside it; the
// old index stays whole until the new one replaces it.
#include "cli.h"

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

int fail(std::string_view what, std::string_view name, int error) {
    cli::say({what, name, ": ", std::strerror(error), ", aborted"});
    return 1;
}

// Writes the index to a new file beside the target and renames it over,
// so that a reader sees the old index or the new one, never part of one.
int write_beside(const std::string& target, const std::string& index, mode_t mode) {
    std::string temporary = target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail("cannot create ", temporary, errno);
    frontcode::fd_sink out(fd);
    int error = fchmod(fd, mode & 0666) != 0 ? errno : 0;
    if (error == 0) error = out.write({reinterpret_cast<const unsigned char*>(index.data()), index.size()});
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (const int closed = out.close(); error == 0) error = closed;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error == 0) return 0;
    unlink(temporary.c_str());
    return fail("write error on ", target, error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        cli::say({"expected one file, aborted"});
        return 1;
    }
    const std::string name = argv[1];
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open ", name, errno);
    struct stat st;
    if (fstat(fd, &st) != 0) return fail("read error on ", name, errno);
    if (!S_ISREG(st.st_mode)) {
        cli::say({"not a regular file: ", name, ", aborted"});
        return 1;
    }
    std::string index;
    try {
        const frontcode::result r = frontcode::make_index(fd, index);
        if (r.code != frontcode::status::done) {
            if (r.error == EAGAIN) {
                cli::say({name, " changed while it was read, aborted"});
                return 1;
            }
            return fail("read error on ", name, r.error);
        }
    } catch (const std::bad_alloc&) {
        return fail("read error on ", name, ENOMEM);
    }
    close(fd);
    return write_beside(name + ".fci", index, st.st_mode);
}
