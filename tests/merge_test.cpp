// SPDX-License-Identifier: MIT
// The merge against the string model: a table of cases, then random sorted
// streams with shared prefixes of every length, each read in pieces of
// several sizes; the choice's tournament against a sort; and the C
// interface's merge.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <frontcode/c.h>

#include "choice.h"
#include "merge_harness.h"
#include "reference.h"

namespace {

// Gives each line its line feed and encodes the whole with the reference coder. The check on
// `aborted` means this helper suits only lines the coder accepts, so an input with neighbours
// sharing over 255 bytes has to be spelled out as raw bytes instead.
std::string coded(const std::vector<std::string>& lines) {
    std::string plain;
    for (const std::string& line : lines) plain += line + '\n';
    const reference::coded c = reference::encode(plain);
    EXPECT_FALSE(c.aborted);
    return c.bytes;
}

// Lengths on both sides of the largest count one byte can hold: two lines that part after x255
// share 255 bytes, which still fits, while two that part after x256 share 256, which does not.
const std::string x255(255, 'x'), x256(256, 'x'), x2000(2000, 'x');
// Read sizes for the harness. At 1 a count arrives apart from the text it belongs to, and 257 ends
// just past a 256-byte line. The last is larger than the inputs built here, so there the merge's
// own buffer sets the size of a read.
const std::size_t pieces[] = {1, 3, 64, 257, 1 << 20};

struct merge_case {
    const char* name;
    std::vector<std::string> inputs;  // coded
    bool unique;
};

std::vector<merge_case> cases() {
    using namespace std::string_literals;
    // Inputs written as literals hold raw records: a count byte, the rest of the line, a line
    // feed. They need the s suffix, as a plain C string would end at the first zero count. In the
    // last case the two lines sharing 256 bytes sort before z, so the merge has to stop at them
    // and not report the disorder that follows z.
    return {
        {"no inputs", {}, false},
        {"empty inputs", {"", ""}, false},
        {"one stream", {coded({"car", "cart", "cat", "dog"})}, false},
        {"interleaved", {coded({"car", "cat", "dog"}), coded({"ant", "cart", "zoo"})}, false},
        {"one input empty", {"", coded({"b", "c"}), ""}, false},
        {"empty lines", {coded({"", "", "a"}), coded({"", "b"})}, false},
        {"empty lines, unique", {coded({"", "", "a"}), coded({"", "b"})}, true},
        {"NUL and CR", {coded({"a"s, "a\0"s, "a\0b"s, "a\r"s}), coded({"\0"s, "a\r\n"s.substr(0, 2), "b\r"s})}, false},
        {"duplicates", {coded({"a", "a", "b", "c"}), coded({"a", "b", "b"}), coded({"b", "c"})}, false},
        {"duplicates, unique", {coded({"a", "a", "b", "c"}), coded({"a", "b", "b"}), coded({"b", "c"})}, true},
        {"prefixes of each other", {coded({"a", "abc", "abcde"}), coded({"ab", "abcd", "b"})}, false},
        {"255 shared across inputs", {coded({x255 + "a", x255 + "c"}), coded({x255 + "b"})}, false},
        {"256 shared across inputs", {coded({"a", x256 + "a"}), coded({"b", x256 + "b"})}, false},
        {"256-byte line and a longer one", {coded({x256}), coded({x256 + "a"})}, false},
        {"long equal lines", {coded({"a", x2000, "z"}), coded({x2000, "y"}), coded({x2000})}, false},
        {"long equal lines, unique", {coded({"a", x2000, "z"}), coded({x2000, "y"}), coded({x2000})}, true},
        {"long lines parting late", {coded({x2000 + "b"}), coded({x2000 + "a", "z"})}, true},
        {"long line ending first", {coded({x2000 + "a"}), coded({x2000, "z"})}, true},
        {"long lines parting early", {coded({"a" + x2000, "c" + x2000}), coded({"b" + x2000})}, false},
        {"long lines, unique, then more", {coded({x2000, "y"}), coded({x2000 + "a"})}, true},
        {"no final line feed", {"\0b\n\1c"s, "\0a"s}, false},
        {"count with nothing after it", {"\0b\n\5"s, "\0a\n"s}, false},
        {"count beyond the line before", {"\0b\n\7zz\n\0c\n"s, "\0b\n"s}, true},
        {"unsorted", {coded({"a", "c"}), "\0b\n\0a\n"s}, false},
        {"unsorted, equal start", {"\0abc\n\2\n"s}, false},
        {"unsorted after a long line", {"\0"s + x2000 + "b\n\0"s + x2000 + "a\n"s}, false},
        {"sharing 256 within an input", {"\0"s + x256 + "\n\0"s + x256 + "a\n"s}, false},
        {"a repeated 256-byte line within an input", {"\0"s + x256 + "\n\xff\xff\n"s}, true},
        {"an error after an abort", {coded({x256 + "a", "y"}), coded({x256 + "b"}), "\0z\n\0a\n"s}, false},
    };
}

TEST(Merge, CasesAgainstTheModel) {
    for (const merge_case& c : cases()) {
        // The model sees whole strings, so one answer serves all the read sizes below: where a
        // read happens to end must not change the bytes, the status or the line named.
        const reference::merged want = reference::merge(c.inputs, c.unique);
        for (std::size_t piece : pieces) {
            const std::string problem = merge_harness::differs(merge_harness::run(c.inputs, c.unique, piece), want);
            EXPECT_EQ(problem, "") << c.name << ", read " << piece << " bytes at a time";
        }
    }
}

// What the model says of a few of the cases, so that it is checked too.
TEST(Merge, ModelEnds) {
    using end = reference::merged::end;
    const std::vector<merge_case> all = cases();
    // Looks a case up by its name in the table, so renaming a case there breaks these checks. An
    // unknown name fails the test, and the value returned after that is just there to give the
    // lambda a result.
    const auto how = [&](std::string_view name) {
        for (const merge_case& c : all)
            if (c.name == name) return reference::merge(c.inputs, c.unique).how;
        ADD_FAILURE() << name;
        return end::done;
    };
    EXPECT_EQ(how("256 shared across inputs"), end::same_count_exceeded);
    // The second x2000 would need a count of 2000. With unique, in the next check, the repeats are
    // dropped before they need a count, and a, x2000, y and z share nothing with their neighbours.
    EXPECT_EQ(how("long equal lines"), end::same_count_exceeded);
    EXPECT_EQ(how("long equal lines, unique"), end::done);
    EXPECT_EQ(how("unsorted"), end::unsorted);
    // The same excess as in the first check, but between neighbours of one input, which has an end
    // of its own so that the input and line can be named.
    EXPECT_EQ(how("sharing 256 within an input"), end::input_same_count_exceeded);
    EXPECT_EQ(how("an error after an abort"), end::same_count_exceeded);
    EXPECT_EQ(reference::merge({coded({"a", "c"}), coded({"a", "b"})}, true).bytes, coded({"a", "b", "c"}));
}

// Lines from a few stems of every length around the held bytes, with
// endings, so that inputs share up to, at and past 255 bytes.
std::vector<std::string> random_lines(std::mt19937& random, std::size_t n) {
    // Two lines with the stem of 254 and the same first ending byte share 255 bytes or more; with
    // the stem of 255 they share at least 256, which is past the limit.
    static const std::size_t stems[] = {0, 1, 30, 254, 255, 256, 257, 400, 1500};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
        std::string line(stems[random() % std::size(stems)], 'p');
        // The index stays below 4, so the literal's own terminator is never picked. None of the
        // four bytes is a line feed, which would split the line in two, and all sort below p, so
        // NUL and CR take part in the ordering.
        for (std::size_t k = random() % 4; k > 0; --k) line += "\0\rab"[random() % 4];
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Merge, RandomStreamsAgainstTheModel) {
    // The standard fixes what this engine yields for a seed, so the round number in a failure
    // message leads back to the same inputs on the next run.
    std::mt19937 random(12345);
    for (int round = 0; round < 400; ++round) {
        // One round in sixteen has 16 to 315 inputs; the others have 0 to 4, so a merge of nothing
        // is covered too.
        std::vector<std::string> inputs;
        // Mostly a few inputs; now and then hundreds, many heads alike.
        for (std::size_t k = round % 16 == 0 ? 16 + random() % 300 : random() % 5; k > 0; --k) {
            std::vector<std::string> lines = random_lines(random, random() % 8);
            // Some inputs coded by a coder that would fail, or out of order.
            std::string plain;
            // Swapping the ends puts the input out of order unless the two lines are equal. The
            // model is given the same bytes, so it decides which of these happened.
            if (random() % 8 == 0 && lines.size() > 1) std::swap(lines[0], lines[lines.size() - 1]);
            for (const std::string& line : lines) plain += line + '\n';
            std::string bytes;
            // A zero count before each line is valid coding that claims nothing shared. It can
            // carry neighbours alike for more than 255 bytes, and it makes the merge find out for
            // itself what they share.
            for (const std::string& line : lines) bytes += '\0' + line + '\n';
            // The coder is called directly, not through coded(), because these lines may make it
            // abort, and that must not fail the test. The bytes it gave up to then are used as the
            // input.
            inputs.push_back(random() % 4 == 0 ? bytes : reference::encode(plain).bytes);
        }
        const bool unique = random() % 2 == 0;
        const reference::merged want = reference::merge(inputs, unique);
        const std::size_t piece = pieces[random() % std::size(pieces)];
        const std::string problem = merge_harness::differs(merge_harness::run(inputs, unique, piece), want);
        // Each line is shown as its length and its bytes from 250 on, where the endings near the
        // limit differ: a 257-byte line shows its last 7. The min keeps substr from throwing on
        // shorter lines, which show their length alone.
        std::string shown;
        for (const std::string& in : inputs) {
            shown += "input:";
            for (const std::string& line : reference::split_lines(reference::decode(in)))
                shown += " [" + std::to_string(line.size()) + " " +
                         line.substr(std::min<std::size_t>(line.size(), 250)) + "]";
            shown += "\n";
        }
        ASSERT_EQ(problem, "") << "round " << round << ", pieces of " << piece << (unique ? " unique" : "") << "\n"
                               << shown;
    }
}

// Sorted inputs of short lines over two letters, many equal: the winners
// come in byte order, equal lines in order of input, each with what it
// shares with the one before; and the front lines sharing a prefix with the
// winner's are those found.
TEST(Merge, TournamentGivesLinesInOrderWithWhatTheyShare) {
    using frontcode::front_tournament;
    std::mt19937 random(7);
    // Counts the common prefix from a length already known to match; the bytes before `from` are
    // taken on trust and not compared.
    const auto shared = [](const std::string& a, const std::string& b, std::size_t from) {
        while (from < a.size() && from < b.size() && a[from] == b[from]) ++from;
        return from;
    };
    // One input needs no comparison at all, 64 fills a balanced tree, and 3, 5 and 300 leave it
    // uneven.
    for (const std::size_t count : {1u, 2u, 3u, 5u, 64u, 300u}) {
        std::vector<std::vector<std::string>> inputs(count);
        std::vector<std::tuple<std::string, std::size_t>> want;
        for (std::size_t i = 0; i < count; ++i) {
            // Up to four a's and then an a or a b make just ten different lines, so ties between
            // inputs and long shared prefixes are frequent.
            for (std::size_t n = random() % 6; n > 0; --n)
                inputs[i].push_back(std::string(random() % 5, 'a') + "ab"[random() % 2]);
            std::sort(inputs[i].begin(), inputs[i].end());
            for (const std::string& line : inputs[i]) want.emplace_back(line, i);
        }
        // Tuples compare by line and then by input number, which is the order the tournament must
        // give for equal lines.
        std::stable_sort(want.begin(), want.end());
        std::vector<std::size_t> at(count, 0);
        // Indexes without a check, so it may be called only for an input that still has a line.
        // The tournament must therefore never match an ended input.
        const auto front = [&](std::size_t i) -> const std::string& { return inputs[i][at[i]]; };
        // Tells whether a goes before b. `share` is what the two are known to have in common, so
        // counting resumes there, and `after` receives the full length: aab against aaa with a
        // share of 1 gives 2. A tie goes to the lower input number, in step with the order of
        // `want`.
        const auto match = [&](std::size_t a, std::size_t b, std::int32_t share, std::int32_t* after) {
            const std::size_t same = shared(front(a), front(b), static_cast<std::size_t>(share));
            *after = static_cast<std::int32_t>(same);
            return front(a).compare(front(b)) < 0 || (front(a) == front(b) && a < b);
        };
        // The tournament works in these arrays, one slot for each input, so they have to outlive
        // it.
        std::vector<std::uint32_t> losers(count);
        std::vector<std::int32_t> shares(count);
        front_tournament choice(losers.data(), shares.data(), count);
        // Nothing has been taken yet, so each first line shares 0 bytes with the empty `last`. An
        // empty input enters as ended.
        choice.build([&](std::size_t i) { return inputs[i].empty() ? front_tournament::ended : 0; }, match);
        std::string last;
        for (const auto& [line, input] : want) {
            ASSERT_EQ(choice.winner(), input);
            ASSERT_EQ(front(input), line);
            ASSERT_EQ(choice.winner_share(), static_cast<std::int32_t>(shared(last, line, 0)));
            const std::size_t least = 1 + random() % 4;
            // Checks each_sharing against a plain scan of the other inputs' front lines. It has to
            // run before the winner's input moves on, and the result is sorted because the order
            // of the calls is not part of what is tested.
            std::vector<std::size_t> found, sharing;
            choice.each_sharing(static_cast<std::int32_t>(least), [&](std::size_t i) { found.push_back(i); });
            for (std::size_t i = 0; i < count; ++i)
                if (i != input && at[i] < inputs[i].size() && shared(front(i), line, 0) >= least) sharing.push_back(i);
            std::sort(found.begin(), found.end());
            ASSERT_EQ(found, sharing);
            last = line;
            // The input advances first, so that front() gives its new line, whose share is counted
            // against the line just taken: ab after aab gives 1. When the input is spent, front()
            // is not called and `ended` goes in instead.
            const bool more = ++at[input] < inputs[input].size();
            choice.replay(more ? static_cast<std::int32_t>(shared(line, front(input), 0)) : front_tournament::ended,
                          match);
        }
        // With all lines taken, the winner itself is an ended input, which is how a caller learns
        // that the merge is over.
        EXPECT_EQ(choice.winner_share(), front_tournament::ended);
    }
}

// ---- Intersect and subtract -------------------------------------------

std::string differs_in_sets(const std::vector<std::string>& inputs, bool unique, std::size_t piece) {
    using frontcode::merge_mode;
    using reference::set_mode;
    // Pairs the merge's mode with the model's. The first mode to differ is returned with its name
    // in front, so subtract is not tried once intersect has failed.
    for (const auto& [mode, model] :
         {std::pair{merge_mode::intersect, set_mode::intersect}, std::pair{merge_mode::subtract, set_mode::subtract}}) {
        const std::string problem = merge_harness::differs(merge_harness::run(inputs, unique, piece, mode),
                                                           reference::set_merge(inputs, model, unique));
        if (!problem.empty()) return (mode == merge_mode::intersect ? "intersect: " : "subtract: ") + problem;
    }
    return {};
}

TEST(MergeSets, CasesAgainstTheModel) {
    std::vector<merge_case> all = cases();
    const std::string a = coded({"a", "b", "b", "c", x2000, "y"});
    // Intersecting gives the input back, both b's included, and subtracting leaves nothing. The
    // long line is equal in all three inputs but written at most once, so it needs no count over
    // 255.
    all.push_back({"identical inputs", {a, a, a}, false});
    // Each later input takes its own copies away: of four a's, one goes to the second input and
    // two to the third, so subtract leaves one. Intersect gives nothing, as a is absent from the
    // last input and b from the third.
    all.push_back({"a line paired an input at a time",
                   {coded({"a", "a", "a", "a", "b"}), coded({"a", "b"}), coded({"a", "a"}), coded({"b", "b"})},
                   false});
    all.push_back(
        {"long lines equal in some inputs",
         {coded({"a", x2000 + "b", "c"}), coded({x2000, "b"}), coded({x2000 + "a", "c"}), coded({x2000 + "b"})},
         false});
    // The fourth input cancels the 256-byte line, so subtract leaves y alone. The longer lines
    // share 256 bytes with it but are never written, so they must not cause an abort.
    all.push_back({"a 256-byte line and longer ones",
                   {coded({x256, "y"}), coded({x256 + "a"}), coded({x2000}), coded({x256, "z"})},
                   false});
    // The `unique` of a case is set aside here: both settings are tried on each.
    for (const merge_case& c : all)
        for (const bool unique : {false, true})
            for (std::size_t piece : pieces)
                EXPECT_EQ(differs_in_sets(c.inputs, unique, piece), "")
                    << c.name << (unique ? ", unique" : "") << ", read " << piece << " bytes at a time";
}

// The model's pairing, checked on its own where comm's is known.
TEST(MergeSets, ModelPairsAsComm) {
    using reference::set_mode;
    const std::vector<std::string> two = {coded({"a", "a", "a", "b", "d"}), coded({"a", "b", "b", "c"})};
    // Copies pair one to one: three a's against one give one a in common and two left over, while
    // the single b is used up by the first of two.
    EXPECT_EQ(reference::set_merge(two, set_mode::intersect, false).bytes, coded({"a", "b"}));
    EXPECT_EQ(reference::set_merge(two, set_mode::subtract, false).bytes, coded({"a", "a", "d"}));
    // Unique acts on what pairing leaves: the two spare a's are written once. Dropping repeats
    // before pairing would have lost a altogether.
    EXPECT_EQ(reference::set_merge(two, set_mode::subtract, true).bytes, coded({"a", "d"}));
    const std::vector<std::string> three = {coded({"a", "a", "a", "b"}), coded({"a"}), coded({"a", "b"})};
    // Two inputs with one a each take two of the three, which leaves one.
    EXPECT_EQ(reference::set_merge(three, set_mode::subtract, false).bytes, coded({"a"}));
    EXPECT_EQ(reference::set_merge(three, set_mode::intersect, false).bytes, coded({"a"}));
}

TEST(MergeSets, RandomStreamsAgainstTheModel) {
    std::mt19937 random(4242);
    for (int round = 0; round < 600; ++round) {
        std::vector<std::string> inputs;
        for (std::size_t k = 1 + random() % 4; k > 0; --k) {
            // Few stems, so that inputs hold equal lines, some of them long.
            std::vector<std::string> lines = random_lines(random, random() % 10);
            // One input in ten is disturbed, so the set modes are also compared on where they stop
            // and which line they name.
            if (random() % 10 == 0 && lines.size() > 1) std::swap(lines[0], lines[lines.size() - 1]);
            std::string plain;
            for (const std::string& line : lines) plain += line + '\n';
            inputs.push_back(reference::encode(plain).bytes);
        }
        const bool unique = random() % 2 == 0;
        const std::size_t piece = pieces[random() % std::size(pieces)];
        ASSERT_EQ(differs_in_sets(inputs, unique, piece), "") << "round " << round << ", pieces of " << piece;
    }
}

// A C reader over bytes it does not own. Reading uses the view up, so `left` has to be set again
// before another merge with the same reader.
struct memory_reader {
    std::string_view left;
    static size_t read(void* context, void* into, size_t size, int*) {
        auto& r = *static_cast<memory_reader*>(context);
        const std::size_t n = std::min(size, r.left.size());
        std::copy_n(r.left.data(), n, static_cast<char*>(into));
        r.left.remove_prefix(n);
        return n;
    }
};

int append(void* context, const void* bytes, size_t size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(bytes), size);
    return 0;
}

// Fails by returning an errno value, where append returns 0 for success.
int refuse(void*, const void*, size_t) { return ENOSPC; }

// Returns 0 as memory_reader does at its end; the value left in `error` is what marks this as a
// failure.
size_t fail_read(void*, void*, size_t, int* error) {
    *error = EIO;
    return 0;
}

TEST(Merge, CInterface) {
    const std::string a = coded({"a", "c"}), b = coded({"b", "c"});
    memory_reader ra{a}, rb{b};
    // The readers point at ra and rb themselves, so resetting `left` in those is enough to use
    // this array again.
    const frontcode_reader readers[] = {{&memory_reader::read, &ra}, {&memory_reader::read, &rb}};
    std::string out;
    frontcode_merge_report report{};
    EXPECT_EQ(frontcode_merge(readers, 2, {&append, &out}, 1, &report), FRONTCODE_DONE);
    EXPECT_EQ(out, coded({"a", "b", "c"}));
    EXPECT_EQ(report.written, out.size());

    const frontcode_reader failing[] = {{&memory_reader::read, &ra}, {&fail_read, nullptr}};
    // The first merge read ra to its end; without this it would look like an empty input.
    ra.left = a;
    EXPECT_EQ(frontcode_merge(failing, 2, {&append, &out}, 0, &report), FRONTCODE_READ_ERROR);
    // Inputs are numbered from 0, so this names the failing reader and not the one before it.
    EXPECT_EQ(report.input, 1u);
    EXPECT_EQ(report.error, EIO);
    // One reader is passed below, so rb can stay spent.
    ra.left = a;
    EXPECT_EQ(frontcode_merge(readers, 1, {&refuse, nullptr}, 0, &report), FRONTCODE_WRITE_ERROR);
    EXPECT_EQ(report.error, ENOSPC);

    // A null array is refused when the number of readers is 1 but accepted further down when it is
    // 0, where the merge is done and writes nothing. These calls also show that the report may be
    // null.
    EXPECT_EQ(frontcode_merge(nullptr, 1, {&append, &out}, 0, nullptr), FRONTCODE_BAD_ARGUMENT);
    EXPECT_EQ(frontcode_merge(readers, 2, {nullptr, nullptr}, 0, nullptr), FRONTCODE_BAD_ARGUMENT);
    out.clear();
    EXPECT_EQ(frontcode_merge(nullptr, 0, {&append, &out}, 0, nullptr), FRONTCODE_DONE);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(frontcode_status_text(FRONTCODE_UNSORTED), "an input's lines are out of byte order");
}

}  // namespace
