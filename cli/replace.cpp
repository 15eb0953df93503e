// SPDX-License-Identifier: MIT
// Replacing a file whole through a new file beside it, and writing an index
// that way.
#include "replace.h"

#include "cli.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/look.h>

namespace cli {

namespace {

// The new file of the replacement under way (a program makes one at a
// time), removed on the signals that end a run, so that a run ended by one
// leaves nothing beside its target, as a failed run leaves nothing.
char pending[PATH_MAX + 8];
volatile std::sig_atomic_t is_pending = 0;
ending_signals taken;

extern "C" void remove_pending(int signal) {
    if (is_pending != 0) unlink(pending);
    end_as_before(taken, signal);
}

void watch(const std::string& name) noexcept {
    is_pending = 0;
    if (name.size() >= sizeof pending) return;  // too long to copy: left to the destructor
    std::memcpy(pending, name.c_str(), name.size() + 1);
    is_pending = 1;
    static bool watching = false;
    if (watching) return;
    watching = true;
    take_ending_signals(taken, &remove_pending);
}

}  // namespace

replacement::~replacement() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    is_pending = 0;
}

int replacement::create(const std::string& target, mode_t mode) {
    target_ = target;
    std::string name = target + ".XXXXXX";
    fd_ = mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return errno;
    temporary_ = name;
    watch(temporary_);
    return fchmod(fd_, mode) != 0 ? errno : 0;
}

int replacement::commit() {
    int error = fsync(fd_) != 0 ? errno : 0;
    if (::close(fd_) != 0 && error == 0) error = errno;
    fd_ = -1;
    if (error == 0 && rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
    // A signal before this finds the name gone: the unlink fails harmlessly.
    if (error == 0) {
        temporary_.clear();
        is_pending = 0;
    }
    return error;
}

mode_t mode_for(const std::string& target) {
    struct stat st;
    if (stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

std::string replaced_path(std::string_view name) {
    std::string path(name);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;  // a dangling link is replaced itself
    path = real;
    std::free(real);
    return path;
}

int write_index(int fd, const std::string& name, mode_t mode) {
    // The index goes to its new file as it is made, and replaces the old
    // one only when whole.
    const std::string target = name + ".fci";
    replacement file;
    if (const int error = file.create(target, mode & 0666); error != 0)
        return fail("cannot create", target + ".XXXXXX", error, 1);
    const frontcode::result r = frontcode::make_index(fd, file.fd());
    if (r.code == frontcode::status::unsorted) return fail_at_line(r.line, name, out_of_order, 2);
    if (r.code == frontcode::status::out_of_memory) return out_of_memory(1);
    if (r.error == EAGAIN) {
        say({name, " changed while it was read, aborted"});
        return 1;
    }
    if (r.code == frontcode::status::write_error) return fail("write error on", target, r.error, 1);
    if (r.code != frontcode::status::done) return fail("read error on", name, r.error, 1);
    if (const int error = file.commit(); error != 0) return fail("write error on", target, error, 1);
    return 0;
}

}  // namespace cli
