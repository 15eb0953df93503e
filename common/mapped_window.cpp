// SPDX-License-Identifier: MIT
// A mapped file's windows, and the guard that turns a file cut short under
// the mapping into a read error. Apart from mapped_source's read(), so that
// the codec's core, which codes windows, needs nothing of the C++ runtime.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/io.h>

#include "mapped.h"

namespace frontcode {

namespace {

// The guard of this thread's window being coded, if any.
thread_local bus_guard* active_guard = nullptr;
struct sigaction previous_action;

void on_bus_error(int signal, siginfo_t* info, void* context) {
    bus_guard* const guard = active_guard;
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    if (guard != nullptr && address >= guard->begin && address < guard->end) siglongjmp(guard->jump, 1);
    // Not a window's: what would have happened without this handler.
    if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
        previous_action.sa_sigaction(signal, info, context);
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(signal);
    } else {
        // The default action, when the faulting access runs again.
        std::signal(SIGBUS, SIG_DFL);
    }
}

void install_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
}

pthread_once_t handler_installed = PTHREAD_ONCE_INIT;

}  // namespace

bool guarded(bus_guard& guard, void (*work)(void*), void* context) noexcept {
    pthread_once(&handler_installed, install_handler);
    if (sigsetjmp(guard.jump, 1) != 0) {
        active_guard = nullptr;
        return false;
    }
    active_guard = &guard;
    work(context);
    active_guard = nullptr;
    return true;
}

void mapped_source::unmap() noexcept {
    if (map_ != nullptr) munmap(map_, map_size_);
    map_ = nullptr;
    map_size_ = 0;
    left_ = {};
}

std::span<const unsigned char> mapped_source::next_window(int& error) noexcept {
    unmap();
    if (!mapping_) return {};
    if (!started_) {
        started_ = true;
        struct stat st;
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        if (at < 0 || fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            mapping_ = false;  // read(2) it is
            return {};
        }
        offset_ = static_cast<std::uint64_t>(at);
        size_ = std::max(offset_, static_cast<std::uint64_t>(st.st_size));
    }
    if (offset_ == size_) {
        // The end of the mapping: read(2) goes on from there, as if it had
        // read all that was mapped.
        mapping_ = false;
        if (lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) error = errno;
        return {};
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset_ / page * page;
    const std::uint64_t end = std::min(size_, start + mapped_window);
    map_size_ = static_cast<std::size_t>(end - start);
    map_ = mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(start));
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        map_size_ = 0;
        error = errno;
        return {};
    }
    madvise(map_, map_size_, MADV_SEQUENTIAL);  // advice only
    const auto* base = static_cast<const unsigned char*>(map_);
    left_ = {base + (offset_ - start), static_cast<std::size_t>(end - offset_)};
    offset_ = end;
    return left_;
}

}  // namespace frontcode
