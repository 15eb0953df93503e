// SPDX-License-Identifier: MIT
// The fixed-string search against the model (decode, then keep the lines
// that hold a pattern), in every instruction set, whole and step-wise in
// pieces, on sorted, unsorted and malformed streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include <frontcode/grep.h>

#include "each_instruction_set.h"
#include "grep_sets.h"
#include "reference.h"
#include "streams.h"

namespace {

using frontcode::grep_options;
using frontcode::pattern;

std::string folded(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The lines as LC_ALL=C grep -a -F gives them from the decoded stream.
std::string model(std::string_view coded, const std::vector<std::string>& patterns, grep_options options) {
    std::string out;
    std::uint64_t taken = 0;
    for (const std::string& line : reference::split_lines(reference::decode(coded))) {
        if (taken == options.max_count) break;
        const std::string text = options.ignore_case ? folded(line) : line;
        const bool selected = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
            return text.find(options.ignore_case ? folded(p) : p) != std::string::npos;
        });
        if (!selected) continue;
        ++taken;
        if (!options.count_only) out += line + '\n';
    }
    return options.count_only ? std::to_string(taken) : out;
}

std::vector<pattern> spans_of(const std::vector<std::string>& patterns) {
    std::vector<pattern> spans;
    for (const std::string& p : patterns) spans.push_back(frontcode::pattern_of(p));
    return spans;
}

// The step-wise grepper, given `piece` bytes of input a call (more when a
// record does not fit) and `room` bytes of output room.
std::string grep_in_pieces(std::string_view coded, const std::vector<std::string>& patterns, grep_options options,
                           frontcode::isa::instruction_set set, std::size_t piece, std::size_t room) {
    const std::vector<pattern> spans = spans_of(patterns);
    frontcode::grepper g(spans, options);
    frontcode::choose_instruction_set(g, set);
    std::string out;
    std::vector<unsigned char> buffer(room);
    std::size_t given = 0, window = piece;
    for (int calls = 0; calls < 10000000; ++calls) {
        const std::size_t size = std::min(coded.size() - given, window);
        frontcode_in in{coded.data() + given, size, 0};
        const bool end = given + size == coded.size();
        frontcode_out o{buffer.data(), room, 0};
        const frontcode::step_status status = g.grep(o, in, end);
        EXPECT_NE(status, frontcode::step_status::bad_argument);
        out.append(reinterpret_cast<const char*>(buffer.data()), o.pos);
        given += in.pos;
        // No whole record in the window: the caller gives more.
        window = in.pos == 0 && o.pos == 0 ? window * 2 : piece;
        if (status == frontcode::step_status::done) {
            EXPECT_TRUE(g.over());
            EXPECT_LE(g.scanned(), g.line_bytes());
            return options.count_only ? std::to_string(g.selected()) : out;
        }
    }
    ADD_FAILURE() << "no end";
    return out;
}

std::string grep_whole(std::string_view coded, const std::vector<std::string>& patterns, grep_options options) {
    const std::vector<pattern> spans = spans_of(patterns);
    std::string out;
    frontcode::string_sink sink(out);
    const auto bytes = std::span{reinterpret_cast<const unsigned char*>(coded.data()), coded.size()};
    const frontcode::grep_result r = frontcode::grep(bytes, {}, nullptr, spans, options, sink);
    EXPECT_TRUE(r);
    return options.count_only ? std::to_string(r.selected) : out;
}

FRONTCODE_FOR_EACH_INSTRUCTION_SET(GrepEachInstructionSet);

void expect_greps(std::string_view coded, const std::vector<std::string>& patterns, frontcode::isa::instruction_set set,
                  bool in_pieces = true) {
    for (const bool ignore_case : {false, true}) {
        for (const std::uint64_t most : {UINT64_MAX, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}}) {
            grep_options options;
            options.ignore_case = ignore_case;
            options.max_count = most;
            const std::string expected = model(coded, patterns, options);
            ASSERT_EQ(grep_in_pieces(coded, patterns, options, set, coded.size() + 1, 1 << 16), expected)
                << "ignore case " << ignore_case << " most " << most;
            ASSERT_EQ(grep_whole(coded, patterns, options), expected);
            if (!in_pieces || most != UINT64_MAX) continue;
            for (const std::size_t piece : {1, 2, 7, 64, 300})
                for (const std::size_t room : {1, 5, 300})
                    ASSERT_EQ(grep_in_pieces(coded, patterns, options, set, piece, room), expected)
                        << "piece " << piece << " room " << room << " ignore case " << ignore_case;
            options.count_only = true;
            ASSERT_EQ(grep_in_pieces(coded, patterns, options, set, 64, 1), model(coded, patterns, options));
        }
    }
}

std::string coded_of(const std::vector<std::string>& lines) {
    const reference::coded c = reference::encode(streams::join(lines, true));
    EXPECT_FALSE(c.aborted);
    return c.bytes;
}

// Lines whose shared parts hold the patterns, or part of them.
const std::vector<std::string> paths = {
    "/usr/share/doc/libzstd-dev/copyright",
    "/usr/share/doc/libzstd1/changelog.Debian.gz",
    "/usr/share/doc/libzstd1/copyright",
    "/usr/share/doc/zstd",
    "/usr/share/doc/zstd/README.md",
    "/usr/share/doc/zstd/readme.txt",
    std::string("/usr/share/nul\0here\r", 20),
    std::string("/usr/share/nul\0here\r2", 21),
    "/usr/lib/x86_64-linux-gnu/libzstd.so.1",
    "/usr/lib/x86_64-linux-gnu/libzstd.so.1.5.4",
    "/usr/lib/x86_64-linux-gnu/libzstd.so.1.5.4" + std::string(230, 'x') + "tail",
    "/usr/lib/x86_64-linux-gnu/libzstd.so.1.5.4" + std::string(200, 'x') + "y" + std::string(30, 'x') + "tail2",
};

TEST_P(GrepEachInstructionSet, MatchesTheModelOnSharedParts) {
    const std::string coded = coded_of(paths);
    const std::vector<std::vector<std::string>> pattern_sets = {
        {"share/doc"},            // inside shared parts
        {"doc/zstd"},             // straddling: "doc/" shared, "zstd" the rest
        {"libzstd1/c"},           // straddling after a line that matched
        {"/usr"},                 // at the start of every line
        {".gz"},                  // at the end
        {"z"},                    // one byte
        {"zz"},                   // two bytes, in no line
        {""},                     // empty: every line
        {"/"},                    // in every line
        {std::string(300, 'x')},  // longer than most lines
        {std::string("\0here\r", 6)},
        {"\r"},
        {"README.MD"},                                                  // -i, with letters in shared parts
        {"x86_64-linux-gnu/libzstd.so.1.5.4" + std::string(100, 'x')},  // longer than the filter takes
        {"libzstd", "zstd"},                                            // one inside another
        {"zst", "libzstd1", "absent"},
        {"a\nb"},                                                                    // a line feed: in no line
        {"copyright", "README", "nul", "tail2", ".1", "x86", "doc", "share", "so"},  // more than are kept ready
    };
    for (const auto& patterns : pattern_sets) {
        SCOPED_TRACE(patterns.front());
        expect_greps(coded, patterns, GetParam());
    }
}

// Rests that begin as a pattern ends, by one byte or more, some no longer
// than that, in either case: a match straddles each count, found only if
// the filter lets the record through. Enough lines for the buffered loop.
TEST_P(GrepEachInstructionSet, FindsMatchesThatStraddleShortRests) {
    std::vector<std::string> lines;
    for (const char* dir : {"/a/", "/a/b/", "/ab/", "/abc/", "/q/"})
        for (const char* name : {"", "c", "cd", "cde", "C", "Cd", "x", "xc", "dx"})
            for (int copy = 0; copy < 3; ++copy) lines.push_back(std::string(dir) + "ab" + std::to_string(copy) + name);
    for (const char* dir : {"/a/", "/a/b/", "/ab/"})
        for (const char* name : {"b", "bc", "bcd", "B", "bC", "c"}) lines.push_back(std::string(dir) + "a" + name);
    std::sort(lines.begin(), lines.end());
    const std::string coded = coded_of(lines);
    for (const std::vector<std::string>& patterns : std::vector<std::vector<std::string>>{{"abc"},
                                                                                          {"/abc"},
                                                                                          {"bcd"},
                                                                                          {"b/a"},
                                                                                          {"0c"},
                                                                                          {"1cd"},
                                                                                          {"2C"},
                                                                                          {"a/ab"},
                                                                                          {"b2cde"},
                                                                                          {"q/ab0x"},
                                                                                          {"0xc", "1dx"}}) {
        SCOPED_TRACE(patterns.front());
        expect_greps(coded, patterns, GetParam(), false);
    }
}

TEST_P(GrepEachInstructionSet, MatchesTheModelOnGeneratedStreams) {
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::string plain = streams::generate(seed, 2000);
        const reference::coded c = reference::encode(plain);
        const std::vector<std::string> lines = reference::split_lines(plain);
        std::mt19937 rng(seed);
        std::vector<std::vector<std::string>> pattern_sets = {{"a"}, {"ab", "b."}, {"zzz"}};
        // Pieces of the lines themselves: within shared parts and across them.
        for (int k = 0; k < 6 && !lines.empty(); ++k) {
            const std::string& line = lines[rng() % lines.size()];
            const std::size_t from = line.empty() ? 0 : rng() % line.size();
            pattern_sets.push_back({line.substr(from, 1 + rng() % 12)});
        }
        SCOPED_TRACE(seed);
        for (const auto& patterns : pattern_sets) expect_greps(c.bytes, patterns, GetParam(), seed % 6 == 0);
    }
}

// Streams trunc never writes: counts past the line before, a count alone at
// the end, a last record without its line feed, lines out of order, and any
// bytes at all.
TEST_P(GrepEachInstructionSet, ReadsMalformedStreamsAsTheDecoderDoes) {
    std::vector<std::string> coded = streams::malformed();
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) coded.push_back(streams::random_coded(rng, 400));
    for (const std::string& c : coded)
        for (const char* p : {"", "a", "ab", "b", "bc", "abc", "\n", "c"}) expect_greps(c, {p}, GetParam(), false);
}

// A sorted list large enough for threads to cut at its index's restart
// points, coded.
std::string large_list() {
    std::vector<std::string> lines;
    for (int i = 0; i < 150000; ++i)
        lines.push_back("/copy" + std::to_string(i % 3) + "/dir" + std::to_string(i % 89) + "/File" +
                        std::to_string(i));
    std::sort(lines.begin(), lines.end());
    return coded_of(lines);
}

// On threads over the pieces between an index's restart points, the lines
// come out in order as on one; an index that does not describe the list is
// passed over, with the same answer.
TEST(Grep, SearchesOnThreadsThroughAnIndex) {
    const std::string coded = large_list();
    ASSERT_GT(coded.size(), std::size_t{600} << 10) << "a list large enough to be cut";
    const auto bytes = std::span{reinterpret_cast<const unsigned char*>(coded.data()), coded.size()};
    std::string index;
    frontcode::make_index(bytes, {}, index);
    // One about another list: refused. One with an entry damaged: that
    // entry is refused, or the answer stays right with it.
    std::string other = index, damaged = index;
    other[16] ^= 1;
    damaged[damaged.size() / 2] ^= 1;
    for (const std::vector<std::string>& patterns :
         std::vector<std::vector<std::string>>{{"dir7/"}, {"file1"}, {"/"}, {"absent"}, {"9/F", "y0/d"}}) {
        const std::vector<pattern> spans = spans_of(patterns);
        for (const bool ignore_case : {false, true}) {
            const std::string expected = model(coded, patterns, {.ignore_case = ignore_case});
            for (const std::string* i : {&index, &other, &damaged}) {
                for (const unsigned threads : {0u, 2u, 5u}) {
                    std::string out;
                    frontcode::string_sink sink(out);
                    const auto with = std::span{reinterpret_cast<const unsigned char*>(i->data()), i->size()};
                    const frontcode::grep_result r =
                        frontcode::grep(bytes, with, nullptr, spans, {.ignore_case = ignore_case}, sink, threads);
                    ASSERT_TRUE(r);
                    // 0 takes one thread a piece of 256 KiB: more than one here.
                    if (i != &damaged) {
                        EXPECT_EQ(r.indexed, i == &index) << threads;
                    }
                    ASSERT_EQ(out, expected) << patterns.front() << " threads " << threads;
                    EXPECT_EQ(r.selected, static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')));
                }
            }
        }
    }
}

// Where the restart points in the middle of an index are refused, the
// pieces that would start there are empty and the one before runs on; an
// index whose entries are each sound but out of order (their checks do
// not cover where they stand) cuts no piece that ends before it starts.
TEST(Grep, PiecesWithoutARestartPointRunOn) {
    std::vector<std::string> lines;
    for (int i = 0; i < 300000; ++i) lines.push_back("/d" + std::to_string(i % 97) + "/f" + std::to_string(i));
    std::sort(lines.begin(), lines.end());
    const std::string coded = coded_of(lines);
    ASSERT_GT(coded.size(), std::size_t{1200} << 10) << "a list of four pieces or more";
    const auto bytes = std::span{reinterpret_cast<const unsigned char*>(coded.data()), coded.size()};
    std::string made;
    frontcode::make_index(bytes, {}, made);
    std::size_t entries = 0;  // little-endian, 40 bytes into the header
    for (int b = 7; b >= 0; --b) entries = entries << 8 | static_cast<unsigned char>(made[40 + b]);
    ASSERT_GT(entries, 9u);
    const auto entry_at = [](std::string& index, std::size_t e) {
        return index.begin() +
               static_cast<std::ptrdiff_t>(frontcode::index_header_size + e * frontcode::index_entry_size);
    };
    for (const bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "entries shuffled" : "the middle third's checks damaged");
        std::string index = made;
        if (shuffled) {
            std::vector<std::string> each;
            for (std::size_t e = 0; e < entries; ++e)
                each.emplace_back(entry_at(index, e), entry_at(index, e) + frontcode::index_entry_size);
            std::shuffle(each.begin(), each.end(), std::mt19937(1));
            for (std::size_t e = 0; e < entries; ++e) std::copy(each[e].begin(), each[e].end(), entry_at(index, e));
        } else {
            for (std::size_t e = entries / 3; e < 2 * entries / 3; ++e) entry_at(index, e)[32] ^= 1;
        }
        const auto with = std::span{reinterpret_cast<const unsigned char*>(index.data()), index.size()};
        const std::vector<std::string> patterns = {"/f1"};
        const std::vector<pattern> spans = spans_of(patterns);
        for (const unsigned threads : {2u, 4u, 16u}) {
            std::string out;
            frontcode::string_sink sink(out);
            const frontcode::grep_result r = frontcode::grep(bytes, with, nullptr, spans, {}, sink, threads);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r.indexed);
            EXPECT_EQ(out, model(coded, patterns, {})) << threads << " threads";
        }
    }
}

// A write that fails ends a search on threads with its error, the lines
// before it whole and in order, as on one thread.
TEST(Grep, ThreadsStopAtAFailedWrite) {
    const std::string coded = large_list();
    ASSERT_GT(coded.size(), std::size_t{600} << 10) << "a list large enough to be cut";
    const auto bytes = std::span{reinterpret_cast<const unsigned char*>(coded.data()), coded.size()};
    std::string index;
    frontcode::make_index(bytes, {}, index);
    const auto with = std::span{reinterpret_cast<const unsigned char*>(index.data()), index.size()};
    // Takes writes until `room` bytes have gone, then fails them all.
    class full_sink final : public frontcode::sink {
    public:
        explicit full_sink(std::size_t room) : room_(room) {}
        int write(std::span<const unsigned char> b) noexcept override {
            if (b.size() > room_) return ENOSPC;
            room_ -= b.size();
            taken.append(reinterpret_cast<const char*>(b.data()), b.size());
            return 0;
        }
        std::string taken;

    private:
        std::size_t room_;
    };
    const std::vector<std::string> patterns = {"/"};
    const std::vector<pattern> spans = spans_of(patterns);
    const std::string expected = model(coded, patterns, {});
    for (const std::size_t room : {std::size_t{0}, std::size_t{100000}, expected.size() / 2}) {
        for (const unsigned threads : {1u, 4u}) {
            full_sink sink(room);
            const frontcode::grep_result r = frontcode::grep(bytes, with, nullptr, spans, {}, sink, threads);
            EXPECT_EQ(r.code, frontcode::status::write_error) << room << " threads " << threads;
            EXPECT_EQ(r.error, ENOSPC);
            EXPECT_EQ(r.indexed, threads != 1);
            EXPECT_EQ(sink.taken, expected.substr(0, sink.taken.size()));
        }
    }
}

TEST(Grep, ResumesFromTheMiddleOfAStream) {
    const std::string coded = coded_of(paths);
    // After the line "/usr/share/doc/zstd", which holds "doc/zs" itself.
    const std::size_t at = coded.find(std::string("\x0f"
                                                  "zstd\n",
                                                  6)) +
                           6;
    const std::string head = "/usr/share/doc/zstd";
    for (const std::vector<std::string>& patterns : std::vector<std::vector<std::string>>{{"doc/zs"}, {"zstd/r"}}) {
        const std::vector<pattern> spans = spans_of(patterns);
        frontcode::grepper g(spans, {.ignore_case = true});
        g.resume(frontcode::pattern_of(head), head.size());
        std::string out(4096, '\0');
        frontcode_in in{coded.data() + at, coded.size() - at, 0};
        frontcode_out o{out.data(), out.size(), 0};
        ASSERT_EQ(g.grep(o, in, true), frontcode::step_status::done);
        out.resize(o.pos);
        const std::string whole = model(coded, patterns, {.ignore_case = true});
        EXPECT_EQ(out, whole.substr(whole.find("/usr/share/doc/zstd/")));
    }
}

}  // namespace
