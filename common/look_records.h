// SPDX-License-Identifier: MIT
// Walking the whole records of a coded stream in memory, their line feeds
// found 64 bytes at a time: the lookup's buffered paths.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <frontcode/format.h>

#include "isa/block.h"
#include "isa/portable.h"
#include "records.h"
#if defined(__SSE2__)
#include "isa/sse2.h"
#endif

namespace frontcode::look_records {

// Bit i set where block[i] is a line feed.
inline std::uint64_t line_feeds(const unsigned char* block) noexcept {
#if defined(__SSE2__)
    return isa::sse2::steps::byte_mask(block, record_end);
#else
    return isa::portable::steps::byte_mask(block, record_end);
#endif
}

// The first line feed of n bytes, or null; from may be null when n is 0.
inline const unsigned char* find_end(const unsigned char* from, std::size_t n) noexcept {
    return n != 0 ? static_cast<const unsigned char*>(std::memchr(from, record_end, n)) : nullptr;
}

// Calls visit(start, lf) for each record standing whole from `from` on, its
// line feed found 64 bytes at a time, while it returns true; returns where
// the records it passed end.
template <class Visit>
const unsigned char* for_whole_records(const unsigned char* from, const unsigned char* end, Visit visit) noexcept {
    const unsigned char* p = from;
    bool end_before = true;  // p starts a record
    for (const unsigned char* block = from; end - block >= static_cast<std::ptrdiff_t>(isa::block);
         block += isa::block) {
        for (std::uint64_t ends = record_ends(line_feeds(block), end_before); ends != 0; ends &= ends - 1) {
            const unsigned char* lf = block + std::countr_zero(ends);
            if (!visit(p, lf)) return p;
            p = lf + 1;
        }
    }
    while (end - p >= 2) {
        const unsigned char* lf = find_end(p + 1, static_cast<std::size_t>(end - p - 1));
        if (lf == nullptr || !visit(p, lf)) break;
        p = lf + 1;
    }
    return p;
}

}  // namespace frontcode::look_records
