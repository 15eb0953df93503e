// SPDX-License-Identifier: MIT
// Lists the lines of a front-coded file that start with a given prefix.
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/frontcode.h>

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: list_prefix FILE.fc PREFIX\n"), 2;
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return std::perror(argv[1]), 1;

    frontcode::fd_source in(fd);
    frontcode::line_decoder lines(in);
    const std::string prefix = argv[2];
    for (std::string line; lines.next(line);) {
        if (!line.starts_with(prefix)) continue;
        line += '\n';
        // Whole lines, NUL bytes and all.
        if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) break;
    }
    close(fd);

    if (const frontcode::result r = lines.outcome(); !r)
        return std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(r.error)), 1;
    if (std::ferror(stdout) != 0 || std::fclose(stdout) != 0) return std::perror("stdout"), 1;
    return 0;
}
