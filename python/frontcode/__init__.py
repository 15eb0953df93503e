# SPDX-License-Identifier: MIT
"""Front-coding of line streams, as the programs trunc and expand do.

Each line is coded as one byte saying how many leading bytes it shares with
the line before, then the rest of the line and a line feed. Sorted lists of
paths, words and keys shrink to a fraction of their size.

    encode(data), decode(data)     a whole stream in memory
    Encoder(), Decoder()           a stream in chunks of any size
    open(file, mode)               a coded file, read or written like any file
    SameCountError                 a line shares more than 255 bytes with the
                                   one before (a ValueError)

The interface is that of the standard library's bz2 and lzma modules.
"""

import builtins
import io
import os

from ._frontcode import LIBRARY_VERSION, Decoder, Encoder, SameCountError, decode, encode

__all__ = ["encode", "decode", "Encoder", "Decoder", "SameCountError", "FrontcodeFile", "open"]
__version__ = LIBRARY_VERSION

# Coded bytes read from the file at a time, and the buffer of lines read.
_CHUNK = 256 * 1024
_BUFFER = 128 * 1024

_READ, _WRITE = 1, 2


class _DecodedReader(io.RawIOBase):
    """The lines of a coded file object, as a raw stream."""

    def __init__(self, fp):
        self._fp = fp
        self._decoder = Decoder()
        self._input_ended = False

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        while size and not self._decoder.eof:
            if self._input_ended:
                data = self._decoder.flush(size)
            elif self._decoder.needs_input:
                raw = self._fp.read(_CHUNK)
                if raw:
                    data = self._decoder.decode(raw, size)
                else:
                    self._input_ended = True
                    continue
            else:
                data = self._decoder.decode(b"", size)
            if data:
                return data
        return b""


class FrontcodeFile(io.BufferedIOBase):
    """A coded file: reading gives the lines, writing codes them.

    Opened over a path or a file object in mode 'rb', 'wb' or 'ab' ('r',
    'w', 'a' the same); appending starts a new coded stream, and coded
    streams joined end to end read as the joined lines. Memory stays
    constant whatever the file's size.
    """

    def __init__(self, filename, mode="rb"):
        self._fp = None
        self._close_fp = False
        self._mode = None
        if mode in ("r", "rb"):
            mode_code, raw_mode = _READ, "rb"
        elif mode in ("w", "wb", "a", "ab", "x", "xb"):
            mode_code, raw_mode = _WRITE, mode[0] + "b"
        else:
            raise ValueError(f"Invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, raw_mode)
            self._close_fp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, file or PathLike object")
        self._mode = mode_code
        if mode_code == _READ:
            self._buffer = io.BufferedReader(_DecodedReader(self._fp), buffer_size=_BUFFER)
        else:
            self._encoder = Encoder()
            self._failed = False  # a line could not be coded: nothing more is written

    # ---- state --------------------------------------------------------------

    @property
    def closed(self):
        return self._fp is None

    def close(self):
        if self._fp is None:
            return
        try:
            if self._mode == _WRITE:
                if not self._failed:
                    self._fp.write(self._encoder.flush())
                self._encoder = None
            else:
                self._buffer.close()
        finally:
            try:
                if self._close_fp:
                    self._fp.close()
            finally:
                self._fp = None
                self._close_fp = False
                self._buffer = None

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def seekable(self):
        return False

    def readable(self):
        self._check_open()
        return self._mode == _READ

    def writable(self):
        self._check_open()
        return self._mode == _WRITE

    def _check_open(self):
        if self._fp is None:
            raise ValueError("I/O operation on closed file")

    def _check_mode(self, wanted):
        self._check_open()
        if self._mode != wanted:
            raise io.UnsupportedOperation("File not open for " + ("reading" if wanted == _READ else "writing"))

    # ---- reading ------------------------------------------------------------

    def read(self, size=-1):
        self._check_mode(_READ)
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_mode(_READ)
        if size < 0:
            size = _BUFFER
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_mode(_READ)
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        self._check_mode(_READ)
        return self._buffer.readline(size)

    def peek(self, n=0):
        self._check_mode(_READ)
        return self._buffer.peek(n)

    def __iter__(self):
        self._check_mode(_READ)
        return iter(self._buffer)  # the buffered reader's own, line by line

    # ---- writing ------------------------------------------------------------

    def write(self, data):
        """Codes the lines in data (a line may go on in the next write).

        At a line that shares more than 255 bytes with the one before, the
        records before it are written and SameCountError is raised; the file
        then takes nothing more.
        """
        self._check_mode(_WRITE)
        if self._failed:
            raise ValueError("a line could not be coded: this file takes nothing more")
        with memoryview(data) as view:
            try:
                coded = self._encoder.encode(view)
            except SameCountError as error:
                self._failed = True
                self._fp.write(error.coded)
                raise
            self._fp.write(coded)
            return view.nbytes


def open(file, mode="rb", *, encoding=None, errors=None, newline=None):
    """Opens a coded file in binary or text mode, returning a file object.

    file is a path (str, bytes or PathLike) or a file object. mode is 'r',
    'rb', 'w', 'wb', 'x', 'xb', 'a' or 'ab' for binary mode, or 'rt', 'wt',
    'xt' or 'at' for text mode; the default is 'rb'. In binary mode this
    returns a FrontcodeFile; in text mode a FrontcodeFile in an
    io.TextIOWrapper, with the encoding, errors and newline given.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = FrontcodeFile(file, mode.replace("t", ""))
    if "t" in mode:
        if hasattr(io, "text_encoding"):  # Python 3.10 on: None warns where asked to
            encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary
