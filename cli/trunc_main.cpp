// SPDX-License-Identifier: MIT
// trunc: front-codes the lines of standard input onto standard output.
#include "cli.h"

int main() { return cli::run(frontcode::encode); }
