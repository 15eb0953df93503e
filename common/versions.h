// encode and decode with a chosen version of the vector steps, so that the
// tests and fuzz targets can drive every version the processor runs. The
// public encode and decode take the widest.
#pragma once

#include <frontcode/codec.h>

#include "scan.h"

namespace frontcode {

// The version must be one this processor runs (scan::can_run).
result encode_with(scan::isa version, source& from, sink& to, buffers work) noexcept;
result decode_with(scan::isa version, source& from, sink& to, buffers work) noexcept;

}  // namespace frontcode
