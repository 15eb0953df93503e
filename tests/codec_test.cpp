// SPDX-License-Identifier: MIT
// What encode and decode report: how a run ends, what stands written when
// it stops, and runs that share nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "harness.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

// Endless lines, as from `yes`, then a failure with `error` after `limit` bytes (0: never).
struct endless_source final : frontcode::source {
    std::uint64_t given = 0;
    std::uint64_t limit = 0;
    int error = 0;
    std::size_t read(std::span<unsigned char> into, int& err) noexcept override {
        if (limit != 0 && given >= limit) {
            err = error;
            return 0;
        }
        for (std::size_t i = 0; i < into.size(); ++i) into[i] = (given + i) % 8 == 7 ? '\n' : 'y';
        given += into.size();
        return into.size();
    }
};

// Takes `room` bytes, then fails with EPIPE.
struct failing_sink final : frontcode::sink {
    std::size_t room = 0;
    std::string taken;
    int write(std::span<const unsigned char> bytes) noexcept override {
        if (bytes.size() > room - taken.size()) return EPIPE;
        taken.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return 0;
    }
};

TEST(Codec, ReportsHowEachRunEnds) {
    struct row {
        const char* name;
        frontcode::codec code;
        std::uint64_t fail_after;  // bytes of input before a read error (0: endless)
        std::size_t sink_room;
        frontcode::status code_expected;
        int error;
    };
    const row rows[] = {
        {"encode, read error", frontcode::encode, 100003, 1 << 30, frontcode::status::read_error, EIO},
        {"decode, read error", frontcode::decode, 100003, 1 << 30, frontcode::status::read_error, EIO},
        {"encode, endless input into a failing sink", frontcode::encode, 0, 5000, frontcode::status::write_error,
         EPIPE},
        {"decode, endless input into a failing sink", frontcode::decode, 0, 5000, frontcode::status::write_error,
         EPIPE},
    };
    for (const row& r : rows) {
        endless_source in;
        in.limit = r.fail_after;
        in.error = EIO;
        failing_sink out;
        out.room = r.sink_room;
        std::vector<unsigned char> in_buf(4096), out_buf(1024);
        const frontcode::result res = r.code(in, out, {in_buf, out_buf});
        EXPECT_EQ(res.code, r.code_expected) << r.name;
        EXPECT_EQ(res.error, r.error) << r.name;
        EXPECT_EQ(res.written, out.taken.size()) << r.name;
        if (r.code_expected == frontcode::status::read_error) {
            // Whole records or lines only: the one the error cut short is dropped.
            EXPECT_EQ(out.taken.back(), '\n') << r.name;
            EXPECT_LT(out.taken.size(), r.fail_after) << r.name;
        }
    }
}

// The offsets just past each line feed of `bytes`, from 0.
std::vector<std::size_t> line_feed_ends(const std::string& bytes) {
    std::vector<std::size_t> ends{0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n') ends.push_back(i + 1);
    return ends;
}

TEST(Codec, WholeIsTheLastRecordEndWrittenWhereverTheSinkFails) {
    // Long lines go out in pieces, so a refused write may hold the end of
    // one record and the start of the next: `whole` must stay at the last
    // end the sink took, never at one it refused.
    std::string plain;
    char c = 'a';
    for (std::size_t n : {600, 600, 3, 300, 1, 700, 40}) plain += std::string(n, c++) + "\n";
    const std::string coded = reference::encode(plain).bytes;
    struct direction {
        const char* name;
        frontcode::codec code;
        std::string in, out;
        std::vector<std::size_t> ends;  // where whole records or lines end in `out`
    };
    // Record ends are line feeds here: no count in this stream is 10.
    const direction directions[] = {{"encode", frontcode::encode, plain, coded, line_feed_ends(coded)},
                                    {"decode", frontcode::decode, coded, plain, line_feed_ends(plain)}};
    for (const direction& d : directions)
        for (std::size_t room = 0; room < d.out.size(); ++room) {
            frontcode::memory_source in(d.in);
            failing_sink out;
            out.room = room;
            std::vector<unsigned char> in_buf(frontcode::min_input_buffer), out_buf(frontcode::min_output_buffer);
            const frontcode::result r = d.code(in, out, {in_buf, out_buf});
            ASSERT_EQ(r.code, frontcode::status::write_error) << d.name << " room " << room;
            ASSERT_EQ(r.written, out.taken.size());
            ASSERT_EQ(out.taken, d.out.substr(0, r.written));
            const std::size_t last_end = *std::prev(std::upper_bound(d.ends.begin(), d.ends.end(), r.written));
            ASSERT_EQ(r.whole, last_end) << d.name << " room " << room << ", written " << r.written;
        }
}

TEST(Codec, ASourceThatClaimsMoreThanItWasGivenIsAReadError) {
    struct overlong_source final : frontcode::source {
        std::size_t read(std::span<unsigned char> into, int&) noexcept override { return into.size() + 1; }
    };
    for (frontcode::codec code : {frontcode::codec{frontcode::encode}, frontcode::codec{frontcode::decode}}) {
        overlong_source in;
        std::string taken;
        frontcode::string_sink out(taken);
        std::vector<unsigned char> in_buf(frontcode::min_input_buffer), out_buf(frontcode::min_output_buffer);
        const frontcode::result r = code(in, out, {in_buf, out_buf});
        EXPECT_EQ(r.code, frontcode::status::read_error);
        EXPECT_EQ(r.error, EOVERFLOW);
        EXPECT_EQ(r.written, 0u);
    }
}

TEST(Codec, WritesIntoAFixedBufferUntilItIsFull) {
    const std::string plain = "car\ncart\ncat\ndog\n";
    const std::string coded = "\0car\n\3t\n\2t\n\0dog\n"s;
    std::vector<unsigned char> room(coded.size());
    for (std::size_t size : {room.size(), room.size() - 1}) {
        frontcode::memory_source in(plain);
        frontcode::buffer_sink out(std::span<unsigned char>(room).first(size));
        const frontcode::result res = frontcode::encode(in, out);
        EXPECT_EQ(res.code, size == coded.size() ? frontcode::status::done : frontcode::status::write_error);
        EXPECT_EQ(std::string(out.bytes().begin(), out.bytes().end()), coded.substr(0, size));
    }
}

TEST(Codec, RunsAtOnceShareNothing) {
    // Encoders and decoders in several threads, each in buffers of its own.
    std::vector<std::thread> threads;
    std::vector<std::string> failures(8);
    for (std::uint32_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([t, &failures] {
            for (std::uint32_t seed = t; seed < 200; seed += 8) {
                const std::string plain = streams::generate(seed, 3000);
                const reference::coded expected = reference::encode(plain);
                const harness::outcome coded = harness::run_trunc(plain, harness::smallest + seed);
                const std::string back = harness::run_expand(coded.out, harness::smallest + t);
                if (coded.out != expected.bytes || back != reference::decode(expected.bytes))
                    failures[t] += "seed " + std::to_string(seed) + " ";
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
