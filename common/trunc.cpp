// The compressor: its line routine, trunc, and the loop over a stream.
#include <frontcode/codec.h>

#include "byte_io.h"
#include "records.h"
#include "run.h"
#include "scan.h"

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
inline trunc_result trunc(const piece& head, previous_line& prev, line_reader& in, writer& out) {
    const std::size_t prev_size = prev.store.size;
    const unsigned char* prev_text =
        prev.in_input ? in.bytes_before(head, prev_size + 1) : prev.store.text;  // + its line feed
    // prev_size is at most store_capacity, so the count is at most that.
    const std::size_t same = scan::common_prefix(head.data, head.size, prev_text, prev_size);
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

}  // namespace

result encode(source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    writer out(to, work.output);
    line_reader in(from, work.input, previous_line_behind, &out);
    previous_line prev;
    piece head;
    for (std::uint64_t line = 1; in.next_piece(head, store_capacity); ++line)
        if (trunc(head, prev, in, out) == trunc_result::same_count_exceeded)
            return finish_run(in, out, {status::same_count_exceeded, line, 0, 0});
    return finish_run(in, out, {});
}

}  // namespace frontcode
