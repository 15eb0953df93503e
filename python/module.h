// SPDX-License-Identifier: MIT
// What the parts of the extension _frontcode share: the output buffer, the
// coders' lock, the loop of coding calls, SameCountError, the one write to
// a file object, and each part's types and functions for the module's
// table and its start (_frontcode.cpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include <frontcode/c.h>
#if FRONTCODE_PACKED
#include <charconv>
#include <memory>
#include <string>

#include <frontcode/pack.h>
#endif

namespace frontcode_python {

extern PyObject* same_count_error;  // frontcode.SameCountError, a ValueError

// Coding a chunk this large lets other threads run meanwhile.
constexpr Py_ssize_t release_gil_from = Py_ssize_t{64} * 1024;

// Output gathered into a bytes object that grows as it fills, up to an
// optional limit.
struct output {
    PyObject* bytes = nullptr;
    Py_ssize_t used = 0;
    Py_ssize_t limit = -1;  // -1: none

    bool start(Py_ssize_t guess) {
        const Py_ssize_t size = limit >= 0 ? std::min(guess, limit) : guess;
        bytes = PyBytes_FromStringAndSize(nullptr, size);
        return bytes != nullptr;
    }
    Py_ssize_t size() const { return PyBytes_GET_SIZE(bytes); }
    bool full() const { return used == size(); }
    bool at_limit() const { return limit >= 0 && used == limit; }
    // Doubles the room, within the limit; false with an exception set.
    bool grow() {
        Py_ssize_t next = size() + std::max<Py_ssize_t>(size(), 4096);
        if (limit >= 0) next = std::min(next, limit);
        return _PyBytes_Resize(&bytes, next) == 0;
    }
    frontcode_out room() { return {PyBytes_AS_STRING(bytes) + used, static_cast<size_t>(size() - used), 0}; }
    PyObject* finish() {
        if (_PyBytes_Resize(&bytes, used) != 0) return nullptr;
        PyObject* done = bytes;
        bytes = nullptr;
        return done;
    }
    ~output() { Py_XDECREF(bytes); }
};

// Holds a coder's lock for one call, waiting without the GIL if another
// thread has it.
struct locked {
    explicit locked(PyThread_type_lock l) : lock(l) {
        if (!PyThread_acquire_lock(lock, 0)) {
            Py_BEGIN_ALLOW_THREADS
                PyThread_acquire_lock(lock, 1);
            Py_END_ALLOW_THREADS
        }
    }
    ~locked() { PyThread_release_lock(lock); }
    PyThread_type_lock lock;
};

// Raises SameCountError for line `line`, carrying the records before it.
void raise_same_count(unsigned long long line, PyObject* coded);

// An errno value raised as the module raises it: ENOMEM as MemoryError,
// as every allocation of the module fails, anything else as OSError.
inline PyObject* raise_errno(int error) {
    if (error == ENOMEM) return PyErr_NoMemory();
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// Runs one coding call after another over `in` into `out`: until the input
// is consumed and the coder wants more (room left over), DONE, an error, or
// the output's limit. At the end the coder may still owe bytes with all
// input consumed (a long last line's line feed): it is called until DONE.
// Returns the last status, or FRONTCODE_BAD_ARGUMENT with an exception set.
template <class Handle>
int code(int (*call)(Handle*, frontcode_out*, frontcode_in*, int), Handle* handle, frontcode_in& in, bool end,
         output& out) {
    const bool release = static_cast<Py_ssize_t>(in.size - in.pos) >= release_gil_from;
    for (;;) {
        if (out.full()) {
            if (out.at_limit()) return FRONTCODE_MORE;
            if (!out.grow()) return FRONTCODE_BAD_ARGUMENT;
        }
        const size_t before = in.pos;
        frontcode_out room = out.room();
        int status;
        if (release) {
            Py_BEGIN_ALLOW_THREADS
                status = call(handle, &room, &in, end ? 1 : 0);
            Py_END_ALLOW_THREADS
        } else {
            status = call(handle, &room, &in, end ? 1 : 0);
        }
        out.used += static_cast<Py_ssize_t>(room.pos);
        if (status != FRONTCODE_MORE) return status;
        // It wants more input: all is taken, or (a searcher takes whole
        // records only) nothing was taken or made with room left.
        if (!out.full() && ((!end && in.pos == in.size) || (in.pos == before && room.pos == 0))) return status;
    }
}

// One chunk of a coded stream through a searcher (Self: a Looker or a
// Grepper, with its lock and `done`), for its method: arguments (data,
// end=False) parsed by `format` ("y*|p:NAME"); the lines made, with the
// bytes of data taken when `taken` (a searcher that takes whole records
// only), or null with an exception set.
template <class Self, class Handle>
PyObject* search_chunk(Self* self, Handle* handle, int (*call)(Handle*, frontcode_out*, frontcode_in*, int),
                       PyObject* args, PyObject* kwargs, const char* format, bool taken) {
    static const char* keywords[] = {"data", "end", nullptr};
    Py_buffer view;
    int end = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &view, &end)) return nullptr;
    PyObject* result = nullptr;
    {
        locked hold(self->lock);
        frontcode_in in{view.buf, static_cast<size_t>(view.len), 0};
        output out;
        if (out.start(std::max<Py_ssize_t>(view.len, 1024))) {
            const int status = self->done ? FRONTCODE_DONE : code(call, handle, in, end != 0, out);
            if (status == FRONTCODE_BAD_ARGUMENT) {
                if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "bad argument");
            } else {
                self->done = status == FRONTCODE_DONE;
                result = out.finish();
                if (taken && result != nullptr) result = Py_BuildValue("(Nn)", result, static_cast<Py_ssize_t>(in.pos));
            }
        }
    }
    PyBuffer_Release(&view);
    return result;
}

// Frees a searcher's handle and lock, and the object.
template <class Self, class Handle>
void free_searcher(Self* self, Handle* handle, void (*free)(Handle*)) {
    free(handle);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free(self);
}

// ---- What both objects share ------------------------------------------------

// Makes an Encoder or Decoder (Self, zeroed by tp_alloc): its coder and its
// lock, or MemoryError. Both take no arguments.
template <class Self, class Handle>
PyObject* make_coder(PyTypeObject* type, PyObject* args, PyObject* kwargs, Handle* (*create)()) {
    if ((args != nullptr && PyTuple_GET_SIZE(args) != 0) || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_Format(PyExc_TypeError, "%s() takes no arguments", type->tp_name);
        return nullptr;
    }
    auto* self = reinterpret_cast<Self*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->coder = create();
    self->lock = PyThread_allocate_lock();
    if (self->coder == nullptr || self->lock == nullptr) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

template <class Self, class Handle>
void free_coder(Self* self, void (*free)(Handle*)) {
    free(self->coder);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free(self);
}

// Writes all of the bytes object `data` to the file object fp, again after
// a short count; false with an exception set.
bool write_all(PyObject* fp, PyObject* data);

// Fills in a type's slots and readies it, at import.
bool ready(PyTypeObject& type, const char* name, const char* doc, Py_ssize_t size, destructor dealloc, newfunc make,
           PyMethodDef* methods, PyGetSetDef* getset);

// Codes `data` with `coder`, the end of the stream with `end`: the records,
// or nullptr, with an exception set or, at a line that cannot be coded,
// with *refused set to the records before it and no exception (coders.cpp).
PyObject* encode_chunk(frontcode_encoder* coder, const void* data, Py_ssize_t size, bool end, PyObject** refused);

// Each part's types, readied at import, and the module's functions.
extern PyTypeObject encoder_type, decoder_type, reader_type, writer_type, looker_type, grepper_type;
bool ready_coders();
bool ready_files();
bool ready_looker();
bool ready_grepper();
PyObject* module_encode(PyObject*, PyObject* data);
PyObject* module_decode(PyObject*, PyObject* data);
PyObject* module_quick_closed(PyObject*, PyObject* cls);
PyObject* module_merge(PyObject*, PyObject* args);
PyObject* module_count(PyObject*, PyObject* args);
#if FRONTCODE_PACKED
PyObject* module_packed_kind(PyObject*, PyObject* arg);
PyObject* module_packed_open(PyObject*, PyObject* arg);
PyObject* module_zstd_open(PyObject*, PyObject* arg);
PyObject* module_packed_read(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyObject* module_packer(PyObject*, PyObject* args);
PyObject* module_packer_write(PyObject*, PyObject* args);
PyObject* module_packer_finish(PyObject*, PyObject* arg);
PyObject* module_look_packed(PyObject*, PyObject* args);
#endif

}  // namespace frontcode_python
