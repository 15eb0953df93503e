/* SPDX-License-Identifier: MIT */
/* Front-codes standard input onto standard output (or, with -d, restores
 * it) through the C interface, in a loop that keeps working when either
 * descriptor is non-blocking: it waits with poll(2) wherever read(2) or
 * write(2) would block. Exits 0 at the end of the input, 1 on any error. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <frontcode/c.h>

/* Waits until fd is ready for events. */
static int wait_for(int fd, short events) {
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) return -1;
    return 0;
}

/* Writes all of out's bytes to standard output. */
static int write_all(frontcode_out *out) {
    const unsigned char *p = out->dst;
    size_t done = 0;
    while (done < out->pos) {
        const ssize_t n = write(STDOUT_FILENO, p + done, out->pos - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (wait_for(STDOUT_FILENO, POLLOUT) != 0) return -1;
        } else if (n < 0 && errno != EINTR) {
            return -1;
        }
    }
    out->pos = 0;
    return 0;
}

int main(int argc, char **argv) {
    static unsigned char input[1 << 16], output[1 << 16];
    const int decoding = argc == 2 && strcmp(argv[1], "-d") == 0;
    frontcode_encoder *encoder = decoding ? NULL : frontcode_encoder_create();
    frontcode_decoder *decoder = decoding ? frontcode_decoder_create() : NULL;
    frontcode_in in;
    frontcode_out out;
    int end = 0, status = FRONTCODE_MORE;

    if (argc > 2 || (argc == 2 && !decoding)) return fprintf(stderr, "usage: fc_filter [-d]\n"), 2;
    if (encoder == NULL && decoder == NULL) return fprintf(stderr, "fc_filter: out of memory\n"), 1;
    in.src = input;
    in.size = 0;
    in.pos = 0;
    out.dst = output;
    out.size = sizeof output;
    out.pos = 0;

    while (status == FRONTCODE_MORE) {
        if (in.pos == in.size && !end) {
            ssize_t n;
            /* About to wait for input: what is made so far goes out first. */
            if (write_all(&out) != 0) break;
            n = read(STDIN_FILENO, input, sizeof input);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (wait_for(STDIN_FILENO, POLLIN) != 0) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                perror("fc_filter: standard input");
                status = -100;
                break;
            }
            in.size = (size_t)n;
            in.pos = 0;
            end = n == 0;
        }
        status = decoding ? frontcode_decode(decoder, &out, &in, end) : frontcode_encode(encoder, &out, &in, end);
        if (status == FRONTCODE_SAME_COUNT_EXCEEDED)
            fprintf(stderr, "fc_filter: line %llu shares more than 255 bytes with the one before\n",
                    frontcode_encoder_line(encoder));
        /* Out of room, or done: hand the output on. */
        if ((out.pos == out.size || status != FRONTCODE_MORE) && write_all(&out) != 0) {
            status = -101;
            break;
        }
    }
    if (status == FRONTCODE_MORE || status == -101) perror("fc_filter: standard output");
    frontcode_encoder_free(encoder);
    frontcode_decoder_free(decoder);
    if (status != FRONTCODE_DONE) return 1;
    if (close(STDOUT_FILENO) != 0) return perror("fc_filter: standard output"), 1;
    return 0;
}
