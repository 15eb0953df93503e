// SPDX-License-Identifier: MIT
// The slow paths of the buffered reader and writer: refills and flushes.
#include "byte_io.h"

namespace frontcode {

void writer::send(const unsigned char* data, std::size_t n) {
    if (error_ != 0 || n == 0) return;  // after a failure, output goes nowhere
    error_ = sink_.write({data, n});
    if (error_ == 0) written_ += n;
}

void writer::flush() {
    send(buf_, used_);
    used_ = 0;
}

void writer::put_slow(const unsigned char* data, std::size_t n) {
    flush();
    if (n >= cap_) {
        // Too big to gather: send it as it stands rather than in buffer-sized slices.
        send(data, n);
        return;
    }
    std::memcpy(buf_, data, n);
    used_ = n;
}

bool line_reader::next_piece_slow(piece& p, std::size_t min_size) {
    if (min_size == 0) min_size = 1;  // a piece moves the line on
    // Everything buffered has been scanned, and no line feed is left after pos_.
    for (;;) {
        const std::size_t avail = end_ - pos_;
        if (avail >= min_size || ended_) {
            if (avail == 0) return false;
            p = piece{buf_ + pos_, avail, ended_};
            pos_ = end_;
            return true;
        }
        if (!refill()) {
            if (error_ != 0) return false;  // a line in progress at a read error is dropped
            continue;                       // the input ended: hand out what is left
        }
        while (scanned_ != end_) {
            scan_block();
            if (mask_ != 0) return next_piece(p, min_size);
        }
    }
}

bool line_reader::refill() {
    if (ended_) return false;
    // Whatever mask_ still holds lies before pos_: callers refill only once
    // every buffered line feed is taken.
    mask_ = 0;
    if (scanned_ < pos_) scanned_ = pos_;
    if (pos_ > keep_behind_) {
        const std::size_t from = pos_ - keep_behind_;
        std::memmove(buf_, buf_ + from, end_ - from);
        end_ -= from;
        pos_ -= from;
        scanned_ -= from;
    }
    if (pending_ != nullptr) {
        pending_->flush();
        if (pending_->error() != 0) {
            ended_ = true;  // nobody takes the output: reading on is wasted work
            return false;
        }
    }
    int err = 0;
    const std::size_t n = source_.read({buf_ + end_, cap_ - end_}, err);
    if (n == 0) {
        ended_ = true;
        error_ = err;
        return false;
    }
    end_ += n;
    return true;
}

}  // namespace frontcode
