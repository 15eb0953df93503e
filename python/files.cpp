// SPDX-License-Identifier: MIT
// The extension's file objects' cores, _Reader and _Writer, which
// FrontcodeFile binds its methods to.
#include "module.h"

#include <structmember.h>

namespace frontcode_python {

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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op", const_cast<char**>(keywords), &fp, &close_fp)) return nullptr;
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

// A write that returns None is taken to have written all, as file-like
// objects that return nothing do.
bool write_all(PyObject* fp, PyObject* data) {
    Py_ssize_t done = 0;
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    while (done < size) {
        PyObject* rest =
            done == 0 ? nullptr : PyMemoryView_FromMemory(PyBytes_AS_STRING(data) + done, size - done, PyBUF_READ);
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
    char* buffer;  // decoded lines; buffer[pos, end) not yet handed out
    Py_ssize_t room, pos, end;
    PyObject* input;  // coded bytes read, from input_at on not yet decoded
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
    if (!into.start(size >= 0 ? std::min(size, guess) : guess) || !reader_copy(self, into, size, once)) return nullptr;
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
    if (!size_arg("readline", args, nargs, size)) return nullptr;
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
    {"readline", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_readline)), METH_FASTCALL, nullptr},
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
    char* buffer;  // lines gathered: buffer[0, used)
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

bool ready_files() {
    reader_type.tp_iter = PyObject_SelfIter;
    reader_type.tp_iternext = reinterpret_cast<iternextfunc>(reader_next);
    return ready(reader_type, "frontcode._Reader", "The lines of a coded file object; FrontcodeFile's core.",
                 sizeof(Reader), reinterpret_cast<destructor>(reader_dealloc), reader_new, reader_methods,
                 file_getset<Reader>) &&
           ready(writer_type, "frontcode._Writer", "Lines coded onto a file object; FrontcodeFile's core.",
                 sizeof(Writer), reinterpret_cast<destructor>(writer_dealloc), writer_new, writer_methods,
                 file_getset<Writer>);
}

namespace {

// FrontcodeFile's attribute lookup. A text wrapper asks its binary file
// for `closed` on every line it gives; here that slot is read straight,
// where the generic lookup walks the class's attributes to its descriptor
// first. Any other name, and a subclass, are looked up as usual.
PyTypeObject* file_class = nullptr;
PyObject* closed_name = nullptr;
Py_ssize_t closed_offset = 0;

// Whether a name is "closed": the same object mostly, but the interpreter's
// own copy of the name need not be the interned one.
bool is_closed_name(PyObject* name) {
    return name == closed_name ||
           (PyUnicode_CheckExact(name) && PyUnicode_GET_LENGTH(name) == 6 &&
            PyUnicode_KIND(name) == PyUnicode_1BYTE_KIND && std::memcmp(PyUnicode_1BYTE_DATA(name), "closed", 6) == 0);
}

PyObject* file_getattro(PyObject* self, PyObject* name) {
    if (Py_TYPE(self) == file_class && is_closed_name(name)) {
        PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + closed_offset);
        if (value != nullptr) {
            Py_INCREF(value);
            return value;
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

}  // namespace

// _quick_closed(cls): gives cls, whose `closed` is a slot, the lookup above.
PyObject* module_quick_closed(PyObject*, PyObject* cls) {
    if (!PyType_Check(cls) || file_class != nullptr) {
        PyErr_SetString(PyExc_TypeError, "_quick_closed takes the file class, once");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* slot = PyDict_GetItemString(type->tp_dict, "closed");  // borrowed
    if (slot == nullptr || !Py_IS_TYPE(slot, &PyMemberDescr_Type) || type->tp_getattro != PyObject_GenericGetAttr) {
        PyErr_SetString(PyExc_TypeError, "_quick_closed: the class has no slot 'closed'");
        return nullptr;
    }
    const PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(slot)->d_member;
    if (member->type != T_OBJECT_EX) {
        PyErr_SetString(PyExc_TypeError, "_quick_closed: the class has no slot 'closed'");
        return nullptr;
    }
    closed_name = PyUnicode_InternFromString("closed");
    if (closed_name == nullptr) return nullptr;
    closed_offset = member->offset;
    Py_INCREF(cls);
    file_class = type;
    type->tp_getattro = file_getattro;
    PyType_Modified(type);
    Py_RETURN_NONE;
}

}  // namespace frontcode_python
