// SPDX-License-Identifier: MIT
// A decoder that hands out whole lines, for callers that search or index them.
#include <algorithm>

#include <frontcode/codec.h>

#include "byte_io.h"
#include "isa/versions.h"
#include "records.h"

namespace frontcode {

struct line_decoder::state {
    explicit state(source& from)
        : in(from, buffer, 0, nullptr, scan::kernels_for(scan::widest()).byte_mask) {}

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
    if (stands_for_previous(same, prev.size)) {
        line.assign(text(prev.text, prev.size));
        if (!rest.last) skip_rest_of_line(in);
    } else {
        line.assign(text(prev.text, same));
        line.append(text(rest.data, rest.size));
        keep_head(prev, same, rest.data, rest.size);
        if (!rest.last) take_rest_of_line(in, [&](const piece& p) { line.append(text(p.data, p.size)); });
    }
    if (in.error() != 0) {
        state_->outcome = {status::read_error, 0, 0, in.error()};
        return false;  // the line the error cut short is dropped
    }
    return true;
}

result line_decoder::outcome() const noexcept { return state_->outcome; }

}  // namespace frontcode
