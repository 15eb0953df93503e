// trunc: front-codes the lines of standard input onto standard output.
#include <unistd.h>

#include "trunc.h"

namespace {
unsigned char input_buffer[frontcode::io_buffer_size + frontcode::reader::slack];
unsigned char output_buffer[frontcode::io_buffer_size + frontcode::copy_slack];
static_assert(frontcode::io_buffer_size >= frontcode::reader::keep_behind + frontcode::store_capacity,
              "a line's head must fit the input buffer after the line before it");
}  // namespace

int main() {
    using namespace frontcode;
    writer out(STDOUT_FILENO, output_buffer);
    reader in(STDIN_FILENO, input_buffer, out);
    previous_line prev;

    piece head;
    while (in.next_piece(head, store_capacity)) {
        if (trunc(head, prev, in, out) == trunc_result::same_count_exceeded) {
            out.flush();  // the earlier records stand complete
            abort_with(same_count_exceeded_message);
        }
    }
    out.flush();
    return 0;
}
