// SPDX-License-Identifier: MIT
// The programs' command lines as GNU programs take them: options anywhere
// before `--`, `-` an operand, short options bundled and with their argument
// attached or apart, long options (`--output=FILE`, `--output FILE`, an
// unambiguous beginning of one), `--help` and `--version`; one form for a
// usage error, and status 2 for it in every program.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace cli {

constexpr int usage_status = 2;

// One row of a program's table of options.
struct option {
    int key;                    // what next() gives for it: its letter, or a number past 255 for a long one alone
    char letter;                // -x; '\0' for a long option alone
    std::string_view name;      // --name; empty for a letter alone
    std::string_view argument;  // the argument's name in --help ("FILE"); empty when it takes none
    std::string_view help;      // its line in --help
};

// What a program says of itself in --help, --version and usage errors.
struct program {
    std::string_view name;      // the installed name, as in --version
    std::string_view synopsis;  // after the name: "[-u] [-o FILE] [FILE]..."
    std::string_view summary;   // --help's lines before the options, each ending in a line feed
    std::span<const option> options;
    std::string_view epilogue = {};  // --help's lines after the options (statuses), each ending in a line feed
};

// An option as given: its row's key and its argument, if it takes one.
struct given {
    int key = 0;
    std::string_view argument;
};

// The command line read against a program's table, an option at a time:
//
//   cli::command_line args(program, argc, argv);
//   for (cli::given o; args.next(o);) switch (o.key) { ... }
//   if (args.ended()) return args.status();   // --help, --version, a usage error
//   for (std::string_view operand : args.operands()) ...
class command_line {
public:
    command_line(const program& p, int argc, char** argv);

    // Takes the next option; false when none is left or the parse has
    // ended. Operands met on the way are kept, in order.
    bool next(given& out);
    // Whether --help, --version or a usage error ended the parse (its text
    // is written): the program returns status() at once.
    bool ended() const noexcept { return status_ >= 0; }
    int status() const noexcept { return status_; }
    // The operands, complete once next() has returned false.
    const std::vector<std::string_view>& operands() const noexcept { return operands_; }

private:
    bool take_long(std::string_view arg, given& out);
    bool take_short(given& out);
    bool refuse(std::string_view what, std::string_view option);

    const program& program_;
    int argc_;
    char** argv_;
    int at_ = 1;               // the next argument to read
    std::string_view bundle_;  // the letters still to take of a -xyz
    int status_ = -1;
    std::vector<std::string_view> operands_;
};

// Says "REASON (usage: NAME SYNOPSIS), aborted" and returns usage_status:
// for what the table cannot see, a wrong count of operands, a bad number.
int usage_error(const program& p, std::string_view reason);

// Writes --help's text on standard output; returns 0, or 1 when it cannot
// be written.
int print_help(const program& p);

// Writes "NAME (frontcode) VERSION" on standard output; returns as print_help.
int print_version(const program& p);

}  // namespace cli
