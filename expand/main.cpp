// expand: restores the lines of a front-coded stream on standard input.
#include "expand.h"

namespace {
frontcode::standard_io io;
}  // namespace

int main() {
    using namespace frontcode;
    line_store prev;
    while (expand(prev, io.in, io.out) == expand_result::rebuilt) {
    }
    io.out.close();
    return 0;
}
