// The expander's line routine.
#include "expand.h"

#include <algorithm>

namespace frontcode {

expand_result expand(line_store& prev, reader& in, writer& out) {
    const int count_byte = in.next_byte();
    if (count_byte < 0) return expand_result::ended;
    const std::size_t same = static_cast<std::size_t>(count_byte);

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
        out.put_joined(prev.text, same, rest.data, rest.size, record_end);
    } else {
        out.put_padded(prev.text, same);
        out.put(rest.data, rest.size);
    }
    // The shared bytes are already in place; keep the rest's head after them
    // before reading on reuses its bytes.
    const std::size_t keep = std::min(rest.size, store_capacity - same);
    copy_padded(prev.text + same, rest.data, keep);
    prev.size = same + keep;

    if (!rest.last) pass_rest_of_line(in, out);
    return expand_result::rebuilt;
}

void expand_lines(reader& in, writer& out) {
    line_store prev;
    while (expand(prev, in, out) == expand_result::rebuilt) {
    }
}

}  // namespace frontcode
