// SPDX-License-Identifier: MIT
// What encode and decode report: how a run ends, what stands written when
// it stops, and runs that share nothing.
#include <gtest/gtest.h>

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
                const harness::run coded = harness::run_trunc(plain, harness::smallest + seed);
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
