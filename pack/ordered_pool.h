// SPDX-License-Identifier: MIT
// Jobs done on worker threads and taken back in the order they were given:
// a ring of slots, each job's buffers kept for the next job in its slot.
#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace frontcode::pack_detail {

// Work is called as work(job, worker) on a worker thread, for each job in
// turn; the caller fills a slot (`next`), gives it (`give`), and takes
// jobs back in order (`oldest`, then `done_with`).
template <class Job, class Work>
class ordered_pool {
public:
    // Throws std::system_error if a thread cannot be started.
    ordered_pool(unsigned threads, std::size_t depth, Work work) : slots_(depth), work_(work) {
        assert(threads > 0 && depth >= threads);
        try {
            for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this, t] { serve(t); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ordered_pool() { stop(); }
    ordered_pool(const ordered_pool&) = delete;
    ordered_pool& operator=(const ordered_pool&) = delete;

    bool full() const noexcept { return given_ - taken_ == slots_.size(); }
    bool empty() const noexcept { return given_ == taken_; }
    Job& next() noexcept {
        assert(!full());
        return slots_[given_ % slots_.size()].job;
    }
    void give() {
        {
            std::lock_guard lock(mutex_);
            ++given_;
        }
        wake_workers_.notify_one();
    }
    // Waits for the oldest job given and not yet taken back.
    Job& oldest() {
        assert(!empty());
        slot& s = slots_[taken_ % slots_.size()];
        std::unique_lock lock(mutex_);
        wake_caller_.wait(lock, [&] { return s.done; });
        return s.job;
    }
    void done_with() {
        std::lock_guard lock(mutex_);
        slots_[taken_ % slots_.size()].done = false;
        ++taken_;
    }

private:
    struct slot {
        Job job;
        bool done = false;
    };

    void serve(unsigned worker) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_workers_.wait(lock, [&] { return stopping_ || started_ < given_; });
            if (stopping_) return;
            slot& s = slots_[started_++ % slots_.size()];
            lock.unlock();
            work_(s.job, worker);
            lock.lock();
            s.done = true;
            wake_caller_.notify_one();
        }
    }

    void stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_workers_.notify_all();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
    }

    std::vector<slot> slots_;
    Work work_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_workers_, wake_caller_;
    // Counted from the start: jobs given, started by a worker, taken back.
    std::size_t given_ = 0, started_ = 0, taken_ = 0;
    bool stopping_ = false;
};

// The most threads a packer or reader starts, as fc-pack and fc-unpack
// allow: a larger count would only hold a context and a block each.
constexpr unsigned max_threads = 256;

// Threads for a count the caller gave: 0 is one per processor.
inline unsigned threads_for(unsigned asked) noexcept {
    if (asked != 0) return asked < max_threads ? asked : max_threads;
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace frontcode::pack_detail
