// SPDX-License-Identifier: MIT
// Fuzz target: any bytes read as a packed file are refused or give a coded
// stream that the in-order reader, lookups, searches and the source agree
// with; and any bytes packed as a coded stream are refused as not coded or
// come back whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <frontcode/grep.h>
#include <frontcode/pack.h>

#include "reference.h"
#include "report.h"

namespace {

std::span<const unsigned char> as_bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void check_read(std::string_view file) {
    frontcode::memory_positioned in(as_bytes(file));
    std::string coded;
    frontcode::string_sink sink(coded);
    const frontcode::unpack_result r = frontcode::unpack(in, &sink, 1);
    // Read in order, as from a pipe, the same file is whole or not alike.
    std::string in_order;
    frontcode::string_sink order_sink(in_order);
    frontcode::memory_source order_source(as_bytes(file));
    if (static_cast<bool>(frontcode::unpack_stream(order_source, &order_sink)) != static_cast<bool>(r)) {
        std::fprintf(stderr, "the in-order reader and unpack disagree on a file\n");
        std::abort();
    }
    if (!r) return;
    expect_same("packed", "in order", in_order, coded);
    frontcode::packed_source source(in);
    std::string read;
    unsigned char buffer[1000];
    for (int error = 0;;) {
        const std::size_t n = source.read(buffer, error);
        if (error != 0) {
            std::fprintf(stderr, "a packed file unpack took fails as a source\n");
            std::abort();
        }
        if (n == 0) break;
        read.append(reinterpret_cast<const char*>(buffer), n);
    }
    expect_same("packed", "source", read, coded);
    // Only a sorted stream, as the coder writes it, has one answer to a
    // lookup: that of the model.
    const std::string plain = reference::decode(coded);
    const std::vector<std::string> lines = reference::split_lines(plain);
    const bool sorted = std::is_sorted(lines.begin(), lines.end()) && reference::encode(plain).bytes == coded;
    for (std::string_view prefix : {"", "a", "b", "/usr/"}) {
        std::string found;
        frontcode::string_sink out(found);
        const frontcode::packed_look_result l = frontcode::look_packed(in, as_bytes(prefix), out);
        if (!l.read) {
            std::fprintf(stderr, "a lookup failed in a packed file unpack took\n");
            std::abort();
        }
        if (sorted) expect_same("packed", "lookup", found, reference::look(coded, prefix));
    }
    // A search, on one thread and on threads a block a task, gives the
    // model's lines: those that hold the pattern, sorted or not.
    for (std::string_view pattern : {"a", "/u"}) {
        std::string want;
        for (const std::string& line : lines)
            if (line.find(pattern) != std::string::npos) want += line + "\n";
        const frontcode::pattern patterns[] = {as_bytes(pattern)};
        for (const unsigned threads : {1u, 3u}) {
            std::string found;
            frontcode::string_sink out(found);
            const frontcode::packed_grep_result g = frontcode::grep_packed(in, patterns, {}, out, threads);
            if (!g.read) {
                std::fprintf(stderr, "a search failed in a packed file unpack took\n");
                std::abort();
            }
            expect_same("packed", "search", found, want);
        }
    }
}

void check_write(std::string_view coded) {
    std::string file;
    frontcode::string_sink sink(file);
    frontcode::memory_source source(coded);
    const frontcode::pack_result r = frontcode::pack(source, sink, {.level = 1, .threads = 1, .block_size = 4096});
    if (r.code == frontcode::pack_status::not_coded) return;
    if (!r) {
        std::fprintf(stderr, "pack failed: %d\n", static_cast<int>(r.code));
        std::abort();
    }
    frontcode::memory_positioned in(as_bytes(file));
    std::string back;
    frontcode::string_sink out(back);
    if (!frontcode::unpack(in, &out, 1)) {
        std::fprintf(stderr, "a packed file did not unpack\n");
        std::abort();
    }
    expect_same("packed", "round trip", back, coded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    check_read(bytes);
    check_write(bytes);
    return 0;
}
