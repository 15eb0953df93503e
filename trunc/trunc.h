// SPDX-License-Identifier: MIT
// encode with a chosen version of the vector steps, so that the tests, fuzz
// targets and benchmark can drive every version the processor runs. The
// public encode takes the widest.
#pragma once

#include <frontcode/codec.h>

#include "isa/versions.h"

namespace frontcode {

// The version must be one this processor runs (scan::can_run).
result encode_with(scan::isa version, source& from, sink& to, buffers work) noexcept;

}  // namespace frontcode
