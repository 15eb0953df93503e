// SPDX-License-Identifier: MIT
// encode and decode in buffers of their own, for callers that would rather
// not provide them. Kept apart so that programs that pass their own buffers
// link no allocator.
#include <cerrno>
#include <memory>
#include <new>

#include <frontcode/codec.h>

namespace frontcode {
namespace {

result with_own_buffers(codec code, source& in, sink& out) noexcept {
    const std::unique_ptr<default_buffers> work(new (std::nothrow) default_buffers);  // no need to zero them
    if (!work) return {status::out_of_memory, 0, 0, 0, ENOMEM};
    return code(in, out, *work);
}

}  // namespace

result encode(source& in, sink& out) noexcept { return with_own_buffers(encode, in, out); }
result decode(source& in, sink& out) noexcept { return with_own_buffers(decode, in, out); }

}  // namespace frontcode
