// SPDX-License-Identifier: MIT
// merge: merges sorted coded files into one coded stream on standard output.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/io.h>
#include <frontcode/merge.h>

#include "cli.h"
#include "descriptors.h"
#include "options.h"

#define FRONTCODE_TEXT_OF(value) #value
#define FRONTCODE_CAP_TEXT_OF(value) FRONTCODE_TEXT_OF(value)
#define FRONTCODE_CAP_TEXT FRONTCODE_CAP_TEXT_OF(FRONTCODE_MAX_SAME)  // "255", from the one constant

namespace {

constexpr int status_refused = 2;  // bad usage, an input that cannot be opened or is out of order

struct named_input {
    std::string_view name;  // for messages: "standard input" for -
    int fd;
};

static_assert(status_refused == cli::usage_status);

constexpr cli::option options[] = {
    {'u', 'u', "unique", "", "write each of equal lines once"},
};

constexpr cli::program program = {
    FRONTCODE_PROGRAM_NAME,
    "[-u] [FILE]...",
    "Merge the sorted coded FILEs (standard input when none, or -) into one\n"
    "coded stream of all their lines in byte order, on standard output.\n",
    options,
    "Exit status: 0 when every line is written; 1 when two lines share more\n"
    "than " FRONTCODE_CAP_TEXT " bytes, or on a read or write error; 2 for bad usage, a file\n"
    "that cannot be opened, or lines out of byte order.\n",
};

// "line N of NAME ..., aborted"
int refuse_line(const named_input& in, std::uint64_t line, std::string_view what) {
    return cli::fail_at_line(line, in.name, what, status_refused);
}

int finish(const frontcode::merge_result& r, const std::vector<named_input>& inputs, frontcode::fd_sink& out) {
    using frontcode::merge_status;
    switch (r.code) {
    case merge_status::done:
        if (const int error = out.close(); error != 0) return cli::fail_on("write error on standard output", error);
        return 0;
    case merge_status::same_count_exceeded:
        cli::say({frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED), ", aborted"});
        return 1;
    case merge_status::unsorted:
        return refuse_line(inputs[r.input], r.line, cli::out_of_order);
    case merge_status::input_same_count_exceeded:
        return refuse_line(inputs[r.input], r.line,
                           " shares more than " FRONTCODE_CAP_TEXT " bytes with the line before, aborted");
    case merge_status::read_error:
        cli::say({"read error on ", inputs[r.input].name, ": ", std::strerror(r.error), ", aborted"});
        return 1;
    case merge_status::write_error:
        return cli::fail_on("write error on standard output", r.error);
    case merge_status::out_of_memory:
        return cli::fail_on("cannot allocate the merge's buffers", r.error);
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool unique = false;
    cli::command_line args(program, argc, argv);
    for (cli::given option; args.next(option);) {
        if (option.key == 'u') unique = true;
    }
    if (args.ended()) return args.status();
    std::vector<named_input> inputs;
    for (const std::string_view name : args.operands()) {
        if (name == "-") {
            inputs.push_back({"standard input", STDIN_FILENO});
            continue;
        }
        const int fd = open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return cli::cannot_open(name, errno, status_refused);
        inputs.push_back({name, fd});
    }
    if (inputs.empty()) inputs.push_back({"standard input", STDIN_FILENO});

    for (const named_input& in : inputs) {
        // Appending to a file being read would read back the merge's own output.
        if (cli::output_is_unread_input(in.fd, STDOUT_FILENO)) {
            cli::say({in.name, " and standard output are the same file, aborted"});
            return 1;
        }
        cli::enlarge_pipe(in.fd);
    }
    cli::enlarge_pipe(STDOUT_FILENO);

    std::vector<frontcode::fd_source> sources;
    sources.reserve(inputs.size());
    std::vector<frontcode::source*> from;
    for (const named_input& in : inputs) {
        sources.emplace_back(in.fd);
        from.push_back(&sources.back());
    }
    frontcode::fd_sink out(STDOUT_FILENO);
    return finish(frontcode::merge(from, out, {unique}), inputs, out);
}
