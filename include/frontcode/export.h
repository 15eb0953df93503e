// SPDX-License-Identifier: MIT
// Marks what the library exports. The shared library is built with hidden
// visibility, so only these names leave it; for the static library, and for
// callers of either, the mark changes nothing. One header serves both.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define FRONTCODE_API __attribute__((visibility("default")))
#else
#define FRONTCODE_API
#endif
