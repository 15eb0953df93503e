// SPDX-License-Identifier: MIT
// The C interface as a C caller meets it: one-call codings against the
// model, output bounds that are exact at their extremes, the exact decoded
// size, null handles and null buffers, what a call after the end does, and
// the status texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <frontcode/c.h>

#include "bounds.h"
#include "each_instruction_set.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

using buffer_call = int (*)(void*, size_t, size_t*, const void*, size_t);

struct coded {
    int status;
    std::string bytes;
};

coded code_buffer(buffer_call call, const std::string& in, std::size_t room) {
    std::vector<unsigned char> out(room);
    std::size_t written = 7;
    const int status = call(out.data(), out.size(), &written, in.data(), in.size());
    return {status, std::string(reinterpret_cast<const char*>(out.data()), written)};
}

TEST(CInterface, BufferCallsCodeWholeStreamsAsTheModelDoes) {
    for (std::uint32_t seed = 0; seed < 80; ++seed) {
        const std::string plain = streams::generate(seed, 3000);
        const reference::coded expected = reference::encode(plain);
        const coded c = code_buffer(frontcode_encode_buffer, plain, frontcode_encode_bound(plain.size()));
        EXPECT_EQ(c.status, expected.aborted ? FRONTCODE_SAME_COUNT_EXCEEDED : FRONTCODE_DONE) << "seed " << seed;
        EXPECT_EQ(c.bytes, expected.bytes) << "seed " << seed;
        const coded d =
            code_buffer(frontcode_decode_buffer, expected.bytes, frontcode_decode_bound(expected.bytes.size()));
        EXPECT_EQ(d.status, FRONTCODE_DONE);
        EXPECT_EQ(d.bytes, reference::decode(expected.bytes)) << "seed " << seed;
    }
}

TEST(CInterface, AFullBufferKeepsWholeRecordsOnly) {
    const std::string plain = "car\ncart\n" + std::string(700, 'x') + "\ncat\n";
    const std::string coded_bytes = reference::encode(plain).bytes;
    for (std::size_t room = 0; room < coded_bytes.size(); ++room) {
        const coded c = code_buffer(frontcode_encode_buffer, plain, room);
        ASSERT_EQ(c.status, FRONTCODE_OUTPUT_FULL) << "room " << room;
        // The records, and the lines, that fit whole.
        const auto fitting = [room](std::initializer_list<std::size_t> ends) {
            std::size_t whole = 0;
            for (std::size_t end : ends)
                if (end <= room) whole = end;
            return whole;
        };
        ASSERT_EQ(c.bytes, coded_bytes.substr(0, fitting({5, 8, 710}))) << "room " << room;
        const coded d = code_buffer(frontcode_decode_buffer, coded_bytes, room);
        ASSERT_EQ(d.bytes, plain.substr(0, fitting({4, 9, 710, 714}))) << "room " << room;
    }
}

// An input of `size` bytes that makes the most output: for encoding, empty
// lines and a last byte without a line feed; for decoding, the best of a
// first line of each length, then records that share all of it, the last
// without a line feed and with the odd byte.
std::string worst_plain(std::size_t size) { return size == 0 ? "" : std::string(size - 1, '\n') + "x"; }

std::string worst_coded(std::size_t size) {
    if (size < 2) return std::string(size, '\0');
    std::string best = "\0"s + std::string(size - 1, 'a');  // one record with no line feed: `size` bytes
    std::size_t most = size;
    for (std::size_t first = 0; first + 2 <= size && first <= 255; ++first) {
        std::string s = "\0"s + std::string(first, 'a') + "\n";
        const std::size_t after = size - s.size();
        if (after < 2) continue;
        const char shares = static_cast<char>(first);  // all of the first line
        for (std::size_t i = 0; i + 1 < after / 2; ++i) s += std::string(1, shares) + "\n";
        s += shares + std::string(1 + after % 2, 'b');
        const std::size_t made = reference::decode(s).size();
        if (made > most) most = made, best = s;
    }
    return best;
}

TEST(CInterface, BoundsAreReachedAndNeverPassed) {
    for (std::size_t size : {0, 1, 2, 3, 4, 10, 100, 255, 256, 257, 258, 259, 600, 1023, 1024, 1025, 5000}) {
        const std::string plain = worst_plain(size);
        ASSERT_EQ(reference::encode(plain).bytes.size(), frontcode_encode_bound(size)) << "size " << size;
        const std::string coded_bytes = worst_coded(size);
        ASSERT_EQ(coded_bytes.size(), size);
        const std::string lines = reference::decode(coded_bytes);
        ASSERT_EQ(lines.size(), frontcode_decode_bound(size)) << "size " << size;
        // A buffer of the bound is enough, one byte less is not.
        EXPECT_EQ(code_buffer(frontcode_decode_buffer, coded_bytes, lines.size()).status, FRONTCODE_DONE);
        if (!lines.empty()) {
            EXPECT_EQ(code_buffer(frontcode_decode_buffer, coded_bytes, lines.size() - 1).status,
                      FRONTCODE_OUTPUT_FULL);
        }
    }
    // Random streams never pass them.
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed);
        const std::string bytes = streams::random_text(rng, seed * 7, "\n\377\001ab");
        EXPECT_LE(reference::decode(bytes).size(), frontcode_decode_bound(bytes.size()));
        EXPECT_LE(reference::encode(bytes).bytes.size(), frontcode_encode_bound(bytes.size()));
    }
    EXPECT_EQ(frontcode_decode_bound(1000257), 128000257u);
    EXPECT_EQ(frontcode_encode_bound(SIZE_MAX / 2), SIZE_MAX);
    EXPECT_EQ(frontcode_encode_bound(SIZE_MAX / 2 - 1), SIZE_MAX - 2);
    EXPECT_EQ(frontcode_decode_bound(SIZE_MAX), SIZE_MAX);
    // About 128 bytes a byte, less what the first line costs: just fits,
    // and a little more does not.
    EXPECT_EQ(frontcode_decode_bound(SIZE_MAX / 128), SIZE_MAX / 128 / 2 * 256 - 32511);
    EXPECT_EQ(frontcode_decode_bound(SIZE_MAX / 128 + 512), SIZE_MAX);
}

FRONTCODE_FOR_EACH_INSTRUCTION_SET(DecodedSize);

// Coded streams with every way a record may end or stand for a line, at
// lengths around a block's, then random bytes and coded streams.
std::vector<std::string> awkward_streams() {
    std::vector<std::string> all = {
        "",
        "\0"s,
        "\0a"s,
        "\x07"s,
        "\0car\n\3t\n\2t\n\0dog\n"s,
        "\0ab\n\5xyz\n"s,                            // a count beyond the previous line stands for it
        "\5xyz\n\1q\n"s,                             // the empty line before the first
        "\0ab\n\5xyz"s,                              // so does one cut short by the end
        "\0ab\n\1"s,                                 // a count alone at the end stands for nothing
        "\0ab\n\2\n"s,                               // an empty rest
        "\n\n\n\n"s,                                 // counts of 10 and line feeds
        "\0"s + std::string(12, 'x') + "\n\n\ny\n",  // a count of 10 that shares
        "\0"s + std::string(300, 'x') + "\n\xff" + std::string(70, 'y'),  // a long line, one sharing 255 of it
        "\0"s + std::string(300, 'x') + "\n\x01\n\xff" + std::string(400, 'y') + "\n",  // one beyond a short line
        "\0ab\n\5"s + std::string(300, 'z'),  // a long dropped rest that the end cuts short
        "\0"s + std::string(200000, 'l'),     // one line across many blocks, no line feed
    };
    for (std::size_t n : {62, 63, 64, 65, 127, 128, 129, 191, 192, 193}) {
        all.push_back(std::string(n, '\n'));
        all.push_back("\0"s + std::string(n - 2, 'a') + "\n");
        all.push_back("\0"s + std::string(n - 1, 'a'));
    }
    for (std::uint32_t seed = 0; seed < 200; ++seed) {
        std::mt19937 rng(seed);
        all.push_back(streams::random_coded(rng, 1 + seed * 5));
        all.push_back(reference::encode(streams::generate(seed, 3000)).bytes);
    }
    return all;
}

// The size is what decode_buffer writes, and a buffer of it takes the
// stream whole, one byte less does not. Each stream is read from memory
// of its exact size, so that a read past it shows under the sanitizers.
TEST_P(DecodedSize, IsWhatDecodeBufferWrites) {
    for (const std::string& stream : awkward_streams()) {
        const std::vector<unsigned char> bytes(stream.begin(), stream.end());
        const std::size_t expected = reference::decode(stream).size();
        const std::size_t size = frontcode::decoded_size_with(GetParam(), bytes, SIZE_MAX);
        ASSERT_EQ(size, expected) << "stream of " << stream.size()
                                  << " bytes: " << testing::PrintToString(stream.substr(0, 40));
        const coded d = code_buffer(frontcode_decode_buffer, stream, size);
        ASSERT_EQ(d.status, FRONTCODE_DONE);
        ASSERT_EQ(d.bytes.size(), size);
        if (size != 0) {
            ASSERT_EQ(code_buffer(frontcode_decode_buffer, stream, size - 1).status, FRONTCODE_OUTPUT_FULL);
        }
        // Past a ceiling it is SIZE_MAX, as past a size_t.
        ASSERT_EQ(frontcode::decoded_size_with(GetParam(), bytes, size), size);
        if (size != 0) {
            ASSERT_EQ(frontcode::decoded_size_with(GetParam(), bytes, size - 1), SIZE_MAX);
        }
    }
}

// Counted in pieces, the size is decoded_size's, or SIZE_MAX where a count
// passes the line before (there the pieces cannot tell alone), and never
// SIZE_MAX for a stream an encoder made. Pieces start at record starts:
// cut at every byte of the short streams, and into a few pieces of each.
TEST_P(DecodedSize, InPiecesIsTheSameOrUnknown) {
    const auto in_pieces = [&](const std::vector<unsigned char>& bytes, std::vector<std::size_t> starts) {
        std::vector<frontcode::piece_count> counts;
        for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
            const std::span<const unsigned char> piece(bytes.data() + starts[i], starts[i + 1] - starts[i]);
            counts.push_back(frontcode::count_piece(GetParam(), piece, starts[i + 1] == bytes.size()));
        }
        return frontcode::join_pieces(counts);
    };
    const auto check = [&](const std::string& stream, bool made) {
        const std::vector<unsigned char> bytes(stream.begin(), stream.end());
        const std::size_t expected = reference::decode(stream).size();
        std::vector<bool> record_start(bytes.size() + 1);  // by the one-pass walk
        for (std::size_t p = 0; p < bytes.size();) {
            record_start[p] = true;
            const auto lf = stream.find('\n', p + 1);
            p = lf == std::string::npos ? bytes.size() : lf + 1;
        }
        record_start[bytes.size()] = true;
        const auto expect_size = [&](std::size_t size, std::size_t at) {
            ASSERT_TRUE(size == expected || (size == SIZE_MAX && !made))
                << size << " against " << expected << ", cut at " << at << ": "
                << testing::PrintToString(stream.substr(0, 40));
        };
        for (std::size_t at = 1; at < bytes.size() && bytes.size() <= 400; ++at) {
            const std::size_t start = frontcode::record_start_from(bytes, at);
            ASSERT_TRUE(start >= at && record_start[start]) << "from " << at << " to " << start;
            expect_size(in_pieces(bytes, {0, start, bytes.size()}), at);
        }
        for (std::size_t pieces : {2, 3, 5, 8}) {
            std::vector<std::size_t> starts(pieces + 1);
            frontcode::cut_into_pieces(bytes, starts);
            expect_size(in_pieces(bytes, starts), pieces);
        }
    };
    for (const std::string& stream : awkward_streams()) check(stream, false);
    for (std::uint32_t seed = 0; seed < 100; ++seed) {
        const reference::coded made = reference::encode(streams::generate(seed, 3000));
        if (!made.aborted) check(made.bytes, true);
    }
}

TEST(CInterface, DecodedSizeOfNothingAndOfNull) {
    EXPECT_EQ(frontcode_decoded_size("\0car\n\3t\n\2t\n\0dog", 15), 17u);
    EXPECT_EQ(frontcode_decoded_size(nullptr, 0), 0u);
    EXPECT_EQ(frontcode_decoded_size(nullptr, 4), SIZE_MAX);
}

TEST(CInterface, NullHandlesAndNullBuffers) {
    unsigned char room[16];
    frontcode_in in{"ab\n", 3, 0};
    frontcode_out out{room, sizeof room, 0};
    EXPECT_EQ(frontcode_encode(nullptr, &out, &in, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_decode(nullptr, &out, &in, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_encoder_line(nullptr), 0u);
    EXPECT_EQ(frontcode_encoder_whole(nullptr), 0u);
    EXPECT_EQ(frontcode_encoder_produced(nullptr), 0u);
    EXPECT_EQ(frontcode_decoder_line(nullptr), 0u);
    EXPECT_EQ(frontcode_decoder_whole(nullptr), 0u);
    EXPECT_EQ(frontcode_decoder_produced(nullptr), 0u);
    frontcode_encoder_reset(nullptr);
    frontcode_decoder_reset(nullptr);
    frontcode_encoder_free(nullptr);
    frontcode_decoder_free(nullptr);

    frontcode_encoder* e = frontcode_encoder_create();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(frontcode_encode(e, nullptr, &in, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_encode(e, &out, nullptr, 1), FRONTCODE_BAD_ARGUMENT);
    frontcode_in null_with_size{nullptr, 3, 0};
    EXPECT_EQ(frontcode_encode(e, &out, &null_with_size, 1), FRONTCODE_BAD_ARGUMENT);
    // A null buffer of size 0 is an empty one.
    frontcode_in none{nullptr, 0, 0};
    frontcode_out no_room{nullptr, 0, 0};
    EXPECT_EQ(frontcode_encode(e, &no_room, &in, 1), FRONTCODE_MORE);
    EXPECT_EQ(frontcode_encode(e, &out, &in, 1), FRONTCODE_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), out.pos), "\0ab\n"s);
    EXPECT_EQ(frontcode_encoder_produced(e), 4u);
    EXPECT_EQ(frontcode_encoder_whole(e), 4u);
    EXPECT_EQ(frontcode_encoder_line(e), 1u);

    // After DONE: nothing left answers DONE again; more input is refused.
    EXPECT_EQ(frontcode_encode(e, &out, &none, 1), FRONTCODE_DONE);
    frontcode_in more{"cd\n", 3, 0};
    const std::size_t at = out.pos;
    EXPECT_EQ(frontcode_encode(e, &out, &more, 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(more.pos, 0u);
    EXPECT_EQ(out.pos, at);
    frontcode_encoder_reset(e);
    out.pos = 0;
    EXPECT_EQ(frontcode_encode(e, &out, &more, 1), FRONTCODE_DONE);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), out.pos), "\0cd\n"s);
    frontcode_encoder_free(e);

    std::size_t written = 0;
    EXPECT_EQ(frontcode_encode_buffer(nullptr, 0, &written, nullptr, 0), FRONTCODE_DONE);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(frontcode_decode_buffer(nullptr, 0, nullptr, "x", 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_decode_buffer(nullptr, 4, &written, "x", 1), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_encode_buffer(nullptr, 0, &written, "x", 1), FRONTCODE_OUTPUT_FULL);
}

TEST(CInterface, EveryStatusHasAText) {
    EXPECT_STREQ(frontcode_status_text(FRONTCODE_DONE), "done");
    EXPECT_STREQ(frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED), "same count exceeded 255 characters");
    EXPECT_STREQ(frontcode_status_text(FRONTCODE_OUTPUT_FULL), "output buffer full");
    EXPECT_STREQ(frontcode_status_text(12345), "unknown status");
    for (int status = -10; status <= 10; ++status) EXPECT_NE(frontcode_status_text(status), nullptr);
    EXPECT_STREQ(frontcode_version(), FRONTCODE_VERSION_STRING);
}

}  // namespace
