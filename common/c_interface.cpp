// SPDX-License-Identifier: MIT
// The C interface: the C++ step-wise encoder and decoder behind opaque
// handles, and one-call codings over them. Nothing here throws or aborts; a
// null handle is a bad argument.
#include <cstdint>
#include <cstdlib>
#include <new>

#include <frontcode/c.h>
#include <frontcode/codec.h>
#include <frontcode/version.h>

struct frontcode_encoder {
    frontcode::encoder core;
};
struct frontcode_decoder {
    frontcode::decoder core;
};

namespace {

// Handles are made with malloc and placement new, so that the library needs
// nothing of the C++ runtime for them (a C program links it with cc).
template <class Handle>
Handle* create() noexcept {
    void* memory = std::aligned_alloc(alignof(Handle), sizeof(Handle));
    return memory != nullptr ? new (memory) Handle : nullptr;
}

template <class Handle>
void destroy(Handle* handle) noexcept {
    if (handle == nullptr) return;
    handle->~Handle();
    std::free(handle);
}

template <class Handle>
int code(Handle* handle, frontcode_out* out, frontcode_in* in, int end) noexcept {
    if (handle == nullptr || out == nullptr || in == nullptr) return FRONTCODE_BAD_ARGUMENT;
    if constexpr (requires { handle->core.encode(*out, *in, true); })
        return static_cast<int>(handle->core.encode(*out, *in, end != 0));
    else
        return static_cast<int>(handle->core.decode(*out, *in, end != 0));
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

template <class Handle>
unsigned long long count(const Handle* handle, std::uint64_t (frontcode::step_coder::*what)() const noexcept) noexcept {
    return handle != nullptr ? (handle->core.*what)() : 0;
}

}  // namespace

extern "C" {

frontcode_encoder* frontcode_encoder_create(void) { return create<frontcode_encoder>(); }
void frontcode_encoder_free(frontcode_encoder* encoder) { destroy(encoder); }
void frontcode_encoder_reset(frontcode_encoder* encoder) {
    if (encoder != nullptr) encoder->core.reset();
}
int frontcode_encode(frontcode_encoder* encoder, frontcode_out* out, frontcode_in* in, int end) {
    return code(encoder, out, in, end);
}
unsigned long long frontcode_encoder_line(const frontcode_encoder* encoder) {
    return count(encoder, &frontcode::step_coder::line);
}
unsigned long long frontcode_encoder_whole(const frontcode_encoder* encoder) {
    return count(encoder, &frontcode::step_coder::whole);
}
unsigned long long frontcode_encoder_produced(const frontcode_encoder* encoder) {
    return count(encoder, &frontcode::step_coder::produced);
}

frontcode_decoder* frontcode_decoder_create(void) { return create<frontcode_decoder>(); }
void frontcode_decoder_free(frontcode_decoder* decoder) { destroy(decoder); }
void frontcode_decoder_reset(frontcode_decoder* decoder) {
    if (decoder != nullptr) decoder->core.reset();
}
int frontcode_decode(frontcode_decoder* decoder, frontcode_out* out, frontcode_in* in, int end) {
    return code(decoder, out, in, end);
}
unsigned long long frontcode_decoder_line(const frontcode_decoder* decoder) {
    return count(decoder, &frontcode::step_coder::line);
}
unsigned long long frontcode_decoder_whole(const frontcode_decoder* decoder) {
    return count(decoder, &frontcode::step_coder::whole);
}
unsigned long long frontcode_decoder_produced(const frontcode_decoder* decoder) {
    return count(decoder, &frontcode::step_coder::produced);
}

size_t frontcode_encode_bound(size_t size) { return frontcode::encode_bound(size); }
size_t frontcode_decode_bound(size_t size) { return frontcode::decode_bound(size); }
size_t frontcode_decoded_size(const void* src, size_t src_size) {
    if (src == nullptr && src_size != 0) return SIZE_MAX;
    return frontcode::decoded_size({static_cast<const unsigned char*>(src), src_size});
}

int frontcode_encode_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size) {
    return code_buffer<frontcode_encoder>(dst, dst_size, written, src, src_size);
}
int frontcode_decode_buffer(void* dst, size_t dst_size, size_t* written, const void* src, size_t src_size) {
    return code_buffer<frontcode_decoder>(dst, dst_size, written, src, src_size);
}

const char* frontcode_status_text(int status) {
    switch (status) {
    case FRONTCODE_DONE: return "done";
    case FRONTCODE_MORE: return "more input or output room needed";
    case FRONTCODE_SAME_COUNT_EXCEEDED: return "same count exceeded 255 characters";
    case FRONTCODE_BAD_ARGUMENT: return "bad argument";
    case FRONTCODE_OUTPUT_FULL: return "output buffer full";
    case FRONTCODE_UNSORTED: return "an input's lines are out of byte order";
    case FRONTCODE_INPUT_SAME_COUNT_EXCEEDED: return "an input's line shares more than 255 characters with the one before";
    case FRONTCODE_READ_ERROR: return "read error";
    case FRONTCODE_WRITE_ERROR: return "write error";
    case FRONTCODE_NO_MEMORY: return "out of memory";
    default: return "unknown status";
    }
}

const char* frontcode_version(void) { return FRONTCODE_VERSION_STRING; }

}  // extern "C"
