// SPDX-License-Identifier: MIT
// merge over C++ sources and a sink: each behind a reader or a writer of
// the C interface's shape.
#include <cerrno>
#include <cstdlib>

#include <frontcode/merge.h>

#include "merge_core.h"

namespace frontcode {
namespace {

std::size_t read_source(void* context, void* into, std::size_t size, int* error) {
    return static_cast<source*>(context)->read({static_cast<unsigned char*>(into), size}, *error);
}

int write_sink(void* context, const void* bytes, std::size_t size) {
    return static_cast<sink*>(context)->write({static_cast<const unsigned char*>(bytes), size});
}

}  // namespace

merge_result merge(std::span<source* const> inputs, sink& out, merge_options options) noexcept {
    auto* readers = static_cast<frontcode_reader*>(std::calloc(inputs.size() + 1, sizeof(frontcode_reader)));
    if (readers == nullptr) return {merge_status::out_of_memory, 0, 0, 0, 0, ENOMEM};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i] == nullptr) {  // a caller's argument, checked in every build
            std::free(readers);
            return {merge_status::read_error, i, 0, 0, 0, EINVAL};
        }
        readers[i] = {&read_source, inputs[i]};
    }
    const merge_result r = merge_readers(readers, inputs.size(), {&write_sink, &out}, options);
    std::free(readers);
    return r;
}

}  // namespace frontcode
