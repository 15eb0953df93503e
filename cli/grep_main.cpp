// SPDX-License-Identifier: MIT
// grep: writes the lines of a coded stream that hold any of the fixed
// strings given, searching the coded bytes.
#include "cli.h"
#include "descriptors.h"
#include "lines_out.h"
#include "options.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/grep.h>

#if FRONTCODE_PACKED
#include "packed.h"
#endif

namespace {

// grep's: a line selected, none, an error or bad usage.
constexpr int selected = 0, none = 1, failure = 2;
static_assert(failure == cli::usage_status);

enum : int { regexp = 'e', ignore_case = 'i', count = 'c', max_count = 'm', threads = 'T' };

constexpr cli::option options[] = {
    {regexp, 'e', "regexp", "PATTERN", "a string to look for (may be given again)"},
    {ignore_case, 'i', "ignore-case", "", "ASCII letters match in either case"},
    {count, 'c', "count", "", "write the number of lines selected only"},
    {max_count, 'm', "max-count", "NUM", "stop after NUM lines"},
    {threads, 'T', "threads", "THREADS", "search on threads through FILE.fci or a packed FILE's blocks"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-ci] [-m NUM] [-T THREADS] [-e PATTERN]... [PATTERN] [FILE]",
    "Write the lines of the coded list FILE (standard input when none, or -)\n"
    "that hold any of the fixed strings PATTERN, as LC_ALL=C grep -a -F does on\n"
    "the plain list. A PATTERN of several lines is one string a line.\n",
    options,
    "Exit status: 0 when a line was selected, 1 when none was, 2 on an error.\n",
};

bool number_of(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// As grep, a pattern of several lines is one string a line.
void add_patterns(std::string_view given, std::vector<frontcode::pattern>& patterns) {
    for (std::size_t from = 0;;) {
        const std::size_t lf = given.find('\n', from);
        patterns.push_back(frontcode::pattern_of(given.substr(from, lf - from)));
        if (lf == std::string_view::npos) return;
        from = lf + 1;
    }
}

int write_failed(int error) { return cli::fail("write error on", "standard output", error, failure); }

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    frontcode::grep_options search;
    std::vector<frontcode::pattern> patterns;
    bool given = false;
    unsigned thread_count = 0;  // by the processors and the list's size
    for (cli::given option; args.next(option);) {
        std::uint64_t n = 0;
        switch (option.key) {
        case regexp:
            add_patterns(option.argument, patterns);
            given = true;
            break;
        case ignore_case: search.ignore_case = true; break;
        case count: search.count_only = true; break;
        case max_count:
            if (!number_of(option.argument, n)) return cli::usage_error(program, "not a number of lines");
            search.max_count = n;
            break;
        case threads:
            if (!number_of(option.argument, n) || n > 1024) return cli::usage_error(program, "not a number of threads");
            thread_count = static_cast<unsigned>(n);
            break;
        }
    }
    if (args.ended()) return args.status();
    const std::vector<std::string_view>& operands = args.operands();
    std::size_t next = 0;
    if (!given) {
        if (operands.empty()) return cli::usage_error(program, "expected a pattern");
        add_patterns(operands[next++], patterns);
    }
    if (operands.size() - next > 1) return cli::usage_error(program, "expected at most one file");
    // As grep does, a count of no lines ends the run before any reading:
    // nothing written, not even a count, and none selected.
    if (search.max_count == 0) return none;
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (next < operands.size() && operands[next] != "-") {
        name = operands[next];
        const std::string path(name);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, failure);
        // No index, or one that cannot be opened: the search reads the file on one thread.
        if (thread_count != 1) index = open((path + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // Plain lines appended to the coded file being read would be read back
    // as records: refused, as the filters refuse it.
    if (cli::refuse_same_file(fd, name, STDOUT_FILENO, "standard output")) return failure;
    const cli::output_start start = cli::where_output_starts(STDOUT_FILENO);
    cli::enlarge_pipe(STDOUT_FILENO);
    cli::lines_out out;
    frontcode::grep_result r;
#if FRONTCODE_PACKED
    // A packed file, told by its first and last bytes, is searched a block
    // at a time (on threads a block a task); a zstd file without the packed
    // index, or a zstd stream through a pipe, is read from its start.
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    const frontcode::file_kind kind = cli::input_kind(fd, file, error);
    if (kind != frontcode::file_kind::coded) {
        const frontcode::packed_grep_result p = kind == frontcode::file_kind::packed
                                                    ? frontcode::grep_packed(file, patterns, search, out, thread_count)
                                                    : frontcode::grep_zstd(fd, patterns, search, out);
        if (!p.read) {
            cli::cut_back(STDOUT_FILENO, start, out.whole());
            return cli::packed_failure(name, p.read, failure);
        }
        r.selected = p.selected;
    } else
#endif
    {
        r = frontcode::grep(fd, index, patterns, search, out, thread_count);
    }
    if (r.code != frontcode::status::done) cli::cut_back(STDOUT_FILENO, start, out.whole());
    if (r.code == frontcode::status::out_of_memory) return cli::out_of_memory(failure);
    if (r.code == frontcode::status::read_error) return cli::fail("read error on", name, r.error, failure);
    if (r.code == frontcode::status::write_error) return write_failed(r.error);
    if (search.count_only) {
        char text[24];
        char* const end = std::to_chars(text, text + sizeof text - 1, r.selected).ptr;
        *end = '\n';
        if (const int e =
                out.write({reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(end + 1 - text)});
            e != 0)
            return write_failed(e);
    }
    if (const int error = out.close(); error != 0) return write_failed(error);
    return r.selected != 0 ? selected : none;
}
