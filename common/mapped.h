// SPDX-License-Identifier: MIT
// Coding a mapped window under a guard: a SIGBUS from within the window (the
// file was cut short under the mapping) returns false instead of killing.
#pragma once

#include <csetjmp>

namespace frontcode {

struct bus_guard {
    sigjmp_buf jump;
    const unsigned char* begin;  // the window's bytes
    const unsigned char* end;
};

// Runs work(context); false if a fault in [guard.begin, guard.end) cut it
// short. The work must own nothing that needs destroying: it is left by a
// jump, not a return.
bool guarded(bus_guard& guard, void (*work)(void*), void* context) noexcept;

}  // namespace frontcode
