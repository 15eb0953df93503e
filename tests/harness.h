// Drives the line routines in-process through the shared I/O layer, with
// memory files for descriptors and buffers as small as the routines allow, so
// that lines and records fall across buffer refills at every position.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "expand.h"
#include "trunc.h"

namespace harness {

// A descriptor open on an anonymous file holding `bytes`, positioned at its start.
inline int memory_file(std::string_view bytes = {}) {
    int fd = memfd_create("harness", 0);
    if (fd < 0) throw std::runtime_error("memfd_create failed");
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to memory file failed");
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Everything the file holds, from its start.
inline std::string contents(int fd) {
    std::string out;
    char buf[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

// The smallest input buffer the programs' reader works with.
constexpr std::size_t smallest = frontcode::reader::keep_behind + frontcode::store_capacity;

struct io {
    io(std::string_view input, std::size_t in_size, std::size_t out_size)
        : in_fd(memory_file(input)), out_fd(memory_file()), in_buf(in_size + frontcode::reader::slack), out_buf(out_size + frontcode::copy_slack),
          out(out_fd, out_buf), in(in_fd, in_buf, out) {}
    ~io() {
        close(in_fd);
        close(out_fd);
    }
    std::string output() {
        out.flush();
        return contents(out_fd);
    }

    int in_fd;
    int out_fd;
    std::vector<unsigned char> in_buf;
    std::vector<unsigned char> out_buf;
    frontcode::writer out;
    frontcode::reader in;
};

struct trunc_run {
    std::string out;
    bool aborted = false;
};

// The compressor's whole run, with buffers of the given sizes.
inline trunc_run run_trunc(std::string_view input, std::size_t in_size, std::size_t out_size = 256) {
    io io(input, in_size, out_size);
    trunc_run run;
    run.aborted = frontcode::trunc_lines(io.in, io.out) == frontcode::trunc_result::same_count_exceeded;
    run.out = io.output();
    return run;
}

// The expander's whole run, with buffers of the given sizes.
inline std::string run_expand(std::string_view input, std::size_t in_size, std::size_t out_size = 256) {
    io io(input, in_size, out_size);
    frontcode::expand_lines(io.in, io.out);
    return io.output();
}

// Buffer sizes from the smallest the routines allow to a few lines' worth.
inline std::vector<std::size_t> buffer_sizes() {
    std::vector<std::size_t> sizes;
    for (std::size_t s = smallest; s < smallest + 40; ++s) sizes.push_back(s);
    for (std::size_t s : {600, 1000, 1024, 4096, 65536}) sizes.push_back(s);
    return sizes;
}

}  // namespace harness
