// SPDX-License-Identifier: MIT
// grep: writes the lines of a coded stream that hold any of the fixed
// strings given, searching the coded bytes.
#include "cli.h"
#include "descriptors.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/grep.h>
#include <frontcode/version.h>

namespace {

constexpr int selected = 0, none = 1, failure = 2;

constexpr std::string_view usage_text =
    "Usage: " FRONTCODE_PROGRAM_NAME " [OPTION]... PATTERN [FILE]\n"
    "       " FRONTCODE_PROGRAM_NAME " [OPTION]... -e PATTERN... [FILE]\n"
    "Write the lines of the coded list FILE (standard input without one, or -)\n"
    "that hold any of the fixed strings PATTERN, as LC_ALL=C grep -a -F does\n"
    "on the plain list. A PATTERN holding line feeds is one string a line.\n"
    "\n"
    "  -e, --regexp=PATTERN     a string to look for (may be given again)\n"
    "  -i, --ignore-case        ASCII letters match in either case\n"
    "  -c, --count              write the number of lines selected only\n"
    "  -m, --max-count=NUM      stop after NUM lines\n"
    "  -T, --threads=THREADS    search an indexed FILE (FILE.fci) on THREADS\n"
    "                           threads; 0 for one a processor, up to a few\n"
    "      --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "Status: 0 if a line was selected, 1 if none was, 2 on an error.\n";

int fail(std::string_view what, std::string_view name, int error) {
    cli::say({what, name, ": ", std::strerror(error), ", aborted"});
    return failure;
}

int usage_error(std::string_view what, std::string_view arg = "") {
    cli::say({what, arg, " (see --help), aborted"});
    return failure;
}

// The command line, parsed as GNU programs parse theirs: options anywhere
// before "--", short ones bundled, long ones by their name or a prefix of it.
struct command {
    std::vector<std::string_view> given;  // -e patterns, in order
    std::vector<std::string_view> operands;
    frontcode::grep_options options;
    unsigned threads = 1;
    bool help = false, version = false;
};

bool number_of(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && !text.empty();
}

// Applies option `name` (a short letter or a long name) with its argument;
// 0, or the exit status of a usage error.
int apply(command& c, std::string_view name, std::string_view arg) {
    std::uint64_t n = 0;
    if (name == "e" || name == "regexp") {
        c.given.push_back(arg);
    } else if (name == "m" || name == "max-count") {
        if (!number_of(arg, n)) return usage_error("invalid number of lines: ", arg);
        c.options.max_count = n;
    } else if (name == "T" || name == "threads") {
        if (!number_of(arg, n) || n > 1024) return usage_error("invalid number of threads: ", arg);
        c.threads = static_cast<unsigned>(n);
    }
    return 0;
}

struct long_option {
    std::string_view name;
    bool argument;
};
constexpr long_option long_options[] = {{"regexp", true},       {"ignore-case", false}, {"count", false},
                                        {"max-count", true},    {"threads", true},      {"help", false},
                                        {"version", false}};

int parse(int argc, char** argv, command& c) {
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            c.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg.starts_with("--")) {
            const std::string_view body = arg.substr(2);
            const std::size_t eq = body.find('=');
            const std::string_view name = body.substr(0, eq);
            const long_option* found = nullptr;
            int matches = 0;
            for (const long_option& o : long_options) {
                if (o.name == name) {
                    found = &o;
                    matches = 1;
                    break;
                }
                if (o.name.starts_with(name)) {
                    found = &o;
                    ++matches;
                }
            }
            if (matches != 1) return usage_error(matches == 0 ? "unknown option " : "ambiguous option ", arg);
            std::string_view value;
            if (found->argument) {
                if (eq != std::string_view::npos) {
                    value = body.substr(eq + 1);
                } else if (i + 1 < argc) {
                    value = argv[++i];
                } else {
                    return usage_error("option needs an argument: ", arg);
                }
            } else if (eq != std::string_view::npos) {
                return usage_error("option takes no argument: ", arg);
            }
            if (found->name == "ignore-case") c.options.ignore_case = true;
            if (found->name == "count") c.options.count_only = true;
            if (found->name == "help") c.help = true;
            if (found->name == "version") c.version = true;
            if (const int status = apply(c, found->name, value); status != 0) return status;
            continue;
        }
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const char letter = arg[k];
            if (letter == 'i') {
                c.options.ignore_case = true;
            } else if (letter == 'c') {
                c.options.count_only = true;
            } else if (letter == 'e' || letter == 'm' || letter == 'T') {
                std::string_view value = arg.substr(k + 1);
                if (value.empty()) {
                    if (i + 1 == argc) return usage_error("option needs an argument: -", {&arg[k], 1});
                    value = argv[++i];
                }
                if (const int status = apply(c, {&arg[k], 1}, value); status != 0) return status;
                break;
            } else {
                return usage_error("unknown option -", {&arg[k], 1});
            }
        }
    }
    return 0;
}

// Writes all of text to standard output; 0 or the error.
int write_out(std::string_view text) {
    frontcode::fd_sink out(STDOUT_FILENO);
    if (const int error = out.write({reinterpret_cast<const unsigned char*>(text.data()), text.size()}); error != 0)
        return error;
    return out.close();
}

}  // namespace

int main(int argc, char** argv) {
    command c;
    if (const int status = parse(argc, argv, c); status != 0) return status;
    if (c.help) return write_out(usage_text) == 0 ? 0 : failure;
    if (c.version) return write_out(FRONTCODE_PROGRAM_NAME " (frontcode) " FRONTCODE_VERSION_STRING "\n") == 0 ? 0 : failure;
    std::size_t next = 0;
    if (c.given.empty()) {
        if (c.operands.empty()) return usage_error("expected a pattern");
        c.given.push_back(c.operands[next++]);
    }
    if (c.operands.size() - next > 1) return usage_error("expected at most one file");
    // As grep, a pattern of several lines is one string a line.
    std::vector<frontcode::pattern> patterns;
    for (const std::string_view p : c.given) {
        std::size_t from = 0;
        for (;;) {
            const std::size_t lf = p.find('\n', from);
            patterns.push_back(frontcode::pattern_of(p.substr(from, lf - from)));
            if (lf == std::string_view::npos) break;
            from = lf + 1;
        }
    }
    int fd = STDIN_FILENO, index = -1;
    std::string_view name = "standard input";
    if (next < c.operands.size() && c.operands[next] != "-") {
        name = c.operands[next];
        fd = open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("cannot open ", name, errno);
        // No index, or one that cannot be opened: the search reads the file on one thread.
        if (c.threads != 1) index = open((std::string(name) + ".fci").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    }
    cli::enlarge_pipe(STDOUT_FILENO);
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::grep_result r = frontcode::grep(fd, index, patterns, c.options, out, c.threads);
    if (r.code == frontcode::status::read_error) return fail("read error on ", name, r.error);
    if (r.code == frontcode::status::write_error) return fail("write error on ", "standard output", r.error);
    if (c.options.count_only) {
        char text[24];
        const auto [end, error] = std::to_chars(text, text + sizeof text - 1, r.selected);
        *end = '\n';
        if (const int e = out.write({reinterpret_cast<const unsigned char*>(text), static_cast<std::size_t>(end + 1 - text)});
            e != 0)
            return fail("write error on ", "standard output", e);
    }
    if (const int error = out.close(); error != 0) return fail("write error on ", "standard output", error);
    return r.selected != 0 ? selected : none;
}
