// SPDX-License-Identifier: MIT
// Temporary files numbered in a folder of their own, so that a signal
// handler can remove them all knowing only the folder and the count.
#include "temp_files.h"

#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace cli {
namespace {

char folder[4096];                // empty until made
volatile std::sig_atomic_t made;  // files folder/0 to folder/made-1 may exist

// folder/n, with nothing a signal handler may not call.
void name_of(long n, char (&into)[sizeof folder + 24]) noexcept {
    std::size_t at = 0;
    while (folder[at] != '\0') {
        into[at] = folder[at];
        ++at;
    }
    into[at++] = '/';
    char digits[24];
    std::size_t k = 0;
    do digits[k++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (k != 0) into[at++] = digits[--k];
    into[at] = '\0';
}

void remove_files() noexcept {
    if (folder[0] == '\0') return;
    char name[sizeof folder + 24];
    for (long n = 0; n < made; ++n) {
        name_of(n, name);
        unlink(name);
    }
    rmdir(folder);
}

ending_signals taken;

extern "C" void remove_and_raise(int signal) {
    remove_files();
    end_as_before(taken, signal);
}

bool make_folder() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0') tmp = "/tmp";
    char name[sizeof folder];
    if (std::snprintf(name, sizeof name, "%s/fc-merge.XXXXXX", tmp) >= static_cast<int>(sizeof name)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (mkdtemp(name) == nullptr) return false;
    std::memcpy(folder, name, sizeof folder);
    // A run ended by a signal leaves nothing behind either.
    take_ending_signals(taken, &remove_and_raise);
    return true;
}

}  // namespace

bool temp_files::make(std::string& path, int& fd) {
    if (folder[0] == '\0' && !make_folder()) return false;
    char name[sizeof folder + 24];
    name_of(made, name);
    made = made + 1;  // before it exists, so that a signal removes it
    fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    path = name;
    return true;
}

void temp_files::remove(const std::string& path) { unlink(path.c_str()); }

void temp_files::remove_all() noexcept {
    remove_files();
    folder[0] = '\0';
    made = 0;
}

}  // namespace cli
