// SPDX-License-Identifier: MIT
// End-to-end tests of the built programs: tables of input, output, message
// and status run through pipes, round trips through both, and the failures.
// Usage: e2e_tests TRUNC EXPAND LOOK
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <cerrno>

#include <gtest/gtest.h>

#include "process.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

std::string trunc_path;
std::string expand_path;
std::string look_path;

const std::string read_error_dir = "read error on standard input: Is a directory, aborted";
const std::string read_error_closed = "read error on standard input: Bad file descriptor, aborted";
const std::string write_error_full = "write error on standard output: No space left on device, aborted";
const std::string write_error_closed = "write error on standard output: Bad file descriptor, aborted";
const std::string exceeded = "same count exceeded 255 characters, aborted";

struct row {
    const char* name;
    std::string in;
    std::string out;
    std::string err = "";
    int status = 0;
    std::size_t piece = 4096;  // bytes per write into the pipe
};

void run_table(const std::string& program, const std::vector<row>& rows) {
    for (const row& r : rows) {
        process::options opts;
        opts.piece = r.piece;
        const process::result res = process::run(program, r.in, opts);
        EXPECT_EQ(res.out, r.out) << r.name;
        EXPECT_EQ(res.err, r.err) << r.name;
        EXPECT_EQ(res.status, r.status) << r.name;
    }
}

const std::string k255(255, 'k');
const std::string k256(256, 'k');
const std::string big_x(1 << 20, 'x');  // four times the programs' input buffer
const std::string big_y(1 << 20, 'y');

TEST(Trunc, Table) {
    run_table(
        trunc_path,
        {
            {"worked example", "car\ncart\ncat\ndog\n", "\0car\n\3t\n\2t\n\0dog\n"s},
            {"empty, repeated and prefix lines", "\nab\nab\na\n", "\0\n\0ab\n\2\n\1\n"s},
            {"empty input", "", ""},
            {"empty first line", "\nx\n", "\0\n\0x\n"s},
            {"count of 10 is the line feed byte", "0123456789ab\n0123456789XY\n", "\0000123456789ab\n\nXY\n"s},
            {"last line without a line feed", "car\ncart", "\0car\n\3t\n"s},
            {"carriage returns are ordinary", "a\r\na\r\nab\r\n", "\0a\r\n\2\n\1b\r\n"s},
            {"NUL bytes are ordinary", "a\0b\na\0c\n\0\n"s, "\0a\0b\n\2c\n\0\0\n"s},
            {"255 shared is coded", k255 + "\n" + k255 + "\n", "\0"s + k255 + "\n\xff\n"},
            {"256 shared aborts, earlier records kept", "a\n" + k256 + "\n" + k256 + "\nb\n", "\0a\n\0"s + k256 + "\n",
             exceeded, 1},
            {"256 shared inside longer lines aborts", k256 + "1\n" + k256 + "2\n", "\0"s + k256 + "1\n", exceeded, 1},
            {"long lines through small pieces", "ab" + big_x + "\nab" + big_y + "\nabc\n",
             "\0ab"s + big_x + "\n\2" + big_y + "\n\2c\n", "", 0, 1000},
            {"long line without a line feed", "q\nq" + big_x, "\0q\n\1"s + big_x + "\n", "", 0, 777},
        });
}

TEST(Expand, Table) {
    run_table(expand_path,
              {
                  {"worked example", "\0car\n\3t\n\2t\n\0dog\n"s, "car\ncart\ncat\ndog\n"},
                  {"empty input", "", ""},
                  {"empty line", "\0\n\0a\n"s, "\na\n"},
                  {"count of 0x0A is a count", "\0abcdefghijkl\n\nXY\n"s, "abcdefghijkl\nabcdefghijXY\n"},
                  {"count beyond the previous line", "\0abc\n\5x\n"s, "abc\nabc\n"},
                  {"ends right after a count", "\0a\n\1"s, "a\n"},
                  {"last rest without a line feed", "\0a\n\1b"s, "a\nab\n"},
                  {"first count with nothing to share", "\7first\n\0x\n"s, "\nx\n"},
                  {"NUL bytes in a rest", "\0a\0b\n\2c\n"s, "a\0b\na\0c\n"s},
                  {"count 255 over a long line", "\0"s + k256 + "z\n\377end\n", k256 + "z\n" + k255 + "end\n"},
                  {"long rests through small pieces", "\0ab"s + big_x + "\n\2" + big_y + "\n\2c\n",
                   "ab" + big_x + "\nab" + big_y + "\nabc\n", "", 0, 1000},
              });
}

TEST(RoundTrip, GeneratedStreamsComeBack) {
    for (std::uint32_t seed = 0; seed < 60; ++seed) {
        const std::string plain = streams::generate(seed, seed % 10 == 4 ? 600000 : 3000);
        const reference::coded expected = reference::encode(plain);
        process::options opts;
        opts.piece = 1 + seed * 97 % 4096;
        const process::result coded = process::run(trunc_path, plain, opts);
        ASSERT_EQ(coded.out, expected.bytes) << "seed " << seed;
        ASSERT_EQ(coded.status, expected.aborted ? 1 : 0) << "seed " << seed;
        ASSERT_EQ(coded.err, expected.aborted ? exceeded : "") << "seed " << seed;
        const process::result back = process::run(expand_path, coded.out, opts);
        ASSERT_EQ(back.status, 0) << "seed " << seed;
        if (!expected.aborted) {
            ASSERT_EQ(back.out, reference::with_final_line_feed(plain)) << "seed " << seed;
        }
    }
}

TEST(RoundTrip, ALineOfEachAwkwardLengthAfterEachOther) {
    // Each pair a run of its own, so that its first line is the programs'
    // first: a short line then a long one that shares some of it.
    constexpr std::size_t lengths[] = {0, 1, 33, 127, 128, 129, 256, 257, 1000};
    for (const std::string& plain : streams::length_transitions(lengths)) {
        const std::string expected = reference::encode(plain).bytes;
        const process::result coded = process::run(trunc_path, plain);
        ASSERT_EQ(coded.out, expected) << "lines of " << plain.find('\n') << " and "
                                       << plain.size() - plain.find('\n') - 2;
        ASSERT_EQ(coded.status, 0);
        const process::result back = process::run(expand_path, coded.out);
        ASSERT_EQ(back.out, plain) << "lines of " << plain.find('\n') << " and " << plain.size() - plain.find('\n') - 2;
        ASSERT_EQ(back.status, 0) << back.err;
    }
}

TEST(Failures, AreReportedWithStatusOne) {
    struct fault {
        const char* name;
        process::input in;
        process::output out;
        std::string input;
        std::string err;
    };
    const fault faults[] = {
        {"output to /dev/full", process::input::bytes, process::output::dev_full, "a\nb\n", write_error_full},
        {"output closed", process::input::bytes, process::output::closed, "a\nb\n", write_error_closed},
        {"a directory as input", process::input::directory, process::output::pipe, "", read_error_dir},
        {"input closed", process::input::closed, process::output::pipe, "", read_error_closed},
    };
    for (const std::string& program : {trunc_path, expand_path}) {
        for (const fault& f : faults) {
            process::options opts;
            opts.in = f.in;
            opts.out = f.out;
            const process::result res = process::run(program, f.input, opts);
            EXPECT_EQ(res.err, f.err) << program << ": " << f.name;
            EXPECT_EQ(res.status, 1) << program << ": " << f.name;
            EXPECT_EQ(res.out, "") << program << ": " << f.name;
        }
    }
}

TEST(Failures, NothingToWriteIsNoFailure) {
    // Empty input leaves nothing to write, so a closed output goes unnoticed.
    process::options opts;
    opts.out = process::output::closed;
    for (const std::string& program : {trunc_path, expand_path}) {
        const process::result res = process::run(program, "", opts);
        EXPECT_EQ(res.err, "") << program;
        EXPECT_EQ(res.status, 0) << program;
    }
}

// A scratch file holding `bytes`, removed with the object.
struct scratch_file {
    explicit scratch_file(const std::string& bytes) {
        char name[] = "/tmp/frontcode-e2e-XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }
    ~scratch_file() { unlink(path.c_str()); }
    std::string contents() const {
        std::string bytes;
        char buf[4096];
        const int fd = open(path.c_str(), O_RDONLY);
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
        if (fd >= 0) close(fd);
        return bytes;
    }
    std::string path;
};

TEST(Failures, RefuseToReadBackTheirOwnOutput) {
    // trunc < f >> f and expand < g 1<> g would read their own output until
    // the disk is full: they write nothing and stop. An empty file has
    // nothing left to read, so it can be both.
    const std::string same_file = "standard input and standard output are the same file, aborted";
    const std::string plain = "car\ncart\n", coded = "\0car\n\3t\n"s;
    struct row {
        std::string program, contents;
        bool append;
        std::string err;
        int status;
    };
    const row rows[] = {
        {trunc_path, plain, true, same_file, 1},
        {trunc_path, plain, false, same_file, 1},
        {expand_path, coded, true, same_file, 1},
        {expand_path, coded, false, same_file, 1},
        {trunc_path, "", true, "", 0},
        {expand_path, "", true, "", 0},
    };
    for (const row& r : rows) {
        scratch_file f(r.contents);
        process::options opts;
        opts.in = process::input::file;
        opts.out = process::output::file;
        opts.file = f.path;
        opts.append = r.append;
        const process::result res = process::run(r.program, "", opts);
        EXPECT_EQ(res.err, r.err) << r.program << " append " << r.append;
        EXPECT_EQ(res.status, r.status) << r.program << " append " << r.append;
        EXPECT_EQ(f.contents(), r.contents) << r.program << " append " << r.append;
    }
}

TEST(Arguments, ChangeNothing) {
    const std::string plain = "car\ncart\n";
    const std::string coded = "\0car\n\3t\n"s;
    process::options opts;
    opts.args = {"-h", "--help", "x", "--", "-"};
    EXPECT_EQ(process::run(trunc_path, plain, opts).out, coded);
    EXPECT_EQ(process::run(expand_path, coded, opts).out, plain);
}

using process::read_within;

TEST(Waiting, EachLineReachesTheOutputBeforeTheProgramWaits) {
    struct step {
        std::string program;
        std::string line;
        std::string reply;
    };
    for (const auto& [program, first, first_reply, second, second_reply] :
         {std::tuple{trunc_path, "car\n"s, "\0car\n"s, "cart\n"s, "\3t\n"s},
          std::tuple{expand_path, "\0car\n"s, "car\n"s, "\3t\n"s, "cart\n"s}}) {
        const process::child c = process::start(program);
        const int to = c.in, from = c.out;
        ASSERT_EQ(write(to, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        EXPECT_EQ(read_within(from, first_reply.size(), 10000), first_reply) << program;
        ASSERT_EQ(write(to, second.data(), second.size()), static_cast<ssize_t>(second.size()));
        EXPECT_EQ(read_within(from, second_reply.size(), 10000), second_reply) << program;
        close(to);
        EXPECT_EQ(read_within(from, 1, 10000), "") << program;
        close(from);
        close(c.err);
        EXPECT_EQ(process::wait_status(c.pid), 0) << program;
    }
}

// Offers bytes to fd for up to deadline_ms; false once nobody reads fd any more.
bool offer(int fd, const std::string& bytes, int deadline_ms) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, deadline_ms) <= 0) return true;
    return write(fd, bytes.data(), bytes.size()) >= 0 || errno == EAGAIN;
}

TEST(Waiting, AReaderThatGoesAwayEndsTheProgram) {
    signal(SIGPIPE, SIG_IGN);
    const std::string lines(4096, '\n');  // endless input, as from yes
    for (const std::string& program : {trunc_path, expand_path}) {
        const process::child c = process::start(program);
        const int to = c.in, from = c.out;
        // Never block on the input side: the program may be stalled on its full output.
        fcntl(to, F_SETFL, O_NONBLOCK);
        std::string got;
        for (int i = 0; i < 1000 && got.size() < 100; ++i) {
            offer(to, lines, 10);
            got += read_within(from, 100 - got.size(), 10);
        }
        EXPECT_EQ(got.size(), 100u) << program;
        close(from);
        for (int i = 0; i < 1000 && offer(to, lines, 10); ++i) {}
        close(to);
        close(c.err);
        EXPECT_EQ(process::wait_status(c.pid), 128 + SIGPIPE) << program;
    }
}

// Reads what is left on fd until its end (or a minute has passed).
std::string read_to_end(int fd) {
    std::string all;
    for (std::string part; !(part = read_within(fd, 1 << 16, 60000)).empty();) all += part;
    return all;
}

// Whether `size` bytes of a program's whole output end at a record (trunc)
// or a line (expand).
bool at_record_end(const std::string& program, const std::string& output, std::size_t size) {
    if (size == 0) return true;
    if (size > output.size()) return false;
    if (program == expand_path) return output[size - 1] == '\n';
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t lf = output.find('\n', pos + 1);
        pos = lf == std::string::npos ? output.size() : lf + 1;
        if (pos == size) return true;
    }
    return false;
}

// Lines that share little, so that the coded stream is about as large.
std::string unshared_lines(std::size_t size, std::size_t line = 0) {
    std::string plain;
    for (long i = 0; plain.size() < size; ++i) {
        std::string l = std::to_string(i * 7919 % 1000003) + "/item-" + std::to_string(i);
        if (line > l.size() + 1) l += std::string(line - l.size() - 1, static_cast<char>('a' + i % 26));
        plain += l + "\n";
    }
    return plain;
}

bool mapping_signals_emulated() {
#if defined(__s390x__)
    // qemu-s390x turns the host's SIGBUS into the guest's default action
    // instead of running its handler (aarch64 under qemu runs it).
    return getenv("FRONTCODE_EMULATED") != nullptr;
#else
    return false;
#endif
}

// The input of `program` for lines `plain`, `size` bytes of it, and the
// output a whole run on that makes.
std::pair<std::string, std::string> input_and_output(const std::string& program, const std::string& plain,
                                                     std::size_t size) {
    if (program == trunc_path) {
        const std::string in = plain.substr(0, size);
        return {in, reference::encode(in).bytes};
    }
    const std::string in = reference::encode(plain).bytes.substr(0, size);
    return {in, reference::decode(in)};
}

// What a program reading `input` from a file made, when the file was cut
// to `to` bytes once the program had written 4 KiB and waited on the pipe.
struct cut_run {
    bool started = false;  // the first 4 KiB came before the cut
    std::string got, said;
    int status = -1;
};

cut_run run_and_cut(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                    std::size_t to) {
    scratch_file file(input);
    process::options opts;
    opts.in = process::input::file;
    opts.file = file.path;
    opts.args = args;
    const process::child ch = process::start(program, opts);
    cut_run r;
    r.got = read_within(ch.out, 4096, 10000);
    r.started = r.got.size() == 4096 && truncate(file.path.c_str(), static_cast<off_t>(to)) == 0;
    r.got += read_to_end(ch.out);
    r.said = read_to_end(ch.err);
    close(ch.out);
    close(ch.err);
    close(ch.in);
    r.status = process::wait_status(ch.pid);
    return r;
}

TEST(Files, AFileCutShortWhileReadIsAReadErrorWithWholeRecords) {
    if (mapping_signals_emulated()) GTEST_SKIP() << "qemu-s390x does not deliver a mapping's SIGBUS";
    // Standard input a regular file, mapped from 4 MiB on, read below; once
    // the program has written some output (and waits on the full pipe),
    // the file is cut under it, ahead of where it reads or behind.
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct cut {
        const char* name;
        std::string plain;
        std::size_t size, to;
        bool long_line = false;  // through a pipe its record's first bytes may stand
    };
    const std::string short_lines = unshared_lines(5 * MiB), long_lines = unshared_lines(6 * MiB, 1000);
    const cut cuts[] = {
        {"inside the last page", short_lines, 4 * MiB + 4000, 4 * MiB + 1000},
        {"inside the window being read", long_lines, 5 * MiB, MiB - 1},
        {"inside a window ahead", long_lines, 5 * MiB, 3 * MiB + 500},
        {"inside a long line", "a\n" + std::string(6 * MiB, 'l') + "\nb\n", std::string::npos, 5 * MiB, true},
        {"a small file, ahead of the reading", long_lines, 3 * MiB, 2 * MiB + 1},
        {"a small file, behind the reading", long_lines, 3 * MiB, 10},
    };
    for (const cut& c : cuts) {
        for (const std::string& program : {trunc_path, expand_path}) {
            const auto [input, output] = input_and_output(program, c.plain, c.size);
            ASSERT_GT(input.size(), c.to) << program << ": " << c.name;
            const cut_run r = run_and_cut(program, {}, input, c.to);
            ASSERT_TRUE(r.started) << program << ": " << c.name;
            const std::string& got = r.got;
            const std::string& said = r.said;
            EXPECT_EQ(r.status, 1) << program << ": " << c.name;
            EXPECT_EQ(said, "read error on standard input: Input/output error, aborted") << program << ": " << c.name;
            // Each record as the whole run would have made it, and whole.
            EXPECT_LT(got.size(), output.size()) << program << ": " << c.name;
            EXPECT_TRUE(got == output.substr(0, got.size())) << program << ": " << c.name;
            if (!c.long_line) {
                EXPECT_TRUE(at_record_end(program, output, got.size())) << program << ": " << c.name;
            }
        }
    }
}

TEST(Files, ALookupInAFileCutShortIsAReadError) {
    if (mapping_signals_emulated()) GTEST_SKIP() << "qemu-s390x does not deliver a mapping's SIGBUS";
    // The lookup maps the whole file; blocked on its output, every line
    // matching, it finds the file cut: inside the page that holds the end
    // (zeros, no fault), or pages ahead of or behind where it reads.
    constexpr std::size_t MiB = std::size_t{1} << 20;
    struct cut {
        const char* name;
        std::size_t size, to;
    };
    const cut cuts[] = {
        {"inside the last page", 4 * MiB + 4000, 4 * MiB + 1000},
        {"ahead of the reading", 5 * MiB, 3 * MiB + 500},
        {"behind the reading", 5 * MiB, 10},
    };
    const std::string plain = unshared_lines(6 * MiB);
    for (const cut& c : cuts) {
        const auto [input, output] = input_and_output(expand_path, plain, c.size);
        const cut_run r = run_and_cut(look_path, {""}, input, c.to);
        ASSERT_TRUE(r.started) << c.name;
        const std::string& got = r.got;
        const std::string& said = r.said;
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_EQ(said, "read error on standard input: Input/output error, aborted") << c.name;
        EXPECT_LT(got.size(), output.size()) << c.name;
        EXPECT_TRUE(got == output.substr(0, got.size())) << c.name;
        EXPECT_TRUE(got.empty() || got.back() == '\n') << c.name << ": a line cut through the pipe";
    }
}

TEST(Files, AFailedRunLeavesWholeRecordsInAFile) {
    // Writes fail past a file size limit, inside a line longer than the
    // buffers whose first bytes are already out: the output file, fresh
    // or appended to, is cut back to the last whole record.
    const std::string plain = unshared_lines(300000) + std::string(2 << 20, 'l') + "\nafter\n";
    for (const std::string& program : {trunc_path, expand_path}) {
        const auto [input, output] = input_and_output(program, plain, std::string::npos);
        scratch_file in(input);
        for (const std::string before : {"", "kept\n"}) {
            scratch_file out(before);
            process::options opts;
            opts.in = process::input::file;
            opts.out = process::output::file;
            opts.append = !before.empty();
            opts.file = in.path;
            opts.out_file = out.path;
            opts.args = {"-c", "trap '' XFSZ; ulimit -f 1000; exec \"$0\"", program};
            const process::result res = process::run("/bin/bash", "", opts);
            EXPECT_EQ(res.status, 1) << program << " after " << before.size();
            EXPECT_EQ(res.err, "write error on standard output: File too large, aborted") << program;
            const std::string stands = out.contents();
            ASSERT_GE(stands.size(), before.size() + 100000) << program << " after " << before.size();
            EXPECT_EQ(stands.substr(0, before.size()), before) << program;
            const std::string ours = stands.substr(before.size());
            EXPECT_TRUE(ours == output.substr(0, ours.size())) << program << " after " << before.size();
            EXPECT_TRUE(at_record_end(program, output, ours.size())) << program << " after " << before.size();
        }
    }
    // The lookup's lines, whole, as expand's.
    const std::string coded = reference::encode(plain).bytes;
    scratch_file in(coded);
    scratch_file out("");
    process::options opts;
    opts.out = process::output::file;
    opts.out_file = out.path;
    opts.args = {"-c", "trap '' XFSZ; ulimit -f 1000; exec \"$0\" \"$@\"", look_path, "", in.path};
    const process::result res = process::run("/bin/bash", "", opts);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "write error on standard output: File too large, aborted");
    const std::string stands = out.contents();
    ASSERT_GE(stands.size(), 100000u);
    EXPECT_TRUE(stands == plain.substr(0, stands.size()));
    EXPECT_EQ(stands.back(), '\n') << "the lookup left a line cut";
}

TEST(Signals, ABusErrorSentIsNotTheMappingsOwn) {
    // A signal sent to an emulator is the emulator's own: qemu-user takes a
    // sent SIGBUS as its guest's fault and dies of it, whatever the guest set.
    if (getenv("FRONTCODE_EMULATED") != nullptr) GTEST_SKIP() << "a sent signal reaches the emulator, not the program";
    // kill -BUS to a program reading a mapped file: by default it dies of
    // it, as without a handler; ignored, it goes on, and a cut under it is
    // still a read error.
    const std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":handle_sigbus=0").c_str(), 1);  // a sanitizer's handler would be the default
    const std::string plain = unshared_lines(6 << 20);
    for (const std::string& program : {trunc_path, expand_path}) {
        const auto [input, output] = input_and_output(program, plain, std::string::npos);
        for (const bool ignored : {false, true}) {
            scratch_file file(input);
            process::options opts;
            opts.in = process::input::file;
            opts.file = file.path;
            if (ignored) opts.args = {"-c", "trap '' BUS; exec \"$0\"", program};
            const process::child ch = process::start(ignored ? "/bin/sh" : program, opts);
            std::string got = read_within(ch.out, 4096, 10000);
            ASSERT_EQ(got.size(), 4096u) << program;
            kill(ch.pid, SIGBUS);
            if (ignored) {
                got += read_within(ch.out, 4096, 10000);
                ASSERT_EQ(got.size(), 8192u) << program;
                ASSERT_EQ(truncate(file.path.c_str(), 10), 0);
            }
            got += read_to_end(ch.out);
            const std::string said = read_to_end(ch.err);
            close(ch.out);
            close(ch.err);
            close(ch.in);
            const int status = process::wait_status(ch.pid);
            if (ignored) {
                EXPECT_EQ(status, 1) << program;
                EXPECT_EQ(said, "read error on standard input: Input/output error, aborted") << program;
                EXPECT_TRUE(at_record_end(program, output, got.size())) << program;
            } else {
                EXPECT_EQ(status, 128 + SIGBUS) << program;
                // An emulator says so itself when its guest dies of a signal.
                if (getenv("FRONTCODE_EMULATED") == nullptr) {
                    EXPECT_EQ(said, "") << program;
                }
            }
            EXPECT_TRUE(got == output.substr(0, got.size())) << program;
        }
    }
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        fprintf(stderr, "usage: e2e_tests TRUNC EXPAND LOOK\n");
        return 2;
    }
    trunc_path = argv[1];
    expand_path = argv[2];
    look_path = argv[3];
    return RUN_ALL_TESTS();
}
