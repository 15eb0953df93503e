// SPDX-License-Identifier: MIT
// The Python extension _frontcode: the C interface's step-wise encoder and
// decoder as the objects Encoder and Decoder (coders.cpp), one-call encode
// and decode, the file objects' cores (files.cpp), the lookup and counts
// (look.cpp), the search (grep.cpp), the merge (merge.cpp), packed files
// (packed.cpp) and SameCountError. The
// module frontcode is a thin layer over it. This file is the module: its
// table, its exception and its start.
#include "module.h"

namespace frontcode_python {

// Null until PyInit__frontcode makes the class. The global then keeps a reference of its own,
// apart from the module's, so raise_same_count can use it even if a caller deletes the module's
// attribute.
PyObject* same_count_error = nullptr;

// Raises SameCountError for line `line`, carrying the records before it.
void raise_same_count(unsigned long long line, PyObject* coded) {
    // The "N" format hands the new message string over to the call, so it needs no release here. A
    // string that could not be made makes the call fail with that error still set.
    PyObject* error = PyObject_CallFunction(
        same_count_error, "N",
        PyUnicode_FromFormat("%s, aborted", frontcode_status_text(FRONTCODE_SAME_COUNT_EXCEEDED)));
    if (error == nullptr) return;
    PyObject* number = PyLong_FromUnsignedLongLong(line);
    // The error is raised only once both attributes are on it. If the number or either attribute
    // fails, that failure's own exception stays set instead, so the caller returns null with an
    // exception in both cases.
    if (number != nullptr && PyObject_SetAttrString(error, "line", number) == 0 &&
        PyObject_SetAttrString(error, "coded", coded) == 0)
        PyErr_SetObject(same_count_error, error);
    // PyErr_SetObject takes its own reference to the error, so both locals are released on each
    // path; the number may be null here. `coded` stays the caller's to release, as encoder_run
    // does.
    Py_XDECREF(number);
    Py_DECREF(error);
}

// Python keeps pointers into this table, so it must live as long as the module; the null entry
// ends it. The packed entries exist only in builds with FRONTCODE_PACKED set.
PyMethodDef module_methods[] = {
    {"_count", module_count, METH_VARARGS,
     "_count(fd, index_fd, start, end, /)\n--\n\nCounts lines of a coded file by prefix or range; use count()."},
    {"encode", module_encode, METH_O,
     "encode(data, /)\n--\n\nFront-codes a whole stream of lines (any bytes-like object) and returns the\n"
     "coded stream, as trunc does."},
    {"decode", module_decode, METH_O,
     "decode(data, /)\n--\n\nRestores the lines of a whole coded stream, each ended by a line feed, as\nexpand does."},
    {"_quick_closed", module_quick_closed, METH_O, "Gives FrontcodeFile a quick lookup of its slot 'closed'."},
    {"_merge", module_merge, METH_VARARGS,
     "_merge(inputs, out, unique, names, mode=0, /)\n--\n\nMerges sorted coded streams from file objects onto out; use "
     "merge()."},
#if FRONTCODE_PACKED
    {"_packed_kind", module_packed_kind, METH_O, "0: coded, 1: packed, 2: zstd, by the file's first and last bytes."},
    {"_packed_open", module_packed_open, METH_O, "A packed file's coded stream, read by _packed_read."},
    {"_zstd_open", module_zstd_open, METH_O, "A zstd file's coded stream from its start, read by _packed_read."},
    {"_packed_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_packed_read)), METH_FASTCALL,
     "Up to size bytes of the coded stream, each block checked."},
    {"_packer", module_packer, METH_VARARGS, "A packed file written onto a file object."},
    {"_packer_write", module_packer_write, METH_VARARGS, "Packs coded bytes."},
    {"_packer_finish", module_packer_finish, METH_O, "Writes the last block, the index, footer and seek table."},
    {"_look_packed", module_look_packed, METH_VARARGS, "The lines of a packed file that begin with a prefix."},
#endif
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in C globals, here the exception and the
// static types, and so does not support sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT,
                          "_frontcode",
                          "The codec under the module frontcode; use that one.",
                          -1,
                          module_methods,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

// Adds `value` to the module, its reference kept by the caller.
bool add(PyObject* module, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030A0000
    // From Python 3.10 (0x030A0000) this call takes a reference of its own, whether or not the
    // caller keeps one.
    return PyModule_AddObjectRef(module, name, value) == 0;
#else
    // PyModule_AddObject takes over a reference only when it succeeds. One is therefore added
    // first for the module and dropped again on failure, which leaves the caller's count as it was
    // either way.
    Py_INCREF(value);
    if (PyModule_AddObject(module, name, value) == 0) return true;
    Py_DECREF(value);
    return false;
#endif
}

// Fills in a static type whose definition sets only the object header, then has Python complete
// it. The name, doc and tables are kept as pointers, not copied, so they must outlive the type.
// `getset` may be null, as for Encoder.
bool ready(PyTypeObject& type, const char* name, const char* doc, Py_ssize_t size, destructor dealloc, newfunc make,
           PyMethodDef* methods, PyGetSetDef* getset) {
    // Python splits the name at its last dot: "frontcode.Encoder" shows as class Encoder of module
    // frontcode, not of _frontcode.
    type.tp_name = name;
    type.tp_doc = doc;
    type.tp_basicsize = size;
    // Without the base type flag Python code cannot subclass these types, and without the garbage
    // collection flag their objects are not tracked for reference cycles.
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = dealloc;
    type.tp_new = make;
    type.tp_methods = methods;
    type.tp_getset = getset;
    return PyType_Ready(&type) == 0;
}

}  // namespace frontcode_python

using namespace frontcode_python;

PyMODINIT_FUNC PyInit__frontcode(void) {
    // The types must be ready before they are added to the module below. The first failure ends
    // the import.
    if (!ready_coders() || !ready_files() || !ready_looker() || !ready_grepper()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // With ValueError as its base, callers that catch ValueError catch this too.
    same_count_error =
        PyErr_NewExceptionWithDoc("frontcode.SameCountError",
                                  "A line shares more than 255 bytes with the line before it, which the format\n"
                                  "cannot code. `line` is its 1-based number; `coded` holds the records of the\n"
                                  "earlier lines that had not yet been returned (with encode(), all of them).",
                                  PyExc_ValueError, nullptr);
    // The chain stops at the first step that fails, with that step's exception left set for the
    // import to report.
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
