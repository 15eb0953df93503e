// SPDX-License-Identifier: MIT
// The merge over the C interface's readers and writer, which both the C
// function and the C++ one over sources and sinks call.
#pragma once

#include <cstddef>

#include <frontcode/c.h>
#include <frontcode/merge.h>

namespace frontcode {

merge_result merge_readers(const frontcode_reader* readers, std::size_t count, frontcode_writer out,
                           merge_options options) noexcept;

}  // namespace frontcode
