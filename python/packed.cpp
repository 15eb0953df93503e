// SPDX-License-Identifier: MIT
// The extension's packed files: reading, writing and looking up .fcz files
// through the library's packed-file calls, where it is built with them.
#include "module.h"

namespace frontcode_python {

#if FRONTCODE_PACKED
// ---- Packed files -------------------------------------------------------------------

// Why a packed file could not be read, in the programs' words, raised as
// OSError (as bz2 raises for a damaged stream).
PyObject* raise_unpack(const frontcode::unpack_result& r) {
    using frontcode::damage_at;
    // Codes with a cause of their own are settled first; r.where is consulted only for what is
    // left, which is damage.
    if (r.code == frontcode::unpack_status::read_error || r.code == frontcode::unpack_status::write_error) {
        return raise_errno(r.error);
    }
    if (r.code == frontcode::unpack_status::out_of_memory) return PyErr_NoMemory();
    if (r.code == frontcode::unpack_status::not_packed) {
        PyErr_SetString(PyExc_OSError, "not a packed file");
        return nullptr;
    }
    switch (r.where) {
    case damage_at::block:
        // Blocks are counted from zero inside and from one in the message: block 0 of 3 reads
        // "block 1 of 3 damaged".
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
    // The order of the members matters: they are built as declared, and source is built on file.
    // The constructor reports through error, which has to be checked before source is read.
    frontcode::fd_positioned file;
    frontcode::packed_source source;
    packed_reading(int fd, int& error) : file(fd, error), source(file) {}
};

// Runs when the capsule's last reference goes. The name has to match the one given to
// PyCapsule_New, or PyCapsule_GetPointer yields null and nothing is freed.
void free_packed_reading(PyObject* capsule) {
    delete static_cast<packed_reading*>(PyCapsule_GetPointer(capsule, "frontcode.packed_reading"));
}

// _packed_kind(fd): 0 a coded stream (or anything else), 1 a packed file, 2 a zstd file.
PyObject* module_packed_kind(PyObject*, PyObject* arg) {
    const int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    // Both results are declared out here because Py_BEGIN_ALLOW_THREADS opens a scope that
    // Py_END_ALLOW_THREADS closes.
    int error = 0;
    frontcode::file_kind kind = frontcode::file_kind::coded;
    Py_BEGIN_ALLOW_THREADS
        const frontcode::fd_positioned file(fd, error);
        // Where the descriptor could not be set up, kind keeps its first value and the error alone
        // decides the answer.
        if (error == 0) kind = frontcode::kind_of(file, error);
    Py_END_ALLOW_THREADS
    if (error != 0) return PyLong_FromLong(0);  // a pipe, say: read as it comes
    return PyLong_FromLong(kind == frontcode::file_kind::packed ? 1 : kind == frontcode::file_kind::zstd ? 2 : 0);
}

// Gives a capsule that owns the reading, for module_packed_read to draw from. Only the
// descriptor's number is passed on: no reference to arg is kept, so a file object behind it is the
// caller's to keep alive.
PyObject* module_packed_open(PyObject*, PyObject* arg) {
    const int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    int error = 0;
    auto* reading = new (std::nothrow) packed_reading(fd, error);
    if (reading == nullptr) return PyErr_NoMemory();
    if (error != 0) {
        delete reading;
        return raise_errno(error);
    }
    PyObject* capsule = PyCapsule_New(reading, "frontcode.packed_reading", free_packed_reading);
    // Without a capsule its destructor never runs, so the reading is still owned here.
    if (capsule == nullptr) delete reading;
    return capsule;
}

// A descriptor's zstd file (no packed index) read from its offset as the
// coded stream it holds, every frame's checksum checked.
struct zstd_reading {
    frontcode::zstd_source source;
    explicit zstd_reading(int fd) : source(fd) {}
};

void free_zstd_reading(PyObject* capsule) {
    delete static_cast<zstd_reading*>(PyCapsule_GetPointer(capsule, "frontcode.zstd_reading"));
}

// As module_packed_open, but the capsule's other name marks it as a zstd reading. Construction
// reports no error here, so a bad file first shows when it is read.
PyObject* module_zstd_open(PyObject*, PyObject* arg) {
    const int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    auto* reading = new (std::nothrow) zstd_reading(fd);
    if (reading == nullptr) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(reading, "frontcode.zstd_reading", free_zstd_reading);
    if (capsule == nullptr) delete reading;
    return capsule;
}

// Reads up to size bytes of the coded stream from either kind of capsule. The arguments come as a
// bare array, so their number is checked before any is touched.
PyObject* module_packed_read(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_packed_read(reading, size)");
        return nullptr;
    }
    // This test raises nothing, so it can pick the kind. An object that is neither kind then fails
    // in PyCapsule_GetPointer below, which sets the exception returned.
    const bool zstd = PyCapsule_IsValid(args[0], "frontcode.zstd_reading") != 0;
    auto* reading =
        zstd ? nullptr : static_cast<packed_reading*>(PyCapsule_GetPointer(args[0], "frontcode.packed_reading"));
    auto* zstd_in =
        zstd ? static_cast<zstd_reading*>(PyCapsule_GetPointer(args[0], "frontcode.zstd_reading")) : nullptr;
    const Py_ssize_t size = PyLong_AsSsize_t(args[1]);
    // PyLong_AsSsize_t gives -1 both for a failure and for a plain -1; only a pending exception
    // tells them apart.
    if ((reading == nullptr && zstd_in == nullptr) || (size < 0 && PyErr_Occurred())) return nullptr;
    frontcode::source& source = zstd ? static_cast<frontcode::source&>(zstd_in->source) : reading->source;
    // At least one byte is asked for: a size of 0 or -1 becomes 1, while 4096 stays 4096. The read
    // below must use the same figure as this allocation.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, std::max<Py_ssize_t>(size, 1));
    if (bytes == nullptr) return nullptr;
    std::size_t n = 0;
    int error = 0;
    // Other threads may run during the read. The bytes object can be filled without the GIL
    // because nothing else has a reference to it yet.
    Py_BEGIN_ALLOW_THREADS
        n = source.read({reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(bytes)),
                         static_cast<std::size_t>(std::max<Py_ssize_t>(size, 1))},
                        error);
    Py_END_ALLOW_THREADS
    if (error != 0) {
        Py_DECREF(bytes);
        if (zstd && zstd_in->source.damaged()) {
            PyErr_SetString(PyExc_OSError, "zstd frame damaged, or the file cut short");
            return nullptr;
        }
        if (zstd) {
            errno = error;
            return PyErr_SetFromErrno(PyExc_OSError);
        }
        // The error number only says that the read failed; the source's own result also tells
        // where the damage is.
        return raise_unpack(reading->source.result());
    }
    // Cuts the object to what was read: 100 bytes got of 4096 asked for give a result of 100. On
    // failure _PyBytes_Resize has already released the object and set the exception.
    if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(n)) != 0) return nullptr;
    return bytes;
}

// A sink onto a Python file object's write(); an exception is kept set.
struct python_sink final : frontcode::sink {
    PyObject* fp;
    // Borrows fp; packed_writing, which contains the sink, holds the counted reference.
    explicit python_sink(PyObject* f) : fp(f) {}
    // Calls into Python, so the GIL must be held: module_packer_write and module_packer_finish
    // keep it throughout their packer calls.
    int write(std::span<const unsigned char> bytes) noexcept override {
        PyObject* done = PyObject_CallMethod(fp, "write", "y#", reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size()));
        // EIO merely stops the packer. The exception left pending is the real report, and
        // raise_pack looks for it first.
        if (done == nullptr) return EIO;
        Py_DECREF(done);
        return 0;
    }
};

// What a packer's capsule owns. sink is declared before packer because packer is built on it.
struct packed_writing {
    PyObject* fp;
    python_sink sink;
    frontcode::packer packer;
    packed_writing(PyObject* f, const frontcode::pack_options& options) : fp(f), sink(f), packer(sink, options) {
        Py_INCREF(fp);
    }
    ~packed_writing() { Py_DECREF(fp); }
};

// Frees without calling finish(), so _packer_finish has to come before the capsule is dropped.
void free_packed_writing(PyObject* capsule) {
    delete static_cast<packed_writing*>(PyCapsule_GetPointer(capsule, "frontcode.packed_writing"));
}

// Always returns null with an exception set. The pending exception is tested first, as the sink's
// EIO would otherwise replace it with a plain OSError.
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
    // An error number of 0 would make an OSError that names no cause, so EIO stands in for it.
    return raise_errno(r.error != 0 ? r.error : EIO);
}

// _packer(fp, level, threads): a packed file written onto fp.write().
PyObject* module_packer(PyObject*, PyObject* args) {
    PyObject* fp;
    int level;
    unsigned threads;
    if (!PyArg_ParseTuple(args, "OiI:_packer", &fp, &level, &threads)) return nullptr;
    // Checked before anything is built: 1 and 22 pass, 0 and 23 raise ValueError.
    if (level < 1 || level > 22) {
        PyErr_Format(PyExc_ValueError, "level must be 1 to 22, not %d", level);
        return nullptr;
    }
    auto* writing = new (std::nothrow) packed_writing(fp, {.level = level, .threads = threads, .block_size = 0});
    if (writing == nullptr) return PyErr_NoMemory();
    PyObject* capsule = PyCapsule_New(writing, "frontcode.packed_writing", free_packed_writing);
    // Deleting it also gives back the reference taken to fp.
    if (capsule == nullptr) delete writing;
    return capsule;
}

// Feeds one chunk to the packer and returns its full length, 5 for five bytes. Once parsed, view
// has to be released whatever happens, so failures leave result null and fall through to the
// single exit.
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

// Ends the packed file, after the last _packer_write. Its failures take the same way out through
// raise_pack, so an exception from the file object's write() comes through unchanged.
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
    // A bad descriptor has its exception set already; it does not return at once because prefix
    // must still be released.
    if (fd >= 0) {
        // Matches gather in a C++ string, since no Python object may be made or resized while the
        // GIL is released; they are copied into bytes afterwards.
        std::string found;
        frontcode::string_sink out(found);
        int error = 0;
        frontcode::packed_look_result r;
        Py_BEGIN_ALLOW_THREADS
            const frontcode::fd_positioned in(fd, error);
            if (error == 0)
                r = frontcode::look_packed(
                    in, {static_cast<const unsigned char*>(prefix.buf), static_cast<std::size_t>(prefix.len)}, out);
        Py_END_ALLOW_THREADS
        if (error != 0) {
            // A descriptor that could not be set up is reported by its error number, and r, never
            // filled in then, is not looked at.
            raise_errno(error);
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

}  // namespace frontcode_python
