// The expander: its line routine, expand, and the loop over a stream.
#include <algorithm>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "records.h"
#include "run.h"
#include "scan.h"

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

}  // namespace

result decode(source& from, sink& to, buffers work) noexcept {
    check_buffers(work);
    writer out(to, work.output);
    // No line is compared in place, so nothing need stay behind the read position.
    line_reader in(from, work.input, 0, &out);
    line_store prev;
    while (expand(prev, in, out) == expand_result::rebuilt) {
    }
    return finish_run(in, out, {});
}

}  // namespace frontcode
