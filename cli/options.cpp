// SPDX-License-Identifier: MIT
// The command-line reader of the programs, their --help and --version, and
// the one form of a usage error.
#include "options.h"

#include "cli.h"

#include <algorithm>
#include <string>

#include <unistd.h>

#include <frontcode/c.h>
#include <frontcode/io.h>

namespace cli {

namespace {

// The two every program takes, after its own in --help.
constexpr int help_key = -1, version_key = -2;
// Neither row has a letter, so take_short cannot match them and only take_long looks here. Their
// negative keys stay clear of letters and of numbers past 255, and take_long acts on them itself:
// next() returns false for both.
constexpr option common_options[] = {
    {help_key, '\0', "help", "", "print this help and exit"},
    {version_key, '\0', "version", "", "print the version and exit"},
};

// Closes the sink even after a failed write, and keeps the first of the two errors. Nothing more
// can go to standard output afterwards, so the caller has to end the run with the status returned.
int write_out(const std::string& text) {
    frontcode::fd_sink out(STDOUT_FILENO);
    int error = out.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
    if (const int closed = out.close(); error == 0) error = closed;
    return error == 0 ? 0 : fail_on("write error on standard output", error);
}

// "  -o, --output=FILE" for the option column of --help.
std::string option_column(const option& o) {
    std::string text = "  ";
    // Both branches add two characters, and the ", --" or "  --" that follows adds four, so a long
    // name starts after eight characters with or without a letter: "  -T, --threads=THREADS" and "
    // --ultra" line up.
    if (o.letter != '\0') {
        text.push_back('-');
        text.push_back(o.letter);
    } else {
        text.append("  ");
    }
    if (!o.name.empty()) {
        text.append(o.letter != '\0' ? ", --" : "  --").append(o.name);
        if (!o.argument.empty()) text.append("=").append(o.argument);
    } else if (!o.argument.empty()) {
        text.append(" ").append(o.argument);
    }
    return text;
}

}  // namespace

command_line::command_line(const program& p, int argc, char** argv) : program_(p), argc_(argc), argv_(argv) {}

// Setting status_ to 2 makes ended() true, which stops the parse for good. The false is there so
// that take_long and take_short can return this call's result directly.
bool command_line::refuse(std::string_view what, std::string_view option) {
    status_ = usage_status;
    say({what, option, " (usage: ", program_.name, " ", program_.synopsis, "), aborted"});
    return false;
}

bool command_line::next(given& out) {
    if (ended()) return false;
    // Letters left from a bundle come before the next argument. For unpack's -tT 8, the first call
    // gives t and leaves "T", and the second gives T and takes the 8.
    if (!bundle_.empty()) return take_short(out);
    while (at_ < argc_) {
        const std::string_view arg = argv_[at_++];
        if (arg == "--") {
            while (at_ < argc_) operands_.push_back(argv_[at_++]);
            return false;
        }
        if (arg.size() >= 2 && arg.starts_with("--")) return take_long(arg.substr(2), out);
        // A lone - is one character long, so it fails both size tests and is kept as an operand.
        if (arg.size() >= 2 && arg[0] == '-') {
            bundle_ = arg.substr(1);
            return take_short(out);
        }
        operands_.push_back(arg);  // a file, or - for standard input
    }
    return false;
}

bool command_line::take_long(std::string_view arg, given& out) {
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    // An exact name, or the one name that begins so.
    const option* found = nullptr;
    bool ambiguous = false;
    // Returns true only for an exact name, which clears any ambiguity found before it. With
    // unpack's table --te finds test, while --t also begins threads and is ambiguous.
    const auto look_in = [&](std::span<const option> table) {
        for (const option& o : table) {
            if (o.name.empty() || !o.name.starts_with(name)) continue;
            if (o.name == name) {
                found = &o;
                ambiguous = false;
                return true;
            }
            ambiguous = found != nullptr;
            found = &o;
        }
        return false;
    };
    // found and ambiguous carry over from the first table to the second, so a beginning shared by
    // a program's option and --help or --version is refused too. An exact name in the program's
    // table skips the second search.
    if (!look_in(program_.options)) look_in(common_options);
    if (found == nullptr) return refuse("unknown option --", name);
    if (ambiguous) return refuse("ambiguous option --", name);
    out = {found->key, {}};
    if (found->argument.empty()) {
        if (equals != std::string_view::npos) return refuse("option takes no argument: --", found->name);
    } else if (equals != std::string_view::npos) {
        // An argument attached as --threads= is empty but counts as given, so the program has to
        // judge an empty value itself.
        out.argument = arg.substr(equals + 1);
    } else if (at_ < argc_) {
        // The next argument is taken as it stands, even when it begins with a dash.
        out.argument = argv_[at_++];
    } else {
        return refuse("option needs an argument: --", found->name);
    }
    // The text is written during the parse, and status_ then ends it: options after --help are not
    // looked at, while a bad one before it has already been refused.
    if (found->key == help_key) status_ = print_help(program_);
    if (found->key == version_key) status_ = print_version(program_);
    return !ended();
}

bool command_line::take_short(given& out) {
    const char letter = bundle_.front();
    bundle_.remove_prefix(1);
    const auto row = std::find_if(program_.options.begin(), program_.options.end(),
                                  [letter](const option& o) { return o.letter == letter; });
    if (row == program_.options.end()) return refuse("unknown option -", {&letter, 1});
    out = {row->key, {}};
    if (row->argument.empty()) return true;
    if (!bundle_.empty()) {
        out.argument = bundle_;  // -oFILE
        // The rest of the bundle was the argument. Left in place, its characters would be read as
        // option letters by the next call.
        bundle_ = {};
    } else if (at_ < argc_) {
        out.argument = argv_[at_++];
    } else {
        return refuse("option needs an argument: -", {&letter, 1});
    }
    return true;
}

// Words the message as refuse() does but touches no command_line, so the caller has to return the
// status itself.
int usage_error(const program& p, std::string_view reason) {
    say({reason, " (usage: ", p.name, " ", p.synopsis, "), aborted"});
    return usage_status;
}

int print_help(const program& p) {
    // Appended a piece at a time: g++ 12 warns falsely on chains of + (its bug 105651).
    std::string text = "usage: ";
    text.append(p.name).append(" ").append(p.synopsis).append("\n").append(p.summary);
    // The widest column over both tables sets where the help texts start. For pack that is "  -T,
    // --threads=THREADS", 23 characters, so each row is padded to 25.
    std::size_t width = 0;
    for (std::span<const option> table : {p.options, std::span<const option>(common_options)})
        for (const option& o : table) width = std::max(width, option_column(o).size());
    text += "\n";
    for (std::span<const option> table : {p.options, std::span<const option>(common_options)}) {
        for (const option& o : table) {
            std::string column = option_column(o);
            column.resize(width + 2, ' ');
            text.append(column).append(o.help).append("\n");
        }
    }
    if (!p.epilogue.empty()) text.append("\n").append(p.epilogue);
    return write_out(text);
}

int print_version(const program& p) {
    std::string text(p.name);
    text.append(" (frontcode) ").append(frontcode_version()).append("\n");
    return write_out(text);
}

}  // namespace cli
