// SPDX-License-Identifier: MIT
// The extension's search: _Grepper over the C interface's grepper, which
// frontcode.grep() drives.
#include "module.h"

namespace frontcode_python {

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

void grepper_dealloc(Grepper* self) { free_searcher(self, self->grepper, frontcode_grepper_free); }

// Searches a chunk: the lines selected and how many of its bytes were
// taken. A record is taken only whole, so the caller gives the bytes not
// taken again, with more after them.
PyObject* grepper_grep(Grepper* self, PyObject* args, PyObject* kwargs) {
    return search_chunk(self, self->grepper, frontcode_grep, args, kwargs, "y*|p:grep", true);
}

PyObject* grepper_done(Grepper* self, void*) { return PyBool_FromLong(self->done); }

PyMethodDef grepper_methods[] = {
    {"grep", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(grepper_grep)), METH_VARARGS | METH_KEYWORDS,
     "grep($self, /, data, end=False)\n--\n\n"
     "Searches a chunk of a coded stream; returns the lines selected and the\n"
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

bool ready_grepper() {
    return ready(grepper_type, "frontcode._Grepper",
                 "_Grepper(patterns, ignore_case=False)\n--\n\n"
                 "The lines of a coded stream that hold any of patterns, a tuple of bytes;\n"
                 "see frontcode.grep().",
                 sizeof(Grepper), reinterpret_cast<destructor>(grepper_dealloc), grepper_new, grepper_methods,
                 grepper_getset);
}

}  // namespace frontcode_python
