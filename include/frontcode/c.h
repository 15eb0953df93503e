/* SPDX-License-Identifier: MIT */
/* The codec's C interface, for C99 and any language's foreign-function
 * layer: a step-wise encoder and decoder that the caller drives with input
 * and output buffers of its own, as the streaming calls of general
 * compressors are driven. */
#ifndef FRONTCODE_C_H
#define FRONTCODE_C_H

#include <stddef.h>

#include <frontcode/export.h>
#include <frontcode/version.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Input: the bytes src[pos] to src[size - 1] are still to be consumed. A
 * null src is allowed with size 0: a buffer of no bytes, never read. */
typedef struct frontcode_in {
    const void *src;
    size_t size;
    size_t pos;
} frontcode_in;

/* Output: the bytes dst[pos] to dst[size - 1] are room for output. Bytes of
 * that room past the final pos may have been written as scratch. A null dst
 * is allowed with size 0: no room, never written. */
typedef struct frontcode_out {
    void *dst;
    size_t size;
    size_t pos;
} frontcode_out;

typedef struct frontcode_encoder frontcode_encoder;
typedef struct frontcode_decoder frontcode_decoder;

/* The largest same count: the most leading bytes a line may share with the
 * line before it. */
#define FRONTCODE_MAX_SAME 255
/* The same as text, for messages: "255". */
#define FRONTCODE_TEXT_OF_VALUE(value) #value
#define FRONTCODE_TEXT_OF(value) FRONTCODE_TEXT_OF_VALUE(value)
#define FRONTCODE_MAX_SAME_TEXT FRONTCODE_TEXT_OF(FRONTCODE_MAX_SAME)

/* What frontcode_encode and frontcode_decode return. */
#define FRONTCODE_DONE 0                  /* end was set, all input consumed, all output handed out */
#define FRONTCODE_MORE 1                  /* call again: with more input, more output room, or both */
#define FRONTCODE_SAME_COUNT_EXCEEDED (-1) /* a line shares more than FRONTCODE_MAX_SAME bytes with the
                                           * one before */
#define FRONTCODE_BAD_ARGUMENT (-2)       /* a null pointer where one is not allowed, pos > size, or
                                           * input after DONE; nothing was done */
#define FRONTCODE_OUTPUT_FULL (-3)        /* a one-call coding's output does not fit */

/* An encoder or decoder holds a few KiB of state, allocated here once;
 * nothing is allocated after. NULL when memory runs out. Each is used by
 * one thread at a time; two share nothing. Every function takes a null
 * handle without harm: free and reset do nothing, the coding calls return
 * FRONTCODE_BAD_ARGUMENT, and the counts return 0. */
FRONTCODE_API frontcode_encoder *frontcode_encoder_create(void);
FRONTCODE_API void frontcode_encoder_free(frontcode_encoder *encoder); /* NULL is allowed */
/* Starts a new stream, from the empty previous line; clears an error. */
FRONTCODE_API void frontcode_encoder_reset(frontcode_encoder *encoder);

/* Codes what it can of in into out, advancing in->pos and out->pos, and
 * returns FRONTCODE_MORE, FRONTCODE_DONE or an error.
 *
 * Progress: whenever there is input, or end is set, and out has room for
 * at least one byte, a call consumes or produces at least one byte, or
 * returns DONE or an error. Any split of the input into pieces, and any
 * output room from one byte up, gives exactly the bytes of one call with
 * everything.
 *
 * end: non-zero once in holds the last of the stream; a last line without
 * a line feed is then coded as if it had one. After a call with end set,
 * pass the rest of the input, unchanged, with end set too, until DONE.
 *
 * Memory stays constant whatever the lines' lengths: a line's count is
 * known after at most 257 of its bytes, and its rest then passes through.
 *
 * FRONTCODE_SAME_COUNT_EXCEEDED comes only once every record before the
 * line that cannot be coded is handed out; frontcode_encoder_line names
 * that line. The encoder stays in that error, consuming and producing
 * nothing, until reset. After FRONTCODE_BAD_ARGUMENT the stream goes on as
 * if the call had not been made. Every call is safe after an error.
 *
 * After FRONTCODE_DONE the stream is over until reset: a call with no
 * input left to consume returns FRONTCODE_DONE again and does nothing; one
 * with input is misuse, and returns FRONTCODE_BAD_ARGUMENT, consuming and
 * producing nothing. */
FRONTCODE_API int frontcode_encode(frontcode_encoder *encoder, frontcode_out *out, frontcode_in *in, int end);

/* The 1-based number of the line that could not be coded, after
 * FRONTCODE_SAME_COUNT_EXCEEDED; before that, the lines begun so far. */
FRONTCODE_API unsigned long long frontcode_encoder_line(const frontcode_encoder *encoder);
/* Bytes handed out over the stream so far, and of those the bytes up to
 * the end of the last whole record handed out. A long line's first bytes go
 * out before its end is read: a caller that fails there (a write error, say)
 * cuts its output back to whole to keep whole records only. */
FRONTCODE_API unsigned long long frontcode_encoder_whole(const frontcode_encoder *encoder);
FRONTCODE_API unsigned long long frontcode_encoder_produced(const frontcode_encoder *encoder);

/* The same for the decoder. It has no error of its own: malformed input
 * decodes as the format defines, never refused. */
FRONTCODE_API frontcode_decoder *frontcode_decoder_create(void);
FRONTCODE_API void frontcode_decoder_free(frontcode_decoder *decoder);
FRONTCODE_API void frontcode_decoder_reset(frontcode_decoder *decoder);
FRONTCODE_API int frontcode_decode(frontcode_decoder *decoder, frontcode_out *out, frontcode_in *in, int end);
/* Lines begun so far: records read far enough to stand for a line (a count
 * with nothing after it at the end stands for none); it never goes down. */
FRONTCODE_API unsigned long long frontcode_decoder_line(const frontcode_decoder *decoder);
/* As for the encoder, with whole lines. */
FRONTCODE_API unsigned long long frontcode_decoder_whole(const frontcode_decoder *decoder);
FRONTCODE_API unsigned long long frontcode_decoder_produced(const frontcode_decoder *decoder);

/* The most output that any input of size bytes can make, each way, and
 * that some input of that size does make; SIZE_MAX where that does not fit
 * a size_t. Coding grows by at most 2 size + 1 (lines all empty, but a last
 * one of one byte without a line feed); decoding by about 128 times (a
 * first line of 255 bytes, then every record a count of 255 and a line
 * feed). */
FRONTCODE_API size_t frontcode_encode_bound(size_t size);
FRONTCODE_API size_t frontcode_decode_bound(size_t size);

/* The exact number of bytes frontcode_decode_buffer writes for all of
 * src[0] to src[src_size - 1], as one whole stream: a buffer of that size
 * takes it whole. One pass over the input, faster than decoding it, writing
 * nothing. SIZE_MAX where the size does not fit a size_t, and for a null
 * src with a size; 0 for no input. */
FRONTCODE_API size_t frontcode_decoded_size(const void *src, size_t src_size);

/* Codes all of src[0] to src[src_size - 1] as one whole stream into dst, in
 * one call, with a coder of its own. Returns FRONTCODE_DONE,
 * FRONTCODE_SAME_COUNT_EXCEEDED (encoding only), FRONTCODE_OUTPUT_FULL or
 * FRONTCODE_BAD_ARGUMENT (a null written, or a null buffer with a size);
 * *written is then the bytes of whole records (lines) at the start of dst:
 * all of the output with DONE, the records before the line that cannot be
 * coded, or those that fit. A dst_size of the bound never gives
 * FRONTCODE_OUTPUT_FULL. Bytes of dst past *written may have been written. */
FRONTCODE_API int frontcode_encode_buffer(void *dst, size_t dst_size, size_t *written, const void *src,
                                          size_t src_size);
FRONTCODE_API int frontcode_decode_buffer(void *dst, size_t dst_size, size_t *written, const void *src,
                                          size_t src_size);

/* A short English text for a status ("done", "same count exceeded 255
 * characters", ...); any other value gives "unknown status". Never NULL. */
FRONTCODE_API const char *frontcode_status_text(int status);

/* The library's version, "MAJOR.MINOR.PATCH"; FRONTCODE_VERSION_MAJOR,
 * _MINOR and _PATCH give the headers' version. */
FRONTCODE_API const char *frontcode_version(void);

/* Prefix lookups in a sorted coded stream: the lines that begin with a
 * prefix, found on the coded bytes, rebuilding only the lines written. */
typedef struct frontcode_looker frontcode_looker;

/* A looker for the prefix's bytes, which it copies (a null prefix is allowed
 * with size 0: every line); NULL when memory runs out. A null handle is
 * harmless to every function, as for the coders. */
FRONTCODE_API frontcode_looker *frontcode_looker_create(const void *prefix, size_t prefix_size);
FRONTCODE_API void frontcode_looker_free(frontcode_looker *looker);
/* Looks from the start of a stream again. */
FRONTCODE_API void frontcode_looker_reset(frontcode_looker *looker);
/* Writes into out, each with its line feed, the lines of the stream in that
 * begin with the prefix, as frontcode_decode is driven. Returns
 * FRONTCODE_MORE, FRONTCODE_DONE once the lookup is over (past the last line
 * of a sorted stream that can match, when the rest of the input need not
 * be given, or at the end with end set), or FRONTCODE_BAD_ARGUMENT. */
FRONTCODE_API int frontcode_look(frontcode_looker *looker, frontcode_out *out, frontcode_in *in, int end);
/* Lines written so far. */
FRONTCODE_API unsigned long long frontcode_looker_found(const frontcode_looker *looker);

/* A whole lookup in the stream read from fd (from its offset; a regular file
 * is mapped and only the pages the lookup touches are read), writing the
 * lines to out_fd. index_fd (-1 for none) is an index that fc-index wrote
 * for the file: it is used only if it describes the file as it is now, and
 * the answer is the same without it. Returns 0, or an errno value when
 * reading or writing failed; *found (if not NULL) is the lines written. */
FRONTCODE_API int frontcode_look_fd(int fd, int index_fd, const void *prefix, size_t prefix_size, int out_fd,
                                    unsigned long long *found);
/* The same, returning a status as every other call does: FRONTCODE_DONE,
 * FRONTCODE_READ_ERROR or FRONTCODE_WRITE_ERROR with *error (if not NULL)
 * the errno value (0 with FRONTCODE_DONE), FRONTCODE_NO_MEMORY when its
 * buffers could not be allocated (*error ENOMEM), or
 * FRONTCODE_BAD_ARGUMENT. */
FRONTCODE_API int frontcode_look_stream(int fd, int index_fd, const void *prefix, size_t prefix_size, int out_fd,
                                        unsigned long long *found, int *error);
/* The same over bytes in memory, into dst, with an index in memory (NULL
 * with size 0 for none; checked against src's bytes, not a file's time).
 * Returns FRONTCODE_DONE, FRONTCODE_OUTPUT_FULL (*written is then the
 * bytes of the whole lines that fit) or FRONTCODE_BAD_ARGUMENT. */
FRONTCODE_API int frontcode_look_buffer(void *dst, size_t dst_size, size_t *written, const void *src,
                                        size_t src_size, const void *index, size_t index_size, const void *prefix,
                                        size_t prefix_size);

/* Lines between two bounds, in byte order: from the first at or after from
 * up to the last before to (none when from is not below to), written to
 * out_fd as frontcode_look_fd writes, *found (if not NULL) their number.
 * Returns 0 or an errno value. */
FRONTCODE_API int frontcode_look_range_fd(int fd, int index_fd, const void *from, size_t from_size, const void *to,
                                          size_t to_size, int out_fd, unsigned long long *found);
/* The number of lines that begin with prefix, or of those between two
 * bounds, into *count, no line rebuilt: with an index that describes the
 * file, only the records near each end are read. Returns 0 or an errno
 * value (EINVAL for a null count). */
FRONTCODE_API int frontcode_count_fd(int fd, int index_fd, const void *prefix, size_t prefix_size,
                                     unsigned long long *count);
FRONTCODE_API int frontcode_count_range_fd(int fd, int index_fd, const void *from, size_t from_size, const void *to,
                                           size_t to_size, unsigned long long *count);
/* The same over bytes in memory with an index in memory (NULL with size 0
 * for none): FRONTCODE_DONE, FRONTCODE_BAD_ARGUMENT or FRONTCODE_NO_MEMORY;
 * with a null to, the lines that begin with from. */
FRONTCODE_API int frontcode_count_buffer(const void *src, size_t src_size, const void *index, size_t index_size,
                                         const void *from, size_t from_size, const void *to, size_t to_size,
                                         unsigned long long *count);
/* Writes the lines between two bounds into dst as frontcode_look_buffer
 * writes the lines of a prefix (or FRONTCODE_NO_MEMORY). */
FRONTCODE_API int frontcode_look_range_buffer(void *dst, size_t dst_size, size_t *written, const void *src,
                                              size_t src_size, const void *index, size_t index_size,
                                              const void *from, size_t from_size, const void *to, size_t to_size);
/* ---- Fixed-string searches in a coded stream -----------------------------
 *
 * The lines of a coded stream that hold any of a list of fixed strings
 * (bytes: an empty one is in every line, one that holds a line feed in
 * none), in order, as LC_ALL=C grep -a -F gives them from the decoded
 * stream. A line is searched only from where a match could straddle the
 * bytes it shares with the line before; only the lines written are
 * rebuilt. The stream is read as frontcode_decode reads it, sorted or not. */
typedef struct frontcode_grepper frontcode_grepper;

/* The flags of a search. */
#define FRONTCODE_GREP_IGNORE_CASE 1 /* ASCII letters match in either case */
#define FRONTCODE_GREP_COUNT_ONLY 2  /* lines are counted, none written */

/* A grepper for count patterns, patterns[i] of sizes[i] bytes, which it
 * copies; max_count non-zero stops the search after that many lines. NULL
 * when memory runs out or an argument is null where it may not be (a null
 * pattern is allowed with size 0). A null handle is harmless to every
 * function, as for the coders. */
FRONTCODE_API frontcode_grepper *frontcode_grepper_create(const void *const *patterns, const size_t *sizes,
                                                          size_t count, int flags, unsigned long long max_count);
FRONTCODE_API void frontcode_grepper_free(frontcode_grepper *grepper);
/* Searches from the start of a stream again. */
FRONTCODE_API void frontcode_grepper_reset(frontcode_grepper *grepper);
/* Writes into out, each with its line feed, the lines of the stream in that
 * hold a pattern, as frontcode_decode is driven, with one difference: a
 * record is consumed only once it stands whole in in (to its line feed, or
 * to the end with end set), so a caller that gets FRONTCODE_MORE with
 * input left keeps those bytes and gives them again with more after them.
 * Returns FRONTCODE_MORE, FRONTCODE_DONE (at the end with end set, or after
 * max_count lines) or FRONTCODE_BAD_ARGUMENT. */
FRONTCODE_API int frontcode_grep(frontcode_grepper *grepper, frontcode_out *out, frontcode_in *in, int end);
/* Lines selected so far. */
FRONTCODE_API unsigned long long frontcode_grepper_selected(const frontcode_grepper *grepper);

/* A whole search in the stream read from fd (from its offset; a regular
 * file is mapped), writing the lines to out_fd. With threads other than 1
 * and index_fd (-1 for none) an index that fc-index wrote for the file and
 * that describes it as it is now, the blocks between its restart points
 * are searched on up to threads threads (0: one a processor, up to eight)
 * and written in order. Returns 0, or an errno value when reading or
 * writing failed; *selected (if not NULL) is the lines selected. */
FRONTCODE_API int frontcode_grep_fd(int fd, int index_fd, const void *const *patterns, const size_t *sizes,
                                    size_t count, int flags, unsigned long long max_count, unsigned threads,
                                    int out_fd, unsigned long long *selected);
/* The same over bytes in memory, into dst, on one thread. Returns
 * FRONTCODE_DONE, FRONTCODE_OUTPUT_FULL (*written is then the bytes of the
 * whole lines that fit) or FRONTCODE_BAD_ARGUMENT; *selected (if not NULL)
 * is the lines selected, with FRONTCODE_DONE. */
FRONTCODE_API int frontcode_grep_buffer(void *dst, size_t dst_size, size_t *written, const void *src,
                                        size_t src_size, const void *const *patterns, const size_t *sizes,
                                        size_t count, int flags, unsigned long long max_count,
                                        unsigned long long *selected);

/* ---- Merging sorted coded streams ----------------------------------------
 *
 * frontcode_merge reads several coded streams, each of lines in byte order,
 * and writes one coded stream of all their lines in byte order: the bytes
 * that decoding each, merging the lines (LC_ALL=C sort -m) and coding the
 * result give. Lines are compared from where they differ, by the records'
 * counts, and are never rebuilt whole: memory is a fixed amount per input,
 * whatever the lines' lengths. Input comes through readers and output goes
 * to a writer, functions of the caller's. */

/* Fills buffer[0] to buffer[size - 1] from the front with the next bytes of
 * a stream and returns how many; 0 at its end. On failure, sets *error to
 * an errno value and returns 0. Called once per buffer of 128 KiB, never per
 * line, and never again after it has returned 0. */
typedef struct frontcode_reader {
    size_t (*read)(void *context, void *buffer, size_t size, int *error);
    void *context;
} frontcode_reader;

/* Takes all of bytes[0] to bytes[size - 1]; returns 0, or an errno value. */
typedef struct frontcode_writer {
    int (*write)(void *context, const void *bytes, size_t size);
    void *context;
} frontcode_writer;

/* What frontcode_merge returns besides FRONTCODE_DONE,
 * FRONTCODE_SAME_COUNT_EXCEEDED (two lines next to each other in the merged
 * stream share more than 255 bytes) and FRONTCODE_BAD_ARGUMENT. */
#define FRONTCODE_UNSORTED (-4)                  /* an input's line comes before the line before it */
#define FRONTCODE_INPUT_SAME_COUNT_EXCEEDED (-5) /* an input's line shares more than 255 bytes with the
                                                  * line before it (no coder writes such a stream) */
#define FRONTCODE_READ_ERROR (-6)                /* a reader failed */
#define FRONTCODE_WRITE_ERROR (-7)               /* the writer failed */
#define FRONTCODE_NO_MEMORY (-8)                 /* buffers could not be allocated */

/* Where a merge ended. */
typedef struct frontcode_merge_report {
    /* UNSORTED, INPUT_SAME_COUNT_EXCEEDED, READ_ERROR: the input (0-based). */
    size_t input;
    /* UNSORTED, INPUT_SAME_COUNT_EXCEEDED: the 1-based line of that input;
     * SAME_COUNT_EXCEEDED: the 1-based line of the merged stream. */
    unsigned long long line;
    /* Bytes the writer took, and of those the bytes of whole records. Every
     * record before the line an error names is whole and written. */
    unsigned long long written;
    unsigned long long whole;
    /* READ_ERROR, WRITE_ERROR, NO_MEMORY: the errno value. */
    int error;
} frontcode_merge_report;

/* Merges the count streams of inputs onto output; with unique non-zero, a
 * line equal to the one written before it is left out (LC_ALL=C sort -m -u).
 * Lines that compare equal are taken from the input that comes first.
 * Returns FRONTCODE_DONE or an error, and fills *report (report may be
 * NULL). A null inputs with a count, or a null read or write function, gives
 * FRONTCODE_BAD_ARGUMENT; no input at all gives an empty stream. Allocates
 * 128 KiB and a little per input, and about 320 KiB besides, for the one
 * call. */
FRONTCODE_API int frontcode_merge(const frontcode_reader *inputs, size_t count, frontcode_writer output,
                                  int unique, frontcode_merge_report *report);

/* What frontcode_merge_as makes of the inputs' lines: all of them (as
 * frontcode_merge), those in every input, or those of the first input in
 * none of the others; equal lines paired as comm(1) pairs them (a line n
 * times in one input and m times in another is in both min(n, m) times, in
 * the first alone max(n - m, 0) times), an input at a time over more. */
#define FRONTCODE_MERGE_ALL 0
#define FRONTCODE_MERGE_INTERSECT 1
#define FRONTCODE_MERGE_SUBTRACT 2

/* frontcode_merge with a mode; any other mode is FRONTCODE_BAD_ARGUMENT.
 * Two lines longer than 256 bytes that begin with the same 256 bytes, in
 * different inputs, are compared through a copy of their rests. */
FRONTCODE_API int frontcode_merge_as(const frontcode_reader *inputs, size_t count, frontcode_writer output,
                                     int mode, int unique, frontcode_merge_report *report);

#ifdef __cplusplus
}
#endif

#endif
