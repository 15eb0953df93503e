// SPDX-License-Identifier: MIT
// merge: merges sorted coded files into one coded stream on standard output,
// or into a file that replaces FILE whole once the merge is done; or takes
// the lines in every file, or those of the first in none of the others;
// past the open-file limit, in batches through temporary files.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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
#include "temp_files.h"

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

enum : int { intersect_key = 256, subtract_key };

constexpr cli::option options[] = {
    {'u', 'u', "unique", "", "write each of equal lines once"},
    {'o', 'o', "output", "FILE", "write to FILE, which may be one of the inputs, not standard output"},
    {intersect_key, '\0', "intersect", "", "only the lines in every FILE (as comm -12 pairs them)"},
    {subtract_key, '\0', "subtract", "", "only the lines of the first FILE in none of the others (comm -23)"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-u] [-o FILE] [--intersect | --subtract] [FILE]...",
    "Merge the sorted coded FILEs (standard input when none, or -) into one\n"
    "coded stream of all their lines in byte order, on standard output; or\n"
    "write only the lines in every FILE, or of the first in none of the others.\n"
    "With -o, the stream goes to a new file renamed over FILE when it is whole,\n"
    "and an index FILE.fci beside it is made again. Past the open-file limit,\n"
    "FILEs are merged in batches through temporary files in TMPDIR.\n",
    options,
    "Exit status: 0 when every line is written; 1 when two lines share more\n"
    "than " FRONTCODE_MAX_SAME_TEXT
    " bytes, or on a read or write error; 2 for bad usage, a file\n"
    "that cannot be opened, or lines out of byte order.\n",
};

// The most inputs merged at once: past it, or past what the open-file
// limit leaves, the merge goes in batches through temporary files.
constexpr std::size_t most_at_once = 1024;
// Descriptors kept free besides those open and the inputs: a batch's
// output and a few the C library and the sanitizers may want.
constexpr std::size_t kept_free = 5;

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
    case merge_status::done: break;
    case merge_status::same_count_exceeded:
        cli::say({frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED), ", aborted"});
        return 1;
    case merge_status::unsorted: return refuse_line(inputs[r.input], r.line, cli::out_of_order);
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
    case merge_status::write_error: return cli::fail("write error on", to.name, r.error, 1);
    case merge_status::out_of_memory: return cli::out_of_memory(1);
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

// Opens an input; "-" is standard input.
bool open_input(std::string_view name, named_input& in) {
    if (name == "-") {
        in = {"standard input", STDIN_FILENO};
        return true;
    }
    in = {name, open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC)};
    return in.fd >= 0;
}

void close_inputs(const std::vector<named_input>& inputs) {
    for (const named_input& in : inputs)
        if (in.fd != STDIN_FILENO) close(in.fd);
}

// Opens every input named, or says which cannot be; the status.
int open_inputs(const std::vector<std::string_view>& names, std::vector<named_input>& inputs) {
    for (const std::string_view name : names) {
        named_input in;
        if (!open_input(name, in)) {
            const int status = cli::cannot_open(name, errno, status_refused);
            close_inputs(inputs);
            inputs.clear();
            return status;
        }
        inputs.push_back(in);
    }
    return 0;
}

// A pipe, FIFO or terminal met before among the inputs, by its device and inode.
struct stream_seen {
    dev_t dev;
    ino_t ino;
    std::string_view name;
};

// False, having said so, when `in` is a pipe, FIFO or terminal already
// among the inputs by another name (- and /dev/stdin): the two would read
// it in turns.
bool first_reading(const named_input& in, std::vector<stream_seen>& seen) {
    struct stat st;
    if (fstat(in.fd, &st) != 0 || S_ISREG(st.st_mode)) return true;
    for (const stream_seen& s : seen) {
        if (s.dev == st.st_dev && s.ino == st.st_ino) {
            cli::say({s.name, " and ", in.name, " are one stream, aborted"});
            return false;
        }
    }
    seen.push_back({st.st_dev, st.st_ino, in.name});
    return true;
}

// Merges the inputs onto out_fd, and returns what `done(result, out)` makes
// of how it ended, called while the inputs' sources still stand. Packed and
// zstd files, told by their first and last bytes, are read through their
// coded streams; anything else as a coded stream.
template <class Done>
int merge_inputs(std::vector<named_input>& inputs, int out_fd, frontcode::merge_options options, Done done) {
    std::deque<frontcode::fd_source> sources;
    std::vector<frontcode::source*> from;
#if FRONTCODE_PACKED
    std::deque<frontcode::fd_positioned> files;
    std::deque<frontcode::packed_source> packed;
    std::deque<frontcode::zstd_source> zstd;
#endif
    for (named_input& in : inputs) {
        cli::enlarge_pipe(in.fd);
#if FRONTCODE_PACKED
        int error = 0;
        const frontcode::fd_positioned& file = files.emplace_back(in.fd, error);
        const frontcode::file_kind kind = cli::input_kind(in.fd, file, error);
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
    frontcode::fd_sink out(out_fd);
    return done(frontcode::merge(from, out, options), out);
}

// Merges the named files into a temporary file; the status, with its message.
int merge_to_temporary(cli::temp_files& temps, const std::vector<std::string_view>& names,
                       frontcode::merge_options options, std::string& path) {
    std::vector<named_input> inputs;
    if (const int status = open_inputs(names, inputs); status != 0) return status;
    int fd = -1;
    if (!temps.make(path, fd)) {
        close_inputs(inputs);
        return cli::fail_on("cannot make a temporary file", errno);
    }
    const int status = merge_inputs(inputs, fd, options, [&](const frontcode::merge_result& r, frontcode::fd_sink&) {
        if (r.code == frontcode::merge_status::write_error) return cli::fail("write error on", path, r.error, 1);
        if (r) return 0;
        output to;
        to.name = path;
        to.fd = -1;
        frontcode::fd_sink none(-1);
        return finish(r, inputs, to, none);
    });
    close_inputs(inputs);
    const int closed = close(fd) != 0 ? errno : 0;
    return status == 0 && closed != 0 ? cli::fail("write error on", path, closed, 1) : status;
}

// How many inputs one merge may open: what the open-file limit leaves
// beside the descriptors open now, less a few for a batch's output and
// the C library's own.
std::size_t batch_size() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most_at_once;
    const std::size_t most = limit.rlim_cur;
    std::size_t open_now = 0;
    for (std::size_t fd = 0; fd < std::min(most, most_at_once + kept_free); ++fd)
        open_now += fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
    const std::size_t used = open_now + kept_free;
    return std::clamp<std::size_t>(most > used ? most - used : 0, 2, most_at_once);
}

// More files than can be open at once, a batch at a time into temporary
// files, until the names left can be merged at once: for a union or an
// intersection the batches' results are merged again the same way (the
// lines every batch holds are those every input holds); for a difference
// the first input's lines are taken past a batch of the others at a time.
// Lines past a batch are paired as they are in the whole, so a batch keeps
// equal lines: only the last merge leaves them out with -u. `names` becomes
// what is left, its temporary files kept in `held`.
int merge_batches(cli::temp_files& temps, std::vector<std::string_view>& names, std::vector<std::string>& held,
                  frontcode::merge_options options, std::size_t batch) {
    frontcode::merge_options inner = options;
    inner.unique = options.unique && options.mode == frontcode::merge_mode::all;
    const auto part = [&](std::size_t from, std::size_t to) {
        return std::vector<std::string_view>(names.begin() + static_cast<std::ptrdiff_t>(from),
                                             names.begin() + static_cast<std::ptrdiff_t>(to));
    };
    if (options.mode == frontcode::merge_mode::subtract) {
        while (names.size() > batch) {
            std::string path;
            if (const int status = merge_to_temporary(temps, part(0, batch), inner, path); status != 0) return status;
            for (const std::string& made : held) temps.remove(made);
            held = {path};
            std::vector<std::string_view> left = {held[0]};
            left.insert(left.end(), names.begin() + static_cast<std::ptrdiff_t>(batch), names.end());
            names = std::move(left);
        }
        return 0;
    }
    while (names.size() > batch) {
        std::vector<std::string> next;
        for (std::size_t at = 0; at < names.size(); at += batch) {
            std::string path;
            if (const int status = merge_to_temporary(temps, part(at, std::min(names.size(), at + batch)), inner, path);
                status != 0)
                return status;
            next.push_back(path);
        }
        for (const std::string& made : held) temps.remove(made);
        held = std::move(next);
        names.assign(held.begin(), held.end());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    frontcode::merge_options options;
    bool to_file = false;
    std::string_view output_name;
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
        if (option.key == 'u') options.unique = true;
        if (option.key == intersect_key) options.mode = frontcode::merge_mode::intersect;
        if (option.key == subtract_key) options.mode = frontcode::merge_mode::subtract;
        if (option.key == 'o') {
            to_file = true;
            output_name = option.argument;
        }
    }
    if (args.ended()) return args.status();
    if (to_file && output_name.empty()) return cli::usage_error(program, "an empty name for -o");
    std::vector<std::string_view> names = args.operands();
    if (names.empty()) names.push_back("-");
    // Two inputs on one descriptor would read it in turns.
    if (std::count(names.begin(), names.end(), "-") > 1) return cli::usage_error(program, "- named more than once");

    output to;
    if (to_file) {
        if (const int status = open_output(output_name, to); status != 0) return status;
    }
    // Every input opened once before any is read: one that cannot be is
    // refused before anything is written, and appending to a file being
    // read would read back the merge's own output (a replacement is a new
    // file, which no input is).
    const std::size_t batch = batch_size();
    std::vector<named_input> inputs;
    std::vector<stream_seen> streams;
    for (std::size_t at = 0; at < names.size(); at += batch) {
        const std::vector<std::string_view> part(
            names.begin() + static_cast<std::ptrdiff_t>(at),
            names.begin() + static_cast<std::ptrdiff_t>(std::min(names.size(), at + batch)));
        if (const int status = open_inputs(part, inputs); status != 0) return status;
        for (const named_input& in : inputs) {
            if (!to.replaced && cli::refuse_same_file(in.fd, in.name, to.fd, to.name)) return 1;
            if (!first_reading(in, streams)) return status_refused;
        }
        if (names.size() > batch) {
            close_inputs(inputs);
            inputs.clear();
        }
    }
    cli::temp_files temps;
    std::vector<std::string> held;
    if (names.size() > batch) {
        if (const int status = merge_batches(temps, names, held, options, batch); status != 0) return status;
        if (const int status = open_inputs(names, inputs); status != 0) return status;
    }
    if (!to.replaced) to.start = cli::where_output_starts(to.fd);
    cli::enlarge_pipe(to.fd);
    return merge_inputs(inputs, to.fd, options, [&](const frontcode::merge_result& r, frontcode::fd_sink& out) {
        return finish(r, inputs, to, out);
    });
}
