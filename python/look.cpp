// SPDX-License-Identifier: MIT
// The extension's lookup: _Looker over the C interface's looker, which
// frontcode.look() drives, and the count of a file's lines by prefix or
// range.
#include "module.h"

namespace frontcode_python {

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
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*:_Looker", const_cast<char**>(keywords), &prefix)) return nullptr;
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

void looker_dealloc(Looker* self) { free_searcher(self, self->looker, frontcode_looker_free); }

PyObject* looker_look(Looker* self, PyObject* args, PyObject* kwargs) {
    return search_chunk(self, self->looker, frontcode_look, args, kwargs, "y*|p:look", false);
}

PyObject* looker_done(Looker* self, void*) { return PyBool_FromLong(self->done); }

PyMethodDef looker_methods[] = {
    {"look", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(looker_look)), METH_VARARGS | METH_KEYWORDS,
     "look($self, /, data, end=False)\n--\n\n"
     "Looks through a chunk of a coded stream; returns the matching lines ready."},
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

bool ready_looker() {
    return ready(looker_type, "frontcode._Looker",
                 "_Looker(prefix)\n--\n\n"
                 "The lines of a sorted coded stream that begin with prefix; see frontcode.look().",
                 sizeof(Looker), reinterpret_cast<destructor>(looker_dealloc), looker_new, looker_methods,
                 looker_getset);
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
        return raise_errno(error);
    }
    return PyLong_FromUnsignedLongLong(count);
}

}  // namespace frontcode_python
