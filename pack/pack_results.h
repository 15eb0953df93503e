// SPDX-License-Identifier: MIT
// The failures a packed file's readers give, each built in one place.
#pragma once

#include <cerrno>
#include <cstdint>

#include <frontcode/pack.h>

namespace frontcode::pack_detail {

inline unpack_result damage(damage_at where, std::uint64_t blocks = 0, std::uint64_t block = 0) noexcept {
    unpack_result r;
    r.code = unpack_status::damaged;
    r.where = where;
    r.blocks = blocks;
    r.block = block;
    return r;
}

inline unpack_result read_failed(int error) noexcept {
    unpack_result r;
    r.code = unpack_status::read_error;
    r.error = error;
    return r;
}

inline unpack_result out_of_memory() noexcept {
    unpack_result r;
    r.code = unpack_status::out_of_memory;
    r.error = ENOMEM;
    return r;
}

}  // namespace frontcode::pack_detail
