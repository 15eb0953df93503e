// SPDX-License-Identifier: MIT
// Prefix lookups in packed files, through their own index (only the blocks
// that can hold the answer are read, each checked), and in plain zstd files
// of a coded stream, read from their start.
#include <algorithm>
#include <cerrno>
#include <new>
#include <vector>

#include <unistd.h>

#include <zstd.h>

#include <frontcode/look.h>
#include <frontcode/pack.h>

#include "pack_results.h"

namespace frontcode {

namespace {

constexpr std::size_t output_size = std::size_t{64} << 10;

// Hands `bytes` to the looker, writing what it finds through a buffer;
// false on a write error (set in r). r.found counts the lines of the
// buffers written, so that a failed write leaves only those counted.
struct feeder {
    looker lookup;
    sink& out;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(output_size);
    frontcode_out o{buffer.data(), buffer.size(), 0};

    feeder(std::span<const unsigned char> prefix, sink& s) : lookup(prefix), out(s) {}

    bool flush(packed_look_result& r) {
        if (o.pos == 0) return true;
        if (const int e = out.write({buffer.data(), o.pos}); e != 0) {
            r.read.code = unpack_status::write_error;
            r.read.error = e;
            return false;
        }
        r.found += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + o.pos, '\n'));
        o.pos = 0;
        return true;
    }

    // Returns whether the lookup goes on past these bytes.
    bool feed(std::span<const unsigned char> bytes, bool end, packed_look_result& r) {
        frontcode_in in{bytes.data(), bytes.size(), 0};
        step_status step;
        do {
            step = lookup.look(o, in, end);
            if ((o.pos == o.size || step == step_status::done) && !flush(r)) return false;
        } while (step == step_status::more && (in.pos < in.size || end));
        return step == step_status::more && flush(r);
    }
};

}  // namespace

packed_look_result look_packed(const positioned& in, std::span<const unsigned char> prefix, sink& out) noexcept try {
    packed_look_result r;
    packed_file file(in);
    r.read = file.open();
    if (!r.read) return r;
    const std::uint64_t blocks = file.blocks();
    feeder f(prefix, out);
    std::uint64_t b = file.block_for(prefix);
    if (b == blocks) return r;
    const block_info first = file.block(b);
    f.lookup.resume(first.key.first(first.head), first.head);
    // Each block decoded only as far as the lookup needs it.
    block_reader reader;
    struct feeding {
        feeder& f;
        packed_look_result& r;
        bool last = false, going = true;
    } feed{f, r};
    auto take = [](void* context, std::span<const unsigned char> piece) {
        auto& fd = *static_cast<feeding*>(context);
        fd.going = fd.f.feed(piece, false, fd.r);
        return fd.going;
    };
    for (; b < blocks && feed.going; ++b) {
        if (unpack_result got = reader.stream(file, b, take, &feed); !got) {
            got.blocks = blocks;
            r.read = got;
            f.flush(r);
            return r;
        }
    }
    if (feed.going) f.feed({}, true, r);  // the stream's end ends the last line
    return r;
} catch (const std::bad_alloc&) {
    packed_look_result r;
    r.read = pack_detail::out_of_memory();
    return r;
}

packed_look_result look_zstd(int fd, std::span<const unsigned char> prefix, sink& out) noexcept try {
    packed_look_result r;
    feeder f(prefix, out);
    struct dctx_free {
        void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
    };
    std::unique_ptr<ZSTD_DCtx, dctx_free> dctx(ZSTD_createDCtx());
    std::vector<unsigned char> input(ZSTD_DStreamInSize()), decoded(ZSTD_DStreamOutSize());
    if (!dctx) throw std::bad_alloc();
    std::size_t hint = 1;  // 0 once a frame has ended where the input does
    for (;;) {
        ssize_t n = read(fd, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.read.code = unpack_status::read_error;
            r.read.error = errno;
            return r;
        }
        if (n == 0) {
            if (hint != 0) {  // cut inside a frame
                r.read.code = unpack_status::damaged;
                r.read.where = damage_at::stream;
                f.flush(r);
                return r;
            }
            f.feed({}, true, r);
            return r;
        }
        ZSTD_inBuffer zin{input.data(), static_cast<std::size_t>(n), 0};
        while (zin.pos < zin.size) {
            ZSTD_outBuffer zout{decoded.data(), decoded.size(), 0};
            hint = ZSTD_decompressStream(dctx.get(), &zout, &zin);
            if (ZSTD_isError(hint)) {
                r.read.code = unpack_status::damaged;
                r.read.where = damage_at::stream;
                f.flush(r);
                return r;
            }
            if (!f.feed({decoded.data(), zout.pos}, false, r)) return r;
        }
    }
} catch (const std::bad_alloc&) {
    packed_look_result r;
    r.read = pack_detail::out_of_memory();
    return r;
}

}  // namespace frontcode
