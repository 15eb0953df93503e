// expand: restores the lines of a front-coded stream on standard input.
#include <unistd.h>

#include "expand.h"

namespace {
unsigned char input_buffer[frontcode::io_buffer_size + frontcode::reader::slack];
unsigned char output_buffer[frontcode::io_buffer_size + frontcode::copy_slack];
static_assert(frontcode::io_buffer_size >= frontcode::reader::keep_behind + frontcode::store_capacity,
              "a rest's head must fit the input buffer");
}  // namespace

int main() {
    using namespace frontcode;
    writer out(STDOUT_FILENO, output_buffer);
    reader in(STDIN_FILENO, input_buffer, out);
    line_store prev;

    while (expand(prev, in, out) == expand_result::rebuilt) {
    }
    out.flush();
    return 0;
}
