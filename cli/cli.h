// What both programs do around the codec: refuse to code a file onto
// itself, print the messages, and choose the exit status.
#pragma once

#include <frontcode/codec.h>

namespace cli {

using codec = frontcode::result (*)(frontcode::source&, frontcode::sink&, frontcode::buffers) noexcept;

// Runs `code` from standard input to standard output in fixed buffers,
// writes the message of a failure, and returns the exit status.
int run(codec code);

}  // namespace cli
