// SPDX-License-Identifier: MIT
// The floor for any filter: reads standard input through a 256 KiB buffer
// with read(2) and does nothing else.
#include <unistd.h>

int main() {
    static char buf[256 * 1024];
    while (read(STDIN_FILENO, buf, sizeof buf) > 0) {}
    return 0;
}
