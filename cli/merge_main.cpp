// SPDX-License-Identifier: MIT
// merge: merges sorted coded files into one coded stream on standard output,
// or into a file that replaces FILE whole once the merge is done.
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/io.h>
#include <frontcode/merge.h>
#include <frontcode/version.h>
#if FRONTCODE_PACKED
#include <frontcode/pack.h>

#include "packed.h"
#endif

#include "cli.h"
#include "descriptors.h"
#include "options.h"
#include "replace.h"

namespace {

constexpr int status_refused = 2;  // bad usage, an input that cannot be opened or is out of order

struct named_input {
    std::string_view name;  // for messages: "standard input" for -
    int fd;
#if FRONTCODE_PACKED
    const frontcode::packed_source* packed = nullptr;  // where the input is a packed file
#endif
};

static_assert(status_refused == cli::usage_status);

constexpr cli::option options[] = {
    {'u', 'u', "unique", "", "write each of equal lines once"},
    {'o', 'o', "output", "FILE", "write to FILE, which may be one of the inputs, not standard output"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-u] [-o FILE] [FILE]...",
    "Merge the sorted coded FILEs (standard input when none, or -) into one\n"
    "coded stream of all their lines in byte order, on standard output. With -o,\n"
    "the stream goes to a new file renamed over FILE when it is whole, and an\n"
    "index FILE.fci beside it is made again.\n",
    options,
    "Exit status: 0 when every line is written; 1 when two lines share more\n"
    "than " FRONTCODE_MAX_SAME_TEXT " bytes, or on a read or write error; 2 for bad usage, a file\n"
    "that cannot be opened, or lines out of byte order.\n",
};

// "line N of NAME ..., aborted"
int refuse_line(const named_input& in, std::uint64_t line, std::string_view what) {
    return cli::fail_at_line(line, in.name, what, status_refused);
}

// Where the merged stream goes: standard output, or a replacement of the
// output file (a file that is not a regular one, /dev/null or a FIFO, is
// written as it is).
struct output {
    std::string name = "standard output";
    int fd = STDOUT_FILENO;
    cli::replacement replacing;
    bool replaced = false;
    cli::output_start start;  // where standard output's own bytes start, to cut a failure back to
};

int finish(const frontcode::merge_result& r, const std::vector<named_input>& inputs, output& to,
           frontcode::fd_sink& out) {
    using frontcode::merge_status;
    // A failed run leaves whole records: a replacement is dropped whole,
    // standard output in a regular file cut back to its last whole record.
    if (r.code != merge_status::done && !to.replaced) cli::cut_back(to.fd, to.start, r.whole);
    switch (r.code) {
    case merge_status::done:
        break;
    case merge_status::same_count_exceeded:
        cli::say({frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED), ", aborted"});
        return 1;
    case merge_status::unsorted:
        return refuse_line(inputs[r.input], r.line, cli::out_of_order);
    case merge_status::input_same_count_exceeded:
        return refuse_line(inputs[r.input], r.line,
                           " shares more than " FRONTCODE_MAX_SAME_TEXT " characters with the one before, aborted");
    case merge_status::read_error:
#if FRONTCODE_PACKED
        if (const frontcode::packed_source* p = inputs[r.input].packed; p != nullptr && !p->result())
            return cli::packed_failure(inputs[r.input].name, p->result(), 1);
        if (r.error == EBADMSG) {
            cli::say({inputs[r.input].name, ": a zstd frame is damaged or cut short, aborted"});
            return 1;
        }
#endif
        return cli::fail("read error on", inputs[r.input].name, r.error, 1);
    case merge_status::write_error:
        return cli::fail("write error on", to.name, r.error, 1);
    case merge_status::out_of_memory:
        return cli::fail_on("cannot allocate the merge's buffers", r.error);
    }
    if (!to.replaced) {
        if (const int error = out.close(); error != 0) return cli::fail("write error on", to.name, error, 1);
        return 0;
    }
    // The index beside the file is made again once the new file has the
    // name; until then the old one no longer describes it and is not used.
    const std::string index = to.replacing.target() + ".fci";
    struct stat st;
    const bool indexed = lstat(index.c_str(), &st) == 0;
    if (const int error = to.replacing.commit(); error != 0) return cli::fail("write error on", to.name, error, 1);
    if (!indexed) return 0;
    const int fd = open(to.replacing.target().c_str(), O_RDONLY | O_CLOEXEC);
    const int status = fd >= 0 ? cli::write_index(fd, to.replacing.target(), cli::mode_for(to.replacing.target()))
                               : cli::fail("read error on", to.name, errno, 1);
    if (fd >= 0) close(fd);
    // An index that could not be made again is removed, never left stale.
    if (status != 0) unlink(index.c_str());
    return status;
}

// Opens the output named by -o: a replacement of a regular file or of a
// name not yet taken; anything else as it is.
int open_output(std::string_view name, output& to) {
    to.name = name;
    const std::string path = cli::replaced_path(name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        to.fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        return to.fd >= 0 ? 0 : cli::cannot_open(name, errno, status_refused);
    }
    if (const int error = to.replacing.create(path, cli::mode_for(path)); error != 0)
        return cli::fail("cannot create", path + ".XXXXXX", error, status_refused);
    to.fd = to.replacing.fd();
    to.replaced = true;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool unique = false;
    bool to_file = false;
    std::string_view output_name;
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
        if (option.key == 'u') unique = true;
        if (option.key == 'o') {
            to_file = true;
            output_name = option.argument;
        }
    }
    if (args.ended()) return args.status();
    if (to_file && output_name.empty()) return cli::usage_error(program, "an empty name for -o");
    std::vector<std::string_view> names = args.operands();
    if (names.empty()) names.push_back("-");
    std::vector<named_input> inputs;
    bool standard_input = false;
    for (const std::string_view name : names) {
        if (name == "-") {
            // Two inputs on one descriptor would read it in turns.
            if (standard_input) return cli::usage_error(program, "- named more than once");
            standard_input = true;
            inputs.push_back({"standard input", STDIN_FILENO});
            continue;
        }
        const int fd = open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, status_refused);
        inputs.push_back({name, fd});
    }

    output to;
    if (to_file) {
        if (const int status = open_output(output_name, to); status != 0) return status;
    }
    for (const named_input& in : inputs) {
        // Appending to a file being read would read back the merge's own
        // output; a replacement is a new file, which no input is.
        if (!to.replaced && cli::output_is_unread_input(in.fd, to.fd)) {
            cli::say({in.name, " and ", to.name, " are the same file, aborted"});
            return 1;
        }
        cli::enlarge_pipe(in.fd);
    }
    if (!to.replaced) to.start = cli::where_output_starts(to.fd);
    cli::enlarge_pipe(to.fd);

    // Packed and zstd files, told by their first and last bytes, are read
    // through their coded streams; anything else as a coded stream.
    std::deque<frontcode::fd_source> sources;
    std::vector<frontcode::source*> from;
#if FRONTCODE_PACKED
    std::deque<frontcode::fd_positioned> files;
    std::deque<frontcode::packed_source> packed;
    std::deque<frontcode::zstd_source> zstd;
#endif
    for (named_input& in : inputs) {
#if FRONTCODE_PACKED
        int error = 0;
        const frontcode::fd_positioned& file = files.emplace_back(in.fd, error);
        const frontcode::file_kind kind = error == 0 ? frontcode::kind_of(file, error) : frontcode::file_kind::coded;
        if (kind == frontcode::file_kind::packed) {
            in.packed = &packed.emplace_back(file);
            from.push_back(&packed.back());
            continue;
        }
        if (kind == frontcode::file_kind::zstd) {
            from.push_back(&zstd.emplace_back(in.fd));
            continue;
        }
#endif
        from.push_back(&sources.emplace_back(in.fd));
    }
    frontcode::fd_sink out(to.fd);
    return finish(frontcode::merge(from, out, {unique}), inputs, to, out);
}
