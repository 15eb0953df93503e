// SPDX-License-Identifier: MIT
// What the programs that read packed files say of them.
#pragma once

#include <string_view>

#include <frontcode/pack.h>

namespace cli {

// Says why reading the packed file `name` failed ("NAME: block 17 of 240
// damaged, aborted"); returns `status`.
int packed_failure(std::string_view name, const frontcode::unpack_result& r, int status);

}  // namespace cli
