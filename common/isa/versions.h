// SPDX-License-Identifier: MIT
// The one list of the vector steps' versions this build has, and the choice
// among them. Dispatch, tests, fuzz targets and the benchmark all read it.
//
// To add an instruction set: write its steps in a file of its own here, on
// the pattern of sse2.h (runs(), the steps struct, run<Loop>), include it
// below and add it to FRONTCODE_VERSIONS under the same condition.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "portable.h"

#if defined(__SSE2__)
#include "avx2.h"
#include "sse2.h"
#define FRONTCODE_X86_VERSIONS(X) X(sse2) X(avx2)
#else
#define FRONTCODE_X86_VERSIONS(X)
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include "neon.h"
#define FRONTCODE_ARM_VERSIONS(X) X(neon)
#else
#define FRONTCODE_ARM_VERSIONS(X)
#endif

// X(name) for every version built here, the portable one first.
#define FRONTCODE_VERSIONS(X) X(portable) FRONTCODE_X86_VERSIONS(X) FRONTCODE_ARM_VERSIONS(X)

namespace frontcode::scan {

#define FRONTCODE_ENUM(name) name,
enum class isa { FRONTCODE_VERSIONS(FRONTCODE_ENUM) };
#undef FRONTCODE_ENUM

// A version by name, and whether this processor runs it.
struct version_info {
    isa id;
    const char* name;
    bool (*runs)() noexcept;
};

#define FRONTCODE_INFO(name) version_info{isa::name, #name, &name::runs},
inline constexpr version_info versions[] = {FRONTCODE_VERSIONS(FRONTCODE_INFO)};
#undef FRONTCODE_INFO

inline const char* name_of(isa v) noexcept {
    for (const version_info& info : versions)
        if (info.id == v) return info.name;
    return "?";
}

inline bool can_run(isa v) noexcept {
    for (const version_info& info : versions)
        if (info.id == v) return info.runs();
    return false;
}

// The widest version this processor runs: the last of the list it can.
inline isa widest() noexcept {
    isa best = isa::portable;
    for (const version_info& info : versions)
        if (info.runs()) best = info.id;
    return best;
}

// The steps a slow path calls through pointers, so that it too runs the
// chosen version: a line-feed mask per block, a compare per line.
struct kernels {
    std::uint64_t (*byte_mask)(const unsigned char*, unsigned char);
    std::size_t (*common_prefix)(const unsigned char*, const unsigned char*, std::size_t);
};

inline kernels kernels_for(isa v) noexcept {
    assert(can_run(v));
#define FRONTCODE_KERNELS(name) \
    if (v == isa::name) return {&name::steps::byte_mask, &name::steps::common_prefix};
    FRONTCODE_VERSIONS(FRONTCODE_KERNELS)
#undef FRONTCODE_KERNELS
    return {&portable::steps::byte_mask, &portable::steps::common_prefix};
}

// A loop written once over a version's steps (Loop::run<steps>), compiled
// once per version in a function of its own; runner_for(v) gives the entry
// for v, which must be a version this processor runs. The loop's entry is
// the only indirect call.
template <class Loop, class... Args>
auto runner_for(isa v) noexcept -> void (*)(Args&...) {
    assert(can_run(v));
#define FRONTCODE_RUNNER(name) \
    if (v == isa::name) return &name::run<Loop, Args...>;
    FRONTCODE_VERSIONS(FRONTCODE_RUNNER)
#undef FRONTCODE_RUNNER
    return &portable::run<Loop, Args...>;
}

}  // namespace frontcode::scan
