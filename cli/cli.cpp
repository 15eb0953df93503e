// SPDX-License-Identifier: MIT
// The programs' messages: plain text on standard error, no program name
// before it and no line feed after it, each written in one piece.
#include "cli.h"

#include "descriptors.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <unistd.h>

#include <frontcode/c.h>

namespace cli {

// Writes the parts as one message with a single write, so that messages of
// programs sharing one standard error never interleave.
void say(std::initializer_list<std::string_view> parts) {
    char text[512];
    std::size_t used = 0;
    for (std::string_view part : parts) {
        const std::size_t n = std::min(part.size(), sizeof text - used);
        std::memcpy(text + used, part.data(), n);
        used += n;
    }
    frontcode::fd_sink err(STDERR_FILENO);
    // Nothing useful can be done if standard error itself fails.
    (void)err.write({reinterpret_cast<const unsigned char*>(text), used});
}

int out_of_memory(int status) {
    say({frontcode_status_text(FRONTCODE_NO_MEMORY), ", aborted"});
    return status;
}

int fail_on(std::string_view what, int error) {
    if (error == ENOMEM) return out_of_memory(1);
    say({what, ": ", std::strerror(error), ", aborted"});
    return 1;
}

int fail(std::string_view what, std::string_view name, int error, int status) {
    if (error == ENOMEM) return out_of_memory(status);
    say({what, " ", name, ": ", std::strerror(error), ", aborted"});
    return status;
}

int cannot_open(std::string_view name, int error, int status) { return fail("cannot open", name, error, status); }

int fail_at_line(std::uint64_t line, std::string_view name, std::string_view what, int status) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, line).ptr;
    say({"line ", {digits, static_cast<std::size_t>(end - digits)}, " of ", name, what});
    return status;
}

bool refuse_same_file(int in_fd, std::string_view in_name, int out_fd, std::string_view out_name) {
    if (!output_is_unread_input(in_fd, out_fd)) return false;
    say({in_name, " and ", out_name, " are the same file, aborted"});
    return true;
}

namespace {

// Writes the message for r, if any, closes standard output after a complete
// run (reporting an error only the close shows), and returns the status. A
// failed run's output in a regular file is cut back to its whole records.
int finish(const frontcode::result& r, frontcode::fd_sink& out, output_start start) {
    if (r.code != frontcode::status::done) cut_back(STDOUT_FILENO, start, r.whole);
    switch (r.code) {
    case frontcode::status::done:
        if (const int error = out.close(); error != 0) return fail_on("write error on standard output", error);
        return 0;
    case frontcode::status::same_count_exceeded:
        say({frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED), ", aborted"});
        return 1;
    case frontcode::status::read_error: return fail_on("read error on standard input", r.error);
    case frontcode::status::write_error: return fail_on("write error on standard output", r.error);
    case frontcode::status::out_of_memory: return out_of_memory(1);
    case frontcode::status::bad_buffers:  // the programs' own buffers are the default size
        return fail_on("internal error: buffers refused", r.error);
    case frontcode::status::unsorted:  // only of an index
        break;
    }
    return 1;
}

frontcode::default_buffers work;

}  // namespace

int run(frontcode::codec code) {
    if (refuse_same_file(STDIN_FILENO, "standard input", STDOUT_FILENO, "standard output")) return 1;
    frontcode::fd_sink out(STDOUT_FILENO);
    const output_start start = where_output_starts(STDOUT_FILENO);
    enlarge_pipe(STDOUT_FILENO);
    // Every input is read with read(2) into the fixed buffer, a regular
    // file too: mapping its windows measured slower (the faults and the
    // unmapping cost more than the copy they save; HACKING.md).
    enlarge_pipe(STDIN_FILENO);
    frontcode::fd_source in(STDIN_FILENO);
    return finish(code(in, out, work), out, start);
}

void take_ending_signals(ending_signals& s, void (*handler)(int)) noexcept {
    for (std::size_t i = 0; i < std::size(ending_signals::signals); ++i) {
        if (sigaction(ending_signals::signals[i], nullptr, &s.before[i]) != 0 || s.before[i].sa_handler == SIG_IGN)
            continue;  // left ignored
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(ending_signals::signals[i], &action, nullptr);
    }
}

void end_as_before(const ending_signals& s, int signal) noexcept {
    for (std::size_t i = 0; i < std::size(ending_signals::signals); ++i) {
        if (ending_signals::signals[i] != signal) continue;
        const auto then = s.before[i].sa_handler;
        if (then != SIG_DFL && then != SIG_IGN && (s.before[i].sa_flags & SA_SIGINFO) == 0) then(signal);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace cli
