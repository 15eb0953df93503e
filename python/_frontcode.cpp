// SPDX-License-Identifier: MIT
// The Python extension _frontcode: the C interface's step-wise encoder and
// decoder as the objects Encoder and Decoder, one-call encode and decode,
// and SameCountError. The module frontcode is a thin layer over it.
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

namespace {

PyObject* same_count_error = nullptr;  // frontcode.SameCountError, a ValueError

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
            Py_BEGIN_ALLOW_THREADS PyThread_acquire_lock(lock, 1);
            Py_END_ALLOW_THREADS
        }
    }
    ~locked() { PyThread_release_lock(lock); }
    PyThread_type_lock lock;
};

// Raises SameCountError for line `line`, carrying the records before it.
void raise_same_count(unsigned long long line, PyObject* coded) {
    PyObject* error = PyObject_CallFunction(same_count_error, "N",
                                            PyUnicode_FromFormat("%s, aborted",
                                                                 frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED)));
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

// Codes `data` with `coder`, the end of the stream with `end`: the records,
// or nullptr, with an exception set or, at a line that cannot be coded,
// with *refused set to the records before it and no exception.
PyObject* encode_chunk(frontcode_encoder* coder, const void* data, Py_ssize_t size, bool end, PyObject** refused) {
    *refused = nullptr;
    frontcode_in in{data, static_cast<size_t>(size), 0};
    output out;
    if (!out.start(size + size / 8 + 1024)) return nullptr;
    const int status = code(frontcode_encode, coder, in, end, out);
    if (status == FRONTCODE_BAD_ARGUMENT) return nullptr;
    if (status == FRONTCODE_SAME_COUNT_EXCEEDED) {
        *refused = out.finish();
        return nullptr;
    }
    return out.finish();
}

// Codes `data`, the end of the stream with `end`.
PyObject* encoder_run(Encoder* self, const void* data, Py_ssize_t size, bool end) {
    if (self->flushed) {
        PyErr_SetString(PyExc_ValueError, "Encoder has been flushed");
        return nullptr;
    }
    PyObject* refused;
    PyObject* coded = encode_chunk(self->coder, data, size, end, &refused);
    if (refused != nullptr) {
        raise_same_count(frontcode_encoder_line(self->coder), refused);
        Py_DECREF(refused);
    }
    if (coded != nullptr && end) self->flushed = true;
    return coded;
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

// ---- The file objects' cores --------------------------------------------------------
//
// FrontcodeFile (in Python) binds its hot methods straight to these, so
// that reading or writing a line runs no Python code: a _Reader decodes
// into a buffer of lines and is its own iterator; a _Writer gathers lines
// and codes them in large pieces.

// Coded bytes asked of the file at a time, the room for decoded lines
// (doubled while a line does not fit), and the lines gathered before coding.
constexpr Py_ssize_t read_chunk = Py_ssize_t{256} * 1024;
constexpr Py_ssize_t line_room = Py_ssize_t{128} * 1024;
constexpr Py_ssize_t gather_room = Py_ssize_t{256} * 1024;

PyObject* closed_file() {
    PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// The one optional size argument of `name`, as the io module takes it:
// None or negative for all (-1). False with an exception set.
bool size_arg(const char* name, PyObject* const* args, Py_ssize_t nargs, Py_ssize_t& size) {
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (%zd given)", name, nargs);
        return false;
    }
    if (nargs == 0 || args[0] == Py_None) return true;
    const Py_ssize_t value = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
    if (value == -1 && PyErr_Occurred()) return false;
    size = value < 0 ? -1 : value;
    return true;
}

// Closes a file object from a destructor, keeping any exception in flight;
// a failure is reported as unraisable.
void close_quietly(PyObject* fp) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    if (PyObject* done = PyObject_CallMethod(fp, "close", nullptr); done != nullptr)
        Py_DECREF(done);
    else
        PyErr_WriteUnraisable(fp);
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
}

// Makes a _Reader or _Writer over the file object fp: Self zeroed by
// tp_alloc, its coder, lock and buffer of `room` bytes.
template <class Self, class Handle>
PyObject* make_file(PyTypeObject* type, PyObject* args, PyObject* kwargs, Handle* (*create)(), Py_ssize_t room) {
    static const char* keywords[] = {"fp", "close_fp", nullptr};
    PyObject* fp;
    int close_fp;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op", const_cast<char**>(keywords), &fp, &close_fp))
        return nullptr;
    auto* self = reinterpret_cast<Self*>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    Py_INCREF(fp);
    self->fp = fp;
    self->close_fp = close_fp != 0;
    self->coder = create();
    self->lock = PyThread_allocate_lock();
    self->buffer = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(room)));
    self->room = room;
    if (self->coder == nullptr || self->lock == nullptr || self->buffer == nullptr) {
        self->closed = true;
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

template <class Self, class Handle>
void free_file(Self* self, void (*free)(Handle*)) {
    if (!self->closed && self->close_fp) close_quietly(self->fp);
    Py_XDECREF(self->fp);
    PyMem_Free(self->buffer);
    free_coder(self, free);
}

template <class Self>
PyObject* file_closed(Self* self, void*) {
    return PyBool_FromLong(self->closed);
}

template <class Self>
PyGetSetDef file_getset[] = {
    {"closed", reinterpret_cast<getter>(file_closed<Self>), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject reader_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject writer_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

template <class Self>
PyObject* file_tell(Self* self, PyObject*) {
    if (self->closed) return closed_file();
    return PyLong_FromUnsignedLongLong(self->position);
}

// Writes all of `data` to fp, again after a short count. A write that
// returns None is taken to have written all, as file-like objects that
// return nothing do.
bool write_all(PyObject* fp, PyObject* data) {
    Py_ssize_t done = 0;
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    while (done < size) {
        PyObject* rest = done == 0 ? nullptr : PyMemoryView_FromMemory(PyBytes_AS_STRING(data) + done,
                                                                        size - done, PyBUF_READ);
        if (done != 0 && rest == nullptr) return false;
        PyObject* count = PyObject_CallMethod(fp, "write", "O", rest != nullptr ? rest : data);
        Py_XDECREF(rest);
        if (count == nullptr) return false;
        const Py_ssize_t wrote = count == Py_None ? size - done : PyNumber_AsSsize_t(count, PyExc_OverflowError);
        Py_DECREF(count);
        if (wrote == -1 && PyErr_Occurred()) return false;
        if (wrote <= 0 || wrote > size - done) {
            PyErr_Format(PyExc_OSError, "the coded file's write took %zd of %zd bytes", wrote, size - done);
            return false;
        }
        done += wrote;
    }
    return true;
}

// ---- _Reader --------------------------------------------------------------------

struct Reader {
    PyObject_HEAD
    frontcode_decoder* coder;
    PyThread_type_lock lock;
    PyObject* fp;
    char* buffer;              // decoded lines; buffer[pos, end) not yet handed out
    Py_ssize_t room, pos, end;
    PyObject* input;           // coded bytes read, from input_at on not yet decoded
    Py_ssize_t input_at;
    unsigned long long position;  // bytes handed out
    bool close_fp, input_ended, eof, closed;
};

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return make_file<Reader>(type, args, kwargs, frontcode_decoder_create, line_room);
}

void reader_dealloc(Reader* self) {
    Py_XDECREF(self->input);
    free_file(self, frontcode_decoder_free);
}

// Decodes more lines into the buffer, moving what is left to its front
// first: 1 with bytes added, 0 at the end of the lines, -1 with an
// exception set. Called with the lock held; the state changes only after
// the file's read returns, so that a line taken meanwhile without the lock
// sees it whole.
int reader_fill(Reader* self) {
    for (;;) {
        if (self->eof) return 0;
        if (!self->input_ended && (self->input == nullptr || self->input_at == PyBytes_GET_SIZE(self->input))) {
            PyObject* raw = PyObject_CallMethod(self->fp, "read", "n", read_chunk);
            if (raw != nullptr && !PyBytes_Check(raw)) Py_SETREF(raw, PyBytes_FromObject(raw));
            if (raw == nullptr) return -1;
            Py_XSETREF(self->input, raw);
            self->input_at = 0;
            self->input_ended = PyBytes_GET_SIZE(raw) == 0;
        }
        if (self->pos == self->end) {
            self->pos = self->end = 0;
            if (self->room > line_room) {  // after a long line
                if (auto* smaller = static_cast<char*>(PyMem_Realloc(self->buffer, line_room))) {
                    self->buffer = smaller;
                    self->room = line_room;
                }
            }
        } else if (self->pos > 0) {
            std::memmove(self->buffer, self->buffer + self->pos, static_cast<size_t>(self->end - self->pos));
            self->end -= self->pos;
            self->pos = 0;
        }
        if (self->end == self->room) {
            auto* larger = static_cast<char*>(PyMem_Realloc(self->buffer, static_cast<size_t>(2 * self->room)));
            if (larger == nullptr) {
                PyErr_NoMemory();
                return -1;
            }
            self->buffer = larger;
            self->room *= 2;
        }
        frontcode_in in{PyBytes_AS_STRING(self->input) + self->input_at,
                        static_cast<size_t>(PyBytes_GET_SIZE(self->input) - self->input_at), 0};
        frontcode_out out{self->buffer + self->end, static_cast<size_t>(self->room - self->end), 0};
        const int status = frontcode_decode(self->coder, &out, &in, self->input_ended ? 1 : 0);
        self->input_at += static_cast<Py_ssize_t>(in.pos);
        self->end += static_cast<Py_ssize_t>(out.pos);
        if (status == FRONTCODE_DONE) self->eof = true;
        if (out.pos > 0) return 1;
    }
}

// Hands out the next `size` bytes of the buffer.
PyObject* reader_take(Reader* self, Py_ssize_t size) {
    PyObject* taken = PyBytes_FromStringAndSize(self->buffer + self->pos, size);
    if (taken != nullptr) {
        self->pos += size;
        self->position += static_cast<unsigned long long>(size);
    }
    return taken;
}

// The next line, at most `limit` bytes of it (-1: no limit); b"" at the end.
PyObject* reader_line(Reader* self, Py_ssize_t limit) {
    if (self->closed) return closed_file();
    // A whole line in the buffer is taken without the lock: nothing here
    // lets another thread run.
    Py_ssize_t have = self->end - self->pos;
    if (limit >= 0) have = std::min(have, limit);
    if (const void* lf = std::memchr(self->buffer + self->pos, '\n', static_cast<size_t>(have)))
        return reader_take(self, static_cast<const char*>(lf) - (self->buffer + self->pos) + 1);
    locked hold(self->lock);
    Py_ssize_t scanned = 0;
    for (;;) {
        if (self->closed) return closed_file();
        have = self->end - self->pos;
        if (limit >= 0) have = std::min(have, limit);
        const char* from = self->buffer + self->pos;
        if (const void* lf = std::memchr(from + scanned, '\n', static_cast<size_t>(have - scanned)))
            return reader_take(self, static_cast<const char*>(lf) - from + 1);
        if (limit >= 0 && have == limit) return reader_take(self, limit);
        const unsigned long long before = self->position;
        const int more = reader_fill(self);
        if (more < 0) return nullptr;
        if (more == 0) return reader_take(self, have);
        scanned = self->position == before ? have : 0;  // another thread took lines meanwhile
    }
}

// Copies up to `size` bytes (-1: all) of lines into `into`, filling the
// buffer as needed (once only with `once`, and not at all if it holds
// some). Called with the lock held.
bool reader_copy(Reader* self, output& into, Py_ssize_t size, bool once) {
    bool filled = false;
    for (;;) {
        if (self->pos == self->end) {
            if (once && filled) return true;
            const int more = reader_fill(self);
            if (more < 0) return false;
            if (more == 0) return true;
            filled = true;
        }
        if (into.full()) {
            if (size >= 0 && into.used == size) return true;
            if (!into.grow()) return false;
        }
        const Py_ssize_t n = std::min(self->end - self->pos, into.size() - into.used);
        std::copy_n(self->buffer + self->pos, n, PyBytes_AS_STRING(into.bytes) + into.used);
        into.used += n;
        self->pos += n;
        self->position += static_cast<unsigned long long>(n);
        if (once) return true;
    }
}

PyObject* reader_read_some(Reader* self, Py_ssize_t size, bool once) {
    if (self->closed) return closed_file();
    locked hold(self->lock);
    if (self->closed) return closed_file();
    output into;
    into.limit = size;
    // Room for what the buffer holds, or a few of its fills; it grows.
    const Py_ssize_t guess = std::max<Py_ssize_t>(self->end - self->pos, once ? line_room : 8 * line_room);
    if (!into.start(size >= 0 ? std::min(size, guess) : guess) ||
        !reader_copy(self, into, size, once))
        return nullptr;
    return into.finish();
}

PyObject* reader_read(Reader* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t size = -1;
    if (!size_arg("read", args, nargs, size)) return nullptr;
    return reader_read_some(self, size, false);
}

PyObject* reader_read1(Reader* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t size = -1;
    if (!size_arg("read1", args, nargs, size)) return nullptr;
    return reader_read_some(self, size, true);
}

PyObject* reader_readline(Reader* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t size = -1;
    if (!size_arg("readline", args, nargs, size))
        return nullptr;
    return reader_line(self, size);
}

PyObject* reader_readinto(Reader* self, PyObject* target) {
    Py_buffer view;
    if (PyObject_GetBuffer(target, &view, PyBUF_WRITABLE) != 0) return nullptr;
    PyObject* data = reader_read_some(self, view.len, false);
    Py_ssize_t got = -1;
    if (data != nullptr) {
        got = PyBytes_GET_SIZE(data);
        std::copy_n(PyBytes_AS_STRING(data), got, static_cast<char*>(view.buf));
        Py_DECREF(data);
    }
    PyBuffer_Release(&view);
    return got < 0 ? nullptr : PyLong_FromSsize_t(got);
}

// The lines in the buffer, filled first if empty; at least one byte but at
// the end. Nothing is taken.
PyObject* reader_peek(Reader* self, PyObject* const* args, Py_ssize_t nargs) {
    Py_ssize_t size = 0;
    if (!size_arg("peek", args, nargs, size)) return nullptr;
    if (self->closed) return closed_file();
    locked hold(self->lock);
    if (self->pos == self->end && reader_fill(self) < 0) return nullptr;
    return PyBytes_FromStringAndSize(self->buffer + self->pos, self->end - self->pos);
}

PyObject* reader_next(Reader* self) {
    PyObject* line = reader_line(self, -1);
    if (line != nullptr && PyBytes_GET_SIZE(line) == 0) Py_CLEAR(line);  // the end: StopIteration
    return line;
}

// Starts again from the stream's first line, once the caller has put the
// file back at the stream's start.
PyObject* reader_rewind(Reader* self, PyObject*) {
    if (self->closed) return closed_file();
    locked hold(self->lock);
    frontcode_decoder_reset(self->coder);
    Py_CLEAR(self->input);
    self->pos = self->end = 0;
    self->position = 0;
    self->input_ended = self->eof = false;
    Py_RETURN_NONE;
}

template <class Self>
PyObject* file_close(Self* self, PyObject*);

PyMethodDef reader_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_read)), METH_FASTCALL, nullptr},
    {"read1", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_read1)), METH_FASTCALL, nullptr},
    {"readline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_readline)), METH_FASTCALL,
     nullptr},
    {"readinto", reinterpret_cast<PyCFunction>(reader_readinto), METH_O, nullptr},
    {"peek", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_peek)), METH_FASTCALL, nullptr},
    {"tell", reinterpret_cast<PyCFunction>(file_tell<Reader>), METH_NOARGS, nullptr},
    {"rewind", reinterpret_cast<PyCFunction>(reader_rewind), METH_NOARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(file_close<Reader>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- _Writer --------------------------------------------------------------------

struct Writer {
    PyObject_HEAD
    frontcode_encoder* coder;
    PyThread_type_lock lock;
    PyObject* fp;
    char* buffer;              // lines gathered: buffer[0, used)
    Py_ssize_t room, used;
    unsigned long long position;  // bytes taken
    bool close_fp, failed, closed;
};

PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return make_file<Writer>(type, args, kwargs, frontcode_encoder_create, gather_room);
}

// Codes `data` and writes the records. At a line that cannot be coded the
// records before it are written, SameCountError is raised and the writer
// takes nothing more. Called with the lock held.
bool writer_code(Writer* self, const void* data, Py_ssize_t size, bool end) {
    PyObject* refused;
    PyObject* coded = encode_chunk(self->coder, data, size, end, &refused);
    if (coded != nullptr) {
        const bool wrote = write_all(self->fp, coded);
        Py_DECREF(coded);
        return wrote;
    }
    if (refused != nullptr) {
        self->failed = true;
        if (write_all(self->fp, refused)) raise_same_count(frontcode_encoder_line(self->coder), refused);
        Py_DECREF(refused);
    }
    return false;
}

// Codes what was gathered.
bool writer_drain(Writer* self, bool end) {
    const Py_ssize_t used = self->used;
    self->used = 0;
    return writer_code(self, self->buffer, used, end);
}

bool writer_usable(Writer* self) {
    if (self->closed) {
        closed_file();
        return false;
    }
    if (self->failed) {
        PyErr_SetString(PyExc_ValueError, "a line could not be coded: this file takes nothing more");
        return false;
    }
    return true;
}

// Takes one bytes-like object: gathered, or coded at once if it is large.
// Called with the lock held; -1 with an exception set.
Py_ssize_t writer_take(Writer* self, PyObject* data) {
    if (!writer_usable(self)) return -1;
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return -1;
    bool ok = true;
    if (self->used + view.len > self->room) ok = self->used == 0 || writer_drain(self, false);
    if (ok && view.len >= self->room) {
        ok = writer_code(self, view.buf, view.len, false);
    } else if (ok) {
        std::memcpy(self->buffer + self->used, view.buf, static_cast<size_t>(view.len));
        self->used += view.len;
    }
    const Py_ssize_t size = view.len;
    PyBuffer_Release(&view);
    if (!ok) return -1;
    self->position += static_cast<unsigned long long>(size);
    return size;
}

PyObject* writer_write(Writer* self, PyObject* data) {
    locked hold(self->lock);
    const Py_ssize_t taken = writer_take(self, data);
    return taken < 0 ? nullptr : PyLong_FromSsize_t(taken);
}

PyObject* writer_writelines(Writer* self, PyObject* lines) {
    PyObject* each = PyObject_GetIter(lines);
    if (each == nullptr) return nullptr;
    locked hold(self->lock);
    bool ok = writer_usable(self);
    while (ok) {
        PyObject* line = PyIter_Next(each);
        if (line == nullptr) {
            ok = !PyErr_Occurred();
            break;
        }
        ok = writer_take(self, line) >= 0;
        Py_DECREF(line);
    }
    Py_DECREF(each);
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

// Codes and writes what was gathered (a line not yet ended stays in the
// coder), then flushes the file.
PyObject* writer_flush(Writer* self, PyObject*) {
    locked hold(self->lock);
    if (self->closed) return closed_file();
    if (!self->failed && self->used > 0 && !writer_drain(self, false)) return nullptr;
    return PyObject_CallMethod(self->fp, "flush", nullptr);
}

// Ends the stream and closes the file if it is ours; closed even when that
// fails.
bool end_stream(Reader*) { return true; }
bool end_stream(Writer* self) { return self->failed || writer_drain(self, true); }

template <class Self>
PyObject* file_close(Self* self, PyObject*) {
    locked hold(self->lock);
    if (self->closed) Py_RETURN_NONE;
    bool ok = end_stream(self);
    self->closed = true;
    if (self->close_fp) {
        if (ok) {
            PyObject* done = PyObject_CallMethod(self->fp, "close", nullptr);
            ok = done != nullptr;
            Py_XDECREF(done);
        } else {
            close_quietly(self->fp);
        }
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
}

void writer_dealloc(Writer* self) {
    if (!self->closed) {
        if (PyObject* done = file_close(self, nullptr); done != nullptr)
            Py_DECREF(done);
        else
            PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
    }
    free_file(self, frontcode_encoder_free);
}

PyMethodDef writer_methods[] = {
    {"write", reinterpret_cast<PyCFunction>(writer_write), METH_O, nullptr},
    {"writelines", reinterpret_cast<PyCFunction>(writer_writelines), METH_O, nullptr},
    {"flush", reinterpret_cast<PyCFunction>(writer_flush), METH_NOARGS, nullptr},
    {"tell", reinterpret_cast<PyCFunction>(file_tell<Writer>), METH_NOARGS, nullptr},
    {"close", reinterpret_cast<PyCFunction>(file_close<Writer>), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Looker (prefix lookups) --------------------------------------------------

// The C interface's looker: the lines of a sorted coded stream, given in
// chunks, that begin with a prefix. frontcode.look() drives it.
struct Looker {
    PyObject_HEAD
    frontcode_looker* looker;
    PyThread_type_lock lock;
    bool done;
};

PyObject* looker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"prefix", nullptr};
    Py_buffer prefix;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:_Looker", const_cast<char**>(keywords), &prefix))
        return nullptr;
    auto* self = reinterpret_cast<Looker*>(type->tp_alloc(type, 0));
    if (self != nullptr) {
        self->looker = frontcode_looker_create(prefix.buf, static_cast<size_t>(prefix.len));
        self->lock = PyThread_allocate_lock();
        if (self->looker == nullptr || self->lock == nullptr) {
            Py_CLEAR(self);
            PyErr_NoMemory();
        }
    }
    PyBuffer_Release(&prefix);
    return reinterpret_cast<PyObject*>(self);
}

void looker_dealloc(Looker* self) {
    frontcode_looker_free(self->looker);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free(self);
}

PyObject* looker_look(Looker* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "end", nullptr};
    Py_buffer view;
    int end = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|p:look", const_cast<char**>(keywords), &view, &end))
        return nullptr;
    PyObject* result = nullptr;
    {
        locked hold(self->lock);
        frontcode_in in{view.buf, static_cast<size_t>(view.len), 0};
        output out;
        if (out.start(std::max<Py_ssize_t>(view.len, 1024))) {
            const int status = self->done ? FRONTCODE_DONE : code(frontcode_look, self->looker, in, end != 0, out);
            if (status != FRONTCODE_BAD_ARGUMENT) {
                self->done = status == FRONTCODE_DONE;
                result = out.finish();
            }
        }
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* looker_done(Looker* self, void*) { return PyBool_FromLong(self->done); }

PyMethodDef looker_methods[] = {
    {"look", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(looker_look)), METH_VARARGS | METH_KEYWORDS,
     "look($self, /, data, end=False)\n--\n\nLooks through a chunk of a coded stream; returns the matching lines ready."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef looker_getset[] = {
    {"done", reinterpret_cast<getter>(looker_done), nullptr,
     "True once no later line can match: the rest of the stream need not be read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject looker_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// ---- Grepper (fixed-string searches) ------------------------------------------

// The C interface's grepper: the lines of a coded stream, given in chunks,
// that hold any of a tuple of byte strings. frontcode.grep() drives it.
struct Grepper {
    PyObject_HEAD
    frontcode_grepper* grepper;
    PyThread_type_lock lock;
    bool done;
};

PyObject* grepper_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"patterns", "ignore_case", nullptr};
    PyObject* patterns = nullptr;
    int ignore_case = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!|p:_Grepper", const_cast<char**>(keywords), &PyTuple_Type,
                                     &patterns, &ignore_case))
        return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(patterns);
    std::vector<const void*> bytes(static_cast<std::size_t>(count));
    std::vector<size_t> sizes(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* p = PyTuple_GET_ITEM(patterns, i);
        if (!PyBytes_Check(p)) {
            PyErr_SetString(PyExc_TypeError, "_Grepper: patterns must be bytes");
            return nullptr;
        }
        bytes[static_cast<std::size_t>(i)] = PyBytes_AS_STRING(p);
        sizes[static_cast<std::size_t>(i)] = static_cast<size_t>(PyBytes_GET_SIZE(p));
    }
    auto* self = reinterpret_cast<Grepper*>(type->tp_alloc(type, 0));
    if (self != nullptr) {
        self->grepper = frontcode_grepper_create(bytes.data(), sizes.data(), static_cast<size_t>(count),
                                                 ignore_case ? FRONTCODE_GREP_IGNORE_CASE : 0, 0);
        self->lock = PyThread_allocate_lock();
        if (self->grepper == nullptr || self->lock == nullptr) {
            Py_CLEAR(self);
            PyErr_NoMemory();
        }
    }
    return reinterpret_cast<PyObject*>(self);
}

void grepper_dealloc(Grepper* self) {
    frontcode_grepper_free(self->grepper);
    if (self->lock != nullptr) PyThread_free_lock(self->lock);
    Py_TYPE(self)->tp_free(self);
}

// Searches a chunk: the lines selected and how many of its bytes were
// taken. A record is taken only whole, so the caller gives the bytes not
// taken again, with more after them.
PyObject* grepper_grep(Grepper* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"data", "end", nullptr};
    Py_buffer view;
    int end = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|p:grep", const_cast<char**>(keywords), &view, &end))
        return nullptr;
    PyObject* result = nullptr;
    {
        locked hold(self->lock);
        frontcode_in in{view.buf, static_cast<size_t>(view.len), 0};
        output out;
        bool failed = !out.start(std::max<Py_ssize_t>(view.len, 1024));
        const bool release = view.len >= release_gil_from;
        while (!failed && !self->done) {
            if (out.full() && !out.grow()) {
                failed = true;
                break;
            }
            frontcode_out room = out.room();
            const size_t before = in.pos;
            int status;
            if (release) {
                Py_BEGIN_ALLOW_THREADS status = frontcode_grep(self->grepper, &room, &in, end);
                Py_END_ALLOW_THREADS
            } else {
                status = frontcode_grep(self->grepper, &room, &in, end);
            }
            out.used += static_cast<Py_ssize_t>(room.pos);
            if (status == FRONTCODE_BAD_ARGUMENT) {
                PyErr_SetString(PyExc_ValueError, "_Grepper.grep: bad argument");
                failed = true;
            }
            self->done = status == FRONTCODE_DONE;
            // More with room left and nothing taken: it wants more input.
            if (status == FRONTCODE_MORE && !out.full() && in.pos == before && room.pos == 0) break;
        }
        if (!failed) {
            PyObject* lines = out.finish();
            if (lines != nullptr) result = Py_BuildValue("(Nn)", lines, static_cast<Py_ssize_t>(in.pos));
        }
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* grepper_done(Grepper* self, void*) { return PyBool_FromLong(self->done); }

PyMethodDef grepper_methods[] = {
    {"grep", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grepper_grep)), METH_VARARGS | METH_KEYWORDS,
     "grep($self, /, data, end=False)\n--\n\nSearches a chunk of a coded stream; returns the lines selected and the\n"
     "bytes of data taken (whole records only: give the rest again, with more)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef grepper_getset[] = {
    {"done", reinterpret_cast<getter>(grepper_done), nullptr, "True once the stream has ended.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject grepper_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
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

// ---- merge: sorted coded streams from file objects into one -----------------
//
// frontcode_merge over the file objects' read and write methods, called with
// the GIL held. The first exception a method raises ends the merge and is
// raised again once it has returned.

struct merge_call {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;

    // Keeps the exception raised (the first), and gives the merge an error.
    int failed() {
        if (type == nullptr) PyErr_Fetch(&type, &value, &traceback);
        PyErr_Clear();
        return EIO;
    }
};

struct merge_file {
    PyObject* file;
    merge_call* call;
};

size_t merge_read(void* context, void* buffer, size_t size, int* error) {
    auto* f = static_cast<merge_file*>(context);
    PyObject* data = PyObject_CallMethod(f->file, "read", "n", static_cast<Py_ssize_t>(size));
    if (data == nullptr) return *error = f->call->failed(), 0;
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) {
        Py_DECREF(data);
        return *error = f->call->failed(), 0;
    }
    size_t n = static_cast<size_t>(view.len);
    if (n > size) {
        PyErr_SetString(PyExc_ValueError, "read() returned more bytes than asked for");
        *error = f->call->failed();
        n = 0;
    } else {
        std::memcpy(buffer, view.buf, n);
    }
    PyBuffer_Release(&view);
    Py_DECREF(data);
    return n;
}

int merge_write(void* context, const void* bytes, size_t size) {
    auto* f = static_cast<merge_file*>(context);
    const char* at = static_cast<const char*>(bytes);
    while (size != 0) {
        PyObject* n = PyObject_CallMethod(f->file, "write", "y#", at, static_cast<Py_ssize_t>(size));
        if (n == nullptr) return f->call->failed();
        // A raw file may take fewer bytes; None means all (a buffered file).
        const Py_ssize_t took = n == Py_None ? static_cast<Py_ssize_t>(size) : PyLong_AsSsize_t(n);
        Py_DECREF(n);
        if (took < 0 || static_cast<size_t>(took) > size) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_OSError, "write() took no bytes or too many");
            return f->call->failed();
        }
        at += took;
        size -= static_cast<size_t>(took);
    }
    return 0;
}

// _merge(inputs, out, unique, names, mode): names name the inputs in
// messages; mode is one of the C interface's FRONTCODE_MERGE_ values.
PyObject* module_merge(PyObject*, PyObject* args) {
    PyObject *inputs, *out, *names;
    int unique, mode = FRONTCODE_MERGE_ALL;
    if (!PyArg_ParseTuple(args, "OOpO|i:_merge", &inputs, &out, &unique, &names, &mode)) return nullptr;
    PyObject* seq = PySequence_Fast(inputs, "inputs must be a sequence of file objects");
    if (seq == nullptr) return nullptr;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    merge_call call;
    std::vector<merge_file> files(static_cast<size_t>(count));
    std::vector<frontcode_reader> readers(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        files[i] = {PySequence_Fast_GET_ITEM(seq, i), &call};
        readers[i] = {&merge_read, &files[i]};
    }
    merge_file sink{out, &call};
    frontcode_merge_report report{};
    const int status =
        frontcode_merge_as(readers.data(), readers.size(), {&merge_write, &sink}, mode, unique, &report);
    Py_DECREF(seq);
    if (call.type != nullptr) {
        PyErr_Restore(call.type, call.value, call.traceback);
        return nullptr;
    }
    const auto name = [&]() -> PyObject* {
        PyObject* n = PySequence_GetItem(names, static_cast<Py_ssize_t>(report.input));
        if (n == nullptr) PyErr_Clear();
        return n;
    };
    switch (status) {
    case FRONTCODE_DONE: Py_RETURN_NONE;
    case FRONTCODE_SAME_COUNT_EXCEEDED: {
        PyObject* empty = PyBytes_FromStringAndSize(nullptr, 0);  // the records before it are written
        if (empty != nullptr) raise_same_count(report.line, empty);
        Py_XDECREF(empty);
        return nullptr;
    }
    case FRONTCODE_UNSORTED:
    case FRONTCODE_INPUT_SAME_COUNT_EXCEEDED: {
        PyObject* n = name();
        PyErr_Format(PyExc_ValueError, status == FRONTCODE_UNSORTED ? "line %llu of %S is out of byte order"
                                                                     : "line %llu of %S shares more than "
                                                                       FRONTCODE_MAX_SAME_TEXT
                                                                       " characters with the one before",
                     report.line, n != nullptr ? n : Py_None);
        Py_XDECREF(n);
        return nullptr;
    }
    case FRONTCODE_NO_MEMORY: return PyErr_NoMemory();
    case FRONTCODE_BAD_ARGUMENT: PyErr_SetString(PyExc_ValueError, "no such mode of merge"); return nullptr;
    default:  // a read or write error outside Python (none here, but kept exact)
        errno = report.error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
}

// _count(fd, index_fd, start, end): the lines of the file at fd that begin
// with start (end None), or from start up to before end, through the index
// at index_fd (-1 for none) when it describes the file.
PyObject* module_count(PyObject*, PyObject* args) {
    int fd, index_fd;
    Py_buffer from;
    PyObject* end;
    if (!PyArg_ParseTuple(args, "iiy*O:_count", &fd, &index_fd, &from, &end)) return nullptr;
    Py_buffer to{};
    if (end != Py_None && PyObject_GetBuffer(end, &to, PyBUF_SIMPLE) != 0) {
        PyBuffer_Release(&from);
        return nullptr;
    }
    unsigned long long count = 0;
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = end == Py_None ? frontcode_count_fd(fd, index_fd, from.buf, static_cast<size_t>(from.len), &count)
                           : frontcode_count_range_fd(fd, index_fd, from.buf, static_cast<size_t>(from.len), to.buf,
                                                      static_cast<size_t>(to.len), &count);
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&from);
    if (end != Py_None) PyBuffer_Release(&to);
    if (error != 0) {
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return PyLong_FromUnsignedLongLong(count);
}

#if FRONTCODE_PACKED
// ---- Packed files -------------------------------------------------------------------

// Why a packed file could not be read, in the programs' words, raised as
// OSError (as bz2 raises for a damaged stream).
PyObject* raise_unpack(const frontcode::unpack_result& r) {
    using frontcode::damage_at;
    if (r.code == frontcode::unpack_status::read_error || r.code == frontcode::unpack_status::write_error) {
        errno = r.error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    if (r.code == frontcode::unpack_status::out_of_memory) return PyErr_NoMemory();
    if (r.code == frontcode::unpack_status::not_packed) {
        PyErr_SetString(PyExc_OSError, "not a packed file");
        return nullptr;
    }
    switch (r.where) {
    case damage_at::block:
        PyErr_Format(PyExc_OSError, "block %llu of %llu damaged", static_cast<unsigned long long>(r.block) + 1,
                     static_cast<unsigned long long>(r.blocks));
        break;
    case damage_at::start: PyErr_SetString(PyExc_OSError, "start of the packed file damaged"); break;
    case damage_at::seek_table: PyErr_SetString(PyExc_OSError, "seek table damaged, or the file cut short"); break;
    case damage_at::footer: PyErr_SetString(PyExc_OSError, "footer damaged"); break;
    case damage_at::index: PyErr_SetString(PyExc_OSError, "index damaged"); break;
    default: PyErr_SetString(PyExc_OSError, "the stream's check failed"); break;
    }
    return nullptr;
}

// A descriptor's packed file read as its coded stream.
struct packed_reading {
    frontcode::fd_positioned file;
    frontcode::packed_source source;
    packed_reading(int fd, int& error) : file(fd, error), source(file) {}
};

void free_packed_reading(PyObject* capsule) {
    delete static_cast<packed_reading*>(PyCapsule_GetPointer(capsule, "frontcode.packed_reading"));
}

// _packed_kind(fd): 0 a coded stream (or anything else), 1 a packed file, 2 a zstd file.
PyObject* module_packed_kind(PyObject*, PyObject* arg) {
    const int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    int error = 0;
    frontcode::file_kind kind = frontcode::file_kind::coded;
    Py_BEGIN_ALLOW_THREADS
    const frontcode::fd_positioned file(fd, error);
    if (error == 0) kind = frontcode::kind_of(file, error);
    Py_END_ALLOW_THREADS
    if (error != 0) return PyLong_FromLong(0);  // a pipe, say: read as it comes
    return PyLong_FromLong(kind == frontcode::file_kind::packed ? 1 : kind == frontcode::file_kind::zstd ? 2 : 0);
}

PyObject* module_packed_open(PyObject*, PyObject* arg) {
    const int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    int error = 0;
    auto* reading = new (std::nothrow) packed_reading(fd, error);
    if (reading == nullptr) return PyErr_NoMemory();
    if (error != 0) {
        delete reading;
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject* capsule = PyCapsule_New(reading, "frontcode.packed_reading", free_packed_reading);
    if (capsule == nullptr) delete reading;
    return capsule;
}

PyObject* module_packed_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_packed_read(reading, size)");
        return nullptr;
    }
    auto* reading = static_cast<packed_reading*>(PyCapsule_GetPointer(args[0], "frontcode.packed_reading"));
    const Py_ssize_t size = PyLong_AsSsize_t(args[1]);
    if (reading == nullptr || (size < 0 && PyErr_Occurred())) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, std::max<Py_ssize_t>(size, 1));
    if (bytes == nullptr) return nullptr;
    std::size_t n = 0;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    n = reading->source.read({reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes)),
                              static_cast<std::size_t>(std::max<Py_ssize_t>(size, 1))}, error);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        Py_DECREF(bytes);
        return raise_unpack(reading->source.result());
    }
    if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(n)) != 0) return nullptr;
    return bytes;
}

// A sink onto a Python file object's write(); an exception is kept set.
struct python_sink final : frontcode::sink {
    PyObject* fp;
    explicit python_sink(PyObject* f) : fp(f) {}
    int write(std::span<const unsigned char> bytes) noexcept override {
        PyObject* done = PyObject_CallMethod(fp, "write", "y#", reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size()));
        if (done == nullptr) return EIO;
        Py_DECREF(done);
        return 0;
    }
};

struct packed_writing {
    PyObject* fp;
    python_sink sink;
    frontcode::packer packer;
    packed_writing(PyObject* f, const frontcode::pack_options& options) : fp(f), sink(f), packer(sink, options) {
        Py_INCREF(fp);
    }
    ~packed_writing() { Py_DECREF(fp); }
};

void free_packed_writing(PyObject* capsule) {
    delete static_cast<packed_writing*>(PyCapsule_GetPointer(capsule, "frontcode.packed_writing"));
}

PyObject* raise_pack(const frontcode::pack_result& r) {
    if (PyErr_Occurred()) return nullptr;  // from the file object's write()
    if (r.code == frontcode::pack_status::not_coded) {
        PyErr_Format(PyExc_ValueError, "record %llu reaches past the line before: not a coded stream",
                     static_cast<unsigned long long>(r.record));
        return nullptr;
    }
    if (r.code == frontcode::pack_status::out_of_memory) return PyErr_NoMemory();
    if (r.code == frontcode::pack_status::compress_error) {
        PyErr_SetString(PyExc_ValueError, "zstd refused the level");
        return nullptr;
    }
    if (r.code == frontcode::pack_status::record_too_long) {
        PyErr_SetString(PyExc_ValueError, "a line longer than a block may be (1 GiB)");
        return nullptr;
    }
    errno = r.error != 0 ? r.error : EIO;
    return PyErr_SetFromErrno(PyExc_OSError);
}

// _packer(fp, level, threads): a packed file written onto fp.write().
PyObject* module_packer(PyObject*, PyObject* args) {
    PyObject* fp;
    int level;
    unsigned threads;
    if (!PyArg_ParseTuple(args, "OiI:_packer", &fp, &level, &threads)) return nullptr;
    if (level < 1 || level > 22) {
        PyErr_Format(PyExc_ValueError, "level must be 1 to 22, not %d", level);
        return nullptr;
    }
    auto* writing = new (std::nothrow) packed_writing(fp, {.level = level, .threads = threads, .block_size = 0});
    if (writing == nullptr) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(writing, "frontcode.packed_writing", free_packed_writing);
    if (capsule == nullptr) delete writing;
    return capsule;
}

PyObject* module_packer_write(PyObject*, PyObject* args) {
    PyObject* capsule;
    Py_buffer view;
    if (!PyArg_ParseTuple(args, "Oy*:_packer_write", &capsule, &view)) return nullptr;
    auto* writing = static_cast<packed_writing*>(PyCapsule_GetPointer(capsule, "frontcode.packed_writing"));
    PyObject* result = nullptr;
    if (writing != nullptr) {
        const frontcode::pack_result r =
            writing->packer.write({static_cast<const unsigned char*>(view.buf), static_cast<std::size_t>(view.len)});
        result = r ? PyLong_FromSsize_t(view.len) : raise_pack(r);
    }
    PyBuffer_Release(&view);
    return result;
}

PyObject* module_packer_finish(PyObject*, PyObject* capsule) {
    auto* writing = static_cast<packed_writing*>(PyCapsule_GetPointer(capsule, "frontcode.packed_writing"));
    if (writing == nullptr) return nullptr;
    const frontcode::pack_result r = writing->packer.finish();
    if (!r) return raise_pack(r);
    Py_RETURN_NONE;
}

// _look_packed(fd, prefix): the matching lines of a packed file, through its index.
PyObject* module_look_packed(PyObject*, PyObject* args) {
    PyObject* file;
    Py_buffer prefix;
    if (!PyArg_ParseTuple(args, "Oy*:_look_packed", &file, &prefix)) return nullptr;
    const int fd = PyObject_AsFileDescriptor(file);
    PyObject* result = nullptr;
    if (fd >= 0) {
        std::string found;
        frontcode::string_sink out(found);
        int error = 0;
        frontcode::packed_look_result r;
        Py_BEGIN_ALLOW_THREADS
        const frontcode::fd_positioned in(fd, error);
        if (error == 0)
            r = frontcode::look_packed(in, {static_cast<const unsigned char*>(prefix.buf), static_cast<std::size_t>(prefix.len)},
                                       out);
        Py_END_ALLOW_THREADS
        if (error != 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
        } else if (!r.read) {
            raise_unpack(r.read);
        } else {
            result = PyBytes_FromStringAndSize(found.data(), static_cast<Py_ssize_t>(found.size()));
        }
    }
    PyBuffer_Release(&prefix);
    return result;
}
#endif

PyMethodDef module_methods[] = {
    {"_count", module_count, METH_VARARGS,
     "_count(fd, index_fd, start, end, /)\n--\n\nCounts lines of a coded file by prefix or range; use count()."},
    {"encode", module_encode, METH_O,
     "encode(data, /)\n--\n\nFront-codes a whole stream of lines (any bytes-like object) and returns the\n"
     "coded stream, as trunc does."},
    {"decode", module_decode, METH_O,
     "decode(data, /)\n--\n\nRestores the lines of a whole coded stream, each ended by a line feed, as\nexpand does."},
    {"_merge", module_merge, METH_VARARGS,
     "_merge(inputs, out, unique, names, mode=0, /)\n--\n\nMerges sorted coded streams from file objects onto out; use "
     "merge()."},
#if FRONTCODE_PACKED
    {"_packed_kind", module_packed_kind, METH_O, "0: coded, 1: packed, 2: zstd, by the file's first and last bytes."},
    {"_packed_open", module_packed_open, METH_O, "A packed file's coded stream, read by _packed_read."},
    {"_packed_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_packed_read)), METH_FASTCALL,
     "Up to size bytes of the coded stream, each block checked."},
    {"_packer", module_packer, METH_VARARGS, "A packed file written onto a file object."},
    {"_packer_write", module_packer_write, METH_VARARGS, "Packs coded bytes."},
    {"_packer_finish", module_packer_finish, METH_O, "Writes the last block, the index, footer and seek table."},
    {"_look_packed", module_look_packed, METH_VARARGS, "The lines of a packed file that begin with a prefix."},
#endif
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
    reader_type.tp_iter = PyObject_SelfIter;
    reader_type.tp_iternext = reinterpret_cast<iternextfunc>(reader_next);
    if (!ready(encoder_type, "frontcode.Encoder",
               "Encoder()\n--\n\nCodes a stream of lines given in chunks of any size, as trunc does.",
               sizeof(Encoder), reinterpret_cast<destructor>(encoder_dealloc), encoder_new, encoder_methods, nullptr) ||
        !ready(decoder_type, "frontcode.Decoder",
               "Decoder()\n--\n\nRestores the lines of a coded stream given in chunks of any size, as expand does.",
               sizeof(Decoder), reinterpret_cast<destructor>(decoder_dealloc), decoder_new, decoder_methods,
               decoder_getset) ||
        !ready(reader_type, "frontcode._Reader", "The lines of a coded file object; FrontcodeFile's core.",
               sizeof(Reader), reinterpret_cast<destructor>(reader_dealloc), reader_new, reader_methods,
               file_getset<Reader>) ||
        !ready(writer_type, "frontcode._Writer", "Lines coded onto a file object; FrontcodeFile's core.",
               sizeof(Writer), reinterpret_cast<destructor>(writer_dealloc), writer_new, writer_methods,
               file_getset<Writer>) ||
        !ready(looker_type, "frontcode._Looker",
               "_Looker(prefix)\n--\n\nThe lines of a sorted coded stream that begin with prefix; see frontcode.look().",
               sizeof(Looker), reinterpret_cast<destructor>(looker_dealloc), looker_new, looker_methods, looker_getset) ||
        !ready(grepper_type, "frontcode._Grepper",
               "_Grepper(patterns, ignore_case=False)\n--\n\nThe lines of a coded stream that hold any of patterns, a tuple of bytes;\n"
               "see frontcode.grep().",
               sizeof(Grepper), reinterpret_cast<destructor>(grepper_dealloc), grepper_new, grepper_methods,
               grepper_getset))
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
        !add(module, "_Reader", reinterpret_cast<PyObject*>(&reader_type)) ||
        !add(module, "_Writer", reinterpret_cast<PyObject*>(&writer_type)) ||
        !add(module, "_Looker", reinterpret_cast<PyObject*>(&looker_type)) ||
        !add(module, "_Grepper", reinterpret_cast<PyObject*>(&grepper_type)) ||
        PyModule_AddStringConstant(module, "LIBRARY_VERSION", frontcode_version()) != 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
