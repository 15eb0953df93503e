// SPDX-License-Identifier: MIT
// The search of an indexed list on threads: the list is cut at restart
// points of its index into pieces, each searched by a grepper resumed
// after the line before it, into a buffer of its own, and the pieces'
// lines are written in order as they are done. At most a few pieces a
// thread are ahead of the writing, so memory stays bounded.
#include "grep_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "../look/look_index.h"
#include "mapped.h"

namespace frontcode {
namespace {

constexpr std::size_t smallest_piece = std::size_t{256} << 10;
constexpr std::size_t pieces_a_thread = 4;
constexpr unsigned most_threads = 8;
constexpr std::size_t first_room = std::size_t{64} << 10;

struct piece {
    std::size_t from = 0, to = 0;
    restart_point point;  // the line before from, unless from is 0
    unsigned char* out = nullptr;
    std::size_t size = 0, room = 0;
    std::uint64_t selected = 0, lines = 0, line_bytes = 0, scanned = 0;
    int error = 0;
    bool done = false;  // under the lock
};

struct shared {
    std::span<const unsigned char> coded;
    std::span<const pattern> patterns;
    grep_options options;
    piece* pieces;
    std::size_t count;
    std::size_t ahead;  // pieces that may be taken past the last written
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    std::size_t next = 0, written = 0;  // under the lock
    bool stop = false;
};

// Searches one piece into its own buffer, grown as lines come.
void search(shared& s, piece& p) noexcept {
    p.size = 0;
    grepper g(s.patterns, s.options);
    if (p.from != 0) g.resume(p.point.head, p.point.length);
    frontcode_in in{s.coded.data() + p.from, p.to - p.from, 0};
    for (;;) {
        if (p.room - p.size < first_room) {
            const std::size_t room = std::max(2 * p.room, first_room);
            auto* more = static_cast<unsigned char*>(std::realloc(p.out, room));
            if (more == nullptr) {
                p.error = ENOMEM;
                return;
            }
            p.out = more;
            p.room = room;
        }
        frontcode_out out{p.out, p.room, p.size};
        const step_status status = g.grep(out, in, true);
        p.size = out.pos;
        if (status == step_status::done) break;
    }
    p.selected = g.selected();
    p.lines = g.lines();
    p.line_bytes = g.line_bytes();
    p.scanned = g.scanned();
}

void* work(void* context) noexcept {
    auto& s = *static_cast<shared*>(context);
    for (;;) {
        pthread_mutex_lock(&s.lock);
        while (!s.stop && s.next < s.count && s.next >= s.written + s.ahead) pthread_cond_wait(&s.changed, &s.lock);
        if (s.stop || s.next == s.count) {
            pthread_mutex_unlock(&s.lock);
            return nullptr;
        }
        piece& p = s.pieces[s.next++];
        pthread_mutex_unlock(&s.lock);
        // Under this thread's own guard: a file cut short fails the piece.
        struct job {
            shared* s;
            piece* p;
            static void run(void* context) noexcept {
                auto& j = *static_cast<job*>(context);
                search(*j.s, *j.p);
            }
        } j{&s, &p};
        bus_guard guard{{}, s.coded.data(), s.coded.data() + s.coded.size()};
        if (!guarded(guard, &job::run, &j)) p.error = EIO;
        pthread_mutex_lock(&s.lock);
        p.done = true;
        pthread_cond_broadcast(&s.changed);
        pthread_mutex_unlock(&s.lock);
    }
}

unsigned threads_for(unsigned asked) noexcept {
    if (asked != 0) return asked;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<unsigned>(std::clamp<long>(online, 1, most_threads));
}

}  // namespace

bool grep_blocks(std::span<const unsigned char> coded, std::span<const unsigned char> index, const file_time* time,
                 std::span<const pattern> patterns, grep_options options, unsigned threads, grep_result& result,
                 bool (*write)(void*, std::span<const unsigned char>), void* context) noexcept {
    threads = threads_for(threads);
    // One thread, a list too small to cut, a count to stop at (the pieces
    // cannot know where it falls), or no index that describes the list.
    if (threads < 2 || coded.size() < 2 * smallest_piece || options.max_count != UINT64_MAX) return false;
    restart_table table;
    if (!open_restarts(coded, time, index, table)) return false;
    const std::size_t wanted = std::min<std::size_t>(threads * pieces_a_thread, coded.size() / smallest_piece);
    auto* pieces = static_cast<piece*>(std::calloc(wanted, sizeof(piece)));
    if (pieces == nullptr) return false;
    std::size_t count = 0;
    for (std::size_t k = 0; k < wanted; ++k) {
        piece& p = pieces[count];
        p = piece{};
        if (k != 0) {
            const std::uint64_t target = coded.size() / wanted * k;
            if (!restart_before(table, coded, target, p.point)) continue;
            p.from = static_cast<std::size_t>(p.point.offset);
            if (p.from <= pieces[count - 1].from) continue;
            pieces[count - 1].to = p.from;
        }
        ++count;
    }
    pieces[count - 1].to = coded.size();
    if (count < 2) {
        std::free(pieces);
        return false;
    }
    shared s{coded, patterns, options, pieces, count, 2 * std::size_t{threads}};
    pthread_t workers[most_threads * 16];
    const unsigned started_most = std::min<unsigned>(threads, std::size(workers));
    unsigned started = 0;
    while (started < started_most && pthread_create(&workers[started], nullptr, &work, &s) == 0) ++started;
    if (started == 0) {
        std::free(pieces);
        return false;
    }
    result = {};
    result.indexed = true;
    for (std::size_t k = 0; k < count; ++k) {
        piece& p = pieces[k];
        pthread_mutex_lock(&s.lock);
        while (!p.done) pthread_cond_wait(&s.changed, &s.lock);
        pthread_mutex_unlock(&s.lock);
        bool ok = p.error == 0;
        if (!ok) {
            result.code = status::read_error;
            result.error = p.error;
        } else if (p.size != 0) {
            ok = write(context, {p.out, p.size});
        }
        std::free(p.out);
        p.out = nullptr;
        result.selected += p.selected;
        result.lines += p.lines;
        result.line_bytes += p.line_bytes;
        result.scanned += p.scanned;
        pthread_mutex_lock(&s.lock);
        s.written = k + 1;
        s.stop = !ok;
        pthread_cond_broadcast(&s.changed);
        pthread_mutex_unlock(&s.lock);
        if (!ok) break;
    }
    for (unsigned t = 0; t < started; ++t) pthread_join(workers[t], nullptr);
    for (std::size_t k = 0; k < count; ++k) std::free(pieces[k].out);
    std::free(pieces);
    return true;
}

}  // namespace frontcode
