/* SPDX-License-Identifier: MIT */
/* Packed coded lists (.fcz, frontcode(5)) from C: a step-wise packer and
 * reader, driven with the caller's buffers as the coders of <frontcode/c.h>
 * are, and whole checks, unpacks and lookups over file descriptors that
 * use the file's own index. These functions are in a library of their own,
 * frontcode-packed (pkg-config frontcode-packed, or frontcode-packed-static;
 * CMake frontcode::packed), which needs libzstd, libxxhash, threads and the
 * C++ runtime; <frontcode/c.h>'s functions need none of them. Present where
 * FRONTCODE_PACKED (<frontcode/version.h>) is 1. */
#ifndef FRONTCODE_PACKED_H
#define FRONTCODE_PACKED_H

#include <stddef.h>

#include <frontcode/c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the packed calls return besides FRONTCODE_DONE, FRONTCODE_MORE,
 * FRONTCODE_BAD_ARGUMENT, FRONTCODE_READ_ERROR, FRONTCODE_WRITE_ERROR and
 * FRONTCODE_NO_MEMORY (threads that could not be started included). */
#define FRONTCODE_NOT_CODED (-9)        /* a record's count reaches past the line before: not a coded stream */
#define FRONTCODE_RECORD_TOO_LONG (-10) /* a record longer than a block may be (1 GiB) */
#define FRONTCODE_COMPRESS_ERROR (-11)  /* zstd refused: a level out of its range, say */
#define FRONTCODE_DAMAGED (-12)         /* a check of the packed file failed; the report says where */
#define FRONTCODE_NOT_PACKED (-13)      /* no packed file's start: a coded stream, or another zstd file */

/* Where a packed file is damaged. */
#define FRONTCODE_AT_START 1      /* its start frame */
#define FRONTCODE_AT_SEEK_TABLE 2 /* its seek table, or it is cut short */
#define FRONTCODE_AT_FOOTER 3
#define FRONTCODE_AT_INDEX 4
#define FRONTCODE_AT_BLOCK 5  /* the block the report names */
#define FRONTCODE_AT_STREAM 6 /* the whole stream's check */

/* What a packed call reports besides its status. */
typedef struct frontcode_packed_report {
    int where;                /* FRONTCODE_DAMAGED: FRONTCODE_AT_...; else 0 */
    unsigned long long block; /* FRONTCODE_AT_BLOCK: the 0-based block */
    unsigned long long blocks; /* the blocks the file holds, where known (0 before its footer is read) */
    unsigned long long record; /* FRONTCODE_NOT_CODED, FRONTCODE_RECORD_TOO_LONG: the 1-based record */
    unsigned long long written; /* bytes written, all of them whole blocks (so whole records) */
    unsigned long long found;   /* frontcode_look_packed_fd: lines written */
    int error;                  /* READ_ERROR, WRITE_ERROR, NO_MEMORY: the errno value; else 0 */
} frontcode_packed_report;

/* A short English text for a place of damage ("block", "footer", ...);
 * any other value gives "unknown place". Never NULL. */
FRONTCODE_API const char *frontcode_damage_text(int where);

/* ---- Writing: coded bytes in, packed bytes out ---------------------------- */
typedef struct frontcode_packer frontcode_packer;

/* A packer at zstd's level (3 is zstd's default), compressing blocks on
 * threads threads (0: one per processor; 1: on the calling thread alone;
 * more than 256 are taken as 256), cutting blocks of block_size coded
 * bytes (at least 4096; 0: the level's default for the first block, and
 * for the rest a size from how well it compressed, up to 4 MiB, the same
 * on any threads). NULL when memory runs out. A null handle is harmless to
 * every function, as for the coders. Memory: a few blocks per thread. */
FRONTCODE_API frontcode_packer *frontcode_packer_create(int level, unsigned threads, size_t block_size);
FRONTCODE_API void frontcode_packer_free(frontcode_packer *packer);
/* Starts a new packed file with the same settings; clears an error. */
FRONTCODE_API void frontcode_packer_reset(frontcode_packer *packer);

/* Packs what it takes of the coded stream in into out, advancing in->pos
 * and out->pos, as frontcode_encode is driven (any split of the input, any
 * room from one byte up, gives the same bytes), and returns FRONTCODE_MORE,
 * FRONTCODE_DONE (end was set, and the whole file, its index, footer and
 * seek table, is handed out), or an error: FRONTCODE_NOT_CODED,
 * FRONTCODE_RECORD_TOO_LONG, FRONTCODE_COMPRESS_ERROR, FRONTCODE_NO_MEMORY
 * (the packer then stays in it until reset: what it handed out has no
 * footer, so it never reads as a whole packed file), or
 * FRONTCODE_BAD_ARGUMENT (nothing done). Input is taken only while the
 * packed bytes made of it so far have been handed out, so memory stays
 * bounded however little room the caller gives. */
FRONTCODE_API int frontcode_pack(frontcode_packer *packer, frontcode_out *out, frontcode_in *in, int end);
/* After an error: the 1-based record it names, and the errno value. */
FRONTCODE_API void frontcode_packer_report(const frontcode_packer *packer, frontcode_packed_report *report);
/* Bytes handed out so far. */
FRONTCODE_API unsigned long long frontcode_packer_produced(const frontcode_packer *packer);

/* ---- Reading in order: packed bytes in, checked coded bytes out ----------- */
typedef struct frontcode_unpacker frontcode_unpacker;

/* A reader of a packed file given in order (from a pipe, say), checking
 * all that frontcode_unpack_fd checks: each block is decoded and its frame
 * and records checked before any of it is handed out, and the index,
 * footer and seek table, which come last, are held against what was seen,
 * so that damage found there (blocks swapped, dropped or repeated) is
 * reported after the blocks before it are out. Memory: a block and the
 * index. NULL when memory runs out; a null handle is harmless. */
FRONTCODE_API frontcode_unpacker *frontcode_unpacker_create(void);
FRONTCODE_API void frontcode_unpacker_free(frontcode_unpacker *unpacker);
FRONTCODE_API void frontcode_unpacker_reset(frontcode_unpacker *unpacker);
/* Returns FRONTCODE_MORE, FRONTCODE_DONE (end was set, the whole file is
 * checked and its coded stream handed out), FRONTCODE_DAMAGED (a cut
 * anywhere included), FRONTCODE_NOT_PACKED, FRONTCODE_NO_MEMORY (it stays in
 * a failure until reset) or FRONTCODE_BAD_ARGUMENT. */
FRONTCODE_API int frontcode_unpack(frontcode_unpacker *unpacker, frontcode_out *out, frontcode_in *in, int end);
/* Where it failed; written is the bytes of whole blocks handed out. */
FRONTCODE_API void frontcode_unpacker_report(const frontcode_unpacker *unpacker, frontcode_packed_report *report);
/* Bytes handed out so far, of whole blocks or not. */
FRONTCODE_API unsigned long long frontcode_unpacker_produced(const frontcode_unpacker *unpacker);

/* ---- Whole files over descriptors, through the index ---------------------- */

/* Checks the packed file fd (a regular file, read at offsets through its
 * index) and writes its coded stream to out_fd (-1: checks only), on
 * threads threads (0: one per processor; at most 256): the start, the seek
 * table, the footer, the index, every block's check, frame, records and
 * place, and the whole stream's check, each block before any of it is written. Returns
 * FRONTCODE_DONE, FRONTCODE_DAMAGED, FRONTCODE_NOT_PACKED,
 * FRONTCODE_READ_ERROR, FRONTCODE_WRITE_ERROR or FRONTCODE_NO_MEMORY, and
 * fills *report (report may be NULL). */
FRONTCODE_API int frontcode_unpack_fd(int fd, int out_fd, unsigned threads, frontcode_packed_report *report);

/* The lines of the packed file fd that begin with prefix (a null prefix is
 * allowed with size 0), written to out_fd, each with its line feed, as
 * frontcode_look_fd writes them: only the blocks from the first that can
 * hold a match are read, each checked before a byte of it is used, and
 * each decoded only as far as the answer needs. Returns as
 * frontcode_unpack_fd; report->found is the lines written (before damage,
 * too). */
FRONTCODE_API int frontcode_look_packed_fd(int fd, const void *prefix, size_t prefix_size, int out_fd,
                                           frontcode_packed_report *report);

#ifdef __cplusplus
}
#endif

#endif
