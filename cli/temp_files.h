// SPDX-License-Identifier: MIT
// Temporary files of a run, in a folder of their own under TMPDIR (or
// /tmp), removed with the folder when the run ends, and on the signals
// that end it.
#pragma once

#include <string>

namespace cli {

class temp_files {
public:
    temp_files() = default;
    temp_files(const temp_files&) = delete;
    temp_files& operator=(const temp_files&) = delete;
    ~temp_files() { remove_all(); }

    // Creates the next file, empty, open for writing at `fd`; false with
    // errno set when it cannot be made. `path` is its name.
    bool make(std::string& path, int& fd);
    // Removes a file made here that is no longer needed.
    void remove(const std::string& path);
    // Removes every file made here, and the folder.
    void remove_all() noexcept;
};

}  // namespace cli
