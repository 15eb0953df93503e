// SPDX-License-Identifier: MIT
// The packed files' record walk, compiled once for each instruction set.
#include "pack_records.h"

#include <algorithm>
#include <cstring>

namespace frontcode::pack_detail {

namespace {

// Bounded: records longer than r.longest stop the walk (the writer's
// case); the readers' walk goes without the compare.
template <bool Bounded>
struct follow_loop {
    template <class Steps>
    static void loop(record_run& r) {
        line_store& head = r.line->head;
        std::uint64_t length = r.line->length, lines = 0;
        const unsigned char* const end = r.end;
        const unsigned char* const stop_at = r.stop_at;
        const std::size_t longest = r.longest;
        bool refused = false;
        const auto record = [&](const unsigned char* at, const unsigned char* lf) FRONTCODE_INLINE {
            if (at >= stop_at) return false;
            if constexpr (Bounded) {
                if (static_cast<std::size_t>(lf - at) >= longest) return false;
            }
            const unsigned count = at[0];
            if (count > length) {
                refused = true;
                return false;
            }
            const auto rest = static_cast<std::size_t>(lf - at - 1);
            // Padded copies where the input has room past the rest.
            if (static_cast<std::size_t>(end - at - 1) >= rest + isa::slack)
                keep_head<Steps>(head, held_length(length), count, at + 1, rest);
            else
                head.size = follow_head(head.text, count, at + 1, rest);
            length = count + std::uint64_t{rest};
            ++lines;
            return true;
        };
        r.stopped = for_whole_records<Steps>(r.from, end, record);
        r.line->length = length;
        r.lines = lines;
        r.refused = refused;
    }
};

void keep_key(const line_before& line, key_bytes& key) {
    key.size = static_cast<unsigned>(std::min<std::uint64_t>(line.length, pack_format::max_key));
    std::memcpy(key.bytes, line.head.text, key.size);
}

}  // namespace

void follow_records(isa::instruction_set set, record_run& run) noexcept {
    if (run.longest == SIZE_MAX)
        isa::entry_for<follow_loop<false>, record_run>(set)(run);
    else
        isa::entry_for<follow_loop<true>, record_run>(set)(run);
}

bool block_records(std::span<const unsigned char> coded, line_before& line, key_bytes& first, std::uint64_t& lines,
                   bool& unended) noexcept {
    const isa::instruction_set set = isa::widest();
    const unsigned char* p = coded.data();
    const unsigned char* const end = p + coded.size();
    first.size = 0;
    lines = 0;
    unended = false;
    // The first record alone, for its key, then the others.
    record_run one{p, end, p + 1, &line};
    follow_records(set, one);
    if (one.refused) return false;
    if (one.lines != 0) {
        keep_key(line, first);
        record_run rest{one.stopped, end, end, &line};
        follow_records(set, rest);
        if (rest.refused) return false;
        lines = 1 + rest.lines;
        p = rest.stopped;
    }
    if (p == end) return true;
    // The block ends without a line feed: a last line without one, or a
    // count alone.
    const unsigned count = *p;
    if (count > line.length) return false;
    unended = true;
    if (ends_in_line(static_cast<std::size_t>(end - p))) {
        const auto rest = static_cast<std::size_t>(end - p - 1);
        line.head.size = follow_head(line.head.text, count, p + 1, rest);
        line.length = count + std::uint64_t{rest};
        if (++lines == 1) keep_key(line, first);
    }
    return true;
}

}  // namespace frontcode::pack_detail
