/* SPDX-License-Identifier: MIT */
/* A C99 program that calls every function of the packed files' C interface
 * and checks what each gives: a coded list packed in pieces of every size
 * and read back in order and through a descriptor, on one thread and on
 * several; a lookup; and damage (every byte flipped, every cut) reported as
 * a status, never as wrong bytes. Built against installed libraries as a
 * C caller's build would. Exits 0 when all is as expected. */
#define _POSIX_C_SOURCE 200809L
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <frontcode/packed.h>

static int failures = 0;

static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "every_packed_function: %s\n", what);
        ++failures;
    }
}

/* Packs coded[0..size) handing in pieces of `in_step` bytes and taking out
 * pieces of `out_step`; returns the status, the bytes in *packed. */
static int pack_in_steps(frontcode_packer *packer, const unsigned char *coded, size_t size, size_t in_step,
                         size_t out_step, unsigned char *packed, size_t room, size_t *packed_size) {
    frontcode_in in = {coded, 0, 0};
    frontcode_out out = {packed, 0, 0};
    int status;
    do {
        in.size = in.size + in_step < size ? in.size + in_step : size;
        out.size = out.size + out_step < room ? out.size + out_step : room;
        status = frontcode_pack(packer, &out, &in, in.size == size);
    } while (status == FRONTCODE_MORE && out.pos < room);
    *packed_size = out.pos;
    return status;
}

/* Reads packed[0..size) in order, in pieces; returns the status, the coded
 * bytes in *coded. */
static int unpack_in_steps(frontcode_unpacker *unpacker, const unsigned char *packed, size_t size, size_t in_step,
                           size_t out_step, unsigned char *coded, size_t room, size_t *coded_size) {
    frontcode_in in = {packed, 0, 0};
    frontcode_out out = {coded, 0, 0};
    int status;
    frontcode_unpacker_reset(unpacker);
    do {
        in.size = in.size + in_step < size ? in.size + in_step : size;
        out.size = out.size + out_step < room ? out.size + out_step : room;
        status = frontcode_unpack(unpacker, &out, &in, in.size == size);
    } while (status == FRONTCODE_MORE && out.pos < room);
    *coded_size = out.pos;
    return status;
}

/* A file of these bytes, from its start. */
static int file_of(const unsigned char *bytes, size_t size) {
    FILE *f = tmpfile();
    int fd;
    if (f == NULL) return -1;
    fd = dup(fileno(f));
    if ((size != 0 && fwrite(bytes, 1, size, f) != size) || fflush(f) != 0) fd = -1;
    fclose(f);
    if (fd >= 0) lseek(fd, 0, SEEK_SET);
    return fd;
}

/* All that fd holds. */
static size_t read_all(int fd, unsigned char *to, size_t room) {
    size_t n = 0;
    ssize_t got;
    lseek(fd, 0, SEEK_SET);
    while (n < room && (got = read(fd, to + n, room - n)) > 0) n += (size_t)got;
    return n;
}

enum { LINES = 3000, ROOM = 1 << 17 };

int main(void) {
    static char plain[LINES * 24];
    static unsigned char coded[sizeof plain], packed[ROOM], again[ROOM], back[sizeof plain], damaged[ROOM];
    size_t plain_size = 0, coded_size = 0, packed_size = 0, again_size = 0, back_size = 0;
    frontcode_packed_report report;
    frontcode_packer *packer;
    frontcode_unpacker *unpacker;
    size_t i, steps[] = {1, 7, 4096, ROOM};
    int status, fd, out_fd;

    /* A sorted list of lines sharing prefixes, coded: about 20 KB, five
     * blocks of 4 KiB. */
    for (i = 0; i < LINES; ++i) plain_size += (size_t)sprintf(plain + plain_size, "/usr/lib/%03u/file%05u\n", (unsigned)(i / 100), (unsigned)i);
    check(frontcode_encode_buffer(coded, sizeof coded, &coded_size, plain, plain_size) == FRONTCODE_DONE, "coding");

    check(strcmp(frontcode_damage_text(FRONTCODE_AT_BLOCK), "block") == 0 && strcmp(frontcode_damage_text(99), "unknown place") == 0,
          "frontcode_damage_text");
    check(strcmp(frontcode_status_text(FRONTCODE_DAMAGED), "packed file damaged") == 0, "frontcode_status_text of a packed status");

    /* Packing: the same bytes whatever the pieces and threads. */
    packer = frontcode_packer_create(3, 1, 4096);
    check(packer != NULL, "frontcode_packer_create");
    status = pack_in_steps(packer, coded, coded_size, ROOM, ROOM, packed, sizeof packed, &packed_size);
    check(status == FRONTCODE_DONE && packed_size > 0 && packed_size < coded_size, "frontcode_pack");
    check(frontcode_packer_produced(packer) == packed_size, "frontcode_packer_produced");
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        frontcode_packer_reset(packer);
        status = pack_in_steps(packer, coded, coded_size, steps[i], steps[3 - i], again, sizeof again, &again_size);
        check(status == FRONTCODE_DONE && again_size == packed_size && memcmp(again, packed, packed_size) == 0,
              "frontcode_pack in pieces");
    }
    frontcode_packer_free(packer);
    /* More threads than any machine has are taken as the most it starts. */
    packer = frontcode_packer_create(3, UINT_MAX, 4096);
    status = pack_in_steps(packer, coded, coded_size, 1000, 1000, again, sizeof again, &again_size);
    check(status == FRONTCODE_DONE && again_size == packed_size && memcmp(again, packed, packed_size) == 0,
          "frontcode_pack on UINT_MAX threads");
    frontcode_packer_free(packer);
    packer = frontcode_packer_create(3, 0, 4096);
    status = pack_in_steps(packer, coded, coded_size, 1000, 1000, again, sizeof again, &again_size);
    check(status == FRONTCODE_DONE && again_size == packed_size && memcmp(again, packed, packed_size) == 0,
          "frontcode_pack on threads");
    {
        frontcode_in in = {"x", 1, 0};
        frontcode_out out = {again, sizeof again, 0};
        check(frontcode_pack(packer, &out, &in, 1) == FRONTCODE_BAD_ARGUMENT, "frontcode_pack after the end");
        check(frontcode_pack(NULL, &out, &in, 1) == FRONTCODE_BAD_ARGUMENT, "frontcode_pack without a packer");
    }

    /* Refused: a count past the line before, named by its record. */
    frontcode_packer_reset(packer);
    status = pack_in_steps(packer, (const unsigned char *)"\0ab\n\3c\n", 7, 7, ROOM, again, sizeof again, &again_size);
    frontcode_packer_report(packer, &report);
    check(status == FRONTCODE_NOT_CODED && report.record == 2, "frontcode_pack refuses what is not coded");
    frontcode_packer_free(packer);
    frontcode_packer_free(NULL);

    /* Reading in order, in pieces of every size. */
    unpacker = frontcode_unpacker_create();
    check(unpacker != NULL, "frontcode_unpacker_create");
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        status = unpack_in_steps(unpacker, packed, packed_size, steps[i], steps[3 - i], back, sizeof back, &back_size);
        check(status == FRONTCODE_DONE && back_size == coded_size && memcmp(back, coded, coded_size) == 0,
              "frontcode_unpack");
        check(frontcode_unpacker_produced(unpacker) == coded_size, "frontcode_unpacker_produced");
    }
    status = unpack_in_steps(unpacker, coded, coded_size, ROOM, ROOM, back, sizeof back, &back_size);
    check(status == FRONTCODE_NOT_PACKED && back_size == 0, "frontcode_unpack of a coded stream");

    /* Every byte flipped, and every cut: a status, and only whole blocks
     * of the right bytes before it. */
    for (i = 0; i < 2 * packed_size; ++i) {
        const size_t at = i % packed_size;
        const size_t size = i < packed_size ? packed_size : at;
        memcpy(damaged, packed, packed_size);
        if (i < packed_size) damaged[at] ^= 0x20;
        status = unpack_in_steps(unpacker, damaged, size, 4096, 4096, back, sizeof back, &back_size);
        frontcode_unpacker_report(unpacker, &report);
        check((status == FRONTCODE_DAMAGED && report.where != 0) || (status == FRONTCODE_NOT_PACKED && at < 4),
              "damage is a status");
        check(report.written <= back_size && memcmp(back, coded, report.written) == 0, "before damage, whole blocks");
    }
    frontcode_unpacker_free(unpacker);
    frontcode_unpacker_free(NULL);

    /* Whole files through descriptors. */
    fd = file_of(packed, packed_size);
    out_fd = file_of(NULL, 0);
    check(fd >= 0 && out_fd >= 0, "temporary files");
    status = frontcode_unpack_fd(fd, out_fd, 0, &report);
    back_size = read_all(out_fd, back, sizeof back);
    check(status == FRONTCODE_DONE && report.blocks > 1 && report.written == coded_size && back_size == coded_size &&
              memcmp(back, coded, coded_size) == 0,
          "frontcode_unpack_fd");
    check(frontcode_unpack_fd(fd, -1, 1, NULL) == FRONTCODE_DONE, "frontcode_unpack_fd, checking only");
    check(frontcode_unpack_fd(fd, -1, UINT_MAX, NULL) == FRONTCODE_DONE, "frontcode_unpack_fd on UINT_MAX threads");
    close(out_fd);
    out_fd = file_of(NULL, 0);
    status = frontcode_look_packed_fd(fd, "/usr/lib/012/", 13, out_fd, &report);
    back_size = read_all(out_fd, back, sizeof back);
    check(status == FRONTCODE_DONE && report.found == 100 && back_size == 100 * 23 &&
              memcmp(back, plain + 1200 * 23, back_size) == 0,
          "frontcode_look_packed_fd");
    close(fd);
    memcpy(damaged, packed, packed_size);
    damaged[packed_size / 2] ^= 1;
    fd = file_of(damaged, packed_size);
    status = frontcode_unpack_fd(fd, -1, 1, &report);
    check(status == FRONTCODE_DAMAGED && report.where == FRONTCODE_AT_BLOCK && report.blocks > 1,
          "frontcode_unpack_fd of a damaged file");
    close(fd);
    fd = file_of(coded, coded_size);
    check(frontcode_unpack_fd(fd, -1, 1, &report) == FRONTCODE_NOT_PACKED, "frontcode_unpack_fd of a coded file");
    check(frontcode_look_packed_fd(fd, "x", 1, -1, &report) == FRONTCODE_NOT_PACKED, "frontcode_look_packed_fd of a coded file");
    close(fd);
    close(out_fd);
    return failures == 0 ? 0 : 1;
}
