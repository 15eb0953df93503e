// SPDX-License-Identifier: MIT
// Packed files and zstd files read as sources of their coded stream, for
// the merge and anything else that reads a coded stream in order.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include <xxhash.h>
#include <zstd.h>

#include <frontcode/pack.h>

namespace frontcode {

struct packed_source::state {
    packed_file file;
    block_reader reader;
    std::vector<unsigned char> block;
    std::size_t at = 0;
    std::uint64_t next = 0;
    bool opened = false;
    XXH3_state_t* stream = XXH3_createState();

    explicit state(const positioned& in) : file(in) {}
    ~state() { XXH3_freeState(stream); }
};

packed_source::packed_source(const positioned& in) noexcept {
    try {
        s_ = std::make_unique<state>(in);
    } catch (const std::bad_alloc&) {}
}
packed_source::~packed_source() = default;

std::size_t packed_source::read(std::span<unsigned char> into, int& error) noexcept {
    auto failed = [&](const unpack_result& r) -> std::size_t {
        result_ = r;
        error = r.code == unpack_status::read_error || r.code == unpack_status::out_of_memory ? r.error : EBADMSG;
        return 0;
    };
    if (!result_) return failed(result_);
    if (!s_ || s_->stream == nullptr) {
        unpack_result r;
        r.code = unpack_status::out_of_memory;
        r.error = ENOMEM;
        return failed(r);
    }
    state& s = *s_;
    if (!s.opened) {
        if (const unpack_result r = s.file.open(); !r) return failed(r);
        XXH3_64bits_reset(s.stream);
        s.opened = true;
    }
    while (s.at == s.block.size()) {
        if (s.next == s.file.blocks()) {
            if (XXH3_64bits_digest(s.stream) != s.file.stream_check()) {
                unpack_result r;
                r.code = unpack_status::damaged;
                r.where = damage_at::stream;
                r.blocks = s.file.blocks();
                return failed(r);
            }
            return 0;
        }
        if (const unpack_result r = s.reader.read(s.file, s.next, s.block); !r) return failed(r);
        XXH3_64bits_update(s.stream, s.block.data(), s.block.size());
        ++s.next;
        s.at = 0;
    }
    const std::size_t n = std::min(into.size(), s.block.size() - s.at);
    std::memcpy(into.data(), s.block.data() + s.at, n);
    s.at += n;
    return n;
}

struct zstd_source::state {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<unsigned char> input = std::vector<unsigned char>(ZSTD_DStreamInSize());
    ZSTD_inBuffer in{input.data(), 0, 0};
    std::size_t hint = 0;  // not 0 while a frame is unfinished
    bool ended = false;
    ~state() { ZSTD_freeDCtx(dctx); }
};

zstd_source::zstd_source(int fd) noexcept : fd_(fd) {
    try {
        s_ = std::make_unique<state>();
    } catch (const std::bad_alloc&) {}
}
zstd_source::~zstd_source() = default;

std::size_t zstd_source::read(std::span<unsigned char> into, int& error) noexcept {
    if (!s_ || s_->dctx == nullptr) {
        error = ENOMEM;
        return 0;
    }
    state& s = *s_;
    for (;;) {
        if (s.in.pos == s.in.size && !s.ended) {
            const ssize_t n = ::read(fd_, s.input.data(), s.input.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                return 0;
            }
            s.in = {s.input.data(), static_cast<std::size_t>(n), 0};
            s.ended = n == 0;
        }
        if (s.ended && s.in.pos == s.in.size) {
            if (s.hint != 0) {
                damaged_ = true;
                error = EBADMSG;  // cut inside a frame
            }
            return 0;
        }
        ZSTD_outBuffer out{into.data(), into.size(), 0};
        s.hint = ZSTD_decompressStream(s.dctx, &out, &s.in);
        if (ZSTD_isError(s.hint)) {
            damaged_ = true;
            error = EBADMSG;
            return 0;
        }
        if (out.pos != 0) return out.pos;
    }
}

}  // namespace frontcode
