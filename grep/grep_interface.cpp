// SPDX-License-Identifier: MIT
// The search's C interface: the grepper behind an opaque handle that holds
// a copy of the patterns, and whole searches over descriptors and memory.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <frontcode/c.h>
#include <frontcode/grep.h>

#include "handles.h"

namespace {

using frontcode::handles::descriptor_sink;
using frontcode::handles::given;

// Flag bits other than these two are ignored.
frontcode::grep_options options_of(int flags, unsigned long long max_count) {
    frontcode::grep_options o;
    o.ignore_case = (flags & FRONTCODE_GREP_IGNORE_CASE) != 0;
    o.count_only = (flags & FRONTCODE_GREP_COUNT_ONLY) != 0;
    // Callers in C give 0 for no limit, which becomes UINT64_MAX here. The threaded searches
    // compare with that value and decline any other, so 0 must not go through as it is.
    o.max_count = max_count != 0 ? max_count : UINT64_MAX;
    return o;
}

// The caller's patterns as spans, in `into` (count of them); false when one
// is null with bytes.
bool patterns_of(const void* const* patterns, const std::size_t* sizes, std::size_t count, frontcode::pattern* into) {
    // With a count of 0 the arrays are not touched, so they may be null then.
    for (std::size_t i = 0; i < count; ++i) {
        if (!given(patterns[i], sizes[i])) return false;
        into[i] = {static_cast<const unsigned char*>(patterns[i]), sizes[i]};
    }
    return true;
}

// The patterns' spans for a one-call search: on the stack for a few, else
// allocated for the call.
struct pattern_list {
    frontcode::pattern few[16];
    frontcode::pattern* spans = few;
    std::size_t count = 0;
    // Read together with spans after construction: false with spans null means no memory for the
    // spans, false with spans set means a bad argument.
    bool ok = false;
    pattern_list(const void* const* patterns, const std::size_t* sizes, std::size_t n) noexcept : count(n) {
        if (n != 0 && (patterns == nullptr || sizes == nullptr)) return;
        // 16 patterns still fit the array inside the object; 17 go to the heap.
        if (n > std::size(few)) {
            // A count whose size in bytes would wrap is treated as a failed allocation, since
            // malloc would otherwise be asked for too small a block.
            spans = n > SIZE_MAX / sizeof(frontcode::pattern)
                        ? nullptr
                        : static_cast<frontcode::pattern*>(std::malloc(n * sizeof(frontcode::pattern)));
            if (spans == nullptr) return;
        }
        ok = patterns_of(patterns, sizes, n, spans);
    }
    ~pattern_list() {
        if (spans != few) std::free(spans);
    }
    // spans may point at this object's own array, and a heap block has one owner: a copied list
    // would point into the other object or free the block twice.
    pattern_list(const pattern_list&) = delete;
    pattern_list& operator=(const pattern_list&) = delete;
    // Only the spans belong to the list. The bytes stay the caller's, and the list must outlive
    // the search that uses it.
    std::span<const frontcode::pattern> all() const noexcept { return {spans, count}; }
};

}  // namespace

struct frontcode_grepper {
    frontcode::grepper core;
};

extern "C" {

frontcode_grepper* frontcode_grepper_create(const void* const* patterns, const size_t* sizes, size_t count, int flags,
                                            unsigned long long max_count) {
    if (count != 0 && (patterns == nullptr || sizes == nullptr)) return nullptr;
    // The handle, then the spans, then the patterns' bytes, in one block.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // bytes never passes SIZE_MAX / 2, so the subtraction cannot wrap and neither can the sum
        // below.
        if (!given(patterns[i], sizes[i]) || sizes[i] > SIZE_MAX / 2 - bytes) return nullptr;
        bytes += sizes[i];
    }
    // The handle's size rounded up to where a span may stand: with a size of 20 and an alignment
    // of 8, (20 + 7) / 8 * 8 = 24.
    const std::size_t head = (sizeof(frontcode_grepper) + alignof(frontcode::pattern) - 1) /
                             alignof(frontcode::pattern) * alignof(frontcode::pattern);
    if (count > (SIZE_MAX / 2 - bytes - head) / sizeof(frontcode::pattern)) return nullptr;
    void* memory = std::malloc(head + count * sizeof(frontcode::pattern) + bytes);
    if (memory == nullptr) return nullptr;
    auto* spans = reinterpret_cast<frontcode::pattern*>(static_cast<unsigned char*>(memory) + head);
    auto* copy = reinterpret_cast<unsigned char*>(spans + count);
    for (std::size_t i = 0; i < count; ++i) {
        // An empty pattern may come with a null pointer, which memcpy must not be given even for
        // no bytes.
        if (sizes[i] != 0) std::memcpy(copy, patterns[i], sizes[i]);
        new (spans + i) frontcode::pattern(copy, sizes[i]);
        // Patterns of 2, 0 and 3 bytes start at 0, 2 and 2 in the copy; the empty one takes no
        // room.
        copy += sizes[i];
    }
    // The grepper gets the spans inside the block, so the caller may free its patterns once this
    // returns.
    return new (memory) frontcode_grepper{frontcode::grepper({spans, count}, options_of(flags, max_count))};
}

void frontcode_grepper_free(frontcode_grepper* grepper) { frontcode::handles::destroy(grepper); }

void frontcode_grepper_reset(frontcode_grepper* grepper) { frontcode::handles::reset(grepper); }

int frontcode_grep(frontcode_grepper* grepper, frontcode_out* out, frontcode_in* in, int end) {
    return frontcode::handles::step(grepper, out, in, end, &frontcode::grepper::grep);
}

unsigned long long frontcode_grepper_selected(const frontcode_grepper* grepper) {
    return frontcode::handles::count(grepper, &frontcode::grepper::selected);
}

int frontcode_grep_fd(int fd, int index_fd, const void* const* patterns, const size_t* sizes, size_t count, int flags,
                      unsigned long long max_count, unsigned threads, int out_fd, unsigned long long* selected) {
    // Cleared before the first return, so a refused call leaves 0 and not an old count.
    if (selected != nullptr) *selected = 0;
    const pattern_list list(patterns, sizes, count);
    if (!list.ok) return list.spans == nullptr ? ENOMEM : EINVAL;
    descriptor_sink out(out_fd);
    const frontcode::grep_result r =
        frontcode::grep(fd, index_fd, list.all(), options_of(flags, max_count), out, threads);
    // Set whether or not the search failed, with what the result counted.
    if (selected != nullptr) *selected = r.selected;
    return r.error;
}

int frontcode_grep_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size,
                          const void* const* patterns, const size_t* sizes, size_t count, int flags,
                          unsigned long long max_count, unsigned long long* selected) {
    if (written == nullptr) return FRONTCODE_BAD_ARGUMENT;
    *written = 0;
    if (selected != nullptr) *selected = 0;
    if (!given(dst, dst_size) || !given(src, src_size)) return FRONTCODE_BAD_ARGUMENT;
    const pattern_list list(patterns, sizes, count);
    if (!list.ok) return FRONTCODE_BAD_ARGUMENT;
    frontcode::grepper g(list.all(), options_of(flags, max_count));
    frontcode_in in{src, src_size, 0};
    frontcode_out out{dst, dst_size, 0};
    // A call makes progress while there is room, and the input is whole.
    frontcode::step_status status;
    // One step is made even when dst_size is 0, so a search with nothing to write can still end as
    // done.
    do status = g.grep(out, in, true);
    while (status == frontcode::step_status::more && out.pos < out.size);
    // The status decides, not the room left: lines that exactly fill dst are a success if the last
    // step was done.
    if (status == frontcode::step_status::done) {
        *written = out.pos;
        if (selected != nullptr) *selected = g.selected();
        return FRONTCODE_DONE;
    }
    const auto* bytes = static_cast<const unsigned char*>(dst);
    // Cut back to the last whole line: "ab\ncd" gives 3, and a first line too long for dst gives
    // 0. The selected count stays 0 on this path.
    std::size_t whole = out.pos;
    while (whole != 0 && bytes[whole - 1] != '\n') --whole;
    *written = whole;
    return FRONTCODE_OUTPUT_FULL;
}

}  // extern "C"
