// SPDX-License-Identifier: MIT
// look: writes the lines of a sorted coded stream that begin with a prefix,
// through FILE.fci when that index describes FILE as it is now.
#include "cli.h"
#include "descriptors.h"
#include "options.h"

#include <cerrno>
#include <string>
#include <string_view>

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

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "PREFIX [FILE]",
    "Write the lines of the sorted coded FILE (standard input when none, or -)\n"
    "that begin with PREFIX, through FILE.fci when that index is current; a\n"
    "packed FILE through its own index, a zstd FILE from its start.\n",
    {},
    "Exit status: 0 when a line was found, 1 when none was, 2 on an error.\n",
};

// Standard output, knowing how much of what it took ends at a line end: the
// lookup writes whole lines but for a line longer than its buffer, and a
// failed run's output in a regular file is cut back to there.
class lines_out final : public frontcode::sink {
public:
    int write(std::span<const unsigned char> bytes) noexcept override {
        if (const int error = out_.write(bytes); error != 0) return error;
        written_ += bytes.size();
        if (!bytes.empty() && bytes.back() == '\n') whole_ = written_;
        return 0;
    }
    int close() noexcept { return out_.close(); }
    std::uint64_t whole() const noexcept { return whole_; }

private:
    frontcode::fd_sink out_{STDOUT_FILENO};
    std::uint64_t written_ = 0, whole_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
    }
    if (args.ended()) return args.status();
    const std::vector<std::string_view>& operands = args.operands();
    if (operands.empty() || operands.size() > 2) return cli::usage_error(program, "expected a prefix and at most one file");
    const std::string_view prefix = operands[0];
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (operands.size() == 2 && operands[1] != "-") {
        name = operands[1];
        const std::string path(name);
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, failure);
        // No index, or one that cannot be opened: the lookup reads the file.
        index = open((path + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    // Plain lines appended to the coded file being read would be read back
    // as records: refused, as the filters refuse it.
    if (cli::output_is_unread_input(fd, STDOUT_FILENO)) {
        cli::say({name, " and standard output are the same file, aborted"});
        return failure;
    }
    const cli::output_start start = cli::where_output_starts(STDOUT_FILENO);
    lines_out out;
    const std::span<const unsigned char> wanted{reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size()};
#if FRONTCODE_PACKED
    // A packed file or a zstd file, told by its first and last bytes.
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    const frontcode::file_kind kind = error == 0 ? frontcode::kind_of(file, error) : frontcode::file_kind::coded;
    if (kind != frontcode::file_kind::coded) {
        const frontcode::packed_look_result p = kind == frontcode::file_kind::packed
                                                    ? frontcode::look_packed(file, wanted, out)
                                                    : frontcode::look_zstd(fd, wanted, out);
        if (!p.read) {
            cli::cut_back(STDOUT_FILENO, start, out.whole());
            return cli::packed_failure(name, p.read, failure);
        }
        if (const int close_error = out.close(); close_error != 0)
            return cli::fail("write error on", "standard output", close_error, failure);
        return p.found != 0 ? found : none;
    }
#endif
    const frontcode::look_result r = frontcode::look(fd, index, wanted, out);
    if (r.code != frontcode::status::done) cli::cut_back(STDOUT_FILENO, start, out.whole());
    if (r.code == frontcode::status::read_error) return cli::fail("read error on", name, r.error, failure);
    if (r.code == frontcode::status::write_error) return cli::fail("write error on", "standard output", r.error, failure);
    if (const int error = out.close(); error != 0) return cli::fail("write error on", "standard output", error, failure);
    return r.found != 0 ? found : none;
}
