// SPDX-License-Identifier: MIT
// Files the programs replace whole: the new bytes go to a file beside the
// target and are renamed over it, so that a reader sees the old file or the
// new one, never part of one, and the target may be read until then.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

namespace cli {

class replacement {
public:
    replacement() = default;
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;
    // Removes the new file unless it was renamed into place.
    ~replacement();

    // Creates TARGET.XXXXXX beside `target` with permissions `mode` (less
    // the umask's when `mode` is a new file's). 0 or an errno value.
    int create(const std::string& target, mode_t mode);
    // Where to write the new bytes.
    int fd() const noexcept { return fd_; }
    const std::string& target() const noexcept { return target_; }
    // Syncs and closes the new file and renames it over the target: 0, or
    // an errno value with the new file removed and the target as it was.
    int commit();

private:
    std::string target_, temporary_;
    int fd_ = -1;
};

// Permissions for a replacement of `target`: its own when it is a regular
// file, a new file's (0666 less the umask) otherwise.
mode_t mode_for(const std::string& target);

// The path a replacement of `name` renames over: the file a symbolic link
// names, so that the link stays (as writing through it would keep it).
std::string replaced_path(std::string_view name);

// Writes NAME.fci, the index of the coded file open at fd and named `name`
// (its permissions `mode`), through a replacement. Says what failed and
// returns 1 (2 for lines out of byte order, as a merge refuses them), or 0.
int write_index(int fd, const std::string& name, mode_t mode);

}  // namespace cli
