// SPDX-License-Identifier: MIT
// The extension's merge: frontcode_merge over file objects' read and
// write methods.
#include "module.h"

namespace frontcode_python {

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
    PyObject* data = PyBytes_FromStringAndSize(static_cast<const char*>(bytes), static_cast<Py_ssize_t>(size));
    const bool wrote = data != nullptr && write_all(f->file, data);
    Py_XDECREF(data);
    return wrote ? 0 : f->call->failed();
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
    const int status = frontcode_merge_as(readers.data(), readers.size(), {&merge_write, &sink}, mode, unique, &report);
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
        PyErr_Format(PyExc_ValueError,
                     status == FRONTCODE_UNSORTED ? "line %llu of %S is out of byte order"
                                                  : "line %llu of %S shares more than " FRONTCODE_MAX_SAME_TEXT
                                                    " characters with the one before",
                     report.line, n != nullptr ? n : Py_None);
        Py_XDECREF(n);
        return nullptr;
    }
    case FRONTCODE_NO_MEMORY: return PyErr_NoMemory();
    case FRONTCODE_BAD_ARGUMENT: PyErr_SetString(PyExc_ValueError, "no such mode of merge"); return nullptr;
    default:  // a read or write error outside Python (none here, but kept exact)
        return raise_errno(report.error);
    }
}

}  // namespace frontcode_python
