// SPDX-License-Identifier: MIT
// encode and decode in buffers of their own, for callers that would rather
// not provide them. Kept apart so that programs that pass their own buffers
// link no allocator.
#include <memory>
#include <new>

#include <frontcode/codec.h>

namespace frontcode {

result encode(source& in, sink& out) {
    const std::unique_ptr<default_buffers> work(new default_buffers);  // no need to zero them
    return encode(in, out, *work);
}

result decode(source& in, sink& out) {
    const std::unique_ptr<default_buffers> work(new default_buffers);  // no need to zero them
    return decode(in, out, *work);
}

}  // namespace frontcode
