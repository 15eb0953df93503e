// SPDX-License-Identifier: MIT
// What the public encoder and decoder report, read from the part their
// states share.
#include <frontcode/codec.h>

#include "step.h"

namespace frontcode {

std::uint64_t step_coder::line() const noexcept { return step::state_in<step::common>(state_).lines; }
std::uint64_t step_coder::produced() const noexcept { return step::state_in<step::common>(state_).progress.produced; }
std::uint64_t step_coder::whole() const noexcept { return step::state_in<step::common>(state_).progress.whole; }

}  // namespace frontcode
