// The expander: its line routine, expand, and the loop over a stream.
#include <algorithm>
#include <bit>
#include <span>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "records.h"
#include "run.h"
#include "scan.h"
#include "versions.h"

namespace frontcode {
namespace {

enum class expand_result : int { rebuilt = 0, ended = 1 };

// Reads one record from `in`, writes the line it stands for and a line feed
// to `out`, and leaves the line's first bytes in `prev`. Returns ended, having
// written nothing, when the input ends before the record has a byte of its
// rest or its line feed.
inline expand_result expand(line_store& prev, line_reader& in, writer& out) {
    const int count_byte = in.next_byte();
    if (count_byte < 0) return expand_result::ended;
    const auto same = static_cast<std::size_t>(count_byte);

    piece rest;
    if (!in.next_piece(rest, store_capacity)) return expand_result::ended;

    if (same > prev.size) {
        // A count beyond the previous line stands for that line; its rest is dropped.
        out.put(prev.text, prev.size);
        if (!rest.last) skip_rest_of_line(in);
        out.put_byte(record_end);
        return expand_result::rebuilt;
    }

    if (rest.last) {
        put_line(out, prev.text, same, rest.data, rest.size);
    } else {
        out.put(prev.text, same);
        out.put(rest.data, rest.size);
    }
    // The shared bytes are already in place; keep the rest's head after them
    // before reading on reuses its bytes.
    const std::size_t keep = std::min(rest.size, store_capacity - same);
    scan::copy_padded(prev.text + same, rest.data, keep);
    prev.size = same + keep;

    if (!rest.last) pass_rest_of_line(in, out);
    return expand_result::rebuilt;
}

// Restores the records that stand complete in the reader's buffered input,
// as expand would, with all state in locals: a record costs a bit scan and
// two copy steps. Stops at the end of the buffer, or before a record whose
// rest is longer than store_capacity or whose count is beyond the previous
// line, and leaves those to expand.
struct expand_buffered {
    template <scan::isa V>
    static void run(line_reader& in, writer& out, line_store& prev) {
        using steps = scan::steps<V>;
        const std::span<const unsigned char> window = in.unread();
        const unsigned char* s = window.data();  // the next record's count
        const unsigned char* const end = s + window.size();
        unsigned char* o = out.position();
        // A line this short takes at most max_same + store_capacity + 1 bytes.
        unsigned char* const o_last = out.room_end() - (max_same + store_capacity + 1);
        std::size_t prev_size = prev.size;

        while (end - s >= 2) {
            const unsigned char* const rest = s + 1;  // the count is never a line end
            // The rest's line feed, found from the rest itself: a short rest
            // costs one mask, with no state carried from record to record.
            const unsigned char* from = rest;
            std::uint64_t lfs = steps::byte_mask(from, record_end);
            while (lfs == 0) {
                from += scan::block;
                if (from >= end || from - rest > static_cast<std::ptrdiff_t>(store_capacity)) goto done;
                lfs = steps::byte_mask(from, record_end);
            }
            const unsigned char* const lf = from + std::countr_zero(lfs);
            if (lf >= end) goto done;  // past the data: not the input's
            const auto size = static_cast<std::size_t>(lf - rest);
            const std::size_t same = *s;
            if (size > store_capacity || same > prev_size) goto done;
            if (o > o_last) {
                out.advance_to(o);
                out.flush();
                o = out.position();
            }
            steps::copy_padded(o, prev.text, same);
            steps::copy_padded(o + same, rest, size);
            o[same + size] = record_end;
            o += same + size + 1;
            // The shared bytes are in place; keep the rest's head after them.
            const std::size_t keep = std::min(size, store_capacity - same);
            steps::copy_padded(prev.text + same, rest, keep);
            prev_size = same + keep;
            s = lf + 1;
        }
done:
        out.advance_to(o);
        in.skip_to(s);
        prev.size = prev_size;
    }
};

}  // namespace

result decode_with(scan::isa version, source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    const auto buffered = scan::runner_for<expand_buffered, line_reader, writer, line_store>(version);
    writer out(to, work.output);
    // No line is compared in place, so nothing need stay behind the read position.
    line_reader in(from, work.input, 0, &out);
    line_store prev;
    do buffered(in, out, prev);
    while (expand(prev, in, out) == expand_result::rebuilt);
    return finish_run(in, out, {});
}

result decode(source& from, sink& to, buffers work) noexcept {
    return decode_with(scan::widest(), from, to, work);
}

}  // namespace frontcode
