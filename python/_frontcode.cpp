// SPDX-License-Identifier: MIT
// The Python extension _frontcode: the C interface's step-wise encoder and
// decoder as the objects Encoder and Decoder, one-call encode and decode,
// and SameCountError. The module frontcode is a thin layer over it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <algorithm>
#include <cstddef>

#include <frontcode/c.h>

namespace {

PyObject* same_count_error = nullptr;  // frontcode.SameCountError, a ValueError

// Coding a chunk this large lets other threads run meanwhile.
constexpr Py_ssize_t release_gil_from = 64 * 1024;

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
            Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock, 1);
            Py_END_ALLOW_THREADS
        }
    }
    ~locked() { PyThread_release_lock(lock); }
    PyThread_type_lock lock;
};

// Raises SameCountError for line `line`, carrying the records before it.
void raise_same_count(unsigned long long line, PyObject* coded) {
    PyObject* error = PyObject_CallFunction(same_count_error, "s",
                                            "same count exceeded 255 characters, aborted");
    if (error == nullptr) return;
    PyObject* number = PyLong_FromUnsignedLongLong(line);
    if (number != nullptr && PyObject_SetAttrString(error, "line", number) == 0 &&
        PyObject_SetAttrString(error, "coded", coded) == 0)
        PyErr_SetObject(same_count_error, error);
    Py_XDECREF(number);
    Py_DECREF(error);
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
        frontcode_out room = out.room();
        int status;
        if (release) {
            Py_BEGIN_ALLOW_THREADS status = call(handle, &room, &in, end ? 1 : 0);
            Py_END_ALLOW_THREADS
        } else {
            status = call(handle, &room, &in, end ? 1 : 0);
        }
        out.used += static_cast<Py_ssize_t>(room.pos);
        if (status != FRONTCODE_MORE) return status;
        if (!end && in.pos == in.size && !out.full()) return status;  // it wants more input
    }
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

// ---- Encoder ------------------------------------------------------------------

struct Encoder {
    PyObject_HEAD
    frontcode_encoder* coder;
    PyThread_type_lock lock;
    bool flushed;
};

PyObject* encoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return make_coder<Encoder>(type, args, kwargs, frontcode_encoder_create);
}

void encoder_dealloc(Encoder* self) { free_coder(self, frontcode_encoder_free); }

// Codes `data`, the end of the stream with `end`.
PyObject* encoder_run(Encoder* self, const void* data, Py_ssize_t size, bool end) {
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Encoder has been flushed");
        return nullptr;
    }
    frontcode_in in{data, static_cast<size_t>(size), 0};
    output out;
    if (!out.start(size + size / 8 + 1024)) return nullptr;
    const int status = code(frontcode_encode, self->coder, in, end, out);
    if (status == FRONTCODE_BAD_ARGUMENT) return nullptr;
    if (status == FRONTCODE_SAME_COUNT_EXCEEDED) {
        if (PyObject* coded = out.finish(); coded != nullptr) {
            raise_same_count(frontcode_encoder_line(self->coder), coded);
            Py_DECREF(coded);
        }
        return nullptr;
    }
    if (end) self->flushed = true;
    return out.finish();
}

PyObject* encoder_encode(Encoder* self, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* result;
    {
        locked hold(self->lock);
        result = encoder_run(self, view.buf, view.len, false);
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* encoder_flush(Encoder* self, PyObject*) {
    locked hold(self->lock);
    return encoder_run(self, nullptr, 0, true);
}

PyMethodDef encoder_methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(encoder_encode), METH_O,
     "encode(data, /)\n--\n\nCodes a chunk of lines; returns the records that are ready. A line may go\n"
     "on into the next chunk. Raises SameCountError at a line that shares more\n"
     "than 255 bytes with the one before."},
    {"flush", reinterpret_cast<PyCFunction>(encoder_flush), METH_NOARGS,
     "flush($self, /)\n--\n\nEnds the stream: returns the last records (a last line without a line feed\n"
     "gets one). The encoder cannot be used after."},
    {nullptr, nullptr, 0, nullptr},
};

// The types' other slots are filled in by ready(), at import.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject encoder_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---- Decoder ------------------------------------------------------------------

struct Decoder {
    PyObject_HEAD
    frontcode_decoder* coder;
    PyThread_type_lock lock;
    PyObject* unconsumed;     // input kept back by a max_length, from unconsumed_at on
    Py_ssize_t unconsumed_at;
    bool needs_input;
    bool eof;
};

PyObject* decoder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = make_coder<Decoder>(type, args, kwargs, frontcode_decoder_create);
    if (self != nullptr) reinterpret_cast<Decoder*>(self)->needs_input = true;
    return self;
}

void decoder_dealloc(Decoder* self) {
    Py_XDECREF(self->unconsumed);
    free_coder(self, frontcode_decoder_free);
}

// Decodes what was kept back and then `data`, at most max_length bytes of
// output (-1: all); the end of the stream with `end`.
PyObject* decoder_run(Decoder* self, const char* data, Py_ssize_t size, Py_ssize_t max_length, bool end) {
    if (self->eof) {
        PyErr_SetString(PyExc_EOFError, "End of stream already reached");
        return nullptr;
    }
    // Kept-back input is decoded where it is; only when more data comes
    // with it are the two joined, once.
    if (self->unconsumed != nullptr && size != 0) {
        const Py_ssize_t kept = PyBytes_GET_SIZE(self->unconsumed) - self->unconsumed_at;
        PyObject* joined = PyBytes_FromStringAndSize(nullptr, kept + size);
        if (joined == nullptr) return nullptr;
        std::copy_n(PyBytes_AS_STRING(self->unconsumed) + self->unconsumed_at, kept, PyBytes_AS_STRING(joined));
        std::copy_n(data, size, PyBytes_AS_STRING(joined) + kept);
        Py_SETREF(self->unconsumed, joined);
        self->unconsumed_at = 0;
    }
    if (self->unconsumed != nullptr) {
        data = PyBytes_AS_STRING(self->unconsumed) + self->unconsumed_at;
        size = PyBytes_GET_SIZE(self->unconsumed) - self->unconsumed_at;
    }
    frontcode_in in{data, static_cast<size_t>(size), 0};
    output out;
    out.limit = max_length;
    // Sorted lists decode to about three times their coded size.
    const bool started = out.start(std::max<Py_ssize_t>(3 * size, 1024));
    const int status = started ? code(frontcode_decode, self->coder, in, end, out) : FRONTCODE_BAD_ARGUMENT;
    if (status == FRONTCODE_BAD_ARGUMENT) return nullptr;
    const auto left = static_cast<Py_ssize_t>(in.size - in.pos);
    if (left == 0) {
        Py_CLEAR(self->unconsumed);
    } else if (self->unconsumed != nullptr) {
        self->unconsumed_at += static_cast<Py_ssize_t>(in.pos);
    } else {
        self->unconsumed = PyBytes_FromStringAndSize(data + in.pos, left);
        self->unconsumed_at = 0;
        if (self->unconsumed == nullptr) return nullptr;
    }
    self->eof = status == FRONTCODE_DONE;
    // With output up to the limit, more may be ready without more input.
    self->needs_input = !self->eof && left == 0 && !out.at_limit();
    return out.finish();
}

PyObject* decoder_decode(Decoder* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "max_length", nullptr};
    Py_buffer view;
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decode", const_cast<char**>(keywords), &view, &max_length))
        return nullptr;
    PyObject* result;
    {
        locked hold(self->lock);
        result = decoder_run(self, static_cast<const char*>(view.buf), view.len, max_length < 0 ? -1 : max_length,
                             false);
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* decoder_flush(Decoder* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"max_length", nullptr};
    Py_ssize_t max_length = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:flush", const_cast<char**>(keywords), &max_length))
        return nullptr;
    locked hold(self->lock);
    return decoder_run(self, nullptr, 0, max_length < 0 ? -1 : max_length, true);
}

PyObject* decoder_needs_input(Decoder* self, void*) { return PyBool_FromLong(self->needs_input); }
PyObject* decoder_eof(Decoder* self, void*) { return PyBool_FromLong(self->eof); }
PyObject* decoder_unused_data(Decoder*, void*) { return PyBytes_FromStringAndSize(nullptr, 0); }

PyMethodDef decoder_methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode($self, /, data, max_length=-1)\n--\n\nDecodes a chunk of a coded stream; returns the lines that are ready, at\n"
     "most max_length bytes of them if max_length is not negative (input not\n"
     "yet decoded is kept for the next call: then needs_input is False)."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_flush)), METH_VARARGS | METH_KEYWORDS,
     "flush($self, /, max_length=-1)\n--\n\nEnds the stream: returns the last lines (a last record without a line feed\n"
     "still makes a line), at most max_length bytes a call; eof is True once\n"
     "all are out. The stream has no end marker, so only the caller can say\n"
     "where it ends."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decoder_getset[] = {
    {"needs_input", reinterpret_cast<getter>(decoder_needs_input), nullptr,
     "False if decode() can give more output without more input.", nullptr},
    {"eof", reinterpret_cast<getter>(decoder_eof), nullptr, "True once flush() has given the last line.", nullptr},
    {"unused_data", reinterpret_cast<getter>(decoder_unused_data), nullptr,
     "Always b'': a coded stream has no end marker, so no data is ever past its end.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject decoder_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---- One-call functions -----------------------------------------------------------

PyObject* module_encode(PyObject*, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* result = nullptr;
    if (auto* self = reinterpret_cast<Encoder*>(encoder_new(&encoder_type, nullptr, nullptr))) {
        result = encoder_run(self, view.buf, view.len, true);
        Py_DECREF(self);
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* module_decode(PyObject*, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* result = nullptr;
    if (auto* self = reinterpret_cast<Decoder*>(decoder_new(&decoder_type, nullptr, nullptr))) {
        result = decoder_run(self, static_cast<const char*>(view.buf), view.len, -1, true);
        Py_DECREF(self);
    }
    PyBuffer_Release(&view);
    return result;
}

PyMethodDef module_methods[] = {
    {"encode", module_encode, METH_O,
     "encode(data, /)\n--\n\nFront-codes a whole stream of lines (any bytes-like object) and returns the\n"
     "coded stream, as trunc does."},
    {"decode", module_decode, METH_O,
     "decode(data, /)\n--\n\nRestores the lines of a whole coded stream, each ended by a line feed, as\nexpand does."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_frontcode",
                          "The codec under the module frontcode; use that one.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

// Adds `value` to the module, its reference kept by the caller.
bool add(PyObject* module, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030A0000
    return PyModule_AddObjectRef(module, name, value) == 0;
#else
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) == 0) return true;
    Py_DECREF(value);
    return false;
#endif
}

bool ready(PyTypeObject& type, const char* name, const char* doc, Py_ssize_t size, destructor dealloc,
           newfunc make, PyMethodDef* methods, PyGetSetDef* getset) {
    type.tp_name = name;
    type.tp_doc = doc;
    type.tp_basicsize = size;
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = dealloc;
    type.tp_new = make;
    type.tp_methods = methods;
    type.tp_getset = getset;
    return PyType_Ready(&type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__frontcode(void) {
    if (!ready(encoder_type, "frontcode.Encoder",
               "Encoder()\n--\n\nCodes a stream of lines given in chunks of any size, as trunc does.",
               sizeof(Encoder), reinterpret_cast<destructor>(encoder_dealloc), encoder_new, encoder_methods, nullptr) ||
        !ready(decoder_type, "frontcode.Decoder",
               "Decoder()\n--\n\nRestores the lines of a coded stream given in chunks of any size, as expand does.",
               sizeof(Decoder), reinterpret_cast<destructor>(decoder_dealloc), decoder_new, decoder_methods,
               decoder_getset))
        return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    same_count_error = PyErr_NewExceptionWithDoc(
        "frontcode.SameCountError",
        "A line shares more than 255 bytes with the line before it, which the format\n"
        "cannot code. `line` is its 1-based number; `coded` holds the records of the\n"
        "earlier lines that had not yet been returned (with encode(), all of them).",
        PyExc_ValueError, nullptr);
    if (same_count_error == nullptr || !add(module, "SameCountError", same_count_error) ||
        !add(module, "Encoder", reinterpret_cast<PyObject*>(&encoder_type)) ||
        !add(module, "Decoder", reinterpret_cast<PyObject*>(&decoder_type)) ||
        PyModule_AddStringConstant(module, "LIBRARY_VERSION", frontcode_version()) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
