/* SPDX-License-Identifier: MIT */
/* A C99 program that calls every function of the C interface once and
 * checks what each gives: built against installed libraries, through
 * pkg-config and through a C-only CMake project, it shows that a C caller
 * links and runs as documented. Exits 0 when all is as expected. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <frontcode/c.h>

/* Runs one small list (car, cart, cat, dog) through the library in turn: buffer calls, encoder,
   decoder, prefix lookup, pattern search and merge. main holds the list both plain and coded, and
   judges results against those two strings or slices of them. Output lands in one shared buffer,
   so each result has to be compared before the next call overwrites it. check counts mismatches in
   failures without stopping the run, and that count alone decides the exit status. */
static int failures = 0;

/* A reader over bytes in memory, and a writer into a fixed buffer, for the merge. */
typedef struct bytes {
    /* data and size describe what is still unread; both move as read_bytes hands bytes out, so a
       drained source has to be refilled before another merge. */
    const char *data;
    size_t size;
} bytes;

/* Gives at most size bytes and moves the source past them. Once nothing is left it returns 0,
   which marks the end; error stays untouched because memory cannot fail to read. */
static size_t read_bytes(void *context, void *buffer, size_t size, int *error) {
    bytes *b = context;
    size_t n = size < b->size ? size : b->size;
    (void)error;
    memcpy(buffer, b->data, n);
    b->data += n;
    b->size -= n;
    return n;
}

typedef struct room_writer {
    unsigned char *room;
    /* used never exceeds size, which keeps the subtraction in write_room from wrapping around. */
    size_t size, used;
} room_writer;

/* Appends the whole piece or nothing: a piece that does not fit leaves room and used as they were
   and returns a nonzero error number, while 0 means it was taken. */
static int write_room(void *context, const void *data, size_t size) {
    room_writer *w = context;
    if (size > w->size - w->used) return 28; /* ENOSPC */
    memcpy(w->room + w->used, data, size);
    w->used += size;
    return 0;
}

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "every_function: %s\n", what);
        ++failures;
    }
}

int main(void) {
    static const char plain[] = "car\ncart\ncat\ndog\n";
    static const char coded[] = "\0car\n\3t\n\2t\n\0dog\n";
    /* The coded form begins with a zero byte, so strlen would give 0. sizeof counts past it, and
       the 1 taken off is the terminator: 5 + 3 + 3 + 5 = 16 bytes. */
    const size_t coded_size = sizeof coded - 1;
    unsigned char room[64];
    size_t written = 0;

    check(strcmp(frontcode_version(), FRONTCODE_VERSION_STRING) == 0, "frontcode_version");
    check(strcmp(frontcode_status_text(FRONTCODE_DONE), "done") == 0, "frontcode_status_text");
    check(frontcode_encode_bound(4) == 9 && frontcode_decode_bound(1) == 0, "the bounds");
    check(frontcode_decoded_size(coded, coded_size) == sizeof plain - 1, "frontcode_decoded_size");

    /* The length is compared before the bytes, so memcmp runs only on output of the expected size. */
    check(frontcode_encode_buffer(room, sizeof room, &written, plain, sizeof plain - 1) == FRONTCODE_DONE &&
              written == coded_size && memcmp(room, coded, coded_size) == 0,
          "frontcode_encode_buffer");
    check(frontcode_decode_buffer(room, sizeof room, &written, coded, coded_size) == FRONTCODE_DONE &&
              written == sizeof plain - 1 && memcmp(room, plain, written) == 0,
          "frontcode_decode_buffer");

    {
        frontcode_encoder *encoder = frontcode_encoder_create();
        frontcode_in in = {plain, sizeof plain - 1, 0};
        frontcode_out out = {room, sizeof room, 0};
        check(encoder != NULL, "frontcode_encoder_create");
        /* A single call has to take all 17 plain bytes and finish, since room is larger than the
           16 coded bytes. */
        check(frontcode_encode(encoder, &out, &in, 1) == FRONTCODE_DONE && out.pos == coded_size,
              "frontcode_encode");
        check(frontcode_encoder_line(encoder) == 4, "frontcode_encoder_line");
        check(frontcode_encoder_produced(encoder) == coded_size && frontcode_encoder_whole(encoder) == coded_size,
              "frontcode_encoder_produced and _whole");
        frontcode_encoder_reset(encoder);
        check(frontcode_encoder_produced(encoder) == 0, "frontcode_encoder_reset");
        frontcode_encoder_free(encoder);
    }
    {
        frontcode_decoder *decoder = frontcode_decoder_create();
        frontcode_in in = {coded, coded_size, 0};
        frontcode_out out = {room, sizeof room, 0};
        check(decoder != NULL, "frontcode_decoder_create");
        check(frontcode_decode(decoder, &out, &in, 1) == FRONTCODE_DONE && out.pos == sizeof plain - 1,
              "frontcode_decode");
        check(frontcode_decoder_line(decoder) == 4, "frontcode_decoder_line");
        check(frontcode_decoder_produced(decoder) == sizeof plain - 1 &&
                  frontcode_decoder_whole(decoder) == sizeof plain - 1,
              "frontcode_decoder_produced and _whole");
        frontcode_decoder_reset(decoder);
        check(frontcode_decoder_line(decoder) == 0, "frontcode_decoder_reset");
        frontcode_decoder_free(decoder);
    }
    {
        frontcode_looker *looker = frontcode_looker_create("car", 3);
        frontcode_in in = {coded, coded_size, 0};
        frontcode_out out = {room, sizeof room, 0};
        check(looker != NULL, "frontcode_looker_create");
        /* Both car and cart start with the key, giving 4 + 5 = 9 bytes with their newlines. */
        check(frontcode_look(looker, &out, &in, 1) == FRONTCODE_DONE && out.pos == 9 &&
                  memcmp(room, "car\ncart\n", 9) == 0,
              "frontcode_look");
        check(frontcode_looker_found(looker) == 2, "frontcode_looker_found");
        frontcode_looker_reset(looker);
        check(frontcode_looker_found(looker) == 0, "frontcode_looker_reset");
        frontcode_looker_free(looker);
        /* Three lines match "ca", but room is given as 6: "car\n" takes 4 and "cart\n" would need
           9 in total, so output stops after the last whole line. */
        check(frontcode_look_buffer(room, 6, &written, coded, coded_size, NULL, 0, "ca", 2) == FRONTCODE_OUTPUT_FULL &&
                  written == 4,
              "frontcode_look_buffer");
        /* Descriptor -1 is never open, so this call is expected to fail with a nonzero result
           without needing a file. */
        check(frontcode_look_fd(-1, -1, "ca", 2, 1, NULL) != 0, "frontcode_look_fd");
        {
            int error = 0;
            check(frontcode_look_stream(-1, -1, "ca", 2, 1, NULL, &error) == FRONTCODE_READ_ERROR && error == EBADF,
                  "frontcode_look_stream");
            /* car, cart, cat, dog: from "cart" up to "d", and the lines of "ca". */
            unsigned long long count = 0;
            check(frontcode_count_buffer(coded, coded_size, NULL, 0, "ca", 2, NULL, 0, &count) == FRONTCODE_DONE &&
                      count == 3,
                  "frontcode_count_buffer");
            /* The upper bound is a plain string, not a prefix: dog sorts after "d" and stays out,
               while cart, equal to the lower bound, is included. */
            check(frontcode_look_range_buffer(room, sizeof room, &written, coded, coded_size, NULL, 0, "cart", 4, "d",
                                              1) == FRONTCODE_DONE &&
                      written == 9 && memcmp(room, "cart\ncat\n", 9) == 0,
                  "frontcode_look_range_buffer");
            check(frontcode_look_range_fd(-1, -1, "a", 1, "b", 1, 1, NULL) != 0, "frontcode_look_range_fd");
            check(frontcode_count_fd(-1, -1, "a", 1, &count) != 0, "frontcode_count_fd");
            check(frontcode_count_range_fd(-1, -1, "a", 1, "b", 1, &count) != 0, "frontcode_count_range_fd");
        }
    }
    {
        const void *patterns[2] = {"AT", "og"};
        const size_t sizes[2] = {2, 2};
        /* Starts nonzero so that the zero expected after the failing descriptor call must have
           been stored by a call. */
        unsigned long long selected = 9;
        frontcode_grepper *grepper = frontcode_grepper_create(patterns, sizes, 2, FRONTCODE_GREP_IGNORE_CASE, 0);
        frontcode_in in = {coded, coded_size, 0};
        frontcode_out out = {room, sizeof room, 0};
        check(grepper != NULL, "frontcode_grepper_create");
        /* Ignoring case, "AT" selects cat and "og" selects dog; cart has an r between its a and t,
           so it is left out. */
        check(frontcode_grep(grepper, &out, &in, 1) == FRONTCODE_DONE && out.pos == 8 &&
                  memcmp(room, "cat\ndog\n", 8) == 0,
              "frontcode_grep");
        check(frontcode_grepper_selected(grepper) == 2, "frontcode_grepper_selected");
        frontcode_grepper_reset(grepper);
        check(frontcode_grepper_selected(grepper) == 0, "frontcode_grepper_reset");
        frontcode_grepper_free(grepper);
        check(frontcode_grep_buffer(room, 6, &written, coded, coded_size, patterns, sizes, 2,
                                    FRONTCODE_GREP_IGNORE_CASE, 0, &selected) == FRONTCODE_OUTPUT_FULL &&
                  written == 4,
              "frontcode_grep_buffer");
        check(frontcode_grep_fd(-1, -1, patterns, sizes, 2, 0, 0, 1, 1, &selected) != 0 && selected == 0,
              "frontcode_grep_fd");
    }
    {
        /* car, dog and cart, cat merge to the worked example. */
        bytes a = {"\0car\n\0dog\n", 10}, b = {"\0cart\n\2t\n", 10};
        frontcode_reader readers[2];
        room_writer w = {room, sizeof room, 0};
        frontcode_writer writer;
        frontcode_merge_report report;
        /* Both readers share one function, and the context alone tells them apart. a and b have to
           live until the last merge returns. */
        readers[0].read = read_bytes, readers[0].context = &a;
        readers[1].read = read_bytes, readers[1].context = &b;
        writer.write = write_room, writer.context = &w;
        /* The merge recodes lines against their new neighbours: cart is stored in full in b, but
           after car it becomes a count of 3 and "t". */
        check(frontcode_merge(readers, 2, writer, 0, &report) == FRONTCODE_DONE && w.used == coded_size &&
                  memcmp(room, coded, coded_size) == 0 && report.written == coded_size,
              "frontcode_merge");
        /* car, dog less cart, cat: the lines in both are none. */
        a.data = "\0car\n\0dog\n", a.size = 10, b.data = "\0cart\n\2t\n", b.size = 10;
        /* Rewinds the writer; otherwise the new output would follow the 16 bytes already there and
           both comparisons below would fail. */
        w.used = 0;
        check(frontcode_merge_as(readers, 2, writer, FRONTCODE_MERGE_SUBTRACT, 0, &report) == FRONTCODE_DONE &&
                  w.used == 10 && memcmp(room, "\0car\n\0dog\n", 10) == 0,
              "frontcode_merge_as");
        /* Mode 3 has to be refused as an argument, so the sources are not refilled for this call. */
        check(frontcode_merge_as(readers, 2, writer, 3, 0, &report) == FRONTCODE_BAD_ARGUMENT, "frontcode_merge_as mode");
    }
    return failures == 0 ? 0 : 1;
}
