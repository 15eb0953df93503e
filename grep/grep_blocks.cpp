// SPDX-License-Identifier: MIT
// Searches on threads: the pieces are searched by the threads (the calling
// one too), each into a slot's buffer of a fixed size, and written in
// order by whoever ends the piece whose turn it is. A piece is taken only
// when its slot's piece before it has been written, so at most `ahead`
// pieces wait, and the slots' buffers are reused: no memory is mapped or
// given back while the search runs (new pages for each piece's lines cost
// more than the threads saved, where many lines are written).
#include "grep_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "../look/look_index.h"
#include "mapped.h"

namespace frontcode {
namespace {

// A piece of a coded list: its first record follows a restart point.
constexpr std::size_t piece_size = std::size_t{256} << 10;
constexpr unsigned most_threads = 8;
// A thread a piece, up to most_threads: on the paths of one copy of a
// system (5.9 MB coded) and a fifth of it, eight threads beat four and
// four beat one, once starting a thread costs no change to the mappings.
constexpr std::uint64_t bytes_a_thread = piece_size;
constexpr std::size_t slots_a_thread = 2;
constexpr std::size_t slot_room = std::size_t{256} << 10;
constexpr std::size_t stack_size = std::size_t{1} << 20, guard_size = std::size_t{64} << 10;
static_assert(slot_room % guard_size == 0 && stack_size % guard_size == 0, "whole pages of any size up to 64 KiB");

// The pieces in flight and their order. A piece whose lines fit its slot
// is left there, done, for whoever writes next; one whose lines fill its
// slot waits for its turn (every piece before it written) and then writes
// as it goes, so a slot never grows. Whoever ends the piece being written
// writes the done ones after it.
struct slot_turn {
    pthread_cond_t cond;
    bool waiting;
};

struct runner {
    piece_search search;
    std::size_t count, ahead;
    piece_output* slots;  // `ahead` of them; piece k fills slot k % ahead
    unsigned char* done;  // a flag a piece, under the lock
    bool (*write)(void*, std::span<const unsigned char>);
    void* write_context;
    // Wake-ups cost much (on a virtual machine an interrupt between
    // processors each): a searcher is woken only when a slot it waits for
    // is free, or its turn to write has come.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t slot_free = PTHREAD_COND_INITIALIZER;
    slot_turn* turns = nullptr;         // a slot's piece waits for its turn on its own
    std::size_t next = 0, written = 0;  // under the lock: pieces taken, pieces written
    unsigned waiting = 0;
    bool stop = false;
    grep_result result{};    // under the lock
    std::size_t failed = 0;  // the piece that failed, or count

    // Whether a piece can be taken now (under the lock).
    bool can_take() const noexcept { return !stop && next < count && next < written + ahead; }

    // Writes bytes of the piece whose turn it is, outside the lock; false
    // (the search stopped) when the write failed.
    bool put(std::span<const unsigned char> bytes) noexcept {
        if (bytes.empty() || write(write_context, bytes)) return true;
        pthread_mutex_lock(&lock);
        stop = true;
        pthread_cond_broadcast(&slot_free);
        wake_turns();
        pthread_mutex_unlock(&lock);
        return false;
    }

    // Waits (under the lock) for piece k's turn; false if the search stopped.
    bool wait_turn(std::size_t k) noexcept {
        slot_turn& t = turns[k % ahead];
        while (!stop && written != k) {
            t.waiting = true;
            pthread_cond_wait(&t.cond, &lock);
            t.waiting = false;
        }
        return !stop;
    }

    // Wakes every piece waiting for its turn, to end (under the lock).
    void wake_turns() noexcept {
        for (std::size_t s = 0; s < ahead; ++s)
            if (turns[s].waiting) pthread_cond_signal(&turns[s].cond);
    }

    // Piece k, its turn come and its lines all in its slot, written, and
    // then the done pieces after it; called under the lock, left under it.
    void finish_from(std::size_t k) noexcept {
        for (; k < count && done[k] && !stop; ++k) {
            piece_output& p = slots[k % ahead];
            if (p.error != 0) {
                result.code = p.error == ENOMEM ? status::out_of_memory : status::read_error;
                result.error = p.error;
                failed = k;
                stop = true;
                break;
            }
            pthread_mutex_unlock(&lock);
            const bool ok = put({p.bytes, p.size});
            pthread_mutex_lock(&lock);
            if (!ok) break;
            result.selected += p.selected;
            result.lines += p.lines;
            result.line_bytes += p.line_bytes;
            result.scanned += p.scanned;
            written = k + 1;
        }
        if (stop || written == count || waiting != 0) pthread_cond_broadcast(&slot_free);
        if (stop)
            wake_turns();
        else if (written < count && turns[written % ahead].waiting)
            pthread_cond_signal(&turns[written % ahead].cond);
    }

    // A full slot of piece k: its whole lines written once its turn comes,
    // the unended rest kept; false if the search stopped.
    static bool flush(void* context, piece_output& p) noexcept {
        auto& r = *static_cast<runner*>(static_cast<flush_context*>(context)->r);
        const std::size_t k = static_cast<flush_context*>(context)->k;
        pthread_mutex_lock(&r.lock);
        const bool turn = r.wait_turn(k);
        pthread_mutex_unlock(&r.lock);
        if (!turn) return false;
        std::size_t n = p.size;
        while (n != 0 && p.bytes[n - 1] != record_end) --n;
        if (n == 0) n = p.size;  // one line fills it all
        if (!r.put({p.bytes, n})) return false;
        std::memmove(p.bytes, p.bytes + n, p.size - n);
        p.size -= n;
        return true;
    }

    struct flush_context {
        runner* r;
        std::size_t k;
    };

    void run_piece(std::size_t k, unsigned worker) noexcept {
        piece_output& slot = slots[k % ahead];
        slot.size = 0;
        slot.selected = slot.lines = slot.line_bytes = slot.scanned = 0;
        slot.error = 0;
        flush_context at{this, k};
        slot.flush = &runner::flush;
        slot.flush_context = &at;
        search.search(search.context, k, worker, slot);
        pthread_mutex_lock(&lock);
        done[k] = 1;
        if (written == k) finish_from(k);
        pthread_mutex_unlock(&lock);
    }
};

struct worker_start {
    runner* r;
    unsigned worker;
};

void* work(void* context) noexcept {
    const worker_start start = *static_cast<worker_start*>(context);
    runner& r = *start.r;
    for (;;) {
        pthread_mutex_lock(&r.lock);
        while (!r.stop && r.next < r.count && !r.can_take()) {
            ++r.waiting;
            pthread_cond_wait(&r.slot_free, &r.lock);
            --r.waiting;
        }
        if (!r.can_take()) {
            pthread_mutex_unlock(&r.lock);
            return nullptr;
        }
        const std::size_t k = r.next++;
        pthread_mutex_unlock(&r.lock);
        r.run_piece(k, start.worker);
    }
}

// The pieces of a coded list between restart points of its index: piece
// k starts at the restart point before its share of the list, found by
// the thread that searches it (the pages it reads are that thread's to
// fault in, not the calling thread's before any other starts), so pieces
// may be empty. Where an entry cannot be read, the piece starts where the
// one before it does.
struct coded_search {
    std::span<const unsigned char> coded;
    std::span<const pattern> patterns;
    grep_options options;
    restart_table table;
    std::size_t count;

    // Where piece k starts, and the line before it there (unless at 0).
    // A point is taken only past the share before piece k's: each entry's
    // check does not cover where it stands in the index, so entries out
    // of order could otherwise start a piece after the next one.
    std::size_t start_of(std::size_t k, restart_point& point) const noexcept {
        const std::size_t share = coded.size() / count;
        for (; k != 0; --k)
            if (restart_before(table, coded, share * k, point) && point.offset > share * (k - 1))
                return static_cast<std::size_t>(point.offset);
        return 0;
    }

    static void search(void* context, std::size_t k, unsigned, piece_output& into) noexcept {
        auto& s = *static_cast<coded_search*>(context);
        // Under this thread's own guard: a file cut short fails the piece.
        struct job {
            coded_search* s;
            std::size_t k;
            piece_output* into;
            static void run(void* context) noexcept {
                auto& j = *static_cast<job*>(context);
                const coded_search& s = *j.s;
                restart_point point, next;
                const std::size_t from = s.start_of(j.k, point);
                const std::size_t to = j.k + 1 < s.count ? s.start_of(j.k + 1, next) : s.coded.size();
                if (from == to) return;
                grepper g(s.patterns, s.options);
                if (from != 0) g.resume(point.head, point.length);
                grep_into(g, {s.coded.data() + from, to - from, 0}, *j.into);
            }
        } j{&s, k, &into};
        bus_guard guard{{}, s.coded.data(), s.coded.data() + s.coded.size()};
        if (!guarded(guard, &job::run, &j)) into.error = EIO;
    }
};

}  // namespace

void grep_into(grepper& g, frontcode_in in, piece_output& into) noexcept {
    for (;;) {
        frontcode_out out{into.bytes, into.room, into.size};
        const step_status status = g.grep(out, in, true);
        into.size = out.pos;
        if (status == step_status::done) break;
        if (!into.flush(into.flush_context, into)) {
            into.error = ECANCELED;  // stopped by another piece
            return;
        }
    }
    into.selected = g.selected();
    into.lines = g.lines();
    into.line_bytes = g.line_bytes();
    into.scanned = g.scanned();
}

unsigned threads_for(unsigned asked, std::uint64_t coded) noexcept {
    if (asked != 0) return asked;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const std::uint64_t by_size = std::max<std::uint64_t>(1, coded / bytes_a_thread);
    return static_cast<unsigned>(std::min<std::uint64_t>(by_size, std::clamp<long>(online, 1, most_threads)));
}

bool search_in_order(std::size_t count, unsigned threads, piece_search search,
                     bool (*write)(void*, std::span<const unsigned char>), void* write_context, grep_result& result,
                     std::size_t& failed) noexcept {
    threads = std::clamp<unsigned>(threads, 1, most_threads * 16);
    const std::size_t ahead = std::max<std::size_t>(1, std::min<std::size_t>(count, slots_a_thread * threads));
    auto* slots = static_cast<piece_output*>(std::calloc(ahead, sizeof(piece_output)));
    auto* done = static_cast<unsigned char*>(std::calloc(std::max<std::size_t>(count, 1), 1));
    if (slots == nullptr || done == nullptr) {
        std::free(slots);
        std::free(done);
        return false;
    }
    // The slots' buffers and the threads' stacks (each above a guard page)
    // in one mapping, made before any thread starts and given back once
    // all have ended: its pages are touched only where used, and a mapping
    // changed while threads run costs an interrupt on each processor they
    // ran on (a thread's own stack, given back as it ends, or a buffer).
    const std::size_t stacks = threads > 1 ? std::size_t{threads - 1} * stack_size : 0;
    const std::size_t region_size = stacks + ahead * slot_room;
    void* const mapped = mmap(nullptr, region_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* turns = static_cast<slot_turn*>(std::calloc(ahead, sizeof(slot_turn)));
    if (turns == nullptr || mapped == MAP_FAILED) {
        if (mapped != MAP_FAILED) munmap(mapped, region_size);
        std::free(turns);
        std::free(slots);
        std::free(done);
        return false;
    }
    auto* const region = static_cast<unsigned char*>(mapped);
    for (std::size_t s = 0; s < ahead; ++s) {
        slots[s].bytes = region + stacks + s * slot_room;
        slots[s].room = slot_room;
    }
    for (std::size_t t = 0; t + 1 < threads; ++t) (void)mprotect(region + t * stack_size, guard_size, PROT_NONE);
    for (std::size_t s = 0; s < ahead; ++s) pthread_cond_init(&turns[s].cond, nullptr);
    runner r{search, count, ahead, slots, done, write, write_context};
    r.turns = turns;
    r.failed = count;
    result = {};
    // The calling thread searches too, as worker 0.
    pthread_t workers[most_threads * 16];
    worker_start starts[most_threads * 16];
    unsigned started = 0;
    if (threads > 1) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            while (started < threads - 1 && started + 1 < count) {
                starts[started] = {&r, started + 1};
                unsigned char* const stack = region + started * stack_size + guard_size;
                if (pthread_attr_setstack(&attributes, stack, stack_size - guard_size) != 0 ||
                    pthread_create(&workers[started], &attributes, &work, &starts[started]) != 0)
                    break;
                ++started;
            }
            pthread_attr_destroy(&attributes);
        }
    }
    worker_start self{&r, 0};
    work(&self);
    for (unsigned t = 0; t < started; ++t) pthread_join(workers[t], nullptr);
    // A failed write has said why in `result` itself; a piece's failure is
    // the search's.
    result.selected = r.result.selected;
    result.lines = r.result.lines;
    result.line_bytes = r.result.line_bytes;
    result.scanned = r.result.scanned;
    if (r.result.code != status::done) {
        result.code = r.result.code;
        result.error = r.result.error;
    }
    failed = r.failed;
    for (std::size_t s = 0; s < ahead; ++s) pthread_cond_destroy(&turns[s].cond);
    munmap(region, region_size);
    std::free(turns);
    std::free(slots);
    std::free(done);
    return true;
}

bool grep_blocks(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const pattern> patterns, grep_options options, unsigned threads, grep_result& result,
                 bool (*write)(void*, std::span<const unsigned char>), void* context) noexcept {
    threads = threads_for(threads, coded.size());
    // One thread, a list too small to cut, a count to stop at (the pieces
    // cannot know where it falls), or no index that describes the list.
    if (threads < 2 || coded.size() < 2 * piece_size || options.max_count != UINT64_MAX) return false;
    coded_search s{coded, patterns, options, {}, coded.size() / piece_size};
    if (!open_restarts(coded, time, index, s.table)) return false;
    std::size_t failed = 0;
    const bool ran = search_in_order(s.count, threads, {&coded_search::search, &s}, write, context, result, failed);
    if (ran) result.indexed = true;
    return ran;
}

}  // namespace frontcode
