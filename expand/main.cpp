// expand: restores the lines of a front-coded stream on standard input.
#include "expand.h"

namespace {
frontcode::standard_io io;
}  // namespace

int main() {
    frontcode::expand_lines(io.in, io.out);
    io.out.close();
    return 0;
}
