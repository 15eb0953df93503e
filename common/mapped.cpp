// SPDX-License-Identifier: MIT
// Regular files read through a mapping: whether one is mapped, and read()
// for callers that take a mapped file as any source (a copy, guarded).
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/io.h>

#include "mapped.h"
#include "reads.h"

namespace frontcode {

bool mapped_source::maps(int fd) noexcept {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const off_t at = lseek(fd, 0, SEEK_CUR);
    return at >= 0 && st.st_size - at >= static_cast<off_t>(mapped_from);
}

// Here, with read(), as it refers to the class's vtable.
mapped_source::~mapped_source() { unmap(); }

std::size_t mapped_source::read(std::span<unsigned char> into, int& error) noexcept {
    while (left_.empty() && mapping_) {
        next_window(error);
        if (error != 0) return 0;
    }
    if (!left_.empty()) {
        // A window cut short raises SIGBUS here too: the copy is guarded.
        const std::size_t n = std::min(into.size(), left_.size());
        const std::span<const unsigned char> pages = mapped_pages();
        bus_guard guard{{}, pages.data(), pages.data() + pages.size()};
        struct copy {
            unsigned char* to;
            const unsigned char* from;
            std::size_t n;
        } job{into.data(), left_.data(), n};
        if (!guarded(
                guard,
                [](void* c) {
                    auto* j = static_cast<copy*>(c);
                    std::memcpy(j->to, j->from, j->n);
                },
                &job)) {
            error = EIO;
            return 0;
        }
        left_ = left_.subspan(n);
        return n;
    }
    return read_file(fd_, into, size_, offset_, error);  // past the mapping's end
}

}  // namespace frontcode
