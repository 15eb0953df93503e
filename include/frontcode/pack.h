// SPDX-License-Identifier: MIT
// Packed coded lists (.fcz, frontcode(5)): a coded stream in zstd frames cut
// at record ends, with an index of the blocks, checks over every byte, and a
// seek table, so that it is small, checked and read from any block at once.
// Present where FRONTCODE_PACKED (<frontcode/version.h>) is 1: built with libzstd.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "frontcode's C++ headers need C++20 (-std=c++20); from C, include <frontcode/c.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <frontcode/c.h>
#include <frontcode/export.h>
#include <frontcode/io.h>

namespace frontcode {

enum class pack_status {
    done,             // the whole packed file is with the sink
    not_coded,        // a record's count reaches past the line before it: not a coded stream
    record_too_long,  // a record longer than a block may be (1 GiB)
    read_error,       // the source failed
    write_error,      // the sink failed
    compress_error,   // zstd refused (a level out of its range, say)
    out_of_memory,    // buffers or threads could not be had (error is ENOMEM)
};

struct pack_options {
    int level = 3;               // zstd's compression level
    unsigned threads = 1;        // blocks compressed at once; 0: one per processor; at most 256
    std::size_t block_size = 0;  // coded bytes a block holds at least (its last record may pass it); 0: chosen
};

struct pack_result {
    pack_status code = pack_status::done;
    std::uint64_t record = 0;  // not_coded, record_too_long: the 1-based record
    int error = 0;             // read_error, write_error, out_of_memory: the errno value
    std::uint64_t blocks = 0, lines = 0, coded_bytes = 0;
    explicit operator bool() const noexcept { return code == pack_status::done; }
};

// The first block's size at a level when none is asked for; the blocks
// after it get this or more, up to 4 MiB, as well as the first compressed.
FRONTCODE_API std::size_t default_block_size(int level) noexcept;

// Packs a coded stream given in pieces of any size. Memory is a few blocks
// per thread. After a failure every call returns it again; a failed run has
// written no footer, so its output never reads as a whole packed file.
class FRONTCODE_API packer {
public:
    packer(sink& out, const pack_options& options);
    ~packer();
    packer(const packer&) = delete;
    packer& operator=(const packer&) = delete;

    pack_result write(std::span<const unsigned char> coded) noexcept;
    // Writes the last block, the index, the footer and the seek table.
    pack_result finish() noexcept;

    struct state;

private:
    std::unique_ptr<state> s_;
};

// The whole coded stream of `in` packed onto `out`.
FRONTCODE_API pack_result pack(source& in, sink& out, const pack_options& options = {});

// A file read at offsets, of a size known when it is opened.
class FRONTCODE_API positioned {
public:
    virtual std::uint64_t size() const noexcept = 0;
    // Fills all of `into` from `offset`; returns 0 or an errno value (EIO
    // where the file ended before).
    virtual int read_at(std::uint64_t offset, std::span<unsigned char> into) const noexcept = 0;

protected:
    positioned() = default;
    positioned(const positioned&) = default;
    positioned& operator=(const positioned&) = default;
    ~positioned() = default;
};

// A descriptor read with pread(2), its size taken from fstat(2) when made
// (error is set if that fails or it is no regular file or block device).
class FRONTCODE_API fd_positioned final : public positioned {
public:
    fd_positioned(int fd, int& error) noexcept;
    std::uint64_t size() const noexcept override { return size_; }
    int read_at(std::uint64_t offset, std::span<unsigned char> into) const noexcept override;

private:
    int fd_;
    std::uint64_t size_ = 0;
};

// Bytes in memory, which must outlive it.
class FRONTCODE_API memory_positioned final : public positioned {
public:
    explicit memory_positioned(std::span<const unsigned char> bytes) noexcept : bytes_(bytes) {}
    std::uint64_t size() const noexcept override { return bytes_.size(); }
    int read_at(std::uint64_t offset, std::span<unsigned char> into) const noexcept override;

private:
    std::span<const unsigned char> bytes_;
};

// What a file is, by its first and last bytes: a coded stream (or
// anything else), a packed file, or a zstd file without the packed index.
enum class file_kind { coded, packed, zstd };
// A coded stream starts with a count of 0, a zstd frame with 28 b5 2f fd
// (or a skippable frame, which zstd passes over), a packed file with its
// start frame and ends with the seek table's magic.
FRONTCODE_API file_kind kind_of(std::span<const unsigned char> first, std::span<const unsigned char> last) noexcept;
// The same from the file itself (its first and last 16 bytes).
FRONTCODE_API file_kind kind_of(const positioned& in, int& error) noexcept;

enum class unpack_status {
    done,
    not_packed,   // no packed file's start: a coded stream or another zstd file
    damaged,      // a check failed; `where` and `block` say which
    read_error,   // the file could not be read (error)
    write_error,  // the sink failed (error)
    out_of_memory,
};

enum class damage_at { none, start, seek_table, footer, index, block, stream };

struct unpack_result {
    unpack_status code = unpack_status::done;
    damage_at where = damage_at::none;
    std::uint64_t block = 0;    // damage_at::block: the 0-based block
    std::uint64_t blocks = 0;   // the blocks the footer names (0 before it is read)
    std::uint64_t written = 0;  // unpack: bytes the sink took, all of them whole blocks
    int error = 0;
    explicit operator bool() const noexcept { return code == unpack_status::done; }
};

// Where a block starts, from the index.
struct block_info {
    std::uint64_t frame_offset, coded_offset, lines_before;
    std::uint32_t frame_size, coded_size;
    unsigned head;                       // the first record's count
    std::span<const unsigned char> key;  // the first line's first bytes, up to 255
};

// Reads a packed file: opening checks the start, the seek table, the
// footer and the index; each block is read and checked on its own, from any
// number of threads, each with a block_reader of its own.
class FRONTCODE_API packed_file {
public:
    explicit packed_file(const positioned& in) noexcept;
    ~packed_file();
    packed_file(const packed_file&) = delete;
    packed_file& operator=(const packed_file&) = delete;

    unpack_result open() noexcept;

    std::uint64_t blocks() const noexcept;
    std::uint64_t lines() const noexcept;
    std::uint64_t coded_bytes() const noexcept;
    std::uint64_t stream_check() const noexcept;
    block_info block(std::uint64_t i) const noexcept;
    // The first block a line starting with `prefix`, or after it in byte
    // order, may be in (blocks() when there are none).
    std::uint64_t block_for(std::span<const unsigned char> prefix) const noexcept;

    struct state;

private:
    friend class block_reader;
    const positioned& in_;
    std::unique_ptr<state> s_;
};

// A decompression context and buffers for one thread.
class FRONTCODE_API block_reader {
public:
    block_reader() noexcept;
    ~block_reader();
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // Reads block i whole into `out` (its coded bytes), checking its frame
    // against the index, zstd's checksum, and every record: each count
    // within the line before, the first line against the block's key and
    // the last against the next block's head.
    unpack_result read(const packed_file& file, std::uint64_t i, std::vector<unsigned char>& out) noexcept;

    // Reads block i's frame and checks it against the index (its check
    // covers every byte of it, so what it decodes to is what was packed),
    // then decodes it a piece at a time, calling take(context, piece) with
    // each until take returns false or the block ends, where zstd's
    // checksum and the coded size are checked too: for a reader that
    // needs only the block's first lines.
    unpack_result stream(const packed_file& file, std::uint64_t i,
                         bool (*take)(void* context, std::span<const unsigned char> piece), void* context) noexcept;

    struct state;

private:
    unpack_result frame_of(const packed_file& file, std::uint64_t i) noexcept;
    std::unique_ptr<state> s_;
};

// Writes the coded stream of a packed file to `out` (or checks it only,
// where out is null) on `threads` threads (0: one per processor; at most
// 256): every block, the index, the footer and the stream's check. What reaches the
// sink before a failure is whole blocks, so whole records.
FRONTCODE_API unpack_result unpack(const positioned& in, sink* out, unsigned threads = 1);

// What a step of the in-order reader gives.
enum class unpack_step { more, done, failed };

// A packed file read in order as its bytes are pushed in (from a pipe),
// step-wise as the coders are driven (<frontcode/c.h> says how): each
// block is decoded and its records checked before any of it is handed out,
// and the index, footer and seek table, which come last, are held against
// what was seen, so damage found there is reported after the blocks are
// out. Memory: a block and the index. Calls never throw.
class FRONTCODE_API unpacker {
public:
    unpacker() noexcept;
    ~unpacker();
    unpacker(const unpacker&) = delete;
    unpacker& operator=(const unpacker&) = delete;

    // Hands checked coded bytes into out as it takes packed bytes from in;
    // end: in holds the file's last bytes. done once the whole file is
    // checked and handed out; failed: result() says why (and failed from
    // the start where its state could not be allocated).
    unpack_step unpack(frontcode_out& out, frontcode_in& in, bool end) noexcept;
    // Why it failed; `written` is the bytes of whole blocks handed out.
    const unpack_result& result() const noexcept;
    // Every byte handed out, of whole blocks or not.
    std::uint64_t produced() const noexcept;
    // Reads a new file.
    void reset() noexcept;

    struct state;

private:
    std::unique_ptr<state> s_;
};

// The same from a source read in order (a pipe), on the calling thread:
// each block is decoded and its records checked before it goes out, and
// the index, footer and seek table, which come last, are held against
// what was seen; damage found there is reported after the blocks are out.
FRONTCODE_API unpack_result unpack_stream(source& in, sink* out) noexcept;

// The coded stream of a packed file, as a source: each block checked as
// unpack checks it, and the stream's check at the end. Damage is a read
// error with EBADMSG, and result() says where.
class FRONTCODE_API packed_source final : public source {
public:
    explicit packed_source(const positioned& in) noexcept;
    ~packed_source();
    packed_source(const packed_source&) = delete;
    packed_source& operator=(const packed_source&) = delete;
    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;
    const unpack_result& result() const noexcept { return result_; }

    struct state;

private:
    std::unique_ptr<state> s_;
    unpack_result result_;
};

// The coded stream of a zstd file (frames one after another, skippable
// ones passed over), read from a descriptor's offset, as a source. A frame
// that fails zstd's checks, or is cut short, is a read error with EBADMSG.
class FRONTCODE_API zstd_source final : public source {
public:
    explicit zstd_source(int fd) noexcept;
    ~zstd_source();
    zstd_source(const zstd_source&) = delete;
    zstd_source& operator=(const zstd_source&) = delete;
    std::size_t read(std::span<unsigned char> into, int& error) noexcept override;
    bool damaged() const noexcept { return damaged_; }

    struct state;

private:
    int fd_;
    std::unique_ptr<state> s_;
    bool damaged_ = false;
};

// A prefix lookup (as look() in <frontcode/look.h>) in a packed file,
// through its index: only the blocks from the first that can hold a match
// are read, each checked as unpack checks it, until the lines pass the
// prefix. Damage ends it with what was found before written.
struct packed_look_result {
    unpack_result read;       // done, or why the lookup stopped
    std::uint64_t found = 0;  // lines written
};
FRONTCODE_API packed_look_result look_packed(const positioned& in, std::span<const unsigned char> prefix,
                                             sink& out) noexcept;
// The same in a zstd file of a coded stream without the packed index, read
// from the descriptor's offset; a frame that fails zstd's checks or is
// cut short is damage at damage_at::stream.
FRONTCODE_API packed_look_result look_zstd(int fd, std::span<const unsigned char> prefix, sink& out) noexcept;

}  // namespace frontcode
