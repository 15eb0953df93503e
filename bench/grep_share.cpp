// SPDX-License-Identifier: MIT
// How much of a coded list a search looks at: for each pattern, the lines
// selected and the bytes of the rests and the straddling bytes searched,
// against the bytes of all the lines.
// Usage: grep_share FILE PATTERN...
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/grep.h>

namespace {

class discard final : public frontcode::sink {
public:
    int write(std::span<const unsigned char>) noexcept override { return 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: grep_share FILE PATTERN...\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const int fd = open(argv[1], O_RDONLY);
        if (fd < 0) {
            std::perror(argv[1]);
            return 2;
        }
        const frontcode::pattern p = frontcode::pattern_of(argv[i]);
        discard out;
        const frontcode::grep_result r = frontcode::grep(fd, -1, {&p, 1}, {}, out);
        close(fd);
        std::printf(
            "%-16s %9llu lines selected, %5.1f %% of the line bytes searched\n", argv[i],
            static_cast<unsigned long long>(r.selected),
            r.line_bytes != 0 ? 100.0 * static_cast<double>(r.scanned) / static_cast<double>(r.line_bytes) : 0.0);
    }
    return 0;
}
