// SPDX-License-Identifier: MIT
// The compressor: its line routine, trunc, and the loop over a stream.
#include <algorithm>
#include <bit>
#include <span>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "isa/versions.h"
#include "records.h"
#include "run.h"
#include "trunc.h"

namespace frontcode {
namespace {

// The line handled last. A short line read in one piece is not copied: it
// still stands in the reader's buffer, just before the line after it, and
// only its length is kept. Longer lines leave their first bytes in `store`.
struct previous_line {
    line_store store;
    bool in_input = false;
};

enum class trunc_result { coded, same_count_exceeded };

// Codes the line whose first piece is `head` (the whole line, or at least
// store_capacity bytes of it) against `prev`, and writes its record to `out`,
// passing the rest of a longer line through from `in`. Leaves the line's
// first bytes in `prev`. Writes nothing when the shared prefix is too long.
// `kernels` is the chosen version's.
inline trunc_result trunc(const piece& head, previous_line& prev, line_reader& in, writer& out,
                          const scan::kernels& kernels) {
    const std::size_t prev_size = prev.store.size;
    const unsigned char* prev_text =
        prev.in_input ? in.bytes_before(head.data, prev_size + 1) : prev.store.text;  // + its line feed
    // prev_size is at most store_capacity, so the count is at most that.
    const std::size_t same = kernels.common_prefix(head.data, prev_text, std::min(head.size, prev_size));
    if (same > max_same) return trunc_result::same_count_exceeded;

    const auto count = static_cast<same_count>(same);
    if (head.last) {
        put_record(out, count, head.data + same, head.size - same);
    } else {
        out.put_byte(count);
        out.put(head.data + same, head.size - same);
    }

    prev.in_input = head.last && head.size <= store_capacity;
    if (prev.in_input) {
        prev.store.size = head.size;
    } else {
        // Keep the head before reading on: the next read reuses its bytes.
        // A head that is not the whole line holds at least store_capacity bytes.
        assert(head.size >= store_capacity);
        std::memcpy(prev.store.text, head.data, store_capacity);
        prev.store.size = store_capacity;
    }

    if (!head.last) pass_rest_of_line(in, out);
    return trunc_result::coded;
}

// The most bytes the records of the lines ending in one block can take: the
// first may have started up to store_capacity bytes before the block, the
// others lie inside it, and each record adds a count and a line feed.
constexpr std::size_t block_records_max = (store_capacity + 2) + 3 * scan::block;
static_assert(block_records_max + scan::slack <= min_output_buffer,
              "an empty output buffer holds the records of a whole block");

// Codes the complete lines of the reader's buffered input in place, as trunc
// would, with all state in locals: a line costs a bit scan, one compare step
// and one copy step. Only the first line to end in a block can be long, so
// that one alone is checked, and room for the block's records is made once.
// Stops at the end of the buffer, or before a line longer than
// store_capacity or one that cannot be coded, and leaves those to trunc.
struct trunc_buffered {
    template <class steps>
    static void run(line_reader& in, writer& out, previous_line& prev, std::uint64_t& line) {
        const std::span<const unsigned char> window = in.unread();
        if (window.empty()) return;  // and the previous line may have had no line feed
        const unsigned char* s = window.data();  // start of the next line
        const unsigned char* const end = s + window.size();
        std::size_t prev_size = prev.store.size;
        const unsigned char* prev_text = prev.in_input ? in.bytes_before(s, prev_size + 1) : prev.store.text;
        unsigned char* o = out.position();
        unsigned char* const o_last = out.room_end() - block_records_max;
        std::uint64_t count = 0;

        // Writes the record of the line from s to lf, which shares `same`
        // bytes with the previous line, and moves on to the next line.
        const auto put = [&](const unsigned char* lf, std::size_t size, std::size_t same) {
            const std::size_t rest = size - same;
            o[0] = static_cast<same_count>(same);
            steps::copy_padded(o + 1, s + same, rest + 1);  // the line feed too
            o += rest + 2;
            prev_text = s;
            prev_size = size;
            s = lf + 1;
        };

        // Codes the lines that end in the block at `block`, whose line feeds
        // are `lfs`; false if the first of them is left to trunc.
        const auto code_block = [&](const unsigned char* block, std::uint64_t lfs) {
            // A line already longer than store_capacity is left to trunc
            // without scanning on for its end, which trunc scans for anyway.
            if (lfs == 0) return block + scan::block - s <= static_cast<std::ptrdiff_t>(store_capacity);
            const unsigned char* const lf = block + std::countr_zero(lfs);
            const auto size = static_cast<std::size_t>(lf - s);
            if (size > store_capacity) return false;
            const std::size_t same = steps::common_prefix(s, prev_text, std::min(size, prev_size));
            if (same > max_same) return false;
            make_room(out, o, o_last);
            count += static_cast<std::uint64_t>(std::popcount(lfs));
            put(lf, size, same);
            // The other lines end in this block and start in it: shorter than a block.
            for (lfs &= lfs - 1; lfs != 0; lfs &= lfs - 1) {
                const unsigned char* const next = block + std::countr_zero(lfs);
                const auto next_size = static_cast<std::size_t>(next - s);
                assert(next_size < scan::block);
                put(next, next_size, steps::common_prefix(s, prev_text, std::min(next_size, prev_size)));
            }
            return true;
        };

        const unsigned char* block = s;
        for (; end - block >= static_cast<std::ptrdiff_t>(scan::block); block += scan::block)
            if (!code_block(block, steps::byte_mask(block, record_end))) goto done;
        // The bytes past the data in the last block are not the input's.
        if (block < end)
            code_block(block, steps::byte_mask(block, record_end) & ((std::uint64_t{1} << (end - block)) - 1));
done:
        out.advance_to(o);
        in.skip_to(s);
        line += count;
        if (count != 0) {
            prev.store.size = prev_size;
            prev.in_input = true;
        }
    }
};

}  // namespace

result encode_with(scan::isa version, source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    const auto buffered = scan::runner_for<trunc_buffered, line_reader, writer, previous_line, std::uint64_t>(version);
    const scan::kernels kernels = scan::kernels_for(version);
    writer out(to, work.output);
    line_reader in(from, work.input, previous_line_behind, &out, kernels.byte_mask);
    previous_line prev;
    piece head;
    // Lines handled so far; the general routine takes each line the buffered
    // loop leaves, one at a time.
    std::uint64_t lines = 0;
    for (;;) {
        buffered(in, out, prev, lines);
        if (!in.next_piece(head, store_capacity)) break;
        ++lines;
        if (trunc(head, prev, in, out, kernels) == trunc_result::same_count_exceeded)
            return finish_run(in, out, {status::same_count_exceeded, lines, 0, 0});
    }
    return finish_run(in, out, {});
}

result encode(source& from, sink& to, buffers work) noexcept {
    return encode_with(scan::widest(), from, to, work);
}

}  // namespace frontcode
