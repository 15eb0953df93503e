// SPDX-License-Identifier: MIT
// The programs' messages for packed files that fail their checks.
#include "packed.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

std::string_view digits(std::uint64_t n, char (&buffer)[24]) {
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    return {buffer, static_cast<std::size_t>(end - buffer)};
}

}  // namespace

int packed_failure(std::string_view name, const frontcode::unpack_result& r, int status) {
    using frontcode::damage_at;
    using frontcode::unpack_status;
    char block[24], blocks[24];
    switch (r.code) {
    case unpack_status::done:
        return 0;
    case unpack_status::not_packed:
        say({name, ": not a packed file, aborted"});
        return status;
    case unpack_status::read_error:
        say({"read error on ", name, ": ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::write_error:
        say({"write error on standard output: ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::out_of_memory:
        if (r.error == ENOMEM) return out_of_memory(status);
        say({"cannot start the threads or buffers: ", std::strerror(r.error), ", aborted"});
        return status;
    case unpack_status::damaged:
        break;
    }
    switch (r.where) {
    case damage_at::block:
        say({name, ": block ", digits(r.block + 1, block), " of ", digits(r.blocks, blocks), " damaged, aborted"});
        break;
    case damage_at::start:
        say({name, ": start of the packed file damaged, aborted"});
        break;
    case damage_at::seek_table:
        say({name, ": seek table damaged, or the file cut short, aborted"});
        break;
    case damage_at::footer:
        say({name, ": footer damaged, aborted"});
        break;
    case damage_at::index:
        say({name, ": index damaged, aborted"});
        break;
    case damage_at::stream:
    case damage_at::none:
        say({name, ": the stream's check failed, aborted"});
        break;
    }
    return status;
}

}  // namespace cli
