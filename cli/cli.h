// SPDX-License-Identifier: MIT
// What the programs do around the codec: refuse to code a file onto
// itself, print the messages, and choose the exit status.
#pragma once

#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include <signal.h>

#include <frontcode/codec.h>

namespace cli {

// Runs `code` from standard input to standard output in fixed buffers,
// writes the message of a failure, and returns the exit status.
int run(frontcode::codec code);

// Refuses, with a message ("IN and OUT are the same file, aborted"), to
// write out_fd when it is the regular file in_fd still has bytes of to
// read: the run would read back its own output until the disk is full.
// True when refused.
bool refuse_same_file(int in_fd, std::string_view in_name, int out_fd, std::string_view out_name);

// Writes the parts as one message on standard error, in one write (cut at
// 512 bytes), with no line feed.
void say(std::initializer_list<std::string_view> parts);

// Says "out of memory, aborted", the library's words for it, and returns
// `status`: what every program says when memory runs out, whatever it was
// doing.
int out_of_memory(int status);

// Says "WHAT: REASON, aborted" with the system's text for `error`; returns 1.
// ENOMEM is said as out_of_memory.
int fail_on(std::string_view what, int error);

// Says "WHAT NAME: REASON, aborted" ("read error on", "list.fc") and returns
// `status`: a program's failure on one of its files (ENOMEM as out_of_memory).
int fail(std::string_view what, std::string_view name, int error, int status);

// Says "cannot open NAME: REASON, aborted" and returns `status`.
int cannot_open(std::string_view name, int error, int status);

// Says "line N of NAME WHAT" (" is out of byte order, aborted") and returns
// `status`: a fault of one line of an input.
int fail_at_line(std::uint64_t line, std::string_view name, std::string_view what, int status);

// What fc-merge and fc-index say of a line out of order.
constexpr std::string_view out_of_order = " is out of byte order, aborted";

// The signals that end a run (a file size limit's too), taken over by a
// cleanup of the files a run leaves behind, and what each did before:
// another cleanup, which goes on after this one.
struct ending_signals {
    static constexpr int signals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGXFSZ};
    struct sigaction before[std::size(signals)];
};

// Makes `handler` the action of each of them that is not ignored (an
// ignored one stays ignored), noting what was there in `s`.
void take_ending_signals(ending_signals& s, void (*handler)(int)) noexcept;

// For a handler once its cleanup is done: what was there before runs, then
// the signal's default action ends the run.
void end_as_before(const ending_signals& s, int signal) noexcept;

}  // namespace cli
