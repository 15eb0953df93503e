// SPDX-License-Identifier: MIT
// Standard output for the programs that write found lines: it knows how much
// of what it took ends at a line end.
#pragma once

#include <cstdint>
#include <span>

#include <unistd.h>

#include <frontcode/io.h>

namespace cli {

// The lookup and the search write whole lines but for a line longer than
// their buffers; a failed run's output in a regular file is cut back to
// whole().
class lines_out final : public frontcode::sink {
public:
    int write(std::span<const unsigned char> bytes) noexcept override {
        if (const int error = out_.write(bytes); error != 0) return error;
        written_ += bytes.size();
        if (!bytes.empty() && bytes.back() == '\n') whole_ = written_;
        return 0;
    }
    int close() noexcept { return out_.close(); }
    std::uint64_t whole() const noexcept { return whole_; }

private:
    frontcode::fd_sink out_{STDOUT_FILENO};
    std::uint64_t written_ = 0, whole_ = 0;
};

}  // namespace cli
