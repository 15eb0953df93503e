// SPDX-License-Identifier: MIT
// Packed files' C interface: the packer and the in-order reader behind
// opaque handles, driven with the caller's buffers, and whole unpacks and
// lookups over descriptors. Built into a library of its own, which links
// the C++ runtime: no exception crosses into C.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <frontcode/pack.h>
#include <frontcode/packed.h>

#include "handles.h"

namespace {

// Packed bytes made but not yet handed out.
class held_sink final : public frontcode::sink {
public:
    std::vector<unsigned char> bytes;
    // Bytes before this offset have already gone to the caller, those from it on are still owed;
    // it never passes bytes.size().
    std::size_t handed = 0;

    // The vector's exception has to end here, as the function is noexcept. ENOMEM is the one error
    // this sink gives, which status_of relies on to tell lack of memory from a failed write.
    int write(std::span<const unsigned char> b) noexcept override {
        try {
            bytes.insert(bytes.end(), b.begin(), b.end());
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        return 0;
    }
    // Hands what it holds into out; whether all of it went.
    bool hand(frontcode_out& out) noexcept {
        // The smaller of what is owed and what fits. With 100 bytes held and room for 60, the
        // first call copies 60 and returns false; the next, given room for 60 again, copies the
        // last 40, empties the vector and returns true. With nothing held it copies nothing and
        // returns true.
        const std::size_t k = std::min(bytes.size() - handed, out.size - out.pos);
        if (k != 0) std::memcpy(static_cast<unsigned char*>(out.dst) + out.pos, bytes.data() + handed, k);
        out.pos += k;
        handed += k;
        if (handed < bytes.size()) return false;
        bytes.clear();
        handed = 0;
        return true;
    }
};

using frontcode::handles::descriptor_sink;
using frontcode::handles::given;

// Both positions must lie within their sizes, because the callers subtract pos from size unsigned:
// a pos past the end would wrap to a huge length and let memcpy run outside the buffer.
bool buffers_hold(const frontcode_out* out, const frontcode_in* in) {
    return out != nullptr && in != nullptr && given(out->dst, out->size) && given(in->src, in->size) &&
           out->pos <= out->size && in->pos <= in->size;
}

int status_of(const frontcode::pack_result& r) {
    using frontcode::pack_status;
    switch (r.code) {
    case pack_status::done: return FRONTCODE_DONE;
    case pack_status::not_coded: return FRONTCODE_NOT_CODED;
    case pack_status::record_too_long: return FRONTCODE_RECORD_TOO_LONG;
    case pack_status::read_error: return FRONTCODE_READ_ERROR;
    // The packer here writes to a held_sink, which fails only when its vector cannot grow, so
    // ENOMEM from a write is reported as memory and not as output trouble.
    case pack_status::write_error: return r.error == ENOMEM ? FRONTCODE_NO_MEMORY : FRONTCODE_WRITE_ERROR;
    case pack_status::compress_error: return FRONTCODE_COMPRESS_ERROR;
    case pack_status::out_of_memory: return FRONTCODE_NO_MEMORY;
    }
    return FRONTCODE_NO_MEMORY;
}

int status_of(const frontcode::unpack_result& r) {
    using frontcode::unpack_status;
    switch (r.code) {
    case unpack_status::done: return FRONTCODE_DONE;
    case unpack_status::not_packed: return FRONTCODE_NOT_PACKED;
    case unpack_status::damaged: return FRONTCODE_DAMAGED;
    case unpack_status::read_error: return FRONTCODE_READ_ERROR;
    case unpack_status::write_error: return FRONTCODE_WRITE_ERROR;
    case unpack_status::out_of_memory: return FRONTCODE_NO_MEMORY;
    }
    return FRONTCODE_NO_MEMORY;
}

int where_of(frontcode::damage_at where) {
    using frontcode::damage_at;
    switch (where) {
    case damage_at::none: return 0;
    case damage_at::start: return FRONTCODE_AT_START;
    case damage_at::seek_table: return FRONTCODE_AT_SEEK_TABLE;
    case damage_at::footer: return FRONTCODE_AT_FOOTER;
    case damage_at::index: return FRONTCODE_AT_INDEX;
    case damage_at::block: return FRONTCODE_AT_BLOCK;
    case damage_at::stream: return FRONTCODE_AT_STREAM;
    }
    return 0;
}

// Clears the whole report first, so where and block stay 0 unless the result is damage. A caller
// with a field of its own to set, such as found, must set it after this call.
void fill(frontcode_packed_report* report, const frontcode::unpack_result& r) {
    if (report == nullptr) return;
    *report = {};
    if (r.code == frontcode::unpack_status::damaged) {
        report->where = where_of(r.where);
        report->block = r.block;
    }
    report->blocks = r.blocks;
    report->written = r.written;
    report->error = r.error;
}

}  // namespace

struct frontcode_packer {
    frontcode::pack_options options;
    // core is built over this sink, so it is declared first: members are destroyed in reverse
    // order, and the packer goes before the sink it was given.
    held_sink held;
    std::optional<frontcode::packer> core;
    frontcode::pack_result failure;  // the error it stays in
    bool finished = false;
    unsigned long long produced = 0;

    // Serves both creation and reset: drops held bytes, the kept failure and the counts, then
    // builds a new packer from the unchanged options. If memory runs out, core stays empty and
    // failure says why, so the handle can still be freed, reported on or reset.
    bool start() noexcept {
        held.bytes.clear();
        held.handed = 0;
        failure = {};
        finished = false;
        produced = 0;
        core.reset();
        try {
            core.emplace(held, options);
        } catch (const std::bad_alloc&) {
            failure.code = frontcode::pack_status::out_of_memory;
            failure.error = ENOMEM;
            return false;
        }
        return true;
    }
};

struct frontcode_unpacker {
    frontcode::unpacker core;
    bool done = false;
};

extern "C" {

// The texts are string literals, valid for the life of the program and not to be freed. 0, which
// where_of gives for no damage, falls to the default.
const char* frontcode_damage_text(int where) {
    switch (where) {
    case FRONTCODE_AT_START: return "start of the packed file";
    case FRONTCODE_AT_SEEK_TABLE: return "seek table, or the file cut short";
    case FRONTCODE_AT_FOOTER: return "footer";
    case FRONTCODE_AT_INDEX: return "index";
    case FRONTCODE_AT_BLOCK: return "block";
    case FRONTCODE_AT_STREAM: return "the stream's check";
    default: return "unknown place";
    }
}

frontcode_packer* frontcode_packer_create(int level, unsigned threads, size_t block_size) {
    auto* p = new (std::nothrow) frontcode_packer;
    if (p == nullptr) return nullptr;
    p->options.level = level;
    p->options.threads = threads;
    p->options.block_size = block_size;
    if (!p->start()) {
        delete p;
        return nullptr;
    }
    return p;
}

void frontcode_packer_free(frontcode_packer* packer) { delete packer; }

void frontcode_packer_reset(frontcode_packer* packer) {
    // start's result has no way out of a void function; a failed restart shows at the next
    // frontcode_pack, which returns FRONTCODE_NO_MEMORY from the kept failure.
    if (packer != nullptr) packer->start();
}

int frontcode_pack(frontcode_packer* packer, frontcode_out* out, frontcode_in* in, int end) {
    if (packer == nullptr || !buffers_hold(out, in)) return FRONTCODE_BAD_ARGUMENT;
    // Once the end has been packed and all of it handed out, new input would belong to another
    // file, so it is refused until a reset.
    if (packer->finished && packer->held.bytes.empty() && in->pos < in->size) return FRONTCODE_BAD_ARGUMENT;
    // A piece of input at a time, so that what it makes is handed out
    // before more is taken.
    constexpr std::size_t piece = std::size_t{64} << 10;
    // Each round first empties held, then makes one step of progress. With 150 KiB of input and
    // enough room, the rounds take 64, 64 and 22 KiB; then, if end is set, one round finishes and
    // the last hands out the tail and returns FRONTCODE_DONE.
    for (;;) {
        const std::size_t before = out->pos;
        const bool all_out = packer->held.hand(*out);
        // Counts bytes when they reach the caller's buffer, not when the packer makes them, so
        // bytes still held are left out.
        packer->produced += out->pos - before;
        // Here the output is full. The other FRONTCODE_MORE below comes with all input taken, so
        // room left in out means that more input is wanted.
        if (!all_out) return FRONTCODE_MORE;
        // A failure is kept and returned again by later calls until a reset; the packer is not
        // touched after it. The test of core covers a restart that could not build one.
        if (packer->failure.code != frontcode::pack_status::done || !packer->core) return status_of(packer->failure);
        if (packer->finished) return FRONTCODE_DONE;
        frontcode::pack_result r;
        if (in->pos < in->size) {
            const std::size_t n = std::min(piece, in->size - in->pos);
            r = packer->core->write({static_cast<const unsigned char*>(in->src) + in->pos, n});
            in->pos += n;
        } else if (end) {
            r = packer->core->finish();
            // Set before the result is looked at, so finish is not called a second time on the
            // same packer. FRONTCODE_DONE waits for a later round, when held has been emptied.
            packer->finished = true;
        } else {
            return FRONTCODE_MORE;
        }
        if (!r) {
            packer->failure = r;
            packer->held.bytes.clear();  // never the start of a file that reads as whole
            packer->held.handed = 0;
            return status_of(r);
        }
    }
}

void frontcode_packer_report(const frontcode_packer* packer, frontcode_packed_report* report) {
    if (report == nullptr) return;
    *report = {};
    if (packer == nullptr) return;
    report->record = packer->failure.record;
    report->error = packer->failure.error;
    report->written = packer->produced;
}

unsigned long long frontcode_packer_produced(const frontcode_packer* packer) {
    return packer != nullptr ? packer->produced : 0;
}

frontcode_unpacker* frontcode_unpacker_create(void) {
    auto* u = new (std::nothrow) frontcode_unpacker;
    // The core's lack of memory shows in its result and not as a null pointer, so it is checked
    // here: the caller gets either a usable handle or null.
    if (u != nullptr && u->core.result().code == frontcode::unpack_status::out_of_memory) {
        delete u;
        return nullptr;
    }
    return u;
}

void frontcode_unpacker_free(frontcode_unpacker* unpacker) { delete unpacker; }

void frontcode_unpacker_reset(frontcode_unpacker* unpacker) {
    if (unpacker == nullptr) return;
    unpacker->core.reset();
    unpacker->done = false;
}

int frontcode_unpack(frontcode_unpacker* unpacker, frontcode_out* out, frontcode_in* in, int end) {
    if (unpacker == nullptr || !buffers_hold(out, in)) return FRONTCODE_BAD_ARGUMENT;
    if (unpacker->done && in->pos < in->size) return FRONTCODE_BAD_ARGUMENT;  // input after the end
    switch (unpacker->core.unpack(*out, *in, end != 0)) {
    case frontcode::unpack_step::more: return FRONTCODE_MORE;
    // Remembered so that a later call bringing more input is refused above, before the core sees
    // it.
    case frontcode::unpack_step::done: unpacker->done = true; return FRONTCODE_DONE;
    case frontcode::unpack_step::failed: break;
    }
    return status_of(unpacker->core.result());
}

void frontcode_unpacker_report(const frontcode_unpacker* unpacker, frontcode_packed_report* report) {
    if (report == nullptr) return;
    *report = {};
    if (unpacker != nullptr) fill(report, unpacker->core.result());
}

unsigned long long frontcode_unpacker_produced(const frontcode_unpacker* unpacker) {
    return unpacker != nullptr ? unpacker->core.produced() : 0;
}

int frontcode_unpack_fd(int fd, int out_fd, unsigned threads, frontcode_packed_report* report) {
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    frontcode::unpack_result r;
    // A descriptor that could not be set up for reading goes through the same result type as a
    // failed unpack, so the report and status below are made one way for both.
    if (error != 0) {
        r.code = frontcode::unpack_status::read_error;
        r.error = error;
    } else {
        descriptor_sink sink(out_fd);
        try {
            // A negative out_fd means no output: a null sink is passed instead of one over the
            // descriptor.
            r = frontcode::unpack(file, out_fd >= 0 ? &sink : nullptr, threads);
        } catch (...) {  // threads that could not start
            r = {};
            r.code = frontcode::unpack_status::out_of_memory;
            r.error = ENOMEM;
        }
    }
    fill(report, r);
    return status_of(r);
}

int frontcode_look_packed_fd(int fd, const void* prefix, size_t prefix_size, int out_fd,
                             frontcode_packed_report* report) {
    if (!given(prefix, prefix_size)) return FRONTCODE_BAD_ARGUMENT;
    int error = 0;
    const frontcode::fd_positioned file(fd, error);
    frontcode::packed_look_result r;
    if (error != 0) {
        r.read.code = frontcode::unpack_status::read_error;
        r.read.error = error;
    } else {
        descriptor_sink sink(out_fd);
        r = frontcode::look_packed(file, {static_cast<const unsigned char*>(prefix), prefix_size}, sink);
    }
    fill(report, r.read);
    // Has to follow fill, which zeroes the whole report and would wipe found.
    if (report != nullptr) report->found = r.found;
    return status_of(r.read);
}

}  // extern "C"
