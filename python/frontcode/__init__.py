# SPDX-License-Identifier: MIT
"""Front-coding of line streams, as the programs trunc and expand do.

Each line is coded as one byte saying how many leading bytes it shares with
the line before, then the rest of the line and a line feed. Sorted lists of
paths, words and keys shrink to a fraction of their size.

    encode(data), decode(data)     a whole stream in memory
    Encoder(), Decoder()           a stream in chunks of any size
    open(file, mode)               a coded file, read or written like any file
    merge(files, out, unique)      sorted coded streams merged into one
    look(file, prefix)             the lines of a sorted coded file that begin
                                   with a prefix, found on the coded bytes
    grep(file, *patterns)          the lines of a coded file that hold any of
                                   some fixed strings, found on the coded bytes
    SameCountError                 a line shares more than 255 bytes with the
                                   one before (a ValueError)

The interface is that of the standard library's bz2 and lzma modules,
but where the format makes it differ:

  - a last line without a line feed is given one: it reads back with it;
  - appending to a coded file starts a new stream from the empty line
    (the line left unended by the last write was ended at close, so the
    append does not go on with it);
  - a stream has no end marker: a Decoder's eof is set by flush(), when
    the caller says the stream is over, never by the data.
"""

import builtins
import contextlib
import io
import locale
import os
import stat

from ._frontcode import (LIBRARY_VERSION, Decoder, Encoder, SameCountError, _count, _Grepper, _Looker, _merge,
                         _quick_closed, _Reader, _Writer, decode, encode)

try:  # where the library is built with libzstd
    from ._frontcode import (_look_packed, _packed_kind, _packed_open, _packed_read, _packer, _packer_finish,
                             _packer_write, _zstd_open)
    PACKED = True
except ImportError:
    PACKED = False

__all__ = ["encode", "decode", "Encoder", "Decoder", "SameCountError", "FrontcodeFile", "open", "merge", "look",
           "count", "grep"]
__version__ = LIBRARY_VERSION

_READ, _WRITE = 1, 2

# Lines skipped at a time by a seek.
_SKIP = 1024 * 1024

# The methods bound straight to the extension's reader or writer, so that a
# call runs no Python code (unless a subclass overrides one).
_BOUND = {_READ: ("read", "read1", "readinto", "readline", "peek"), _WRITE: ("write", "writelines")}


class FrontcodeFile(io.BufferedIOBase):
    """A coded file: reading gives the lines, writing codes them.

    Opened over a path or a file object in mode 'rb', 'wb', 'xb' or 'ab'
    ('r', 'w', 'x', 'a' the same); appending starts a new coded stream, and
    coded streams joined end to end read as the joined lines. Lines written
    are gathered and coded in large pieces, written out on flush() and
    close(). tell() gives the position in the lines; a reading file seeks
    by decoding (backwards only over a seekable file, from its start). Memory
    stays constant whatever the file's size.

    As bz2.BZ2File but where the format differs: the last line reads back
    with a line feed even if it was written without one (close() ends it);
    an appended stream starts from the empty line, so it does not go on
    with the last line before it. seekable() is true for a reading file over
    a seekable file object only; a seek before the start goes to the start;
    a writing file cannot seek, but tells its position. The file object is
    its own iterator, a line at a time.
    """

    # A slot, not a property: a text wrapper asks for it on every line, and
    # the class's attribute lookup (_quick_closed, below) reads it straight.
    __slots__ = ("closed",)
    _mode = None

    def __init__(self, filename, mode="rb", *, packed=False, level=None, threads=1):
        self.closed = True
        if packed or level is not None:
            if not PACKED:
                raise ValueError("packed files need the module built with libzstd")
            if mode not in ("w", "wb", "x", "xb"):
                raise ValueError(f"a packed file is written whole, in mode 'wb' or 'xb', not {mode!r}")
        if mode in ("r", "rb"):
            mode_code, raw_mode = _READ, "rb"
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode_code, raw_mode = _WRITE, mode[0] + "b"
        else:
            raise ValueError(f"Invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            fp, close_fp = builtins.open(filename, raw_mode), True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            fp, close_fp = filename, False
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._fp = fp
        self._start = None  # where the stream starts in fp, if fp can go back there
        if mode_code == _READ:
            try:
                if fp.seekable():
                    self._start = fp.tell()
            except (AttributeError, OSError):
                pass
            kind = _kind_of(fp) if PACKED else _CODED
            if kind != _CODED:
                self._start = None  # read forward only, block after block
                fp, close_fp = _PackedStream(fp, close_fp, reading=kind), True
            self._coder = _Reader(fp, close_fp)
        else:
            if packed or level is not None:
                fp, close_fp = _PackedStream(fp, close_fp, level=3 if level is None else level, threads=threads), True
            self._coder = _Writer(fp, close_fp)
        self._mode = mode_code
        self.closed = False
        for name in _BOUND[mode_code]:
            if getattr(type(self), name) is getattr(FrontcodeFile, name):
                setattr(self, name, getattr(self._coder, name))

    def __del__(self):
        # A reader lives on in an iterator handed out and closes the file
        # when it goes; a writer is closed here, writing what it gathered.
        if self._mode == _WRITE:
            self.close()

    # ---- state --------------------------------------------------------------

    def close(self):
        if getattr(self, "closed", True):  # True too if __init__ never ran
            return
        self.closed = True
        self._coder.close()

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def seekable(self):
        """Whether any position can be sought: a reading file over a file
        object that can go back to the stream's start."""
        self._check_open()
        return self._start is not None

    def readable(self):
        self._check_open()
        return self._mode == _READ

    def writable(self):
        self._check_open()
        return self._mode == _WRITE

    def tell(self):
        """The position in the lines: the bytes read or written so far."""
        self._check_open()
        return self._coder.tell()

    def seek(self, offset, whence=io.SEEK_SET, /):
        """Goes to a position in the lines, by decoding; before the start
        is the start. Over a file object that cannot seek, forward only; a
        writing file cannot seek (io.UnsupportedOperation), as bz2's."""
        self._check_open()
        if self._mode == _WRITE:
            raise io.UnsupportedOperation("Seeking is only supported on files open for reading")
        here = self._coder.tell()
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = here + offset
        elif whence == io.SEEK_END:
            while self._coder.read(_SKIP):
                pass
            target = self._coder.tell() + offset
        else:
            raise ValueError(f"Invalid whence ({whence}, should be 0, 1 or 2)")
        target = max(target, 0)
        if target < self._coder.tell():
            if self._start is None:
                raise io.UnsupportedOperation("the coded file cannot go back to its start")
            self._fp.seek(self._start)
            self._coder.rewind()
        while self._coder.tell() < target and self._coder.read(min(target - self._coder.tell(), _SKIP)):
            pass
        return self._coder.tell()

    def flush(self):
        self._check_open()
        if self._mode == _WRITE:
            self._coder.flush()

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_mode(self, wanted):
        self._check_open()
        if self._mode != wanted:
            raise io.UnsupportedOperation("File not open for " + ("reading" if wanted == _READ else "writing"))

    # ---- reading ------------------------------------------------------------

    def read(self, size=-1, /):
        self._check_mode(_READ)
        return self._coder.read(size)

    def read1(self, size=-1, /):
        self._check_mode(_READ)
        return self._coder.read1(size)

    def readinto(self, b, /):
        self._check_mode(_READ)
        return self._coder.readinto(b)

    def readline(self, size=-1, /):
        self._check_mode(_READ)
        return self._coder.readline(size)

    def peek(self, n=0, /):
        """The lines read ahead, at least one byte but at the end; nothing
        is taken."""
        self._check_mode(_READ)
        return self._coder.peek(n)

    # ---- writing ------------------------------------------------------------

    def write(self, data, /):
        """Takes the lines in data (a line may go on in the next write).

        Lines are gathered and coded in large pieces. At a line that shares
        more than 255 bytes with the one before, the records before it are
        written and SameCountError is raised by the write, flush() or
        close() that codes it; the file then takes nothing more.
        """
        self._check_mode(_WRITE)
        return self._coder.write(data)

    def writelines(self, lines, /):
        self._check_mode(_WRITE)
        self._coder.writelines(lines)


_quick_closed(FrontcodeFile)


_CODED, _PACKED_FILE, _ZSTD_FILE = 0, 1, 2


# How a zstd frame and a packed file's first frame (a skippable one) begin;
# a coded stream's first byte is a count of 0.
_ZSTD_STARTS = (b"\x28\xb5\x2f\xfd", b"\x50\x2a\x4d\x18")


def _kind_of(fp):
    """What a file object read from its start holds, by its first and last
    bytes: a packed file, a zstd file without the packed index, or a coded
    stream. A pipe, an object without a descriptor and a file not at its
    start are read as coded: there a packed or zstd file, which is read
    through its descriptor from its start, raises OSError rather than be
    decoded as lines."""
    try:
        if fp.tell() == 0:
            kind = _packed_kind(fp.fileno())
            if kind != _CODED:
                return kind
    except (AttributeError, OSError, ValueError):
        pass
    if _first_bytes(fp) in _ZSTD_STARTS:
        raise OSError("a packed or zstd file is read only from a regular file, from its start")
    return _CODED


def _first_bytes(fp):
    """The first four bytes a file object will read, left to be read; b""
    where they cannot be had without taking them."""
    try:
        if hasattr(fp, "peek"):
            return fp.peek(4)[:4]
        if fp.seekable():
            at = fp.tell()
            head = fp.read(4)
            fp.seek(at)
            return head
    except (AttributeError, OSError, ValueError):
        pass
    return b""


class _PackedStream:
    """A packed file's coded stream as the bytes of a file object, under the
    reader or writer of a FrontcodeFile: read block after block, each
    checked (damage raises OSError), or packed as written (and finished
    at close)."""

    def __init__(self, fp, close_fp, reading=False, level=3, threads=1):
        self._fp, self._close_fp = fp, close_fp
        opener = _zstd_open if reading == _ZSTD_FILE else _packed_open
        self._reading = opener(fp.fileno()) if reading else None
        self._writing = None if reading else _packer(fp, level, threads)

    def read(self, size=-1):
        if size is None or size < 0:
            return b"".join(iter(lambda: _packed_read(self._reading, 1 << 20), b""))
        return _packed_read(self._reading, size)

    def write(self, data):
        return _packer_write(self._writing, data)

    def flush(self):
        self._fp.flush()

    def close(self):
        try:
            if self._writing is not None:
                _packer_finish(self._writing)
                self._writing = None
        finally:
            if self._close_fp:
                self._fp.close()


def _check_line_feed(encoding):
    """Refuses an encoding that does not write a line feed as the byte 0x0A."""
    name = encoding
    if name is None or name == "locale":
        name = locale.getpreferredencoding(False)
    line_feed = "\n".encode(name)
    if line_feed != b"\n":
        raise ValueError(f"encoding {name!r} writes a line feed as {line_feed!r}: the lines of a coded file "
                         "end in the byte 0x0A alone")


def open(file, mode="rb", *, encoding=None, errors=None, newline=None, packed=False, level=None, threads=1):
    """Opens a coded file in binary or text mode, returning a file object.

    file is a path (str, bytes or PathLike) or a file object. mode is 'r',
    'rb', 'w', 'wb', 'x', 'xb', 'a' or 'ab' for binary mode, or 'rt', 'wt',
    'xt' or 'at' for text mode; the default is 'rb'. In binary mode this
    returns a FrontcodeFile; in text mode a FrontcodeFile in an
    io.TextIOWrapper, with the encoding, errors and newline given. A text
    mode needs an encoding whose line feed is the byte 0x0A alone (UTF-8,
    Latin-1, ...): any other is refused with a ValueError before the file is
    touched.

    A packed file (fc-pack's .fcz) is read as any coded file; with packed
    (or a zstd level), a file opened for writing is written packed, its
    blocks compressed on threads threads. Reading a packed file checks
    every block and raises OSError on damage; it reads forward only. A zstd
    file of a coded stream without the packed index (fc-trunc | zstd) is
    read from its start the same way, every frame's checksum checked. Both
    are read from a regular file through its descriptor, from its start;
    from a pipe or an object without a descriptor one raises OSError.

    As bz2.open, but where the format differs: a last line written without
    a line feed reads back with one; appending starts a new stream from the
    empty line, which does not go on with the last line before it; only a
    reading file over a seekable file object is seekable (a text file is
    told its position only then).
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
        if hasattr(io, "text_encoding"):  # Python 3.10 on: None warns where asked to
            encoding = io.text_encoding(encoding)
        _check_line_feed(encoding)
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = FrontcodeFile(file, mode.replace("t", ""), packed=packed, level=level, threads=threads)
    if "t" in mode:
        try:
            return io.TextIOWrapper(binary, encoding, errors, newline)
        except BaseException:
            binary.close()
            raise
    return binary


# ---- merge: sorted coded streams into one -------------------------------------


def merge(files, out, unique=False, mode="union"):
    """Merges sorted coded streams into one coded stream, as fc-merge does.

    files are paths (str, bytes or PathLike) or binary file objects, each a
    coded stream of lines in byte order; the merged stream of all their
    lines, in byte order, is written to out, a path or a binary file object.
    It is byte for byte the coding of LC_ALL=C sort -m of the lines (with
    unique, sort -m -u: a line equal to the one before it is left out), made
    without rebuilding the lines, in constant memory per input.

    mode "intersect" writes only the lines in every input, "subtract" only
    the lines of the first input in none of the others, equal lines paired
    as comm pairs them (for two inputs, comm -12 and comm -23 of the lines);
    with unique, each line of that once.

    Raises ValueError naming the input and line when an input's lines are
    out of byte order, and SameCountError when two lines next to each other
    in the merged stream share more than 255 bytes; the records before are
    written either way. Raises ValueError before anything is written when
    out is the file of an input (writing it would destroy the input, or read
    back the merge's own output), when one file object, one descriptor or
    one pipe is given twice (the inputs would take its bytes in turn), and
    for an unknown mode.
    """
    if isinstance(files, (str, bytes, os.PathLike)):
        raise TypeError(f"files must be an iterable of paths or file objects, not {type(files).__name__!r}")
    if mode not in _MERGE_MODES:
        raise ValueError(f"mode must be one of {', '.join(map(repr, _MERGE_MODES))}, not {mode!r}")
    with contextlib.ExitStack() as stack:
        inputs, names, taken = [], [], set()
        for i, f in enumerate(files):
            if isinstance(f, (str, bytes, os.PathLike)):
                names.append(os.fsdecode(f))
                f = stack.enter_context(builtins.open(f, "rb"))
            else:
                names.append(getattr(f, "name", f"input {i}"))
            for key in _stream_of(f):
                if key in taken:
                    raise ValueError(f"{names[-1]} is given twice: two inputs would take its bytes in turn")
                taken.add(key)
            inputs.append(f)
        out_file = _file_of(out)
        for f, name in zip(inputs, names):
            if out_file is not None and _file_of(f) == out_file:
                raise ValueError(f"{name} and the output are the same file")
        if isinstance(out, (str, bytes, os.PathLike)):
            out = stack.enter_context(builtins.open(out, "wb"))
        _merge(inputs, out, bool(unique), names, _MERGE_MODES[mode])


# The modes of merge, as the C interface numbers them.
_MERGE_MODES = {"union": 0, "intersect": 1, "subtract": 2}


def _stream_of(f):
    """What two inputs must not share: the file object, its descriptor, and
    the file under it where that is not a regular file (a pipe, a FIFO, a
    terminal), read by both from one position."""
    keys = [("object", id(f))]
    try:
        fd = f.fileno()
        st = os.fstat(fd)
    except (AttributeError, OSError, ValueError):
        return keys
    keys.append(("descriptor", fd))
    if not stat.S_ISREG(st.st_mode):
        keys.append(("file", st.st_dev, st.st_ino))
    return keys


def _file_of(f):
    """The device and inode of a path or of a file object's descriptor;
    None for a path not there yet or an object without a descriptor."""
    try:
        st = os.stat(f) if isinstance(f, (str, bytes, os.PathLike)) else os.fstat(f.fileno())
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both the last
        return None
    return st.st_dev, st.st_ino


# ---- Prefix lookups -----------------------------------------------------------

def look(file, prefix, end=None):
    """Yields the lines of a sorted coded file that begin with prefix.

    file is a path (str, bytes or PathLike) or a binary file object read
    from where it stands; prefix is bytes-like (b"" gives every line). Each
    line comes as bytes with its line feed, in order, as fc-look writes
    them. Only the lines yielded are rebuilt, and reading stops at the
    first line past the prefix. An index beside the file (fc-index) is not
    used here; fc-look uses it. A packed file (fc-pack) is looked up through
    its own index, only the blocks that can match decoded; a zstd file of a
    coded stream is read from its start, as open() reads it. A str prefix
    is refused (TypeError), as bz2 refuses str data: encode it first.

    With end (bytes-like), the lines from the first at or after prefix up
    to the last before end, in byte order, as fc-look -r writes them: none
    when prefix is not below end.
    """
    start = _bound(prefix)
    if end is None:
        return _look(_Looker(start), file, start)
    return _between(file, start, _bound(end))


def count(file, prefix, end=None):
    """The number of lines look(file, prefix, end) yields, as fc-look -c counts.

    For a path, no line is rebuilt and the index beside the file (FILE.fci,
    written by fc-index) is used when it describes the file as it is now:
    only the records near each end of the lines counted are read. A file
    object, and a packed or zstd file, are read through look().
    """
    start = _bound(prefix)
    stop = None if end is None else _bound(end)
    if not isinstance(file, (str, bytes, os.PathLike)):
        return sum(1 for _ in look(file, start, stop))
    fd = os.open(file, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    try:
        if PACKED and _packed_kind(fd) != _CODED:
            # A packed or zstd file's coded stream, not its bytes.
            return sum(1 for _ in look(file, start, stop))
        index = os.fsencode(file) + b".fci"
        try:
            index_fd = os.open(index, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
        except OSError:
            index_fd = -1  # no index, or one that cannot be read: the file alone
        try:
            return _count(fd, index_fd, start, stop)
        finally:
            if index_fd >= 0:
                os.close(index_fd)
    finally:
        os.close(fd)


def _bound(b):
    if isinstance(b, str):
        raise TypeError(f"the prefix must be a bytes-like object, not {type(b).__name__!r}")
    return bytes(memoryview(b))


def _between(file, start, end):
    # Every line between two bounds begins with what the bounds share.
    if start >= end:
        return
    inside = False
    shared = os.path.commonprefix([start, end])
    for line in _look(_Looker(shared), file, shared):
        text = line[:-1]
        if text >= end:
            return
        inside = inside or text >= start
        if inside:
            yield line


def _look(looker, file, prefix):
    if isinstance(file, (str, bytes, os.PathLike)):
        with builtins.open(file, "rb") as fp:
            yield from _look_in(looker, fp, prefix)
    else:
        yield from _look_in(looker, file, prefix)


def _look_in(looker, fp, prefix):
    kind = _kind_of(fp) if PACKED else _CODED
    if kind == _PACKED_FILE:
        # Through the file's own index: only the blocks that can match.
        for line in _look_packed(fp.fileno(), prefix).split(b"\n")[:-1]:
            yield line + b"\n"
        return
    if kind == _ZSTD_FILE:
        fp = _PackedStream(fp, False, reading=kind)  # from its start, each frame checked
    yield from _look_lines(looker, fp)


# Coded bytes a lookup reads at a time.
_LOOK_CHUNK = 256 * 1024


def _look_lines(looker, fp):
    pending = b""
    while not looker.done:
        chunk = fp.read(_LOOK_CHUNK)
        found = looker.look(chunk, end=not chunk)
        if found:
            *lines, pending = (pending + found).split(b"\n")
            for line in lines:
                yield line + b"\n"
        if not chunk:
            break


# ---- Fixed-string searches ------------------------------------------------------

def grep(file, *patterns, ignore_case=False):
    """Yields the lines of a coded file that hold any of the patterns.

    file is a path (str, bytes or PathLike) or a binary file object read
    from where it stands; each pattern is bytes-like, a fixed string of
    bytes (b"" is in every line, one that holds a line feed in none). With
    ignore_case, ASCII letters match in either case. Each line comes as
    bytes with its line feed, in order, as fc-grep writes them: the search
    runs on the coded bytes, and only the lines yielded are rebuilt. The
    file need not be sorted. A packed file (fc-pack) and a zstd file of a
    coded stream are read as open() reads them, each block or frame
    checked (damage raises OSError). An index beside the file is not used
    here, nor threads; fc-grep uses them. A str pattern is refused
    (TypeError), as bz2 refuses str data: encode it first.
    """
    for p in patterns:
        if isinstance(p, str):
            raise TypeError(f"a pattern must be a bytes-like object, not {type(p).__name__!r}")
    return _grep(_Grepper(tuple(bytes(memoryview(p)) for p in patterns), bool(ignore_case)), file)


def _grep(grepper, file):
    if isinstance(file, (str, bytes, os.PathLike)):
        with builtins.open(file, "rb") as fp:
            yield from _grep_lines(grepper, fp)
    else:
        yield from _grep_lines(grepper, file)


def _grep_lines(grepper, fp):
    kind = _kind_of(fp) if PACKED else _CODED
    if kind != _CODED:
        # A packed or zstd file's coded stream, each block or frame
        # checked as it is read (damage raises OSError).
        fp = _PackedStream(fp, False, reading=kind)
    pending = b""  # coded bytes not taken yet: a record not yet whole
    while not grepper.done:
        chunk = fp.read(_LOOK_CHUNK)
        data = pending + chunk if pending else chunk
        found, taken = grepper.grep(data, end=not chunk)
        pending = data[taken:]
        if found:
            lines = found.split(b"\n")
            lines.pop()  # the empty piece after the last line feed
            for line in lines:
                yield line + b"\n"
        if not chunk:
            break
