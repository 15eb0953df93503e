// SPDX-License-Identifier: MIT
// The C interface: the C++ step-wise encoder and decoder behind opaque
// handles, and one-call codings over them. Nothing here throws or aborts; a
// null handle is a bad argument.
#include <cstdint>
#include <cstdlib>
#include <new>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/format.h>
#include <frontcode/packed.h>
#include <frontcode/version.h>

#include "handles.h"

static_assert(FRONTCODE_MAX_SAME == frontcode::max_same, "the C interface's cap is the format's");

struct frontcode_encoder {
    frontcode::encoder core;
};
struct frontcode_decoder {
    frontcode::decoder core;
};

namespace {

namespace handles = frontcode::handles;

// Handles are made with malloc and placement new, so that the library needs
// nothing of the C++ runtime for them (a C program links it with cc).
template <class Handle>
Handle* create() noexcept {
    void* memory = std::aligned_alloc(alignof(Handle), sizeof(Handle));
    return memory != nullptr ? new (memory) Handle : nullptr;
}

template <class Handle>
int code(Handle* handle, frontcode_out* out, frontcode_in* in, int end) noexcept {
    if constexpr (requires { handle->core.encode(*out, *in, true); })
        return handles::step(handle, out, in, end, &frontcode::encoder::encode);
    else
        return handles::step(handle, out, in, end, &frontcode::decoder::decode);
}

// A whole stream in one call, with a coder on the stack. It stops when the
// output is full and more would follow: then only whole records count.
template <class Handle>
int code_buffer(void* dst, std::size_t dst_size, std::size_t* written, const void* src, std::size_t src_size) noexcept {
    if (written == nullptr) return FRONTCODE_BAD_ARGUMENT;
    *written = 0;
    Handle handle;
    frontcode_in in{src, src_size, 0};
    frontcode_out out{dst, dst_size, 0};
    int status = code(&handle, &out, &in, 1);
    // A call makes progress while there is room, so this ends: at DONE, at
    // an error, or with the room used up.
    while (status == FRONTCODE_MORE && out.pos < out.size) status = code(&handle, &out, &in, 1);
    if (status == FRONTCODE_BAD_ARGUMENT) return status;
    *written = status == FRONTCODE_DONE ? out.pos : static_cast<std::size_t>(handle.core.whole());
    return status == FRONTCODE_MORE ? FRONTCODE_OUTPUT_FULL : status;
}

}  // namespace

// The C calls of one direction over its handle, written once for both:
// frontcode_NAME_create, _free, _reset, _line, _whole and _produced,
// frontcode_CODE and frontcode_CODE_buffer.
#define FRONTCODE_C_CALLS(NAME, CODE)                                                                              \
    frontcode_##NAME* frontcode_##NAME##_create(void) { return create<frontcode_##NAME>(); }                       \
    void frontcode_##NAME##_free(frontcode_##NAME* coder) { handles::destroy(coder); }                             \
    void frontcode_##NAME##_reset(frontcode_##NAME* coder) { handles::reset(coder); }                              \
    int frontcode_##CODE(frontcode_##NAME* coder, frontcode_out* out, frontcode_in* in, int end) {                 \
        return code(coder, out, in, end);                                                                          \
    }                                                                                                              \
    unsigned long long frontcode_##NAME##_line(const frontcode_##NAME* coder) {                                    \
        return handles::count(coder, &frontcode::step_coder::line);                                                \
    }                                                                                                              \
    unsigned long long frontcode_##NAME##_whole(const frontcode_##NAME* coder) {                                   \
        return handles::count(coder, &frontcode::step_coder::whole);                                               \
    }                                                                                                              \
    unsigned long long frontcode_##NAME##_produced(const frontcode_##NAME* coder) {                                \
        return handles::count(coder, &frontcode::step_coder::produced);                                            \
    }                                                                                                              \
    int frontcode_##CODE##_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size) { \
        return code_buffer<frontcode_##NAME>(dst, dst_size, written, src, src_size);                               \
    }

extern "C" {

FRONTCODE_C_CALLS(encoder, encode)
FRONTCODE_C_CALLS(decoder, decode)

size_t frontcode_encode_bound(size_t size) { return frontcode::encode_bound(size); }
size_t frontcode_decode_bound(size_t size) { return frontcode::decode_bound(size); }
size_t frontcode_decoded_size(const void* src, size_t src_size) {
    if (src == nullptr && src_size != 0) return SIZE_MAX;
    return frontcode::decoded_size({static_cast<const unsigned char*>(src), src_size});
}

const char* frontcode_status_text(int status) {
    switch (status) {
    case FRONTCODE_DONE: return "done";
    case FRONTCODE_MORE: return "more input or output room needed";
    case FRONTCODE_SAME_COUNT_EXCEEDED: return "same count exceeded " FRONTCODE_MAX_SAME_TEXT " characters";
    case FRONTCODE_BAD_ARGUMENT: return "bad argument";
    case FRONTCODE_OUTPUT_FULL: return "output buffer full";
    case FRONTCODE_UNSORTED: return "an input's lines are out of byte order";
    case FRONTCODE_INPUT_SAME_COUNT_EXCEEDED:
        return "an input's line shares more than " FRONTCODE_MAX_SAME_TEXT " characters with the one before";
    case FRONTCODE_READ_ERROR: return "read error";
    case FRONTCODE_WRITE_ERROR: return "write error";
    case FRONTCODE_NO_MEMORY: return "out of memory";
    case FRONTCODE_NOT_CODED: return "not a coded stream: a count reaches past the line before";
    case FRONTCODE_RECORD_TOO_LONG: return "a record longer than a block may be";
    case FRONTCODE_COMPRESS_ERROR: return "zstd refused to compress";
    case FRONTCODE_DAMAGED: return "packed file damaged";
    case FRONTCODE_NOT_PACKED: return "not a packed file";
    default: return "unknown status";
    }
}

const char* frontcode_version(void) { return FRONTCODE_VERSION_STRING; }

}  // extern "C"
