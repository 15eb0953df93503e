// SPDX-License-Identifier: MIT
// The extension's coders: Encoder and Decoder over the C interface's
// step-wise encoder and decoder, and the one-call encode and decode.
#include "module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "bounds.h"

namespace frontcode_python {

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
     "encode(data, /)\n--\n\n"
     "Codes a chunk of lines; returns the records that are ready. A line may go\n"
     "on into the next chunk. Raises SameCountError at a line that shares more\n"
     "than 255 bytes with the one before."},
    {"flush", reinterpret_cast<PyCFunction>(encoder_flush), METH_NOARGS,
     "flush($self, /)\n--\n\n"
     "Ends the stream: returns the last records (a last line without a line feed\n"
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
    PyObject* unconsumed;  // input kept back by a max_length, from unconsumed_at on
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
        result =
            decoder_run(self, static_cast<const char*>(view.buf), view.len, max_length < 0 ? -1 : max_length, false);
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
     "decode($self, /, data, max_length=-1)\n--\n\n"
     "Decodes a chunk of a coded stream; returns the lines that are ready, at\n"
     "most max_length bytes of them if max_length is not negative (input not\n"
     "yet decoded is kept for the next call: then needs_input is False)."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decoder_flush)), METH_VARARGS | METH_KEYWORDS,
     "flush($self, /, max_length=-1)\n--\n\n"
     "Ends the stream: returns the last lines (a last record without a line feed\n"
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

bool ready_coders() {
    return ready(encoder_type, "frontcode.Encoder",
                 "Encoder()\n--\n\nCodes a stream of lines given in chunks of any size, as trunc does.",
                 sizeof(Encoder), reinterpret_cast<destructor>(encoder_dealloc), encoder_new, encoder_methods,
                 nullptr) &&
           ready(decoder_type, "frontcode.Decoder",
                 "Decoder()\n--\n\n"
                 "Restores the lines of a coded stream given in chunks of any size, as expand does.",
                 sizeof(Decoder), reinterpret_cast<destructor>(decoder_dealloc), decoder_new, decoder_methods,
                 decoder_getset);
}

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

namespace {

// The object of a decode's lines, or null with an exception where the
// decoder did not write the counted size (a fault of the count).
PyObject* checked_size(PyObject* lines, int status, std::size_t written, std::size_t decoded) {
    if (status == FRONTCODE_DONE && written == decoded) return lines;
    Py_DECREF(lines);
    PyErr_SetString(PyExc_SystemError, "frontcode.decode: the lines are not of their counted size");
    return nullptr;
}

// The threads that help a large decode. First each counts a piece of the
// stream for the exact size: no line's size waits on the line before
// unless a count passes that line, which only a stream no encoder made
// has, and then the one pass counts it (25 MB coded: 7 to 15 ms, here 2 to
// 5). Then, while the caller makes the object and decodes into it, they
// ask for its pages (MADV_POPULATE_WRITE) a chunk at a time from the
// front: a fresh object's pages cost more to fault in than the decoder
// takes to fill them (157 MB of lines: 0.05 to 0.09 s of faults on one
// thread against 0.015 s of decoding). Advice only: a page the decoder wrote first keeps
// its bytes. The same threads do both, as a thread started on an idle
// processor of this machine kind (a KVM guest) runs 0.1 to 4 ms later;
// between the two they spin a while, so they are running when the object
// comes.
class decode_helpers {
public:
    static constexpr unsigned most_threads = 8;                      // the caller's among them
    static constexpr std::size_t piece_from = std::size_t{1} << 20;  // coded bytes a piece at least
    static constexpr std::size_t chunk = std::size_t{2} << 20;
    static constexpr std::size_t fill_from = std::size_t{16} << 20;     // below, threads cost more than they save
    static constexpr std::size_t fill_a_thread = std::size_t{4} << 20;  // bytes of lines a filler at least

    explicit decode_helpers(std::span<const unsigned char> coded) noexcept : coded_(coded) {
        pieces_ = static_cast<unsigned>(std::min<std::size_t>(threads_at_most_, coded.size() / piece_from));
        if (pieces_ < 2) return;
        frontcode::cut_into_pieces(coded, {starts_, pieces_ + 1});
        start(pieces_);
    }
    ~decode_helpers() {
        next_.store(chunks_);  // the chunks no filler has taken are left to the decoder
        hand_over(stage::done);
        for (unsigned i = 1; i < started_; ++i) threads_[i].join();
    }
    decode_helpers(const decode_helpers&) = delete;
    decode_helpers& operator=(const decode_helpers&) = delete;

    // The stream's exact decoded size, as frontcode_decoded_size.
    std::size_t size() noexcept {
        if (pieces_ < 2) return frontcode_decoded_size(coded_.data(), coded_.size());
        for (unsigned i = started_; i < pieces_; ++i) count(i);
        count(0);
        for (unsigned done; (done = counted_.load()) != started_ - 1;) counted_.wait(done);
        const std::size_t size = frontcode::join_pieces({counts_, pieces_});
        return size != SIZE_MAX ? size : frontcode_decoded_size(coded_.data(), coded_.size());
    }

    // Fills in the pages of `data`, `size` bytes, ahead of the decoder,
    // from now until the end of the helpers; with no data, lets them go.
    void fill(char* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
        if (data != nullptr && size >= fill_from)
            start(static_cast<unsigned>(std::min<std::size_t>(threads_at_most_, 1 + size / fill_a_thread)));
        if (data != nullptr && size >= fill_from && started_ > 1) {
            // From the first chunk boundary: the decoder starts before it,
            // and each filler takes the pages of a page table of its own.
            const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
            begin_ = data + (chunk - reinterpret_cast<std::uintptr_t>(data) % chunk) % chunk;
            end_ = data + size - reinterpret_cast<std::uintptr_t>(data + size) % page;
            chunks_ = begin_ < end_ ? (static_cast<std::size_t>(end_ - begin_) + chunk - 1) / chunk : 0;
            hand_over(stage::filling);
            return;
        }
#else
        (void)data;
        (void)size;
#endif
        hand_over(stage::done);
    }

private:
    enum class stage { waiting, filling, done };

    // Threads up to the `to`th, the caller being the first; those past the
    // pieces only fill.
    void start(unsigned to) noexcept {
        try {
            for (; started_ < to; ++started_) threads_[started_] = std::thread(&decode_helpers::run, this, started_);
        } catch (const std::system_error&) {
            // fewer helpers: the caller counts the pieces of those not started
        }
    }
    void hand_over(stage next) noexcept {
        if (stage_.load() != stage::waiting) return;
        stage_.store(next);
        stage_.notify_all();
    }
    void count(unsigned i) noexcept {
        const auto piece = coded_.subspan(starts_[i], starts_[i + 1] - starts_[i]);
        counts_[i] = frontcode::count_piece(frontcode::isa::widest(), piece, starts_[i + 1] == coded_.size());
    }

    void run(unsigned i) noexcept {
        if (i < pieces_) {
            count(i);
            counted_.fetch_add(1);
            counted_.notify_one();
        }
        // The object comes when the caller has the interpreter's lock back
        // and has made it: spin a while, then sleep.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (stage_.load() == stage::waiting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        stage_.wait(stage::waiting);
        if (stage_.load() != stage::filling) return;
#ifdef MADV_POPULATE_WRITE
        for (std::size_t c; (c = next_.fetch_add(1)) < chunks_;) {
            char* const from = begin_ + c * chunk;
            const auto n = std::min(chunk, static_cast<std::size_t>(end_ - from));
            if (madvise(from, n, MADV_POPULATE_WRITE) != 0) return;
        }
#endif
    }

    std::span<const unsigned char> coded_;
    unsigned pieces_ = 0;
    const unsigned threads_at_most_ = std::clamp(std::thread::hardware_concurrency(), 1u, most_threads);
    std::size_t starts_[most_threads + 1] = {};
    frontcode::piece_count counts_[most_threads];
    std::atomic<unsigned> counted_{0};  // by the threads started
    std::atomic<stage> stage_{stage::waiting};
    char *begin_ = nullptr, *end_ = nullptr;  // the whole pages of the object from the first chunk boundary
    std::size_t chunks_ = 0;
    std::atomic<std::size_t> next_{0};
    std::thread threads_[most_threads];  // from 1: the caller is the first
    unsigned started_ = 1;
};

// The lines of a whole coded stream, in one object of their exact size.
PyObject* decode_whole(const void* coded, Py_ssize_t size) {
    const auto n = static_cast<std::size_t>(size);
    const auto* bytes = static_cast<const unsigned char*>(coded);
    if (size < release_gil_from) {
        const std::size_t decoded = frontcode_decoded_size(coded, n);
        if (decoded > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
        PyObject* lines = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(decoded));
        if (lines == nullptr) return nullptr;
        std::size_t written = 0;
        const int status = frontcode_decode_buffer(PyBytes_AS_STRING(lines), decoded, &written, coded, n);
        return checked_size(lines, status, written, decoded);
    }
    std::optional<decode_helpers> helpers;
    std::size_t decoded;
    Py_BEGIN_ALLOW_THREADS
        helpers.emplace(std::span(bytes, n));
        decoded = helpers->size();
    Py_END_ALLOW_THREADS
    PyObject* lines = decoded <= static_cast<std::size_t>(PY_SSIZE_T_MAX)
                          ? PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(decoded))
                          : PyErr_NoMemory();
    std::size_t written = 0;
    int status = FRONTCODE_DONE;
    Py_BEGIN_ALLOW_THREADS
        char* const into = lines != nullptr ? PyBytes_AS_STRING(lines) : nullptr;
        helpers->fill(into, decoded);
        if (into != nullptr) status = frontcode_decode_buffer(into, decoded, &written, coded, n);
        helpers.reset();
    Py_END_ALLOW_THREADS
    return lines != nullptr ? checked_size(lines, status, written, decoded) : nullptr;
}

}  // namespace

PyObject* module_decode(PyObject*, PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) return nullptr;
    PyObject* result = decode_whole(view.buf, view.len);
    PyBuffer_Release(&view);
    return result;
}

}  // namespace frontcode_python
