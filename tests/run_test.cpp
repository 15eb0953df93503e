// SPDX-License-Identifier: MIT
// encode and decode over sources and sinks: input in chunks of any size,
// output written out before each read, the end and errors of a source, and
// what stands whole when a run fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

// Hands out its chunks one read at a time, as much of each as fits: 0 bytes
// for an empty chunk (an end of input, as a terminal gives at ^D), and after
// the last one fails with `error`, if set. `written_at_read` records what
// the sink held at each read.
struct scripted_source final : frontcode::source {
    std::vector<std::string> chunks;
    int error = 0;
    std::size_t reads = 0;
    std::size_t next = 0;   // chunk
    std::size_t taken = 0;  // of that chunk
    const std::string* sink_bytes = nullptr;
    std::vector<std::string> written_at_read;

    std::size_t read(std::span<unsigned char> into, int& err) noexcept override {
        ++reads;
        if (sink_bytes != nullptr) written_at_read.push_back(*sink_bytes);
        if (next == chunks.size()) {
            err = error;
            return 0;
        }
        const std::string& c = chunks[next];
        const std::size_t n = std::min(into.size(), c.size() - taken);
        std::copy_n(c.begin() + static_cast<std::ptrdiff_t>(taken), n, into.begin());
        taken += n;
        if (taken == c.size()) {
            ++next;
            taken = 0;
        }
        return n;
    }
};

struct run_result {
    frontcode::result result;
    std::string out;
};

run_result run(frontcode::codec code, scripted_source& in, std::size_t buffer = harness::smallest) {
    std::vector<unsigned char> in_buf(buffer), out_buf(std::max(buffer, frontcode::min_output_buffer));
    run_result r;
    frontcode::string_sink out(r.out);
    in.sink_bytes = &r.out;
    r.result = code(in, out, {in_buf, out_buf});
    return r;
}

std::vector<std::string> chunks_of(const std::string& s, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < s.size(); at += n) out.push_back(s.substr(at, n));
    return out;
}

TEST(Run, ChunksOfAnySizeGiveTheSameStream) {
    const std::string plain = std::string(300, 'a') + "\n" + std::string(255, 'a') + "b\ncar\ncart\n\n" +
                              streams::generate(4, 2000) + "\nno final line feed";
    const reference::coded coded = reference::encode(plain);
    ASSERT_FALSE(coded.aborted);
    for (std::size_t chunk : {1, 2, 5, 64, 257, 300, 4096}) {
        scripted_source a, b;
        a.chunks = chunks_of(plain, chunk);
        b.chunks = chunks_of(coded.bytes, chunk);
        EXPECT_EQ(run(frontcode::encode, a).out, coded.bytes) << "chunk " << chunk;
        EXPECT_EQ(run(frontcode::decode, b).out, reference::with_final_line_feed(plain)) << "chunk " << chunk;
    }
}

TEST(Run, WritesOutEverythingBeforeEachRead) {
    // A reader at the other end of a pipe sees each line's record as soon as
    // the line has been read: nothing waits in a buffer while the source does.
    scripted_source in;
    in.chunks = {"car\n", "cart\n", "ca", "t\n"};
    const run_result r = run(frontcode::encode, in);
    ASSERT_EQ(in.written_at_read.size(), 5u);
    EXPECT_EQ(in.written_at_read[1], "\0car\n"s);
    EXPECT_EQ(in.written_at_read[2], "\0car\n\3t\n"s);
    EXPECT_EQ(in.written_at_read[3], "\0car\n\3t\n"s);  // "ca" is not a line yet
    EXPECT_EQ(r.out, "\0car\n\3t\n\2t\n"s);
}

TEST(Run, DoesNotReadAgainAfterTheEnd) {
    for (frontcode::codec code : {frontcode::codec{frontcode::encode}, frontcode::codec{frontcode::decode}}) {
        scripted_source in;
        in.chunks = {"\0a\n"s, "", "late\n"};
        const run_result r = run(code, in);
        EXPECT_TRUE(r.result);
        EXPECT_EQ(in.reads, 2u);
    }
}

TEST(Run, ALineAReadErrorCutsShortIsDropped) {
    scripted_source in;
    in.chunks = {"whole\npart"};
    in.error = EIO;
    const run_result r = run(frontcode::encode, in);
    EXPECT_EQ(r.result.code, frontcode::status::read_error);
    EXPECT_EQ(r.result.error, EIO);
    EXPECT_EQ(r.out, "\0whole\n"s);
    EXPECT_EQ(r.result.written, r.out.size());
    EXPECT_EQ(r.result.whole, r.out.size());
}

// Where each record of a coded stream ends.
std::vector<std::size_t> record_ends(const std::string& coded) {
    std::vector<std::size_t> ends;
    for (std::size_t pos = 0; pos < coded.size();) {
        const std::size_t lf = coded.find('\n', pos + 1);
        pos = lf == std::string::npos ? coded.size() : lf + 1;
        ends.push_back(pos);
    }
    return ends;
}

TEST(Run, WholeEndsAtARecordWhereverAReadFails) {
    // Long lines pass through as they are read, so a read error in one
    // leaves its first bytes with the sink; `whole` says where the records
    // that stand whole end, for a read error injected after every byte, and
    // everything whole before the error is written.
    std::string plain;
    for (int i = 0; i < 6; ++i) plain += std::string(40 + 150 * i, static_cast<char>('a' + i)) + "x\nshort\n";
    const std::string coded = reference::encode(plain).bytes;
    const std::vector<std::size_t> ends = record_ends(coded);
    for (std::size_t cut = 0; cut <= plain.size(); ++cut) {
        scripted_source in;
        in.chunks = chunks_of(plain.substr(0, cut), 97);
        in.error = EIO;
        const run_result r = run(frontcode::encode, in);
        ASSERT_EQ(r.result.code, frontcode::status::read_error);
        ASSERT_EQ(r.result.written, r.out.size());
        const std::size_t lines_end = plain.rfind('\n', cut == 0 ? 0 : cut - 1) + 1;  // 0 when none
        const std::size_t whole = reference::encode(plain.substr(0, cut == 0 ? 0 : lines_end)).bytes.size();
        ASSERT_EQ(r.result.whole, whole) << "cut " << cut;
        ASSERT_EQ(r.out.substr(0, whole), coded.substr(0, whole)) << "cut " << cut;
    }
    for (std::size_t cut = 0; cut <= coded.size(); ++cut) {
        scripted_source in;
        in.chunks = chunks_of(coded.substr(0, cut), 97);
        in.error = EIO;
        const run_result r = run(frontcode::decode, in);
        ASSERT_EQ(r.result.code, frontcode::status::read_error);
        std::size_t records_end = 0;
        for (std::size_t e : ends)
            if (e <= cut) records_end = e;
        const std::string lines = reference::decode(coded.substr(0, records_end));
        ASSERT_EQ(r.result.whole, lines.size()) << "cut " << cut;
        ASSERT_EQ(r.out.substr(0, lines.size()), lines) << "cut " << cut;
    }
}

// A scratch file holding `bytes`, open for reading; removed at the end.
struct scratch {
    explicit scratch(const std::string& bytes) {
        char name[] = "/tmp/frontcode-run-XXXXXX";
        fd = mkstemp(name);
        path = name;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        lseek(fd, 0, SEEK_SET);
    }
    ~scratch() {
        close(fd);
        unlink(path.c_str());
    }
    int fd;
    std::string path;
};

TEST(Run, AMappedFileCodesAsItsBytesReadWould) {
    // Several windows, from an offset inside the file; the offset ends at
    // the end, as read(2) would leave it; read() copies the same bytes.
    std::string plain;
    for (int i = 0; plain.size() < 3 * frontcode::mapped_source::mapped_window + 12345; ++i)
        plain += "/srv/" + std::to_string(i % 977) + "/" + std::string(i % 300, 'x') + "\n";
    for (std::size_t from : {std::size_t{0}, std::size_t{4097}, plain.size()}) {
        scratch file(plain);
        lseek(file.fd, static_cast<off_t>(from), SEEK_SET);
        const std::string tail = plain.substr(std::min(from, plain.size()));
        for (bool copying : {false, true}) {
            lseek(file.fd, static_cast<off_t>(from), SEEK_SET);
            frontcode::mapped_source in(file.fd);
            std::string out;
            frontcode::string_sink sink(out);
            std::vector<unsigned char> in_buf(4096), out_buf(4096);
            const frontcode::result r =
                copying ? frontcode::encode(static_cast<frontcode::source&>(in), sink, {in_buf, out_buf})
                        : frontcode::encode(in, sink, {in_buf, out_buf});
            ASSERT_TRUE(r) << "from " << from;
            ASSERT_EQ(out, reference::encode(tail).bytes) << "from " << from << (copying ? ", copying" : "");
            EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), static_cast<off_t>(plain.size()));
        }
    }
}

TEST(Run, AMappedFileThatGrowsIsReadToItsNewEnd) {
    // The sink appends to the input file on its first write: the mapping
    // ends at the size the file had, and read(2) takes the rest.
    std::string plain;
    for (int i = 0; plain.size() < 2 * frontcode::mapped_source::mapped_window; ++i)
        plain += "/a/" + std::to_string(i) + "\n";
    const std::string more = "/b/grown\n/b/grown/too\n";
    scratch file(plain);
    struct appending_sink final : frontcode::sink {
        std::string out, more, path;
        bool appended = false;
        int write(std::span<const unsigned char> bytes) noexcept override {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!appended) {
                appended = true;
                const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
                if (fd < 0 || ::write(fd, more.data(), more.size()) != static_cast<ssize_t>(more.size())) return EIO;
                close(fd);
            }
            return 0;
        }
    } sink;
    sink.more = more;
    sink.path = file.path;
    frontcode::mapped_source in(file.fd);
    std::vector<unsigned char> in_buf(65536), out_buf(65536);
    ASSERT_TRUE(frontcode::encode(in, sink, {in_buf, out_buf}));
    ASSERT_TRUE(sink.appended);
    EXPECT_EQ(sink.out, reference::encode(plain + more).bytes);
}

TEST(Run, AFileCutShortUnderTheRunIsAReadError) {
    // The sink cuts the input file at its first write: behind what was
    // read, ahead of it, and inside the last page of the window being
    // coded, where the kernel clears the rest of the page and raises
    // nothing. No byte the file did not hold is coded, and what was written
    // ends at a whole record or line.
    constexpr std::size_t window = frontcode::mapped_source::mapped_window;
    std::string plain;
    for (long i = 0; plain.size() < 3 * window; ++i)
        plain += std::to_string(i * 7919 % 1000003) + "/item-" + std::to_string(i) + "\n";
    const std::string coded = reference::encode(plain).bytes;
    struct cut {
        const char* name;
        bool mapped;
        std::size_t to;
        bool faults = false;  // a window being coded is cut under it: SIGBUS
    };
    const cut cuts[] = {
        {"read, behind", false, 10},
        {"read, ahead", false, 2 * window},
        {"mapped, behind", true, 10, true},
        {"mapped, inside the window's last page", true, window - 1000},
        {"mapped, a window ahead", true, 2 * window + 500},
    };
    struct cutting_sink final : frontcode::sink {
        std::string out, path;
        std::size_t to = 0;
        bool cut = false;
        int write(std::span<const unsigned char> bytes) noexcept override {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (!cut) cut = truncate(path.c_str(), static_cast<off_t>(to)) == 0;
            return 0;
        }
    };
    for (const cut& c : cuts) {
        if (c.faults && getenv("FRONTCODE_EMULATED") != nullptr) continue;  // qemu-s390x kills instead
        for (const bool decoding : {false, true}) {
            const std::string& input = decoding ? coded : plain;
            const std::string expected = decoding ? reference::decode(coded) : coded;
            scratch file(input);
            cutting_sink sink;
            sink.path = file.path;
            sink.to = c.to;
            std::vector<unsigned char> in_buf(4096), out_buf(4096);
            const frontcode::buffers work{in_buf, out_buf};
            frontcode::result r;
            if (c.mapped) {
                frontcode::mapped_source in(file.fd);
                r = decoding ? frontcode::decode(in, sink, work) : frontcode::encode(in, sink, work);
            } else {
                frontcode::fd_source in(file.fd);
                r = decoding ? frontcode::decode(in, sink, work) : frontcode::encode(in, sink, work);
            }
            const std::string what = std::string(c.name) + (decoding ? ", decoding" : ", encoding");
            ASSERT_TRUE(sink.cut) << what;
            EXPECT_EQ(r.code, frontcode::status::read_error) << what;
            EXPECT_EQ(r.error, EIO) << what;
            EXPECT_EQ(r.written, sink.out.size()) << what;
            EXPECT_EQ(r.whole, r.written) << what;
            EXPECT_TRUE(sink.out == expected.substr(0, sink.out.size())) << what;
            const std::vector<std::size_t> ends = record_ends(coded);
            EXPECT_TRUE(decoding ? sink.out.empty() || sink.out.back() == '\n'
                                 : sink.out.empty() || std::count(ends.begin(), ends.end(), sink.out.size()) == 1)
                << what;
        }
    }
}

TEST(Run, BuffersBelowTheMinimumAreRefusedInEveryBuild) {
    std::vector<unsigned char> small(frontcode::min_input_buffer - 1), ok(frontcode::min_input_buffer),
        out_ok(frontcode::min_output_buffer), out_small(frontcode::min_output_buffer - 1);
    const frontcode::buffers cases[] = {{small, out_ok}, {ok, out_small}, {{}, out_ok}, {ok, {}}, {{}, {}}};
    for (frontcode::codec code : {frontcode::codec{frontcode::encode}, frontcode::codec{frontcode::decode}}) {
        for (const frontcode::buffers& work : cases) {
            frontcode::memory_source in("a\n");
            std::string written;
            frontcode::string_sink out(written);
            const frontcode::result r = code(in, out, work);
            EXPECT_EQ(r.code, frontcode::status::bad_buffers);
            EXPECT_EQ(r.error, EINVAL);
            EXPECT_EQ(written, "");
        }
    }
}

}  // namespace
