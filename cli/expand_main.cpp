// SPDX-License-Identifier: MIT
// expand: restores the lines of a front-coded stream on standard input.
#include "cli.h"

int main() { return cli::run(frontcode::decode); }
