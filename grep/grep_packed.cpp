// SPDX-License-Identifier: MIT
// Fixed-string searches in packed files: the blocks read and checked one
// after another, their coded bytes handed to one grepper, so that a line's
// search goes on from the line before across a block's edge.
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <frontcode/grep.h>
#include <frontcode/pack.h>

namespace frontcode {

namespace {

constexpr std::size_t output_size = std::size_t{256} << 10;

struct feeder {
    grepper g;
    sink& out;
    std::vector<unsigned char> buffer = std::vector<unsigned char>(output_size);
    std::vector<unsigned char> carried;  // a last record without its line feed, until the end
    frontcode_out o{buffer.data(), buffer.size(), 0};

    feeder(std::span<const pattern> patterns, grep_options options, sink& s) : g(patterns, options), out(s) {}

    // Writes the lines that stand whole in the buffer (all with `all`).
    bool flush(packed_grep_result& r, bool all) {
        std::size_t n = o.pos;
        if (!all)
            while (n != 0 && buffer[n - 1] != record_end) --n;
        if (n == 0 && !all) n = o.pos == o.size ? o.pos : 0;  // one line fills it all
        if (n == 0) return true;
        if (const int e = out.write({buffer.data(), n}); e != 0) {
            r.read.code = unpack_status::write_error;
            r.read.error = e;
            return false;
        }
        std::memmove(buffer.data(), buffer.data() + n, o.pos - n);
        o.pos -= n;
        return true;
    }

    // Hands a block's bytes to the grepper; false when the search is over
    // (a count reached) or a write failed.
    bool feed(std::span<const unsigned char> bytes, bool end, packed_grep_result& r) {
        if (!carried.empty()) {
            carried.insert(carried.end(), bytes.begin(), bytes.end());
            bytes = carried;
        }
        frontcode_in in{bytes.data(), bytes.size(), 0};
        step_status step;
        for (;;) {
            step = g.grep(o, in, end);
            if (step == step_status::done || o.pos != o.size) break;
            if (!flush(r, false)) return false;
        }
        r.selected = g.selected();
        std::vector<unsigned char> rest(bytes.begin() + static_cast<std::ptrdiff_t>(in.pos), bytes.end());
        carried.swap(rest);
        return flush(r, step == step_status::done) && step == step_status::more;
    }
};

}  // namespace

packed_grep_result grep_packed(const positioned& in, std::span<const pattern> patterns, grep_options options,
                               sink& out) noexcept try {
    packed_grep_result r;
    packed_file file(in);
    r.read = file.open();
    if (!r.read) return r;
    feeder f(patterns, options, out);
    block_reader reader;
    std::vector<unsigned char> coded;
    const std::uint64_t blocks = file.blocks();
    bool going = true;
    for (std::uint64_t b = 0; b < blocks && going; ++b) {
        if (unpack_result got = reader.read(file, b, coded); !got) {
            got.blocks = blocks;
            r.read = got;
            f.flush(r, false);
            return r;
        }
        going = f.feed(coded, false, r);
        if (!r.read) return r;
    }
    if (going) f.feed({}, true, r);  // the stream's end ends the last line
    return r;
} catch (const std::bad_alloc&) {
    packed_grep_result r;
    r.read.code = unpack_status::out_of_memory;
    r.read.error = ENOMEM;
    return r;
}

}  // namespace frontcode
