// SPDX-License-Identifier: MIT
// The one list of the instruction sets this build has vector steps for, and
// the choice among them. Dispatch, tests, fuzz targets and the benchmark all
// read it.
//
// To add an instruction set: write its steps in a file of its own here, on
// the pattern of sse2.h (runs() and the steps struct, which has an enter<Loop> of its own only
// where the loops must be compiled for its instruction set, as in avx2.h), include it
// below and add it to FRONTCODE_INSTRUCTION_SETS under the same condition.
// The concepts below say what a steps struct must have; an instruction set
// whose steps lack a member, or name one wrongly, does not compile.
#pragma once

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "portable.h"

#if defined(__SSE2__)
#include "avx2.h"
#include "sse2.h"
#define FRONTCODE_X86_INSTRUCTION_SETS(X) X(sse2) X(avx2)
#else
#define FRONTCODE_X86_INSTRUCTION_SETS(X)
#endif

#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include "neon.h"
#define FRONTCODE_ARM_INSTRUCTION_SETS(X) X(neon)
#else
#define FRONTCODE_ARM_INSTRUCTION_SETS(X)
#endif

// X(name) for every instruction set built here, the portable one first.
#define FRONTCODE_INSTRUCTION_SETS(X) X(portable) FRONTCODE_X86_INSTRUCTION_SETS(X) FRONTCODE_ARM_INSTRUCTION_SETS(X)

namespace frontcode::isa {

// What every instruction set's steps give both coders' loops.
template <class S>
concept base_steps = requires(const unsigned char* p, unsigned char* d, unsigned char b, std::size_t n) {
    { S::byte_mask(p, b) } -> std::same_as<std::uint64_t>;
    { S::at_most_mask(p, b) } -> std::same_as<std::uint64_t>;
    { S::common_prefix(p, p, n) } -> std::same_as<std::size_t>;
    { S::copy_padded(d, p, n) } -> std::same_as<void>;
    { S::pair_mask(p, p, n, p, b, b, b, b) } -> std::same_as<std::uint64_t>;  // the fixed-string search's filter
    typename S::head;  // void where the decoder keeps the previous head in its store
};

// The decoder's previous line's head in `count` registers of `width` bytes.
template <class H>
concept head_registers = std::is_default_constructible_v<H> &&
    requires(H h, const H ch, const unsigned char* p, unsigned char* d, std::size_t n) {
    { H::width } -> std::convertible_to<std::size_t>;
    { H::count } -> std::convertible_to<std::size_t>;
    h.load(p);
    ch.store(d);
    h.blend(n, p, n, d);
};

// The trimmed encoder loop's steps, where an instruction set has them.
template <class S>
concept trimmed_steps = requires(const unsigned char* p, unsigned char* d) {
    { S::first_difference(p, p) } -> std::same_as<std::size_t>;
    S::copy_one(d, p);
};

template <class S>
concept steps_set = base_steps<S> &&
                    (std::is_void_v<typename S::head> || (head_registers<typename S::head> &&
                                                          requires {
                                                              {
                                                                  S::wide_head_in_registers
                                                                  } -> std::convertible_to<bool>;
                                                              { S::narrow_below } -> std::convertible_to<std::uint64_t>;
                                                          })) &&
                    // Steps with first_difference must give the whole trimmed loop.
                    (!requires(const unsigned char* p) { S::first_difference(p, p); } || trimmed_steps<S>);

#define FRONTCODE_CHECK(name)                                                                        \
    static_assert(steps_set<name::steps>, #name ": its steps struct lacks a member the loops need"); \
    static_assert(std::is_same_v<decltype(&name::runs), bool (*)() noexcept>, #name ": runs() noexcept");
FRONTCODE_INSTRUCTION_SETS(FRONTCODE_CHECK)
#undef FRONTCODE_CHECK

#define FRONTCODE_ENUM(name) name,
enum class instruction_set { FRONTCODE_INSTRUCTION_SETS(FRONTCODE_ENUM) };
#undef FRONTCODE_ENUM

// An instruction set by name, and whether this processor runs it.
struct instruction_set_info {
    instruction_set id;
    const char* name;
    bool (*runs)() noexcept;
};

#define FRONTCODE_INFO(name) instruction_set_info{instruction_set::name, #name, &name::runs},
inline constexpr instruction_set_info instruction_sets[] = {FRONTCODE_INSTRUCTION_SETS(FRONTCODE_INFO)};
#undef FRONTCODE_INFO

inline const char* name_of(instruction_set v) noexcept {
    for (const instruction_set_info& info : instruction_sets)
        if (info.id == v) return info.name;
    return "?";
}

inline bool can_run(instruction_set v) noexcept {
    for (const instruction_set_info& info : instruction_sets)
        if (info.id == v) return info.runs();
    return false;
}

// The widest instruction set this processor runs: the last of the list it
// can.
inline instruction_set widest() noexcept {
    instruction_set best = instruction_set::portable;
    for (const instruction_set_info& info : instruction_sets)
        if (info.runs()) best = info.id;
    return best;
}

// The steps the encoder's line routine calls through pointers, so that its
// compare per line runs the chosen instruction set; the tests call the
// masks so too. The decoder's line routine copies with memcpy and the
// portable steps.
struct steps_by_pointer {
    std::uint64_t (*byte_mask)(const unsigned char*, unsigned char);
    std::size_t (*common_prefix)(const unsigned char*, const unsigned char*, std::size_t);
    std::uint64_t (*at_most_mask)(const unsigned char*, unsigned char);
    std::uint64_t (*pair_mask)(const unsigned char*, const unsigned char*, std::size_t, const unsigned char*,
                               unsigned char, unsigned char, unsigned char, unsigned char);
};

inline steps_by_pointer pointers_for(instruction_set v) noexcept {
    assert(can_run(v));
#define FRONTCODE_POINTERS(name)                                                                  \
    if (v == instruction_set::name)                                                               \
        return {&name::steps::byte_mask, &name::steps::common_prefix, &name::steps::at_most_mask, \
                &name::steps::pair_mask};
    FRONTCODE_INSTRUCTION_SETS(FRONTCODE_POINTERS)
#undef FRONTCODE_POINTERS
    return {&portable::steps::byte_mask, &portable::steps::common_prefix, &portable::steps::at_most_mask,
            &portable::steps::pair_mask};
}

// A loop written once over an instruction set's steps (Loop::loop<Steps>),
// compiled once per instruction set in a function of its own: the steps' own enter<Loop>
// where they have one (to compile it for their instruction set), else this.
template <class Steps, class Loop, class... Args>
void enter(Args&... args) {
    Loop::template loop<Steps>(args...);
}

// The entry of Loop over Steps: their own, or the plain one.
template <class Steps, class Loop, class... Args>
auto entry_of() noexcept -> void (*)(Args&...) {
    if constexpr (requires { &Steps::template enter<Loop, Args...>; })
        return &Steps::template enter<Loop, Args...>;
    else
        return &isa::enter<Steps, Loop, Args...>;
}

// The entry of Loop in instruction set v, which must be one this processor
// runs.
// The loop's entry is the only indirect call.
template <class Loop, class... Args>
auto entry_for(instruction_set v) noexcept -> void (*)(Args&...) {
    assert(can_run(v));
#define FRONTCODE_ENTRY(name) \
    if (v == instruction_set::name) return entry_of<name::steps, Loop, Args...>();
    FRONTCODE_INSTRUCTION_SETS(FRONTCODE_ENTRY)
#undef FRONTCODE_ENTRY
    return entry_of<portable::steps, Loop, Args...>();
}

}  // namespace frontcode::isa
