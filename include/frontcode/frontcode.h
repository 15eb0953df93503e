// SPDX-License-Identifier: MIT
// The front-coding library, all of its C++ headers: the coded line stream's
// format, sources and sinks, the codec over them, the lookup and its index,
// and the merge.
#pragma once

#include <frontcode/codec.h>
#include <frontcode/format.h>
#include <frontcode/io.h>
#include <frontcode/look.h>
#include <frontcode/merge.h>
