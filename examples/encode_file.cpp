// SPDX-License-Identifier: MIT
// Front-codes the file named on the command line onto standard output.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <frontcode/frontcode.h>

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: encode_file FILE > FILE.fc\n"), 2;
    const int fd = open(argv[1], O_RDONLY);
    if (fd < 0) return std::perror(argv[1]), 1;

    frontcode::fd_source in(fd);
    frontcode::fd_sink out(STDOUT_FILENO);
    const frontcode::result r = frontcode::encode(in, out);
    close(fd);

    if (r.code == frontcode::status::same_count_exceeded) {
        std::fprintf(stderr, "%s: line %llu shares more than 255 bytes with the one before\n", argv[1],
                     static_cast<unsigned long long>(r.line));
        return 1;
    }
    if (!r) return std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(r.error)), 1;
    // A write error that only the close reports (a full disk over NFS) is an error too.
    if (const int error = out.close(); error != 0) return std::fprintf(stderr, "stdout: %s\n", std::strerror(error)), 1;
    return 0;
}
