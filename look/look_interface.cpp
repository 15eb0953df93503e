// SPDX-License-Identifier: MIT
// The lookup's C interface: the looker behind an opaque handle that holds a
// copy of the prefix, and whole lookups over descriptors and memory.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/look.h>

#include "handles.h"
#include "look_index.h"
#include "reads.h"

// Puts a C face on the C++ lookup: each entry point that takes bytes has given check the pointer
// and size pairs, views them as spans, runs the core and turns its result into a C value. Callers
// either feed a handle piece by piece, or make one call over descriptors or memory. The stream,
// buffer and count-in-memory calls return FRONTCODE_ codes, while the calls ending in _fd return
// an errno value, 0 for success. Calls that fill a caller's buffer cut a result that does not fit
// back to whole lines.
struct frontcode_looker {
    frontcode::looker core;
};

namespace {

using frontcode::handles::descriptor_sink;
using frontcode::handles::given;

// Fills a caller's buffer; refuses what does not fit.
struct room {
    unsigned char* to;
    std::size_t size, used;
    static int write(void* context, const unsigned char* bytes, std::size_t n) noexcept {
        auto& r = *static_cast<room*>(context);
        // The part that fits is copied even when the rest is refused: with size 10, used 8 and n
        // 5, two bytes go in and ENOSPC comes back. used never passes size, so the subtraction
        // cannot wrap.
        const std::size_t k = std::min(n, r.size - r.used);
        // memcpy must not be given a null pointer even for no bytes, and an empty buffer may have
        // one.
        if (k != 0) std::memcpy(r.to + r.used, bytes, k);
        r.used += k;
        return k == n ? 0 : ENOSPC;
    }
};

// Writes a descriptor, for the ranges.
int write_descriptor(void* context, const unsigned char* bytes, std::size_t n) noexcept {
    bool wrote = false;
    return frontcode::write_fully(*static_cast<const int*>(context), {bytes, n}, wrote);
}

// A view, not a copy: the bytes must stay in place for as long as the span is used.
std::span<const unsigned char> bytes_of(const void* p, std::size_t size) {
    return {static_cast<const unsigned char*>(p), size};
}

}  // namespace

extern "C" {

frontcode_looker* frontcode_looker_create(const void* prefix, size_t prefix_size) {
    // The second test keeps the sum passed to malloc from wrapping round to a small block.
    if (!given(prefix, prefix_size) || prefix_size > SIZE_MAX - sizeof(frontcode_looker)) return nullptr;
    // The prefix's copy follows the handle, in the same block.
    void* memory = std::malloc(sizeof(frontcode_looker) + prefix_size);
    if (memory == nullptr) return nullptr;
    unsigned char* copy = static_cast<unsigned char*>(memory) + sizeof(frontcode_looker);
    if (prefix_size != 0) std::memcpy(copy, prefix, prefix_size);
    // The looker is given the copy's bytes, not the caller's, so the caller may release its prefix
    // once this returns.
    return new (memory) frontcode_looker{frontcode::looker(bytes_of(copy, prefix_size))};
}

void frontcode_looker_free(frontcode_looker* looker) { frontcode::handles::destroy(looker); }

void frontcode_looker_reset(frontcode_looker* looker) { frontcode::handles::reset(looker); }

int frontcode_look(frontcode_looker* looker, frontcode_out* out, frontcode_in* in, int end) {
    return frontcode::handles::step(looker, out, in, end, &frontcode::looker::look);
}

unsigned long long frontcode_looker_found(const frontcode_looker* looker) {
    return frontcode::handles::count(looker, &frontcode::looker::found);
}

int frontcode_look_stream(int fd, int index_fd, const void* prefix, size_t prefix_size, int out_fd,
                          unsigned long long* found, int* error) {
    // Both results are cleared before the arguments are checked, so a refused call leaves zeros,
    // not old values.
    if (found != nullptr) *found = 0;
    if (error != nullptr) *error = 0;
    if (!given(prefix, prefix_size)) return FRONTCODE_BAD_ARGUMENT;
    descriptor_sink out(out_fd);
    const frontcode::look_result r = frontcode::look(fd, index_fd, bytes_of(prefix, prefix_size), out);
    if (found != nullptr) *found = r.found;
    if (error != nullptr) *error = r.error;
    switch (r.code) {
    case frontcode::status::done: return FRONTCODE_DONE;
    case frontcode::status::write_error: return FRONTCODE_WRITE_ERROR;
    case frontcode::status::out_of_memory: return FRONTCODE_NO_MEMORY;
    default: return FRONTCODE_READ_ERROR;
    }
}

// The errno form, kept for its callers.
int frontcode_look_fd(int fd, int index_fd, const void* prefix, size_t prefix_size, int out_fd,
                      unsigned long long* found) {
    int error = 0;
    const int code = frontcode_look_stream(fd, index_fd, prefix, prefix_size, out_fd, found, &error);
    // A bad argument leaves error at 0, which would read as success here, so it gets its own errno
    // value.
    return code == FRONTCODE_BAD_ARGUMENT ? EINVAL : error;
}

int frontcode_look_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size,
                          const void* index, size_t index_size, const void* prefix, size_t prefix_size) {
    if (written == nullptr) return FRONTCODE_BAD_ARGUMENT;
    *written = 0;
    if (!given(dst, dst_size) || !given(src, src_size) || !given(index, index_size) || !given(prefix, prefix_size))
        return FRONTCODE_BAD_ARGUMENT;
    const std::span<const unsigned char> coded = bytes_of(src, src_size);
    const std::span<const unsigned char> wanted = bytes_of(prefix, prefix_size);
    frontcode::looker looker(wanted);
    frontcode::restart_point point;
    std::size_t from = 0;
    // An offset of 0 is the stream's start, where there is no earlier line to resume after. Past
    // it, the looker must learn the head and length of the line before, since the next record is
    // coded against that line.
    if (index_size != 0 && frontcode::find_restart(coded, nullptr, bytes_of(index, index_size), wanted, point) &&
        point.offset != 0) {
        from = static_cast<std::size_t>(point.offset);
        looker.resume(point.head, point.length);
    }
    frontcode_in in{coded.data() + from, coded.size() - from, 0};
    frontcode_out out{dst, dst_size, 0};
    // A call makes progress while there is room, so this ends.
    frontcode::step_status status;
    // The source is all there, so end is true from the first call. The body runs once even when
    // dst_size is 0, so a lookup with nothing to write can still finish.
    do status = looker.look(out, in, true);
    while (status == frontcode::step_status::more && out.pos < out.size);
    // The status decides, not the room left: output that fills dst exactly can still be done.
    if (status == frontcode::step_status::done) {
        *written = out.pos;
        return FRONTCODE_DONE;
    }
    const auto* bytes = static_cast<const unsigned char*>(dst);
    // Drops the line that was cut: with "ab\ncd" in dst, whole goes from 5 to 3. Without a line
    // feed it reaches 0. The bytes after whole stay in dst but are not reported.
    std::size_t whole = out.pos;
    while (whole != 0 && bytes[whole - 1] != '\n') --whole;
    *written = whole;
    return FRONTCODE_OUTPUT_FULL;
}

// Lines from `from` up to but not including `to`, in byte order: "b" to "d" takes "b" and "cat"
// but not "d". When `from` is not below `to`, there are none.
int frontcode_look_range_fd(int fd, int index_fd, const void* from, size_t from_size, const void* to, size_t to_size,
                            int out_fd, unsigned long long* found) {
    if (found != nullptr) *found = 0;
    if (!given(from, from_size) || !given(to, to_size)) return EINVAL;
    // The writer's context is the address of this call's own out_fd, which write_descriptor reads
    // back.
    const frontcode::look_result r = frontcode::look_range_to(fd, index_fd, bytes_of(from, from_size),
                                                              bytes_of(to, to_size), {&write_descriptor, &out_fd});
    if (found != nullptr) *found = r.found;
    return r.error;
}

int frontcode_count_fd(int fd, int index_fd, const void* prefix, size_t prefix_size, unsigned long long* count) {
    // A refused call leaves *count untouched, unlike frontcode_count_buffer, which clears it
    // first.
    if (count == nullptr || !given(prefix, prefix_size)) return EINVAL;
    // Counted as a range that ends at the prefix's successor: "ab" runs up to "ac". An empty
    // prefix, or one of 0xff bytes alone, has no successor and runs to the end.
    const frontcode::look_result r = frontcode::count(fd, index_fd, bytes_of(prefix, prefix_size));
    *count = r.found;
    return r.error;
}

int frontcode_count_range_fd(int fd, int index_fd, const void* from, size_t from_size, const void* to, size_t to_size,
                             unsigned long long* count) {
    if (count == nullptr || !given(from, from_size) || !given(to, to_size)) return EINVAL;
    const frontcode::look_result r =
        frontcode::count_range(fd, index_fd, bytes_of(from, from_size), bytes_of(to, to_size));
    *count = r.found;
    return r.error;
}

int frontcode_count_buffer(const void* src, size_t src_size, const void* index, size_t index_size, const void* from,
                           size_t from_size, const void* to, size_t to_size, unsigned long long* count) {
    if (count == nullptr) return FRONTCODE_BAD_ARGUMENT;
    *count = 0;
    if (!given(src, src_size) || !given(index, index_size) || !given(from, from_size) || !given(to, to_size))
        return FRONTCODE_BAD_ARGUMENT;
    const auto coded = bytes_of(src, src_size), points = bytes_of(index, index_size);
    // A null `to` makes `from` a prefix. A `to` that is not null but has size 0 is an empty upper
    // bound, which no line is below, so the count is 0.
    const frontcode::look_result r =
        to == nullptr
            ? frontcode::count(coded, points, nullptr, bytes_of(from, from_size))
            : frontcode::count_range(coded, points, nullptr, bytes_of(from, from_size), bytes_of(to, to_size));
    *count = r.found;
    // Over memory and with no writer, an allocation is all that can fail.
    return r ? FRONTCODE_DONE : FRONTCODE_NO_MEMORY;
}

int frontcode_look_range_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size,
                                const void* index, size_t index_size, const void* from, size_t from_size,
                                const void* to, size_t to_size) {
    if (written == nullptr) return FRONTCODE_BAD_ARGUMENT;
    *written = 0;
    if (!given(dst, dst_size) || !given(src, src_size) || !given(index, index_size) || !given(from, from_size) ||
        !given(to, to_size))
        return FRONTCODE_BAD_ARGUMENT;
    room out{static_cast<unsigned char*>(dst), dst_size, 0};
    const frontcode::look_result r =
        frontcode::look_range_to(bytes_of(src, src_size), bytes_of(index, index_size), bytes_of(from, from_size),
                                 bytes_of(to, to_size), {&room::write, &out});
    if (r) {
        *written = out.used;
        return FRONTCODE_DONE;
    }
    // ENOSPC comes from room::write, passed back as the lookup's error; the other failure here is
    // the allocation of the decoding buffer.
    if (r.error != ENOSPC) return FRONTCODE_NO_MEMORY;
    const auto* bytes = static_cast<const unsigned char*>(dst);
    // room has filled dst to its last byte by now, perhaps in mid-line, so the result is cut back
    // to the last line feed.
    std::size_t whole = out.used;
    while (whole != 0 && bytes[whole - 1] != '\n') --whole;
    *written = whole;
    return FRONTCODE_OUTPUT_FULL;
}

}  // extern "C"
