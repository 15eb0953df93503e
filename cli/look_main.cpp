// SPDX-License-Identifier: MIT
// look: writes or counts the lines of a sorted coded stream that begin with
// a prefix, or lie between two bounds, through FILE.fci when that index
// describes FILE as it is now.
#include "cli.h"
#include "descriptors.h"
#include "lines_out.h"
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/look.h>
#include <frontcode/version.h>
#if FRONTCODE_PACKED
#include "packed.h"
#endif

namespace {

// look(1)'s: a line found, none found, a failure or bad usage.
constexpr int found = 0, none = 1, failure = 2;
static_assert(failure == cli::usage_status);

constexpr cli::option options[] = {
    {'c', 'c', "count", "", "write the number of lines instead of the lines"},
    {'r', 'r', "range", "", "the lines from the first at or after FROM up to the last before TO"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-c] PREFIX [FILE] | [-c] -r FROM TO [FILE]",
    "Write the lines of the sorted coded FILE (standard input when none, or -)\n"
    "that begin with PREFIX, or with -r those from FROM up to before TO in byte\n"
    "order, through FILE.fci when that index is current; with -c their number.\n"
    "A packed FILE is read through its own index, a zstd FILE from its start.\n",
    options,
    "Exit status: 0 when a line was found, 1 when none was, 2 on an error.\n",
};

// Counts the lines written to it, for a packed file's count.
class line_count final : public frontcode::sink {
public:
    int write(std::span<const unsigned char> bytes) noexcept override {
        for (const unsigned char b : bytes) lines_ += b == '\n' ? 1 : 0;
        return 0;
    }
    std::uint64_t lines() const noexcept { return lines_; }

private:
    std::uint64_t lines_ = 0;
};

// Writes n and a line feed.
int write_count(frontcode::sink& out, std::uint64_t n) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits - 1, n).ptr;
    *end++ = '\n';
    return out.write({reinterpret_cast<const unsigned char*>(digits), static_cast<std::size_t>(end - digits)});
}

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

#if FRONTCODE_PACKED
// A count in a packed file through its index: the lines before the block
// each bound falls in, from the index, and the lines below the bound in
// that block alone, each end block read and checked whole and walked as a
// coded file is. Blocks between the ends are never read.
struct packed_count {
    explicit packed_count(const frontcode::positioned& in) : file(in) {}

    frontcode::packed_file file;
    frontcode::block_reader reader;
    std::vector<unsigned char> block, alone;
    frontcode::unpack_result read;

    // The lines below `bound`; false when a block failed its checks (read
    // says why).
    bool lines_below(std::span<const unsigned char> bound, std::uint64_t& lines) {
        const std::uint64_t b = file.block_for(bound);
        if (b == file.blocks()) {
            lines = file.lines();
            return true;
        }
        if (read = reader.read(file, b, block); !read) {
            read.blocks = file.blocks();
            return false;
        }
        // The block's first record keeps `head` bytes of the line before,
        // which are the key's: written out, the block reads as a stream.
        const frontcode::block_info info = file.block(b);
        if (block.size() < 2) {  // a count alone at the end: no line
            lines = info.lines_before;
            return true;
        }
        const std::size_t head = std::min<std::size_t>(info.head, info.key.size());
        alone.assign(1, 0);
        alone.insert(alone.end(), info.key.begin(), info.key.begin() + static_cast<std::ptrdiff_t>(head));
        alone.insert(alone.end(), block.begin() + 1, block.end());
        const frontcode::look_result walked =
            frontcode::count_range(alone, {}, nullptr, std::span<const unsigned char>{}, bound);
        lines = info.lines_before + walked.found;
        return true;
    }

    // The lines from `from` up to before `to` (to the end when unbounded).
    bool count(std::span<const unsigned char> from, std::span<const unsigned char> to, bool bounded, std::uint64_t& n) {
        n = 0;
        if (read = file.open(); !read) return false;
        std::uint64_t first = 0, last = file.lines();
        if (!from.empty() && !lines_below(from, first)) return false;
        if (bounded && !lines_below(to, last)) return false;
        n = last > first ? last - first : 0;
        return true;
    }
};

// The least string after every string that begins with `prefix`, in `into`;
// none (false) when every byte is 0xff, or the prefix is empty.
bool past_prefix(std::span<const unsigned char> prefix, std::vector<unsigned char>& into) {
    std::size_t n = prefix.size();
    while (n != 0 && prefix[n - 1] == 0xff) --n;
    if (n == 0) return false;
    into.assign(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(n));
    ++into.back();
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    bool counting = false, range = false;
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
        counting = counting || option.key == 'c';
        range = range || option.key == 'r';
    }
    if (args.ended()) return args.status();
    const std::vector<std::string_view>& operands = args.operands();
    const std::size_t bounds = range ? 2 : 1;
    if (operands.size() < bounds || operands.size() > bounds + 1)
        return cli::usage_error(
            program, range ? "expected FROM, TO and at most one file" : "expected a prefix and at most one file");
    const std::span<const unsigned char> wanted = bytes_of(operands[0]);
    const std::span<const unsigned char> to = range ? bytes_of(operands[1]) : std::span<const unsigned char>{};
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (operands.size() == bounds + 1 && operands[bounds] != "-") {
        name = operands[bounds];
        const std::string path(name);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, failure);
        // No index, or one that cannot be opened: the lookup reads the file.
        index = open((path + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // Plain lines appended to the coded file being read would be read back
    // as records: refused, as the filters refuse it.
    if (cli::refuse_same_file(fd, name, STDOUT_FILENO, "standard output")) return failure;
    const cli::output_start start = cli::where_output_starts(STDOUT_FILENO);
    cli::lines_out out;
#if FRONTCODE_PACKED
    // A packed file or a zstd file, told by its first and last bytes.
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    const frontcode::file_kind kind = cli::input_kind(fd, file, error);
    if (kind != frontcode::file_kind::coded) {
        // A packed file's count goes through its index; its lines, and a
        // zstd file's, through the lookup. Ranges are written from coded files.
        if (counting && kind == frontcode::file_kind::packed) {
            packed_count counter(file);
            std::vector<unsigned char> after;
            const bool bounded = range || past_prefix(wanted, after);
            const std::span<const unsigned char> upper = range ? to : std::span<const unsigned char>(after);
            std::uint64_t n = 0;
            // FROM not below TO: an empty range.
            const bool empty =
                range && !std::lexicographical_compare(wanted.begin(), wanted.end(), to.begin(), to.end());
            if (!empty && !counter.count(wanted, upper, bounded, n))
                return cli::packed_failure(name, counter.read, failure);
            if (const int write_error = write_count(out, n); write_error != 0)
                return cli::fail("write error on", "standard output", write_error, failure);
            if (const int close_error = out.close(); close_error != 0)
                return cli::fail("write error on", "standard output", close_error, failure);
            return n != 0 ? found : none;
        }
        if (range) {
            cli::say({name, ": -r reads coded files, not packed or zstd ones, aborted"});
            return failure;
        }
        line_count lines;
        frontcode::sink& to_sink = counting ? static_cast<frontcode::sink&>(lines) : out;
        const frontcode::packed_look_result p = kind == frontcode::file_kind::packed
                                                    ? frontcode::look_packed(file, wanted, to_sink)
                                                    : frontcode::look_zstd(fd, wanted, to_sink);
        if (!p.read) {
            cli::cut_back(STDOUT_FILENO, start, out.whole());
            return cli::packed_failure(name, p.read, failure);
        }
        if (counting) {
            if (const int write_error = write_count(out, lines.lines()); write_error != 0)
                return cli::fail("write error on", "standard output", write_error, failure);
        }
        if (const int close_error = out.close(); close_error != 0)
            return cli::fail("write error on", "standard output", close_error, failure);
        return p.found != 0 ? found : none;
    }
#endif
    frontcode::look_result r;
    if (counting) {
        r = range ? frontcode::count_range(fd, index, wanted, to) : frontcode::count(fd, index, wanted);
        if (const int write_error = r ? write_count(out, r.found) : 0; write_error != 0) {
            r.code = frontcode::status::write_error;
            r.error = write_error;
        }
    } else {
        r = range ? frontcode::look_range(fd, index, wanted, to, out) : frontcode::look(fd, index, wanted, out);
    }
    if (r.code != frontcode::status::done) cli::cut_back(STDOUT_FILENO, start, out.whole());
    if (r.code == frontcode::status::out_of_memory) return cli::out_of_memory(failure);
    if (r.code == frontcode::status::read_error) return cli::fail("read error on", name, r.error, failure);
    if (r.code == frontcode::status::write_error)
        return cli::fail("write error on", "standard output", r.error, failure);
    if (const int error = out.close(); error != 0)
        return cli::fail("write error on", "standard output", error, failure);
    return r.found != 0 ? found : none;
}
