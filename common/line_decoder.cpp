// A decoder that hands out whole lines, for callers that search or index them.
#include <algorithm>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "records.h"
#include "scan.h"

namespace frontcode {

struct line_decoder::state {
    explicit state(source& from) : in(from, buffer, 0, nullptr) {}

    alignas(64) unsigned char buffer[default_buffer_size];
    line_reader in;
    line_store prev;
    result outcome;
};

line_decoder::line_decoder(source& in) : state_(std::make_unique<state>(in)) {}

line_decoder::~line_decoder() = default;

namespace {

std::string_view text(const unsigned char* data, std::size_t n) {
    return {reinterpret_cast<const char*>(data), n};
}

}  // namespace

bool line_decoder::next(std::string& line) {
    line_reader& in = state_->in;
    line_store& prev = state_->prev;
    // The same steps as the expander's, into the caller's string.
    const int count_byte = in.next_byte();
    piece rest;
    if (count_byte < 0 || !in.next_piece(rest, store_capacity)) {
        state_->outcome = in.error() != 0 ? result{status::read_error, 0, 0, in.error()} : result{};
        return false;
    }
    const auto same = static_cast<std::size_t>(count_byte);
    if (same > prev.size) {
        // A count beyond the previous line stands for that line; its rest is dropped.
        line.assign(text(prev.text, prev.size));
        while (!rest.last && in.next_piece(rest, 1)) {
        }
    } else {
        line.assign(text(prev.text, same));
        line.append(text(rest.data, rest.size));
        const std::size_t keep = std::min(rest.size, store_capacity - same);
        scan::copy_padded(prev.text + same, rest.data, keep);
        prev.size = same + keep;
        while (!rest.last && in.next_piece(rest, 1)) line.append(text(rest.data, rest.size));
    }
    if (in.error() != 0) {
        state_->outcome = {status::read_error, 0, 0, in.error()};
        return false;  // the line the error cut short is dropped
    }
    return true;
}

result line_decoder::outcome() const noexcept { return state_->outcome; }

}  // namespace frontcode
