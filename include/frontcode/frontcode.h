// SPDX-License-Identifier: MIT
// The front-coding library: the coded line stream's format, sources and
// sinks, and the codec over them.
#pragma once

#include <frontcode/codec.h>
#include <frontcode/format.h>
#include <frontcode/io.h>
#include <frontcode/merge.h>
