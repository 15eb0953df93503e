// trunc: front-codes the lines of standard input onto standard output.
#include "trunc.h"

namespace {
frontcode::standard_io io;
}  // namespace

int main() {
    using namespace frontcode;
    if (trunc_lines(io.in, io.out) == trunc_result::same_count_exceeded) {
        io.out.flush();  // the earlier records stand complete
        abort_with(same_count_exceeded_message);
    }
    io.out.close();
    return 0;
}
