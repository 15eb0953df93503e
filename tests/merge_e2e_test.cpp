// SPDX-License-Identifier: MIT
// End-to-end tests of the built merge program: a table of files, options,
// output, message and status; and the program beside the pipeline it
// stands for, sort -m of the decoded files piped to trunc.
// Usage: merge_e2e_tests TRUNC EXPAND MERGE
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"
#include "reference.h"
#include "streams.h"

using namespace std::string_literals;

namespace {

std::string trunc_path, expand_path, merge_path;
std::string scratch;  // a folder of this run's files

std::string coded(std::string_view plain) { return reference::encode(plain).bytes; }

// Writes `bytes` to a file of the scratch folder and gives its path.
std::string file(const std::string& name, std::string_view bytes) {
    const std::string path = scratch + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

struct row {
    const char* name;
    std::vector<std::string> args;  // files by their names in the scratch folder, and options
    std::string in;                 // standard input
    std::string out;
    std::string err = "";
    int status = 0;
};

const std::string x300(300, 'x');

TEST(Merge, Table) {
    file("a", coded("car\ncat\ndog\n"));
    file("b", coded("ant\ncart\ncat\nzoo\n"));
    file("dup", coded("cat\ncat\n"));
    file("unsorted", coded("b\nc\na\n"));
    file("long1", coded("a\n" + x300 + "\n"));
    file("long2", coded(x300 + "\nz\n"));
    file("-u", coded("m\n"));
    file("no-lf", "\0car\n\2t"s);
    file("overshared", "\0"s + x300 + "\n\0" + x300 + "a\n");
    const auto at = [](const char* name) { return scratch + "/" + name; };
    const std::string name = PROGRAM_PREFIX "merge";
    const std::string merged = coded("ant\ncar\ncart\ncat\ncat\ndog\nzoo\n");
    const std::vector<row> rows = {
        {"two files", {at("a"), at("b")}, "", merged},
        {"a file and standard input", {at("a"), "-"}, coded("ant\ncart\ncat\nzoo\n"), merged},
        {"standard input alone", {}, coded("ant\nb\n"), coded("ant\nb\n")},
        {"unique", {"-u", at("a"), at("b"), at("dup")}, "", coded("ant\ncar\ncart\ncat\ndog\nzoo\n")},
        {"duplicates kept", {at("dup"), at("a")}, "", coded("car\ncat\ncat\ncat\ndog\n")},
        {"a last line without a line feed", {at("no-lf"), at("b")}, "", coded("ant\ncar\ncart\ncat\ncat\nzoo\n")},
        {"a file named -u, after --", {"--", "-u", at("a")}, "", coded("car\ncat\ndog\nm\n")},
        {"out of order",
         {at("a"), at("unsorted")},
         "",
         coded("b\nc\n"),
         "line 3 of " + scratch + "/unsorted is out of byte order, aborted",
         2},
        {"out of order on standard input",
         {"-"},
         coded("b\na\n"),
         coded("b\n"),
         "line 2 of standard input is out of byte order, aborted",
         2},
        {"equal long lines",
         {at("long1"), at("long2")},
         "",
         coded("a\n" + x300 + "\n"),
         "same count exceeded 255 characters, aborted",
         1},
        {"equal long lines, unique", {"-u", at("long1"), at("long2")}, "", coded("a\n" + x300 + "\nz\n")},
        {"a count below what the line shares",
         {at("overshared")},
         "",
         coded(x300 + "\n"),
         "line 2 of " + scratch + "/overshared shares more than 255 characters with the one before, aborted",
         2},
        {"a missing file",
         {at("a"), at("missing")},
         "",
         "",
         "cannot open " + scratch + "/missing: No such file or directory, aborted",
         2},
        {"an option after a file", {at("a"), "-u", at("dup")}, "", coded("car\ncat\ndog\n")},
        {"a long option, bundled letters", {"--unique", "-uu", at("dup")}, "", coded("cat\n")},
        {"an unknown option",
         {at("a"), "-x"},
         "",
         "",
         "unknown option -x (usage: " + name + " [-u] [-o FILE] [--intersect | --subtract] [FILE]...), aborted",
         2},
        {"an argument to an option of none",
         {"--uniq=1", at("a")},
         "",
         "",
         "option takes no argument: --unique (usage: " + name +
             " [-u] [-o FILE] [--intersect | --subtract] [FILE]...), aborted",
         2},
        {"-o without its file",
         {at("a"), "-o"},
         "",
         "",
         "option needs an argument: -o (usage: " + name +
             " [-u] [-o FILE] [--intersect | --subtract] [FILE]...), aborted",
         2},
        {"standard input named twice",
         {"-", at("a"), "-"},
         coded("ant\n"),
         "",
         "- named more than once (usage: " + name + " [-u] [-o FILE] [--intersect | --subtract] [FILE]...), aborted",
         2},
        // Standard input is a pipe here: opened again by another name, it is the same pipe.
        {"standard input named again",
         {"-", "/dev/stdin"},
         coded("ant\n"),
         "",
         "standard input and /dev/stdin are one stream, aborted",
         2},
        {"version", {"--version", "-x"}, "", name + " (frontcode) " FRONTCODE_VERSION "\n"},
    };
    for (const row& r : rows) {
        process::options opts;
        opts.args = r.args;
        const process::result res = process::run(merge_path, r.in, opts);
        EXPECT_EQ(res.out, r.out) << r.name;
        EXPECT_EQ(res.err, r.err) << r.name;
        EXPECT_EQ(res.status, r.status) << r.name;
    }
}

TEST(Merge, Failures) {
    const std::string a = file("a", coded("car\ncat\n"));
    process::options full;
    full.args = {a};
    full.out = process::output::dev_full;
    const process::result res = process::run(merge_path, "", full);
    EXPECT_EQ(res.err, "write error on standard output: No space left on device, aborted");
    EXPECT_EQ(res.status, 1);

    // Appending to a file being merged would read the output back.
    const std::string out = file("out", coded("b\n"));
    process::options own;
    own.args = {a, out};
    own.out = process::output::file;
    own.file = out;
    own.append = true;
    const process::result refused = process::run(merge_path, "", own);
    EXPECT_EQ(refused.err, out + " and standard output are the same file, aborted");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(read_file(out), coded("b\n"));

    process::options dir;
    dir.args = {scratch};
    const process::result not_file = process::run(merge_path, "", dir);
    EXPECT_EQ(not_file.err, "read error on " + scratch + ": Is a directory, aborted");
    EXPECT_EQ(not_file.status, 1);
}

// Where each record of a coded stream ends (a count may be a line feed).
std::vector<std::size_t> record_ends(std::string_view coded) {
    std::vector<std::size_t> ends = {0};
    for (std::size_t at = 0; at + 1 < coded.size();) {
        const std::size_t lf = coded.find('\n', at + 1);
        at = lf == std::string_view::npos ? coded.size() : lf + 1;
        ends.push_back(at);
    }
    return ends;
}

// -o FILE: FILE may be an input, replaced whole once the merge is done; its
// index made again; on a failure FILE and its index stay as they were.
TEST(Merge, OutputFile) {
    const std::string list = file("list.fc", coded("car\ncat\ndog\n"));
    const std::string more = file("more.fc", coded("ant\ncat\nzoo\n"));
    file("list.fc.fci", "an index of the list before");
    chmod(list.c_str(), 0640);
    process::options opts;
    opts.args = {"-u", list, "--output", list, more};
    process::result res = process::run(merge_path, "", opts);
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(read_file(list), coded("ant\ncar\ncat\ndog\nzoo\n"));
    struct stat st;
    ASSERT_EQ(stat(list.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    const std::string index = read_file(list + ".fci");
    EXPECT_EQ(index.size(), 64u) << "not made again: " << index;  // a header alone, for so small a file

    // Refused or failed: the file and its index as they were, nothing beside them.
    const std::string before = read_file(list);
    const std::string unsorted = file("unsorted.fc", coded("b\na\n"));
    process::options bad;
    bad.args = {"-o" + list, list, unsorted};
    res = process::run(merge_path, "", bad);
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "line 2 of " + unsorted + " is out of byte order, aborted");
    process::options full;
    full.args = {"-o", list, list, more};
    full.file_size_limit = 20;
    res = process::run(merge_path, "", full);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "write error on " + list + ": File too large, aborted");
    EXPECT_EQ(read_file(list), before);
    EXPECT_EQ(read_file(list + ".fci"), index);
    for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(!name.starts_with("list.fc.") || name == "list.fc.fci") << "left beside it: " << name;
    }
}

// A merge that fails part way leaves whole records in a regular file, as
// the filters do: a write across the file size limit is cut back.
TEST(Merge, WholeRecordsAfterAFailedWrite) {
    std::vector<std::string> parts[2];
    for (int i = 0; i < 240000; ++i) parts[i % 2].push_back("/k" + std::to_string(1000000 + i * 7919 % 1000003) + "/x");
    std::vector<std::string> all;
    for (auto& part : parts) {
        std::sort(part.begin(), part.end());
        all.insert(all.end(), part.begin(), part.end());
    }
    std::sort(all.begin(), all.end());
    const std::string expected = coded(streams::join(all, true));
    const std::vector<std::size_t> ends = record_ends(expected);
    process::options opts;
    opts.args = {file("p0.fc", coded(streams::join(parts[0], true))),
                 file("p1.fc", coded(streams::join(parts[1], true)))};
    opts.out = process::output::file;
    opts.out_file = file("cut.fc", "");
    opts.file_size_limit = 500001;
    ASSERT_GT(expected.size(), 2 * opts.file_size_limit);
    const process::result res = process::run(merge_path, "", opts);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(res.err, "write error on standard output: File too large, aborted");
    const std::string got = read_file(opts.out_file);
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(got, expected.substr(0, got.size()));
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), got.size())) << got.size() << " is inside a record";
}

using process::read_within;

// A line known to be next goes out before the merge waits for more input.
TEST(Merge, LinesGoOutBeforeItWaits) {
    process::options opts;
    opts.args = {"-", file("later", coded("m\n"))};
    const process::child c = process::start(merge_path, opts);
    const std::string in = coded("a\nb\n");  // a is out once b is read; b waits for what follows it
    ASSERT_EQ(write(c.in, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    EXPECT_EQ(read_within(c.out, 3, 10000), coded("a\n"));
    const std::string more = "\1c\n"s;  // bc
    ASSERT_EQ(write(c.in, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(read_within(c.out, 3, 10000), "\0b\n"s);
    close(c.in);
    EXPECT_EQ(read_within(c.out, 64, 10000), "\1c\n\0m\n"s);
    close(c.out);
    close(c.err);
    EXPECT_EQ(process::wait_status(c.pid), 0);
}

// Sorted streams of the awkward kinds (NUL, CR, empty and repeated lines,
// prefixes around 255, long lines), merged by the program and by the
// pipeline it stands for.
TEST(Merge, AsSortMergeThenTrunc) {
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        std::vector<std::string> names;
        for (std::uint32_t part = 0; part < 3; ++part) {
            std::vector<std::string> lines = reference::split_lines(streams::generate(seed * 10 + part, 3000));
            std::sort(lines.begin(), lines.end());
            std::string plain;
            for (const std::string& line : lines) plain += line + '\n';
            const std::string name = "part" + std::to_string(part);
            file(name + ".txt", plain);
            file(name + ".fc", coded(plain));
            names.push_back(scratch + "/" + name);
        }
        for (const char* unique : {"", "-u"}) {
            std::string pipeline = "LC_ALL=C sort -m " + std::string(unique);
            for (const std::string& name : names) pipeline += " '" + name + ".txt'";
            pipeline += " | '" + trunc_path + "' > '" + scratch + "/piped'; echo $? > '" + scratch + "/piped.status'";
            ASSERT_EQ(std::system(pipeline.c_str()), 0);
            ASSERT_NE(read_file(scratch + "/piped").size(), 0u);
            process::options opts;
            if (*unique) opts.args.push_back(unique);
            for (const std::string& name : names) opts.args.push_back(name + ".fc");
            const process::result res = process::run(merge_path, "", opts);
            EXPECT_EQ(res.out, read_file(scratch + "/piped")) << "seed " << seed << " " << unique;
            EXPECT_EQ(std::to_string(res.status) + "\n", read_file(scratch + "/piped.status")) << "seed " << seed;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: merge_e2e_tests TRUNC EXPAND MERGE\n");
        return 2;
    }
    // Absolute, as the tests run in their scratch folder.
    const auto absolute = [](const char* path) {
        char* full = realpath(path, nullptr);
        const std::string name = full != nullptr ? full : path;
        std::free(full);
        return name;
    };
    trunc_path = absolute(argv[1]);
    expand_path = absolute(argv[2]);
    merge_path = absolute(argv[3]);
    char folder[] = "/tmp/merge_e2e.XXXXXX";
    if (mkdtemp(folder) == nullptr) return 2;
    scratch = folder;
    if (chdir(folder) != 0) return 2;  // for the file named -u
    const int status = RUN_ALL_TESTS();
    std::system(("rm -rf '" + scratch + "'").c_str());
    return status;
}
