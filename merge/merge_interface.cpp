// SPDX-License-Identifier: MIT
// The merge's C interface: frontcode_merge over the merge of readers, its
// statuses those of the C interface.
#include <cstddef>

#include <frontcode/c.h>
#include <frontcode/merge.h>

#include "merge_core.h"

// Checks its arguments before anything is read or written, turns mode and unique into merge
// options, runs merge_readers and translates its outcome into a C status. The bad-argument returns
// leave report untouched; once the merge has run, report is filled in whatever the status, so a
// failure's place and error reach the caller too.
extern "C" int frontcode_merge_as(const frontcode_reader* inputs, size_t count, frontcode_writer output, int mode,
                                  int unique, frontcode_merge_report* report) {
    using frontcode::merge_mode;
    using frontcode::merge_status;
    // A null inputs is accepted with a count of 0, since the loop below then reads no element.
    if ((inputs == nullptr && count != 0) || output.write == nullptr) return FRONTCODE_BAD_ARGUMENT;
    for (size_t i = 0; i < count; ++i)
        if (inputs[i].read == nullptr) return FRONTCODE_BAD_ARGUMENT;
    // The range check below depends on these values being 0, 1 and 2 without a gap; a mode added
    // outside that range needs both changed.
    static_assert(FRONTCODE_MERGE_ALL == 0 && FRONTCODE_MERGE_INTERSECT == 1 && FRONTCODE_MERGE_SUBTRACT == 2);
    if (mode < FRONTCODE_MERGE_ALL || mode > FRONTCODE_MERGE_SUBTRACT) return FRONTCODE_BAD_ARGUMENT;
    const merge_mode how = mode == FRONTCODE_MERGE_INTERSECT  ? merge_mode::intersect
                           : mode == FRONTCODE_MERGE_SUBTRACT ? merge_mode::subtract
                                                              : merge_mode::all;
    const frontcode::merge_result r = frontcode::merge_readers(inputs, count, output, {unique != 0, how});
    if (report != nullptr) *report = {r.input, r.line, r.written, r.whole, r.error};
    // The switch has no default, so a compiler's enum warning can point out a status added later;
    // a value outside the list reaches the return after it.
    switch (r.code) {
    case merge_status::done: return FRONTCODE_DONE;
    case merge_status::same_count_exceeded: return FRONTCODE_SAME_COUNT_EXCEEDED;
    case merge_status::unsorted: return FRONTCODE_UNSORTED;
    case merge_status::input_same_count_exceeded: return FRONTCODE_INPUT_SAME_COUNT_EXCEEDED;
    case merge_status::read_error: return FRONTCODE_READ_ERROR;
    case merge_status::write_error: return FRONTCODE_WRITE_ERROR;
    case merge_status::out_of_memory: return FRONTCODE_NO_MEMORY;
    }
    return FRONTCODE_READ_ERROR;
}

extern "C" int frontcode_merge(const frontcode_reader* inputs, size_t count, frontcode_writer output, int unique,
                               frontcode_merge_report* report) {
    return frontcode_merge_as(inputs, count, output, FRONTCODE_MERGE_ALL, unique, report);
}
