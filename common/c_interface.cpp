// SPDX-License-Identifier: MIT
// The C interface: the C++ step-wise encoder and decoder behind opaque
// handles. Nothing here throws or aborts; a null handle is a bad argument.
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

extern "C" {

frontcode_encoder* frontcode_encoder_create(void) { return new (std::nothrow) frontcode_encoder; }
void frontcode_encoder_free(frontcode_encoder* encoder) { delete encoder; }
void frontcode_encoder_reset(frontcode_encoder* encoder) {
    if (encoder != nullptr) encoder->core.reset();
}
int frontcode_encode(frontcode_encoder* encoder, frontcode_out* out, frontcode_in* in, int end) {
    if (encoder == nullptr || out == nullptr || in == nullptr) return FRONTCODE_BAD_ARGUMENT;
    return encoder->core.encode(*in, *out, end != 0);
}
unsigned long long frontcode_encoder_line(const frontcode_encoder* encoder) {
    return encoder != nullptr ? encoder->core.line() : 0;
}

frontcode_decoder* frontcode_decoder_create(void) { return new (std::nothrow) frontcode_decoder; }
void frontcode_decoder_free(frontcode_decoder* decoder) { delete decoder; }
void frontcode_decoder_reset(frontcode_decoder* decoder) {
    if (decoder != nullptr) decoder->core.reset();
}
int frontcode_decode(frontcode_decoder* decoder, frontcode_out* out, frontcode_in* in, int end) {
    if (decoder == nullptr || out == nullptr || in == nullptr) return FRONTCODE_BAD_ARGUMENT;
    return decoder->core.decode(*in, *out, end != 0);
}
unsigned long long frontcode_decoder_line(const frontcode_decoder* decoder) {
    return decoder != nullptr ? decoder->core.line() : 0;
}

const char* frontcode_version(void) { return FRONTCODE_VERSION_STRING; }

}  // extern "C"
