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

// Whether SIGBUS comes from an access that faulted: kill, raise, tkill and
// sigqueue give codes of zero and below, the kernel's own sending SI_KERNEL.
bool from_a_fault(const siginfo_t* info) noexcept { return info->si_code > 0 && info->si_code != SI_KERNEL; }

// What would have happened without this handler.
void take_previous_action(int number, siginfo_t* info, void* context) noexcept {
    const struct sigaction& before = previous_action;
    // sa_handler and sa_sigaction share their storage: SIG_DFL and SIG_IGN
    // read the same through either.
    if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        if ((before.sa_flags & SA_SIGINFO) != 0)
            before.sa_sigaction(number, info, context);
        else
            before.sa_handler(number);
        return;
    }
    // Ignored, unless it is a fault: the kernel forces the default on those.
    if (before.sa_handler == SIG_IGN && !from_a_fault(info)) return;
    // The default, death by the signal: pending while this handler runs,
    // delivered as it returns.
    struct sigaction fallen {};
    fallen.sa_handler = SIG_DFL;
    sigemptyset(&fallen.sa_mask);
    sigaction(SIGBUS, &fallen, nullptr);
    raise(SIGBUS);
}

void on_bus_error(int number, siginfo_t* info, void* context) {
    bus_guard* const guard = active_guard;
    const auto* address = static_cast<const unsigned char*>(info->si_addr);
    if (guard != nullptr && from_a_fault(info) && address >= guard->begin && address < guard->end)
        siglongjmp(guard->jump, 1);
    take_previous_action(number, info, context);
}

void install_handler() {
    sigaction(SIGBUS, nullptr, &previous_action);
    // Calls interrupted by a signal that is passed on behave as they did:
    // restarted where they were, as they are for an ignored one.
    struct sigaction action = previous_action;
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO | (previous_action.sa_flags & (SA_RESTART | SA_ONSTACK)) |
                      (previous_action.sa_handler == SIG_IGN ? SA_RESTART : 0);
    sigaction(SIGBUS, &action, nullptr);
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
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        error = errno;
        return {};
    }
    if (!started_) {
        started_ = true;
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        if (at < 0 || !S_ISREG(st.st_mode) || at >= st.st_size) {
            mapping_ = false;  // read(2) it is, from where the descriptor stands
            return {};
        }
        offset_ = static_cast<std::uint64_t>(at);
        size_ = static_cast<std::uint64_t>(st.st_size);
    } else if (static_cast<std::uint64_t>(st.st_size) < size_) {
        // Cut short: the next window would fault, and the one just coded
        // may have read zeros where the kernel cleared the rest of the page
        // that holds the new end (a cut there raises nothing).
        error = EIO;
        return {};
    }
    if (offset_ == size_) return read_on(error);
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset_ / page * page;
    const std::uint64_t end = std::min(size_, start + mapped_window);
    map_ = mmap(nullptr, static_cast<std::size_t>(end - start), PROT_READ, MAP_PRIVATE, fd_, static_cast<off_t>(start));
    if (map_ == MAP_FAILED) {
        map_ = nullptr;
        return read_on(error);  // no room to map, or a file that cannot be: read(2) can still read it
    }
    map_size_ = static_cast<std::size_t>(end - start);
    madvise(map_, map_size_, MADV_SEQUENTIAL);  // advice only
    const auto* base = static_cast<const unsigned char*>(map_);
    left_ = {base + (offset_ - start), static_cast<std::size_t>(end - offset_)};
    offset_ = end;
    return left_;
}

std::span<const unsigned char> mapped_source::read_on(int& error) noexcept {
    // As if read(2) had read all that was mapped.
    mapping_ = false;
    if (lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) error = errno;
    return {};
}

}  // namespace frontcode
