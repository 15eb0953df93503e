// SPDX-License-Identifier: MIT
// Prefix lookups against the model: step-wise in pieces of every size,
// whole, with and without an index, and an index that no longer describes
// its file (changed, damaged) refused while the answer stays right.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/look.h>

#include "each_instruction_set.h"
#include "isa/instruction_sets.h"
#include "look_records.h"
#include "records.h"
#include "reference.h"
#include "streams.h"

namespace {

using bytes = std::span<const unsigned char>;

bytes as_bytes(std::string_view s) { return {reinterpret_cast<const unsigned char*>(s.data()), s.size()}; }

std::string coded_of(const std::vector<std::string>& lines) {
    const reference::coded c = reference::encode(streams::join(lines, true));
    EXPECT_FALSE(c.aborted);
    return c.bytes;
}

// The step-wise looker with input in pieces of `piece` bytes and `room`
// bytes of output room per call.
std::string look_in_pieces(std::string_view coded, std::string_view prefix, std::size_t piece, std::size_t room) {
    frontcode::looker looker(prefix);
    std::string out;
    std::vector<unsigned char> buffer(room);
    std::size_t given = 0;
    for (int calls = 0; calls < 10000000; ++calls) {
        const std::size_t size = std::min(coded.size() - given, piece);
        frontcode_in in{coded.data() + given, size, 0};
        const bool end = given + size == coded.size();
        frontcode_out o{buffer.data(), room, 0};
        const frontcode::step_status status = looker.look(o, in, end);
        EXPECT_NE(status, frontcode::step_status::bad_argument);
        out.append(reinterpret_cast<const char*>(buffer.data()), o.pos);
        given += in.pos;
        if (status == frontcode::step_status::done) {
            EXPECT_TRUE(looker.over());
            EXPECT_EQ(looker.found(), static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n')));
            return out;
        }
    }
    ADD_FAILURE() << "no end";
    return out;
}

frontcode::look_result look_whole(std::string_view coded, std::string_view index, std::string_view prefix,
                                  std::string& out) {
    frontcode::string_sink sink(out);
    return frontcode::look(as_bytes(coded), as_bytes(index), nullptr, as_bytes(prefix), sink);
}

std::string index_of(std::string_view coded) {
    std::string index;
    frontcode::make_index(as_bytes(coded), {}, index);
    return index;
}

// Every way of looking gives the model's lines.
void expect_lookups(std::string_view coded, std::string_view prefix, std::string_view index = {}) {
    const std::string expected = reference::look(coded, prefix);
    SCOPED_TRACE("prefix \"" + std::string(prefix) + "\"");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{300}, coded.size() + 1})
        for (const std::size_t room : {std::size_t{1}, std::size_t{3}, std::size_t{4096}})
            ASSERT_EQ(look_in_pieces(coded, prefix, piece, room), expected) << piece << " " << room;
    std::string out;
    const frontcode::look_result r = look_whole(coded, index, prefix, out);
    EXPECT_TRUE(r);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(r.found, static_cast<std::uint64_t>(std::count(expected.begin(), expected.end(), '\n')));
}

struct lines_case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> prefixes;
};

std::vector<lines_case> cases() {
    const std::string shared(255, 'k');
    return {
        {"empty input", {}, {"", "a"}},
        {"one line", {"abc"}, {"", "a", "abc", "abcd", "b", "0"}},
        {"empty lines", {"", "", "a", ""}, {"", "a", "b"}},  // not sorted at the end: the model's rule
        {"worked example",
         {"car", "cart", "cat", "dog"},
         {"c", "ca", "car", "cart", "carts", "cb", "d", "dog", "e", "a"}},
        {"duplicates", {"a", "b", "b", "b", "bb", "c"}, {"b", "bb", "a", "c", "ba"}},
        {"NUL and CR",
         {std::string("a\0b", 3), std::string("a\0c\r", 4), "a\r", "a\rb"},
         {std::string("a\0", 2), std::string("a\0c\r", 4), "a\r", "a", std::string("\0", 1)}},
        {"high bytes", {"a\x7f", "a\x80", "a\xff", "\xff"}, {"a\x80", "a\xff", "\xff", "\xfe"}},
        {"shared up to 255",
         {shared, shared + "a", shared + "b" + std::string(300, 'x'), shared + "c", "l"},
         {shared, shared + "b", shared + "b" + std::string(300, 'x'), shared + "b" + std::string(301, 'x'),
          shared + "c", shared.substr(0, 200), "l", "m"}},
        {"a prefix longer than every line", {"a", "ab", "abc"}, {"abcd", std::string(300, 'a'), "abc"}},
        {"lines past 256 bytes",
         {std::string(600, 'p'), std::string(255, 'p') + "q" + std::string(300, 'x'), "q"},
         {std::string(600, 'p'), std::string(256, 'p'), std::string(255, 'p') + "q", std::string(599, 'p') + "q",
          std::string(255, 'p') + "q" + std::string(300, 'x'), "q"}},
    };
}

// The walks of the lookup and the index in one instruction set: the whole
// records from a stream's start, and the records after the first whose
// counts are below `below`, searched `piece` bytes at a time.
struct walks {
    std::string_view coded;
    std::size_t below, piece;
    std::vector<std::size_t> records, ends, small;

    template <class Steps>
    static void loop(walks& w) {
        const auto* const data = reinterpret_cast<const unsigned char*>(w.coded.data());
        const unsigned char* const end = data + w.coded.size();
        frontcode::for_whole_records<Steps>(data, end, [&](const unsigned char* at, const unsigned char* lf) {
            w.records.push_back(static_cast<std::size_t>(at - data));
            w.ends.push_back(static_cast<std::size_t>(lf - data));
            return true;
        });
        if (w.ends.empty()) return;
        frontcode::look_records::small_counts search(data, data + w.ends[0] + 1, end, w.below);
        for (;;) {
            const unsigned char* const until =
                search.reached() + std::min<std::size_t>(w.piece, end - search.reached());
            if (const unsigned char* at = search.template next<Steps>(until)) {
                w.small.push_back(static_cast<std::size_t>(at - data));
            } else if (search.reached() == end) {
                return;
            }
        }
    }
};

FRONTCODE_FOR_EACH_INSTRUCTION_SET(LookWalks);

// Against their definitions, byte by byte: a record ends at the first line
// feed after its count; malformed streams give runs of line feeds, where
// ends and counts of 10 alternate, and counts of every value.
TEST_P(LookWalks, FindRecordsAsTheirDefinitionSays) {
    const auto walk = frontcode::isa::entry_for<walks, walks>(GetParam());
    std::mt19937 rng(7);
    std::vector<std::string> streams;
    for (int i = 0; i < 60; ++i) streams.push_back(streams::random_coded(rng, 700));
    streams.push_back(coded_of({"a", "ab", "abc", "b", "ba", "c"}));
    streams.push_back(streams::generate(3, 300).substr(0, 5000));
    for (const std::string& coded : streams) {
        std::vector<std::size_t> records, ends;
        for (std::size_t at = 0; at + 1 < coded.size();) {
            const std::size_t lf = coded.find('\n', at + 1);
            if (lf == std::string::npos) break;
            records.push_back(at);
            ends.push_back(lf);
            at = lf + 1;
        }
        for (std::size_t below : {1, 3, 10, 11, 12, 40, 200, 256}) {
            std::vector<std::size_t> small;
            for (std::size_t i = 1; i < records.size(); ++i)
                if (static_cast<unsigned char>(coded[records[i]]) < below) small.push_back(records[i]);
            // A count after the last line feed starts a record too.
            if (!ends.empty() && ends.back() + 1 < coded.size() &&
                static_cast<unsigned char>(coded[ends.back() + 1]) < below)
                small.push_back(ends.back() + 1);
            for (std::size_t piece : {1, 64, 100, 1 << 20}) {
                walks w{coded, below, piece, {}, {}, {}};
                walk(w);
                ASSERT_EQ(w.records, records);
                ASSERT_EQ(w.ends, ends);
                ASSERT_EQ(w.small, small) << "below " << below << " piece " << piece;
            }
        }
    }
}

TEST(Look, MatchesTheModelOnSortedLines) {
    for (const lines_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string coded = coded_of(c.lines);
        for (const std::string& prefix : c.prefixes) expect_lookups(coded, prefix, index_of(coded));
        // And every prefix of every line, each line and a byte more.
        for (const std::string& line : c.lines)
            for (std::size_t n = 0; n <= line.size(); n += std::max<std::size_t>(1, line.size() / 7)) {
                expect_lookups(coded, line.substr(0, n));
                expect_lookups(coded, line.substr(0, n) + '\xff');
            }
    }
}

// Streams trunc never writes: counts past the line before, a count alone at
// the end, a last record without its line feed, lines out of order.
TEST(Look, ReadsMalformedStreamsAsTheDecoderDoes) {
    const std::vector<std::string> coded = streams::malformed();
    for (const std::string& c : coded)
        for (const char* prefix : {"", "a", "ab", "abc", "ac", "b", "abd", "\n"}) expect_lookups(c, prefix);
}

TEST(Look, LongSortedStreamsWithAndWithoutAnIndex) {
    std::mt19937 rng(7);
    std::vector<std::string> lines;
    for (int i = 0; i < 40000; ++i) {
        std::string line = "/d" + std::to_string(rng() % 50) + "/" + streams::random_text(rng, rng() % 30, "abc/.\r");
        if (i % 997 == 0) line += std::string(rng() % 400, 'z');
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    const std::string coded = coded_of(lines);
    const std::string index = index_of(coded);
    ASSERT_GT(index.size(), frontcode::index_header_size + 10 * frontcode::index_entry_size);
    EXPECT_LT(index.size() * 100, coded.size());
    std::vector<std::string> prefixes = {"", "/", "/d1", "/d49/", "/d5/abc", "/e", "/d0", "/d9/zzzz", "0"};
    for (int i = 0; i < 60; ++i) {
        const std::string& line = lines[rng() % lines.size()];
        prefixes.push_back(line.substr(0, rng() % (line.size() + 1)));
        prefixes.push_back(line + "a");
    }
    for (const std::string& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const std::string expected = reference::look(coded, prefix);
        std::string plain, indexed;
        EXPECT_FALSE(look_whole(coded, {}, prefix, plain).indexed);
        const frontcode::look_result r = look_whole(coded, index, prefix, indexed);
        EXPECT_TRUE(r.indexed);
        ASSERT_EQ(plain, expected);
        ASSERT_EQ(indexed, expected);
    }
}

// An index is made of lines in byte order only, so that it never changes an
// answer: the first line below the one before is named, and no index made.
TEST(Look, AnIndexIsMadeOfSortedLinesOnly) {
    const std::string x300(300, 'x');
    const struct {
        std::string coded;
        std::uint64_t unsorted;
    } rows[] = {
        {coded_of({"a", "ab", "ab", "b", "ba"}), 0},
        {std::string("\0b\n\0a\n", 6), 2},
        {std::string("\0a\n\0b\n\0c\n\1\n", 11), 0},       // c again, by a count of its whole length
        {std::string("\0ab\n\1\n", 6), 2},                 // "a" after "ab"
        {std::string("\0ab\n\x09zz\n\1b\n\1a\n", 14), 4},  // ab, ab again, ab told short, then aa
        {std::string("\0b\n\0a", 5), 2},                   // a last record without its line feed
        {std::string("\0b\n\1", 4), 0},                    // a count alone is no line
        // Sharing every held byte: the order past them is not known, and taken as kept.
        {"\0" + x300 + "b\n\xff" + x300.substr(255) + "a\n", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.coded));
        std::string index;
        EXPECT_EQ(frontcode::make_index(as_bytes(row.coded), {}, index), row.unsorted);
        EXPECT_EQ(index.empty(), row.unsorted != 0);
    }
    // One line out of order among many: the unsorted list of b, then a000001
    // and on, whose lookup of b finds b only when read from the start.
    std::vector<std::string> lines = {"b"};
    for (int i = 1; i <= 100000; ++i) lines.push_back("a" + std::to_string(1000000 + i).substr(1));
    std::string index;
    EXPECT_EQ(frontcode::make_index(as_bytes(coded_of(lines)), {}, index), 2u);
}

// A damaged index is refused or still leads to the right lines: every byte
// of a small one flipped in turn, and every length it can be cut to.
TEST(Look, ADamagedIndexNeverGivesAWrongAnswer) {
    std::vector<std::string> lines;
    for (int i = 0; i < 30000; ++i) lines.push_back("line" + std::to_string(100000 + i * 7));
    const std::string coded = coded_of(lines);
    const std::string index = index_of(coded);
    ASSERT_GT(index.size(), frontcode::index_header_size + 2 * frontcode::index_entry_size);
    const std::vector<std::string> prefixes = {"line1", "line13", "line150", "line16299", "line2", "line"};
    for (std::size_t at = 0; at < index.size(); ++at) {
        std::string damaged = index;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        for (const std::string& prefix : prefixes) {
            std::string out;
            ASSERT_TRUE(look_whole(coded, damaged, prefix, out));
            ASSERT_EQ(out, reference::look(coded, prefix)) << at;
        }
    }
    for (std::size_t size = 0; size < index.size(); size += 7) {
        std::string out;
        const frontcode::look_result r = look_whole(coded, index.substr(0, size), "line13", out);
        EXPECT_FALSE(r.indexed);
        EXPECT_EQ(out, reference::look(coded, "line13"));
    }
}

TEST(Look, TheCInterfaceGivesTheSameLines) {
    std::vector<std::string> lines;
    for (int i = 0; i < 30000; ++i) lines.push_back("key" + std::to_string(i));
    std::sort(lines.begin(), lines.end());
    const std::string coded = coded_of(lines), index = index_of(coded);
    for (const char* prefix : {"key2", "key29999", "key", "kez", ""}) {
        const std::string expected = reference::look(coded, prefix);
        std::string room(expected.size() + 1, '\0');
        std::size_t written = 0;
        ASSERT_EQ(frontcode_look_buffer(room.data(), room.size(), &written, coded.data(), coded.size(), index.data(),
                                        index.size(), prefix, std::strlen(prefix)),
                  FRONTCODE_DONE);
        EXPECT_EQ(room.substr(0, written), expected);
        if (expected.size() < 2) continue;
        // Too little room: the whole lines that fit.
        ASSERT_EQ(frontcode_look_buffer(room.data(), expected.size() - 1, &written, coded.data(), coded.size(), nullptr,
                                        0, prefix, std::strlen(prefix)),
                  FRONTCODE_OUTPUT_FULL);
        EXPECT_EQ(room.substr(0, written), expected.substr(0, expected.rfind('\n', expected.size() - 2) + 1));
    }
    std::size_t written = 1;
    EXPECT_EQ(frontcode_look_buffer(nullptr, 1, &written, nullptr, 0, nullptr, 0, nullptr, 0), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(frontcode_looker_create(nullptr, 1), nullptr);
    EXPECT_EQ(frontcode_look(nullptr, nullptr, nullptr, 1), FRONTCODE_BAD_ARGUMENT);
}

// ---- Ranges and counts ---------------------------------------------------

std::uint64_t lines_in(std::string_view s) { return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')); }

// Runs `use` on the read end of a pipe that carries `bytes`: the path for
// streams that cannot be mapped.
template <class Use>
auto through_pipe(std::string_view bytes, Use use) {
    signal(SIGPIPE, SIG_IGN);  // the reader may stop before the end
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(ends[1], bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;  // the reader left early
            at += static_cast<std::size_t>(n);
        }
        close(ends[1]);
    });
    auto r = use(ends[0]);
    close(ends[0]);
    writer.join();
    return r;
}

// Every way of taking a range gives the model's lines, and every count
// their number: in memory with and without the index, and through a pipe.
void expect_range(std::string_view coded, std::string_view from, std::string_view to, std::string_view index = {}) {
    SCOPED_TRACE("from \"" + std::string(from) + "\" to \"" + std::string(to) + "\"");
    const std::string expected = reference::range(coded, from, to);
    for (const std::string_view with : {std::string_view{}, index}) {
        std::string out;
        frontcode::string_sink sink(out);
        const frontcode::look_result r =
            frontcode::look_range(as_bytes(coded), as_bytes(with), nullptr, as_bytes(from), as_bytes(to), sink);
        ASSERT_TRUE(r);
        ASSERT_EQ(out, expected);
        EXPECT_EQ(r.found, lines_in(expected));
        const frontcode::look_result c =
            frontcode::count_range(as_bytes(coded), as_bytes(with), nullptr, as_bytes(from), as_bytes(to));
        EXPECT_EQ(c.found, lines_in(expected));
        EXPECT_EQ(c.indexed, !with.empty() && from < to);
    }
    const auto piped = through_pipe(coded, [&](int fd) {
        std::string out;
        frontcode::string_sink sink(out);
        EXPECT_TRUE(frontcode::look_range(fd, -1, as_bytes(from), as_bytes(to), sink));
        return out;
    });
    EXPECT_EQ(piped, expected);
    EXPECT_EQ(
        through_pipe(coded, [&](int fd) { return frontcode::count_range(fd, -1, as_bytes(from), as_bytes(to)).found; }),
        lines_in(expected));
}

// A count of a prefix is the number of lines the lookup writes.
void expect_count(std::string_view coded, std::string_view prefix, std::string_view index = {}) {
    SCOPED_TRACE("count \"" + std::string(prefix) + "\"");
    const std::uint64_t expected = lines_in(reference::look(coded, prefix));
    EXPECT_EQ(frontcode::count(as_bytes(coded), {}, nullptr, as_bytes(prefix)).found, expected);
    const frontcode::look_result r = frontcode::count(as_bytes(coded), as_bytes(index), nullptr, as_bytes(prefix));
    EXPECT_EQ(r.found, expected);
    EXPECT_EQ(r.indexed, !index.empty());
    EXPECT_EQ(through_pipe(coded, [&](int fd) { return frontcode::count(fd, -1, as_bytes(prefix)).found; }), expected);
}

TEST(LookRange, MatchesTheModelOnSortedLines) {
    for (const lines_case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string coded = coded_of(c.lines);
        // Bounds: the lines, their prefixes, the case's prefixes, and
        // strings before and past every line.
        std::vector<std::string> bounds = {"", "\x01", "\xff\xff"};
        for (const std::string& line : c.lines) {
            bounds.push_back(line);
            bounds.push_back(line.substr(0, line.size() / 2));
            bounds.push_back(line + '\0');
        }
        bounds.insert(bounds.end(), c.prefixes.begin(), c.prefixes.end());
        for (const std::string& from : bounds)
            for (const std::string& to : bounds) expect_range(coded, from, to);
        // A count is a lookup's only where the lines are in order.
        if (std::is_sorted(c.lines.begin(), c.lines.end()))
            for (const std::string& prefix : bounds) expect_count(coded, prefix);
    }
}

TEST(LookRange, ReadsMalformedStreamsAsTheDecoderDoes) {
    const std::vector<std::string> coded = streams::malformed();
    const std::vector<std::string> bounds = {"", "a", "ab", "abc", "ac", "b", "abd", "\n", "c", "d"};
    for (const std::string& c : coded)
        for (const std::string& from : bounds)
            for (const std::string& to : bounds) expect_range(c, from, to);
}

// Over many restart points: the counts taken from the index are the model's.
TEST(LookRange, CountsThroughTheIndexOfALongStream) {
    std::mt19937 rng(11);
    std::vector<std::string> lines;
    for (int i = 0; i < 60000; ++i) {
        std::string line = "/d" + std::to_string(rng() % 40) + "/" + streams::random_text(rng, rng() % 24, "ab/.");
        if (i % 1499 == 0) line += std::string(300 + rng() % 300, 'z');
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    const std::string coded = coded_of(lines), index = index_of(coded);
    std::vector<std::string> bounds = {"", "/", "/d1", "/d17/", "/d3/ab", "/e", "/d9/zz", "0", "\xff"};
    for (int i = 0; i < 40; ++i) {
        const std::string& line = lines[rng() % lines.size()];
        bounds.push_back(line.substr(0, rng() % (line.size() + 1)));
        bounds.push_back(line);
    }
    for (const std::string& prefix : bounds) expect_count(coded, prefix, index);
    for (std::size_t i = 0; i + 2 < bounds.size(); i += 3) {
        expect_range(coded, bounds[i], bounds[i + 1], index);
        expect_range(coded, bounds[i + 1], bounds[i + 2], index);
    }
}

// Files on disk: the index made, then the file changed in each way that
// must make a lookup refuse it.
class LookFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/look_test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        file_ = dir_ + "/list.fc";
        std::vector<std::string> lines;
        for (int i = 0; i < 80000; ++i) lines.push_back("/copy" + std::to_string(i / 20000) + "/f" + std::to_string(i));
        std::sort(lines.begin(), lines.end());
        coded_ = coded_of(lines);
        write(file_, coded_);
        const int fd = open(file_.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string index;
        ASSERT_TRUE(frontcode::make_index(fd, index));
        close(fd);
        write(file_ + ".fci", index);
    }
    void TearDown() override {
        std::remove((file_ + ".fci").c_str());
        std::remove(file_.c_str());
        rmdir(dir_.c_str());
    }
    static void write(const std::string& name, std::string_view bytes) {
        FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    // Looks up through the file and its index, checking the lines against
    // the model of the file as it is now.
    frontcode::look_result look(std::string_view prefix) {
        const int fd = open(file_.c_str(), O_RDONLY), index = open((file_ + ".fci").c_str(), O_RDONLY);
        std::string out;
        frontcode::string_sink sink(out);
        const frontcode::look_result r = frontcode::look(fd, index, as_bytes(prefix), sink);
        close(fd);
        close(index);
        std::string now;
        FILE* f = std::fopen(file_.c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) now += static_cast<char>(c);
        std::fclose(f);
        EXPECT_EQ(out, reference::look(now, prefix));
        return r;
    }
    // Sets the file's modification time back to what it was at indexing.
    void keep_time(const struct stat& before) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
    }
    std::string dir_, file_, coded_;
};

TEST_F(LookFile, UsesAnIndexThatDescribesTheFile) {
    for (const char* prefix : {"/copy2/f1", "/copy3/f19999", "/copy0", "/copy9", ""}) EXPECT_TRUE(look(prefix).indexed);
}

TEST_F(LookFile, RefusesTheIndexOfAChangedFile) {
    struct stat before;
    ASSERT_EQ(stat(file_.c_str(), &before), 0);
    std::string index;
    {
        FILE* f = std::fopen((file_ + ".fci").c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) index += static_cast<char>(c);
        std::fclose(f);
    }
    frontcode::restart_point point;
    ASSERT_TRUE(frontcode::find_restart(as_bytes(coded_), nullptr, as_bytes(index), as_bytes("/copy2/f1"), point));
    ASSERT_GT(point.offset, 0u);
    // Bytes changed at the start, at the end, and where the lookup starts,
    // the size and the time kept.
    for (const std::size_t at : {std::size_t{5}, coded_.size() - 3, static_cast<std::size_t>(point.offset) + 2}) {
        std::string changed = coded_;
        changed[at] = changed[at] == 'f' ? 'g' : 'f';
        write(file_, changed);
        keep_time(before);
        EXPECT_FALSE(look("/copy2/f1").indexed) << at;
    }
    // The same bytes at another time.
    write(file_, coded_);
    EXPECT_FALSE(look("/copy2/f1").indexed);
    keep_time(before);
    EXPECT_TRUE(look("/copy2/f1").indexed);
    // Longer, and cut short.
    write(file_, coded_ + std::string("\0/zzz\n", 6));
    EXPECT_FALSE(look("/zzz").indexed);
    write(file_, coded_.substr(0, coded_.size() / 2));
    keep_time(before);
    EXPECT_FALSE(look("/copy2").indexed);
}

TEST_F(LookFile, IgnoresAnIndexThatIsNotOne) {
    write(file_ + ".fci", "not an index");
    EXPECT_FALSE(look("/copy1/f").indexed);
    write(file_ + ".fci", "");
    EXPECT_FALSE(look("/copy1/f").indexed);
}

// The C calls over descriptors: the lines and their count, and each way a
// status is told (the errno call gives the errno value instead).
TEST_F(LookFile, TheDescriptorCallsGiveLinesAndStatuses) {
    const std::string out_name = dir_ + "/out";
    const int fd = open(file_.c_str(), O_RDONLY), index = open((file_ + ".fci").c_str(), O_RDONLY);
    const int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(fd >= 0 && index >= 0 && out >= 0);
    unsigned long long found = 0;
    int error = -1;
    EXPECT_EQ(frontcode_look_stream(fd, index, "/copy1/f2", 9, out, &found, &error), FRONTCODE_DONE);
    EXPECT_EQ(error, 0);
    const std::string expected = reference::look(coded_, "/copy1/f2");
    EXPECT_EQ(found, static_cast<unsigned long long>(std::count(expected.begin(), expected.end(), '\n')));
    close(out);
    std::string got;
    FILE* f = std::fopen(out_name.c_str(), "rb");
    for (int c; (c = std::fgetc(f)) != EOF;) got += static_cast<char>(c);
    std::fclose(f);
    EXPECT_EQ(got, expected);
    std::remove(out_name.c_str());

    const int read_only = open(file_.c_str(), O_RDONLY);
    EXPECT_EQ(frontcode_look_stream(fd, -1, "/copy", 5, read_only, &found, &error), FRONTCODE_WRITE_ERROR);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(frontcode_look_stream(-1, -1, "/copy", 5, out, nullptr, &error), FRONTCODE_READ_ERROR);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(frontcode_look_stream(fd, -1, nullptr, 1, out, nullptr, &error), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_look_fd(fd, -1, nullptr, 1, out, nullptr), EINVAL);
    EXPECT_EQ(frontcode_look_fd(fd, -1, "/copy", 5, read_only, nullptr), EBADF);
    close(read_only);
    close(fd);
    close(index);
}

// An index written to a file as it is made has the bytes of one made in
// memory, whatever was in the file before; lines longer than a stride leave
// fewer entries than the file has room for, and the keys are moved down.
TEST(IndexFile, WrittenAsMadeIsTheIndexMadeInMemory) {
    char dir[] = "/tmp/look_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const auto write = [](const std::string& name, std::string_view bytes) {
        FILE* f = std::fopen(name.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(std::fclose(f), 0);
    };
    const std::string list = std::string(dir) + "/list.fc", out = list + ".fci";
    std::vector<std::string> paths, long_lines;
    for (int i = 0; i < 80000; ++i) paths.push_back("/copy" + std::to_string(i / 20000) + "/f" + std::to_string(i));
    std::mt19937 rng(5);
    for (int i = 0; i < 400; ++i) {
        const std::size_t size = i % 7 == 0 ? 40000 + rng() % 60000 : rng() % 400;
        long_lines.push_back(std::string(rng() % 200, 'a') + "b" + streams::random_text(rng, size, "abc/"));
    }
    for (std::vector<std::string>* lines : {&paths, &long_lines}) std::sort(lines->begin(), lines->end());
    const struct {
        const char* name;
        std::string coded;
    } rows[] = {{"empty", ""},
                {"under a stride", coded_of({"/a", "/a/b", "/c"})},
                {"paths", coded_of(paths)},
                {"lines longer than a stride", coded_of(long_lines)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write(list, row.coded);
        write(out, std::string(row.coded.size() / 50 + 5000, 'x'));
        const int fd = open(list.c_str(), O_RDONLY), index_fd = open(out.c_str(), O_RDWR);
        ASSERT_TRUE(fd >= 0 && index_fd >= 0);
        std::string expected;
        ASSERT_TRUE(frontcode::make_index(fd, expected));
        ASSERT_TRUE(frontcode::make_index(fd, index_fd));
        close(index_fd);
        close(fd);
        std::string got;
        FILE* f = std::fopen(out.c_str(), "rb");
        for (int c; (c = std::fgetc(f)) != EOF;) got += static_cast<char>(c);
        std::fclose(f);
        EXPECT_EQ(got, expected);
    }
    // A file that cannot be written, and lines out of order.
    const int fd = open(list.c_str(), O_RDONLY), read_only = open(out.c_str(), O_RDONLY);
    const frontcode::result r = frontcode::make_index(fd, read_only);
    EXPECT_EQ(r.code, frontcode::status::write_error);
    EXPECT_NE(r.error, 0);
    close(read_only);
    close(fd);
    write(list, coded_of({"b", "a"}));
    const int unsorted = open(list.c_str(), O_RDONLY), index_fd = open(out.c_str(), O_RDWR);
    EXPECT_EQ(frontcode::make_index(unsorted, index_fd).code, frontcode::status::unsorted);
    close(index_fd);
    close(unsorted);
    std::remove(out.c_str());
    std::remove(list.c_str());
    rmdir(dir);
}

}  // namespace
