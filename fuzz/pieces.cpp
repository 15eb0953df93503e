// SPDX-License-Identifier: MIT
// Fuzz target: the step-wise encoder and decoder, in every instruction set
// the processor runs, fed the input in pieces and given output
// room in pieces of sizes the input picks (one byte included), must give
// what one whole run gives: the encoder what the model codes, the decoder
// what the model decodes, of the input and of what the encoder wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <frontcode/codec.h>

#include "coders.h"
#include "harness.h"
#include "reference.h"
#include "report.h"

namespace {

// Piece sizes from a few bytes of the input, cycled: 1 to 255.
struct sizes {
    std::string_view from;
    std::size_t at = 0;
    std::size_t next() { return from.empty() ? 1 : 1 + static_cast<unsigned char>(from[at++ % from.size()]) % 255; }
};

// Runs `call` over `input` in pieces, as a caller keeping the loop would.
template <class Coder, class Call>
std::string in_pieces(Coder& coder, Call call, std::string_view input, sizes& piece, int& status) {
    std::string out;
    unsigned char room[256];
    std::size_t fed = 0;
    frontcode_in in{input.data(), 0, 0};
    for (int calls = 0;; ++calls) {
        if (in.pos == in.size && fed < input.size()) {
            const std::size_t n = std::min(piece.next(), input.size() - fed);
            in = {input.data() + fed, n, 0};
            fed += n;
        }
        frontcode_out o{room, piece.next(), 0};
        const std::size_t before = in.pos;
        status = static_cast<int>((coder.*call)(o, in, fed == input.size()));
        out.append(reinterpret_cast<const char*>(room), o.pos);
        if (status != FRONTCODE_MORE) return out;
        if (in.pos == before && o.pos == 0 && !(in.pos == in.size && fed < input.size())) {
            std::fprintf(stderr, "a call made no progress after %d calls\n", calls);
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte says how many of the next bytes pick piece sizes.
    const std::size_t picks = std::min<std::size_t>(data[0] % 8, size - 1);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1 + picks), size - 1 - picks);
    const reference::coded expected = reference::encode(bytes);
    for (harness::instruction_set v : harness::instruction_sets()) {
        sizes piece{std::string_view(reinterpret_cast<const char*>(data + 1), picks)};
        frontcode::encoder enc;
        frontcode::reset_encoder(enc, v);
        int status = 0;
        const std::string coded = in_pieces(enc, &frontcode::encoder::encode, bytes, piece, status);
        expect_same(harness::name(v), "encoder in pieces", coded, expected.bytes);
        if ((status == FRONTCODE_SAME_COUNT_EXCEEDED) != expected.aborted) {
            std::fprintf(stderr, "encoder in pieces (%s): status %d\n", harness::name(v), status);
            std::abort();
        }
        frontcode::decoder dec;
        frontcode::reset_decoder(dec, v);
        expect_same(harness::name(v), "decoder in pieces, arbitrary bytes",
                    in_pieces(dec, &frontcode::decoder::decode, bytes, piece, status), reference::decode(bytes));
        frontcode::reset_decoder(dec, v);
        expect_same(harness::name(v), "decoder in pieces, coded",
                    in_pieces(dec, &frontcode::decoder::decode, coded, piece, status), reference::decode(coded));
    }
    return 0;
}
