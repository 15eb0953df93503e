// SPDX-License-Identifier: MIT
// What the C interfaces' handles share: a C++ core behind an opaque handle
// made with malloc and placement new, so that the library needs nothing of
// the C++ runtime for it (a C program links it with cc), and the checks
// every call makes of a caller's arguments.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/io.h>

#include "reads.h"

namespace frontcode::handles {

// Whether a pointer and size name a buffer: null only with size 0.
inline bool given(const void* p, std::size_t size) noexcept { return p != nullptr || size == 0; }

template <class Handle>
void destroy(Handle* handle) noexcept {
    if (handle == nullptr) return;
    handle->~Handle();
    std::free(handle);
}

template <class Handle>
void reset(Handle* handle) noexcept {
    if (handle != nullptr) handle->core.reset();
}

// One step of the handle's core, `call` (encode, decode, look, grep); a
// null handle or buffer is a bad argument.
template <class Handle, class Core>
int step(Handle* handle, frontcode_out* out, frontcode_in* in, int end,
         step_status (Core::*call)(frontcode_out&, frontcode_in&, bool) noexcept) noexcept {
    if (handle == nullptr || out == nullptr || in == nullptr) return FRONTCODE_BAD_ARGUMENT;
    return static_cast<int>((handle->core.*call)(*out, *in, end != 0));
}

// One of the core's counts; 0 for a null handle.
template <class Handle, class Core>
unsigned long long count(const Handle* handle, std::uint64_t (Core::*what)() const noexcept) noexcept {
    return handle != nullptr ? (handle->core.*what)() : 0;
}

// Writes a descriptor through write_fully. Only the C interfaces, built
// without type information, define one, so that a C program's calls link
// with the C compiler alone.
class descriptor_sink final : public sink {
public:
    explicit descriptor_sink(int fd) noexcept : fd_(fd) {}
    int write(std::span<const unsigned char> bytes) noexcept override {
        bool wrote = false;
        return write_fully(fd_, bytes, wrote);
    }

private:
    int fd_;
};

}  // namespace frontcode::handles
