# SPDX-License-Identifier: MIT
# The Python module against a small model of the format written from its
# definition: one-call functions, incremental objects in chunks of every
# size, the abort, the file object in every mode (iterated, told, sought, in
# pieces), appends, text modes and the encodings they refuse, the stubs
# under mypy, constant memory on a large file, threads, and properties of
# any input.
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import warnings
import zipfile

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import frontcode

# No example database left in the working tree.
settings.register_profile("frontcode", database=None)
settings.load_profile("frontcode")


# ---- the model ---------------------------------------------------------------


def model_encode(data):
    """The coded stream of `data`, or None where a line shares over 255."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()
    out, prev = bytearray(), b""
    for line in lines:
        same = 0
        while same < min(len(line), len(prev)) and line[same] == prev[same]:
            same += 1
        if same > 255:
            return None
        out += bytes([same]) + line[same:] + b"\n"
        prev = line
    return bytes(out)


def model_decode(data):
    out, prev, pos = bytearray(), b"", 0
    while pos < len(data):
        same = data[pos]
        pos += 1
        if pos == len(data):
            break  # a count with nothing after it stands for no line
        end = data.find(b"\n", pos)
        end = len(data) if end < 0 else end
        if same <= len(prev):
            prev = prev[:same] + data[pos:end]
        out += prev + b"\n"
        pos = end + 1
    return bytes(out)


def sorted_paths(n):
    return b"".join(sorted(b"/usr/share/doc/pkg%d/file%d.txt\n" % (i % 97, i) for i in range(n)))


WORKED = [
    (b"", b""),
    (b"car\ncart\ncat\ndog\n", b"\0car\n\3t\n\2t\n\0dog\n"),
    (b"\nab\nab\na\n", b"\0\n\0ab\n\2\n\1\n"),
    (b"car\ncart", b"\0car\n\3t\n"),  # a last line without a line feed gets one
    (b"0123456789a\n0123456789b\n", b"\0" + b"0123456789a\n" + b"\n" + b"b\n"),  # a count of 10
    (b"a\r\nab\r\n", b"\0a\r\n\1b\r\n"),
]


# ---- one call ------------------------------------------------------------------


@pytest.mark.parametrize("plain, coded", WORKED)
def test_one_call_functions_code_the_worked_examples(plain, coded):
    assert frontcode.encode(plain) == coded
    assert frontcode.decode(coded) == plain + (b"\n" if plain and not plain.endswith(b"\n") else b"")


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview, lambda b: memoryview(bytearray(b))])
def test_any_bytes_like_object(kind):
    plain = sorted_paths(50)
    assert frontcode.encode(kind(plain)) == model_encode(plain)
    assert frontcode.decode(kind(model_encode(plain))) == plain


def test_str_is_refused_as_bz2_refuses_it():
    for call in (frontcode.encode, frontcode.decode, frontcode.Encoder().encode, frontcode.Decoder().decode):
        with pytest.raises(TypeError):
            call("car\n")
    # Where an iterable of files or a prefix is wanted, before any is opened.
    with pytest.raises(TypeError, match="iterable of paths or file objects, not 'str'"):
        frontcode.merge("list.fc", io.BytesIO())
    with pytest.raises(TypeError, match="bytes-like object, not 'str'"):
        frontcode.look("missing.fc", "car")


# ---- incremental objects ---------------------------------------------------------


def chunks(data, size):
    return [data[i : i + size] for i in range(0, len(data), size)]


@pytest.mark.parametrize("size", [1, 2, 3, 7, 255, 256, 257, 4096, 10**9])
def test_any_chunking_gives_the_bytes_of_one_call(size):
    plain = sorted_paths(300) + b"x" * 5000 + b"\n" + b"tail without line feed"
    coded = frontcode.encode(plain)
    enc = frontcode.Encoder()
    assert b"".join(enc.encode(c) for c in chunks(plain, size)) + enc.flush() == coded
    dec = frontcode.Decoder()
    assert b"".join(dec.decode(c) for c in chunks(coded, size)) + dec.flush() == frontcode.decode(coded)
    assert dec.eof


@pytest.mark.parametrize("max_length", [0, 1, 5, 100, 10**6])
def test_decoder_max_length_keeps_the_rest_for_later(max_length):
    coded = frontcode.encode(sorted_paths(200))
    dec, out = frontcode.Decoder(), bytearray()
    for piece in chunks(coded, 333):
        out += dec.decode(piece, max_length)
        while not dec.needs_input and max_length:
            part = dec.decode(b"", max_length)
            assert len(part) <= max_length
            out += part
    while not dec.eof and max_length:
        part = dec.flush(max_length)
        assert len(part) <= max_length
        out += part
    if max_length:
        assert bytes(out) == frontcode.decode(coded)


# A last line without a line feed gets one however long it is: the coder
# owes that byte after the last input byte is consumed.
@pytest.mark.parametrize("length", [255, 256, 257, 258, 5000, 1 << 20])
def test_a_long_last_line_gets_its_line_feed_from_every_call(length):
    line = b"y" * length
    coded = b"\0" + line + b"\n"
    assert frontcode.encode(line) == coded
    enc = frontcode.Encoder()
    assert enc.encode(line) + enc.flush() == coded
    assert frontcode.decode(coded[:-1]) == line + b"\n"
    dec = frontcode.Decoder()
    assert dec.decode(coded[:-1]) + dec.flush() == line + b"\n" and dec.eof
    # Bounded: flush() without a bound gives all that remains at once; with
    # one, eof stays false until the last byte is out.
    dec = frontcode.Decoder()
    out = dec.decode(coded[:-1], max_length=10)
    assert len(out) <= 10
    out += dec.flush()
    assert out == line + b"\n" and dec.eof
    dec = frontcode.Decoder()
    out = dec.decode(coded[:-1], max_length=length)
    while not dec.needs_input:
        out += dec.decode(b"", max_length=length)
    while not dec.eof:
        part = dec.flush(max_length=7)
        assert part and len(part) <= 7
        out += part
    assert out == line + b"\n"


def test_the_end_is_the_callers():
    enc = frontcode.Encoder()
    enc.encode(b"a\n")
    enc.flush()
    with pytest.raises(ValueError):
        enc.encode(b"b\n")
    dec = frontcode.Decoder()
    assert not dec.eof and dec.needs_input and dec.unused_data == b""
    dec.decode(b"\0a")
    assert dec.flush() == b"a\n" and dec.eof
    with pytest.raises(EOFError):
        dec.decode(b"\0b\n")
    with pytest.raises(TypeError):
        frontcode.Encoder(1)


# ---- the abort -------------------------------------------------------------------------


def test_a_shared_prefix_over_255_raises_with_every_earlier_record():
    long = b"p" * 256
    plain = b"first\n" + long + b"one\n" + long + b"two\nnever\n"
    with pytest.raises(frontcode.SameCountError) as caught:
        frontcode.encode(plain)
    assert isinstance(caught.value, ValueError)
    assert caught.value.line == 3
    assert caught.value.coded == b"\0first\n\0" + long + b"one\n"
    assert str(caught.value) == "same count exceeded 255 characters, aborted"
    # Incrementally, the error carries what had not yet been returned.
    enc = frontcode.Encoder()
    returned = enc.encode(plain[:10])
    with pytest.raises(frontcode.SameCountError) as caught:
        enc.encode(plain[10:])
    assert returned + caught.value.coded == b"\0first\n\0" + long + b"one\n"
    # Through a file, the records before it stand written, and closing
    # does not raise again.
    sink = io.BytesIO()
    with pytest.raises(frontcode.SameCountError):
        with frontcode.open(sink, "wb") as f:
            f.write(plain)
    assert sink.getvalue() == b"\0first\n\0" + long + b"one\n"


# ---- files ---------------------------------------------------------------------------


def test_binary_modes_over_paths_and_file_objects(tmp_path):
    plain = sorted_paths(2000)
    path = tmp_path / "list.fc"
    with frontcode.open(path, "wb") as f:
        assert f.writable() and not f.readable() and not f.seekable()
        assert f.write(plain[:1000]) == 1000
        f.writelines([plain[1000:5000], memoryview(plain[5000:])])
        assert isinstance(f.fileno(), int)
    assert path.read_bytes() == model_encode(plain)
    for opened in (lambda: frontcode.open(str(path)), lambda: frontcode.open(os.fsencode(path), "r"),
                   lambda: frontcode.open(path.open("rb"))):
        with opened() as f:
            assert isinstance(f, io.BufferedIOBase) and f.readable()
            first = f.readline()
            assert first == plain.split(b"\n")[0] + b"\n"
            assert f.peek(1)[:1] == plain[len(first) : len(first) + 1]
            buf = bytearray(100)
            assert f.readinto(buf) == 100 and bytes(buf) == plain[len(first) : len(first) + 100]
            part = f.read1(50)
            assert 0 < len(part) <= 50
            rest = f.read()
            assert first + bytes(buf) + part + rest == plain
            assert f.read() == b""
    with frontcode.open(path) as f:
        assert list(f) == plain.splitlines(keepends=True)
    f.close()
    assert f.closed
    f.close()  # again: nothing
    with pytest.raises(ValueError):
        f.read()
    with frontcode.open(path) as f, pytest.raises(io.UnsupportedOperation):
        f.write(b"x")


def open_files():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("mode, kwargs", [("rb", {}), ("rt", {"encoding": "utf-8"})])
def test_an_unnamed_file_iterates_and_closes_when_it_goes(tmp_path, mode, kwargs):
    plain = sorted_paths(3000)
    path = tmp_path / "list.fc"
    path.write_bytes(frontcode.encode(plain))
    expected = plain.splitlines(keepends=True)
    if "t" in mode:
        expected = [line.decode() for line in expected]
    before = open_files()
    with warnings.catch_warnings():
        warnings.simplefilter("error", ResourceWarning)
        assert list(frontcode.open(path, mode, **kwargs)) == expected
        got = []
        for line in frontcode.open(path, mode, **kwargs):
            got.append(line)
        assert got == expected
        lines = iter(frontcode.open(path, mode, **kwargs))
        assert next(lines) == expected[0]
        assert open_files() == before + 1
        del lines
    assert open_files() == before


def test_a_line_longer_than_the_buffers_reads_whole_every_way(tmp_path):
    plain = b"short\n" + b"L" * 700_000 + b"\nafter\n" + b"tail"
    path = tmp_path / "long.fc"
    path.write_bytes(frontcode.encode(plain))
    whole = plain + b"\n"
    with frontcode.open(path) as f:
        assert list(f) == whole.splitlines(keepends=True)
    with frontcode.open(path) as f:
        pieces = []
        while piece := f.readline(100_000):
            assert len(piece) <= 100_000
            pieces.append(piece)
        assert b"".join(pieces) == whole
    for size in (7, 4096, 300_000):
        with frontcode.open(path) as f:
            assert b"".join(iter(lambda: f.read(size), b"")) == whole


def test_writes_are_gathered_until_flush_and_close(tmp_path):
    sink = io.BytesIO()
    f = frontcode.open(sink, "wb")
    f.write(b"car\n")
    f.write(b"cart\nca")
    assert sink.getvalue() == b""
    f.flush()
    assert sink.getvalue() == b"\0car\n\3t\n"  # the unended line waits for its end
    f.writelines([b"t\n", bytearray(b"dog\n")])
    f.close()
    assert sink.getvalue() == b"\0car\n\3t\n\2t\n\0dog\n"
    with pytest.raises(ValueError):
        f.write(b"x\n")
    # Dropped unclosed, it still writes what it gathered.
    path = tmp_path / "dropped.fc"
    f = frontcode.open(path, "wb")
    f.write(b"a\nb\n")
    del f
    assert path.read_bytes() == b"\0a\n\0b\n"


def test_tell_gives_the_position_in_the_lines(tmp_path):
    plain = sorted_paths(500)
    lines = plain.splitlines(keepends=True)
    path = tmp_path / "list.fc"
    with frontcode.open(path, "wb") as f:
        assert f.tell() == 0
        f.write(lines[0])
        f.writelines(lines[1:10])
        assert f.tell() == len(b"".join(lines[:10]))
        f.writelines(lines[10:])
    with frontcode.open(path) as f:
        f.readline()
        f.read(10)
        assert f.tell() == len(lines[0]) + 10
        assert f.seek(5000) == 5000 and f.read(20) == plain[5000:5020]
        assert f.seek(-20, io.SEEK_CUR) == 5000 and f.read(20) == plain[5000:5020]  # back, from the start
        assert f.seek(0, io.SEEK_END) == len(plain) and f.read() == b""
    with frontcode.open(path, "rt", encoding="utf-8") as f:
        f.readline()
        f.readline()
        assert f.tell() == len(lines[0]) + len(lines[1])
        assert f.readline() == lines[2].decode()
        here = f.tell()
        line = f.readline()
        f.seek(here)
        assert f.readline() == line
    # Over a file that cannot go back, forward only.
    with frontcode.open(Unseekable(frontcode.encode(plain))) as f:
        assert f.seek(100) == 100 and f.read(5) == plain[100:105]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


class Unseekable(io.RawIOBase):
    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)


# ---- the file object beside bz2's -------------------------------------------------------
#
# The same operations on a bz2.BZ2File and on a FrontcodeFile over the same
# lines (each ending in a line feed, where the two formats agree): the same
# values and the same exceptions, and for a writer the same bytes written,
# but for the line feed a last line is given.


def seek_back_past_the_start(f):
    f.read(100)
    return f.seek(-150, io.SEEK_CUR), f.tell(), f.read(7)


def use_closed(call):
    def run(f):
        f.close()
        return call(f)
    return run


def zip_into(f):
    with zipfile.ZipFile(f, "w") as z:  # it asks seekable() and seeks where it may
        z.writestr("inner.txt", b"zipped\n" * 100)
    return "zipped"


FILE_CASES = [
    # (case, mode, over an unseekable file, operation)
    ("the modes it reads", "rb", False, lambda f: (f.readable(), f.writable(), f.seekable())),
    ("over a pipe, no seek", "rb", True, lambda f: (f.readable(), f.seekable())),
    ("its own iterator", "rb", False, lambda f: (iter(f) is f, next(f), next(f), f.tell())),
    ("lines in every way", "rb", False, lambda f: (f.readline(), f.readline(4), f.read(9), f.read1(0), f.readlines())),
    ("read to the end", "rb", False, lambda f: (f.read(), f.read(), f.read(10), f.readline(), list(f))),
    ("a seek back before the start", "rb", False, seek_back_past_the_start),
    ("a seek to before the start", "rb", False, lambda f: (f.seek(-5), f.tell(), f.readline())),
    ("a seek from the end", "rb", False, lambda f: (f.seek(-6, io.SEEK_END), f.read())),
    ("a seek past the end", "rb", False, lambda f: (f.seek(10**6), f.read())),
    ("a bad whence", "rb", False, lambda f: f.seek(0, 3)),
    ("a seek back over a pipe", "rb", True, lambda f: (f.read(10), f.seek(0))),
    ("write to a reader", "rb", False, lambda f: f.write(b"x\n")),
    ("no descriptor under it", "rb", False, lambda f: f.fileno()),
    ("read a closed file", "rb", False, use_closed(lambda f: f.read())),
    ("iterate a closed file", "rb", False, use_closed(lambda f: iter(f))),
    ("ask a closed file", "rb", False, use_closed(lambda f: f.seekable())),
    ("close twice", "rb", False, use_closed(lambda f: (f.close(), f.closed))),
    ("the modes it writes", "wb", False, lambda f: (f.readable(), f.writable(), f.seekable())),
    ("a writer tells", "wb", False, lambda f: (f.write(b"car\n"), f.writelines([b"cart\n"]), f.tell())),
    ("a writer does not seek", "wb", False, lambda f: (f.write(b"car\n"), f.seek(4))),
    ("a writer does not seek from here", "wb", False, lambda f: f.seek(0, io.SEEK_CUR)),
    ("read from a writer", "wb", False, lambda f: f.read()),
    ("iterate a writer", "wb", False, lambda f: next(iter(f))),
    ("write to a closed file", "wb", False, use_closed(lambda f: f.write(b"x\n"))),
    ("a zip file written through it", "wb", False, zip_into),
    ("text lines", "rt", False, lambda f: (f.readline(), f.tell() > 0, next(f), f.read(3))),
    ("text back to a told place", "rt", False, lambda f: (f.readline(), f.seek(f.tell()), f.readline())),
    ("text over a binary file closed under it", "rt", False,
     lambda f: (next(f), f.buffer.close(), f.closed, getattr(f.buffer, "closed"), next(f))),
    ("a text writer does not tell", "wt", False, lambda f: (f.write("car\n"), f.tell())),
]


@pytest.mark.parametrize("case, mode, unseekable, operation", FILE_CASES, ids=[c[0] for c in FILE_CASES])
def test_the_file_object_does_what_bz2s_does(case, mode, unseekable, operation):
    import bz2

    plain = b"".join(b"line %d of the list\n" % i for i in range(300))
    outcomes, written = [], []
    for module, compress, decompress in ((bz2, bz2.compress, bz2.decompress),
                                         (frontcode, frontcode.encode, frontcode.decode)):
        coded = compress(plain) if "r" in mode else b""
        under = Unseekable(coded) if unseekable else io.BytesIO(coded)
        text = {"encoding": "utf-8"} if "t" in mode else {}
        f = module.open(under, mode, **text)
        try:
            outcomes.append(("gives", operation(f)))
        except Exception as error:  # the exception's kind is the outcome
            outcomes.append(("raises", type(error)))
        finally:
            f.close()
        if "w" in mode:
            written.append(decompress(under.getvalue()))
    assert outcomes[1] == outcomes[0]
    if written:  # but for the line feed the format gives a last line
        assert written[1] == written[0] + (b"\n" if written[0] and not written[0].endswith(b"\n") else b"")


def test_appended_streams_read_as_one(tmp_path):
    path = tmp_path / "joined.fc"
    parts = [b"car\ncart\n", b"cat\ndog", b"", b"dogma\n"]
    for part in parts:
        with frontcode.open(path, "ab") as f:
            f.write(part)
    with frontcode.open(path) as f:
        assert f.read() == b"car\ncart\ncat\ndog\ndogma\n"
    with frontcode.open(path, "at", encoding="ascii") as f:
        f.write("dogs\n")
    assert frontcode.decode(path.read_bytes()).endswith(b"dogma\ndogs\n")


# Encodings whose line feed is the byte 0x0A alone, as a line stream needs.
@pytest.mark.parametrize("encoding", ["utf-8", "latin-1", "cp1252"])
def test_text_modes_with_an_encoding(tmp_path, encoding):
    path = tmp_path / "words.fc"
    words = ["été\n", "étés\n", "ça\n", "naïve\n"]
    with frontcode.open(path, "wt", encoding=encoding) as f:
        assert isinstance(f, io.TextIOWrapper)
        f.writelines(words)
    assert frontcode.decode(path.read_bytes()) == "".join(words).encode(encoding)
    with frontcode.open(path, "rt", encoding=encoding) as f:
        assert list(f) == words
    with frontcode.open(path, "rt", encoding=encoding, newline="") as f:
        assert f.read() == "".join(words)


# UTF-16 and UTF-32 write a line feed as two or four bytes, UTF-8 with a
# signature starts with three more, EBCDIC writes 0x25.
@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-le", "utf-32", "utf-8-sig", "cp037"])
def test_an_encoding_whose_line_feed_is_not_the_byte_0x0a_is_refused_untouched(tmp_path, encoding):
    path = tmp_path / "kept.fc"
    path.write_bytes(b"\0kept\n")
    for mode in ("wt", "at", "rt"):
        with pytest.raises(ValueError, match=re.escape(repr(encoding))):
            frontcode.open(path, mode, encoding=encoding)
    assert path.read_bytes() == b"\0kept\n"
    with pytest.raises(ValueError):
        frontcode.open(tmp_path / "new.fc", "xt", encoding=encoding)
    assert not (tmp_path / "new.fc").exists()


def test_crlf_in_text_mode_follows_newline(tmp_path):
    path = tmp_path / "crlf.fc"
    with frontcode.open(path, "wb") as f:
        f.write(b"a\r\nb\r\n")
    with frontcode.open(path, "rt", encoding="ascii") as f:
        assert f.read() == "a\nb\n"
    with frontcode.open(path, "rt", encoding="ascii", newline="") as f:
        assert f.read() == "a\r\nb\r\n"


@pytest.mark.parametrize("mode, kwargs, error", [
    ("rw", {}, ValueError),
    ("rbt", {}, ValueError),
    ("rb", {"encoding": "utf-8"}, ValueError),
    ("wb", {"newline": "\n"}, ValueError),
])
def test_bad_modes_are_refused(tmp_path, mode, kwargs, error):
    with pytest.raises(error):
        frontcode.open(tmp_path / "x.fc", mode, **kwargs)


def test_x_mode_refuses_an_existing_file(tmp_path):
    path = tmp_path / "new.fc"
    with frontcode.open(path, "xb") as f:
        f.write(b"a\n")
    with pytest.raises(FileExistsError):
        frontcode.open(path, "xb")


def test_a_large_file_streams_in_constant_memory(tmp_path):
    # Written and read back in a child, whose peak memory must stay far
    # below the file's size, let alone twice it.
    script = r"""
import resource, sys, frontcode
path, size = sys.argv[1], int(sys.argv[2])
block = b"".join(b"/srv/data/%06d/part-%d.bin\n" % (i // 8, i) for i in range(40000))
with frontcode.open(path, "wb") as f:
    written = 0
    while written < size:
        f.write(block)
        written += len(block)
read = 0
with frontcode.open(path, "rb") as f:
    for line in f:
        read += len(line)
assert read == written, (read, written)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, written)
"""
    size = 192 * 1024 * 1024
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "big.fc"), str(size)], check=True,
                          capture_output=True, text=True, env=os.environ)
    peak, written = map(int, done.stdout.split())
    assert written >= size
    assert peak < 64 * 1024 * 1024, f"peak {peak} bytes for a {written}-byte stream"


# ---- types -------------------------------------------------------------------------

TYPED_USE = """
import io
import frontcode

def first_lines(path: str, n: int) -> list[bytes]:
    with frontcode.open(path) as f:
        lines = [line for _, line in zip(range(n), f)]
        room = bytearray(10)
        f.readinto(room)
        at: int = f.tell()
        assert at >= 0
        return lines

def words(path: str) -> list[str]:
    with frontcode.open(path, "rt", encoding="utf-8") as f:
        return [line.rstrip("\\n") for line in f]

def save(path: str, lines: list[bytes]) -> int:
    with frontcode.open(path, "wb") as f:
        f.writelines(lines)
        f.flush()
        return f.tell()

def code(data: bytes) -> bytes:
    enc = frontcode.Encoder()
    coded = enc.encode(data) + enc.flush()
    dec = frontcode.Decoder()
    assert dec.decode(coded, max_length=10) + dec.flush() == frontcode.decode(coded)
    return coded

text: io.TextIOWrapper = frontcode.open("x.fc", "wt", encoding="utf-8")
binary: frontcode.FrontcodeFile = frontcode.open("x.fc")
"""

TYPED_MISUSE = """
import frontcode

with frontcode.open("x.fc") as f:
    f.readinto(b"immutable")
frontcode.open("x.fc", "rt", encoding=1)
"""


def test_the_stubs_type_a_user_program_under_mypy_strict(tmp_path):
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed (Debian package mypy)")
    # The stubs as shipped, beside nothing else of the package.
    stubs = tmp_path / "stubs" / "frontcode"
    stubs.mkdir(parents=True)
    for name in ("__init__.pyi", "py.typed"):
        shutil.copy(pathlib.Path(frontcode.__file__).parent / name, stubs / name)
    (tmp_path / "use.py").write_text(TYPED_USE)
    (tmp_path / "misuse.py").write_text(TYPED_MISUSE)
    run = subprocess.run([mypy, "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                          "use.py", "misuse.py"], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ, MYPYPATH=str(tmp_path / "stubs")))
    errors = [line for line in run.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[:2] for line in errors] == [["misuse.py", "5"], ["misuse.py", "6"]], run.stdout


# ---- threads -------------------------------------------------------------------------


def test_one_object_shared_by_threads_keeps_its_state():
    enc, outputs, lock = frontcode.Encoder(), [], threading.Lock()

    def feed():
        for _ in range(2000):
            out = enc.encode(b"same line\n")
            with lock:
                outputs.append(out)

    threads = [threading.Thread(target=feed) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    coded = b"".join(sorted(outputs)) + enc.flush()  # the first record sorts first
    assert frontcode.decode(coded) == b"same line\n" * 16000


def test_threads_sharing_a_file_each_get_whole_lines(tmp_path):
    plain = sorted_paths(60000) + b"L" * 300_000 + b"\n"
    path = tmp_path / "shared.fc"
    path.write_bytes(frontcode.encode(plain))
    got, lock = [], threading.Lock()
    with frontcode.open(path) as f:
        def take(read):
            mine = []
            while line := read():
                mine.append(line)
            with lock:
                got.extend(mine)

        lines = iter(f)
        readers = [f.readline, lambda: next(lines, b"")] * 3
        threads = [threading.Thread(target=take, args=(read,)) for read in readers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sorted(got) == sorted(plain.splitlines(keepends=True))


def test_the_gil_is_released_while_a_large_chunk_is_coded():
    data = sorted_paths(400000) * 4
    ticks, running = [0], [True]

    def count():
        while running[0]:
            ticks[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        before = ticks[0]
        frontcode.decode(frontcode.encode(data))
        during = ticks[0] - before
    finally:
        running[0] = False
        t.join()
    assert during > 1000


def test_large_decodes_on_threads_at_once_give_their_lines():
    # Past 16 MiB of lines the object's pages are faulted in by helper
    # threads ahead of the decoder: none of them may change a byte.
    plains = [sorted_paths(600000), b"x" * 5_000_000 + b"\n" + sorted_paths(500000)]
    assert all(len(p) > 17 << 20 for p in plains)
    coded = [frontcode.encode(p) for p in plains]
    got, lock = [], threading.Lock()

    def decode(i):
        out = frontcode.decode(coded[i])
        with lock:
            got.append((i, out))

    threads = [threading.Thread(target=decode, args=(i % 2,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 6 and all(out == plains[i] for i, out in got)


def test_a_large_decode_with_counts_past_the_line_before_gives_what_the_decoder_gives():
    # A large stream is sized in pieces on threads, which a count past the
    # line before defeats: at a piece's first record (the first past the
    # middle, with two pieces) and within one, the size must still be exact.
    coded = frontcode.encode(sorted_paths(600000))
    assert len(coded) > 4 << 20

    def record_start_from(at):
        lf = coded.index(b"\n", at)
        while coded[lf - 1] == 10:
            lf = coded.index(b"\n", lf + 1)
        return lf + 1

    for cut in (record_start_from(len(coded) // 2), record_start_from(len(coded) // 4)):
        bad = bytearray(coded)
        bad[cut] = 255
        decoder = frontcode.Decoder()
        assert frontcode.decode(bad) == decoder.decode(bad) + decoder.flush()


def test_help_explains_the_module():
    text = frontcode.__doc__ + frontcode.open.__doc__ + frontcode.Decoder.flush.__doc__
    assert "bz2" in text and "text mode" in text and "end marker" in text
    assert (pathlib.Path(frontcode.__file__).parent / "__init__.pyi").exists()


# ---- properties ------------------------------------------------------------------------

lines = st.lists(st.binary(max_size=300).map(lambda b: b.replace(b"\n", b"")), max_size=40)


@settings(max_examples=300, deadline=None)
@given(lines, st.booleans(), st.integers(1, 600))
def test_encode_is_the_model_in_any_chunks(ls, final_lf, size):
    # Lines from a small alphabet share long prefixes: the abort is reached too.
    plain = b"\n".join(ls) + (b"\n" if final_lf and ls else b"")
    expected = model_encode(plain)
    if expected is None:
        with pytest.raises(frontcode.SameCountError):
            frontcode.encode(plain)
        return
    assert frontcode.encode(plain) == expected
    enc = frontcode.Encoder()
    assert b"".join(enc.encode(c) for c in chunks(plain, size)) + enc.flush() == expected
    assert frontcode.decode(expected) == model_decode(expected)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from([b"a" * 300, b"a" * 200 + b"b", b"ab", b"", b"a"]), max_size=12))
def test_long_shared_prefixes_match_the_model(ls):
    plain = b"\n".join(ls) + b"\n" if ls else b""
    expected = model_encode(plain)
    if expected is None:
        with pytest.raises(frontcode.SameCountError):
            frontcode.encode(plain)
    else:
        assert frontcode.encode(plain) == expected


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=2000), st.integers(1, 700))
def test_any_bytes_decode_as_the_model_in_any_chunks(data, size):
    expected = model_decode(data)
    assert frontcode.decode(data) == expected
    dec = frontcode.Decoder()
    assert b"".join(dec.decode(c) for c in chunks(data, size)) + dec.flush() == expected


class Trickle(io.RawIOBase):
    """A file that hands out at most `most` bytes a read."""

    def __init__(self, data, most):
        self._data, self._most = io.BytesIO(data), most

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view:
            return self._data.readinto(view[: self._most])


reads = st.lists(st.tuples(st.sampled_from(["readline", "read", "read1", "peek", "next"]), st.integers(-1, 400)),
                 max_size=30)


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=3000), st.integers(1, 500), st.integers(1, 300), reads)
def test_a_file_reads_and_writes_the_model_in_any_pieces(data, write_size, most, ops):
    expected = model_decode(data)
    coded = model_encode(expected)
    if coded is not None:  # else lines that share over 255 bytes
        sink = io.BytesIO()
        with frontcode.open(sink, "wb") as f:
            for piece in chunks(expected, write_size):
                f.write(piece)
            assert f.tell() == len(expected)
        assert sink.getvalue() == coded
    got = bytearray()
    with frontcode.open(io.BufferedReader(Trickle(data, most), 64)) as f:
        for op, size in ops:
            if op == "peek":
                assert expected[len(got) :].startswith(f.peek(size)[:1])
                continue
            part = next(f, b"") if op == "next" else getattr(f, op)(size)
            if op in ("readline", "next") and part and len(got) + len(part) < len(expected):
                assert part.endswith(b"\n") or len(part) == size
            got += part
            assert f.tell() == len(got)
        got += f.read()
    assert bytes(got) == expected


# ---- merge ---------------------------------------------------------------------


def test_merge_paths_and_file_objects(tmp_path):
    a, b = tmp_path / "a.fc", tmp_path / "b.fc"
    a.write_bytes(frontcode.encode(b"car\ncat\ndog\n"))
    b.write_bytes(frontcode.encode(b"ant\ncat\n"))
    out = io.BytesIO()
    frontcode.merge([a, io.BytesIO(b.read_bytes())], out)
    assert out.getvalue() == frontcode.encode(b"ant\ncar\ncat\ncat\ndog\n")
    frontcode.merge([str(a), b], tmp_path / "u.fc", unique=True)
    assert (tmp_path / "u.fc").read_bytes() == frontcode.encode(b"ant\ncar\ncat\ndog\n")
    out = io.BytesIO()
    frontcode.merge([], out)
    assert out.getvalue() == b""


def test_merge_failures(tmp_path):
    bad = tmp_path / "bad.fc"
    bad.write_bytes(frontcode.encode(b"b\na\n"))
    out = io.BytesIO()
    with pytest.raises(ValueError, match="line 2 of .*bad.fc is out of byte order"):
        frontcode.merge([io.BytesIO(frontcode.encode(b"c\n")), bad], out)
    assert out.getvalue() == frontcode.encode(b"b\n")
    long = frontcode.encode(b"x" * 300 + b"\n")
    out = io.BytesIO()
    with pytest.raises(frontcode.SameCountError) as error:
        frontcode.merge([io.BytesIO(long), io.BytesIO(long)], out)
    assert error.value.line == 2 and out.getvalue() == long

    class Failing(io.RawIOBase):
        def read(self, size=-1):
            raise OSError(5, "the disk went away")

    with pytest.raises(OSError, match="the disk went away"):
        frontcode.merge([io.BytesIO(long), Failing()], io.BytesIO())

    # The output is an input: as a path it would be emptied before it is
    # read, opened for appending it would read back what is written.
    a = tmp_path / "a.fc"
    a.write_bytes(frontcode.encode(b"car\ncat\n"))
    with pytest.raises(ValueError, match="a.fc and the output are the same file"):
        frontcode.merge([io.BytesIO(frontcode.encode(b"b\n")), a], a)
    with open(a, "ab") as out, pytest.raises(ValueError, match="a.fc and the output are the same file"):
        frontcode.merge([str(a)], out)
    assert a.read_bytes() == frontcode.encode(b"car\ncat\n")

    # One stream as two inputs, which would take its bytes in turn: the same
    # object, the same descriptor, a pipe opened twice by name. A file named
    # twice is read twice, from its start each time.
    g = io.BytesIO(frontcode.encode(b"car\n"))
    read_end, write_end = os.pipe()
    os.close(write_end)
    with open(read_end, "rb") as pipe, open(read_end, "rb", closefd=False) as again, open(a, "rb") as f:
        for inputs in ([g, g], [f, io.BytesIO(), f], [pipe, again], [f"/proc/self/fd/{read_end}"] * 2):
            out = io.BytesIO()
            with pytest.raises(ValueError, match="is given twice"):
                frontcode.merge(inputs, out)
            assert out.getvalue() == b""
    out = io.BytesIO()
    frontcode.merge([a, a], out)
    assert out.getvalue() == frontcode.encode(b"car\ncar\ncat\ncat\n")


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(st.sampled_from([b"", b"a", b"ab", b"a\r", b"a\0b", b"b" * 250, b"b" * 260 + b"c"]),
                         max_size=8), max_size=4), st.booleans())
def test_merge_is_sort_m_of_the_lines(parts, unique):
    streams = [frontcode.encode(b"".join(line + b"\n" for line in sorted(set(p)))) for p in parts]
    lines = sorted(line for p in parts for line in set(p))
    if unique:
        lines = [line for i, line in enumerate(lines) if i == 0 or line != lines[i - 1]]
    out = io.BytesIO()
    try:
        expected = frontcode.encode(b"".join(line + b"\n" for line in lines))
    except frontcode.SameCountError as error:  # equal long lines of two inputs
        with pytest.raises(frontcode.SameCountError):
            frontcode.merge([io.BytesIO(s) for s in streams], out, unique=unique)
        assert out.getvalue() == error.coded
        return
    frontcode.merge([io.BytesIO(s) for s in streams], out, unique=unique)
    assert out.getvalue() == expected


# ---- prefix lookups -----------------------------------------------------------


def model_look(coded, prefix):
    """The lines a lookup gives: from the first not below the prefix, those
    that begin with it."""
    out = []
    for line in model_decode(coded).split(b"\n")[:-1]:
        if line.startswith(prefix):
            out.append(line + b"\n")
        elif out or line > prefix:
            break
    return out


def test_look_over_paths_and_file_objects(tmp_path):
    lines = sorted(b"/d%d/f%d" % (i % 7, i) for i in range(20000))
    coded = frontcode.encode(b"".join(line + b"\n" for line in lines))
    path = tmp_path / "list.fc"
    path.write_bytes(coded)
    for prefix in [b"/d3/f1", b"", b"/d6/f19999", b"/e", b"/d0/f0"]:
        want = [line + b"\n" for line in lines if line.startswith(prefix)]
        assert list(frontcode.look(path, prefix)) == want
        assert list(frontcode.look(str(path), bytearray(prefix))) == want
        assert list(frontcode.look(io.BytesIO(coded), memoryview(prefix))) == want


@given(st.binary(max_size=300), st.binary(max_size=4))
def test_look_on_any_bytes_gives_the_model(coded, prefix):
    assert list(frontcode.look(io.BytesIO(coded), prefix)) == model_look(coded, prefix)


def test_look_stops_reading_past_the_prefix():
    coded = frontcode.encode(b"a\nb\nc\n") + b"\0" + b"x" * 10**7 + b"\n"
    source = io.BytesIO(coded)
    assert list(frontcode.look(source, b"b")) == [b"b\n"]
    assert source.tell() < len(coded)

# ---- fixed-string searches -------------------------------------------------------


def model_grep(coded, patterns, ignore_case=False):
    """The lines LC_ALL=C grep -a -F gives from the decoded stream."""
    fold = bytes.lower if ignore_case else bytes  # ASCII letters only, as -i
    return [line + b"\n" for line in model_decode(coded).split(b"\n")[:-1]
            if any(fold(p) in fold(line) for p in patterns)]


def test_grep_over_paths_and_file_objects(tmp_path):
    lines = sorted(b"/d%d/File%d" % (i % 7, i) for i in range(20000))
    lines.append(b"x" * 300000 + b"/d3/")  # a record longer than a read
    coded = frontcode.encode(b"".join(line + b"\n" for line in lines))
    path = tmp_path / "list.fc"
    path.write_bytes(coded)
    for patterns in [(b"d3/file1",), (b"",), (b"/d6/", b"99"), (b"absent",), (b"\n",)]:
        for ignore_case in (False, True):
            want = model_grep(coded, patterns, ignore_case)
            assert list(frontcode.grep(path, *patterns, ignore_case=ignore_case)) == want
            assert list(frontcode.grep(str(path), *map(bytearray, patterns), ignore_case=ignore_case)) == want
            assert list(frontcode.grep(io.BytesIO(coded), *map(memoryview, patterns), ignore_case=ignore_case)) == want


@given(st.binary(max_size=300), st.lists(st.binary(max_size=4), min_size=1, max_size=3), st.booleans())
def test_grep_on_any_bytes_gives_the_model(coded, patterns, ignore_case):
    assert list(frontcode.grep(io.BytesIO(coded), *patterns, ignore_case=ignore_case)) == \
        model_grep(coded, patterns, ignore_case)


def test_grep_refuses_str_patterns_before_reading():
    with pytest.raises(TypeError, match="bytes-like object, not 'str'"):
        frontcode.grep("missing.fc", b"ok", "car")


# ---- Packed files ---------------------------------------------------------------

needs_packed = pytest.mark.skipif(not frontcode.PACKED, reason="the module is built without libzstd")


def with_a_long_line(n):
    """n sorted paths and one of a megabyte, longer than a block at any level."""
    lines = sorted_paths(n).splitlines(keepends=True) + [b"/usr/share/doc/pkg5/" + b"q" * 1000000 + b"\n"]
    return b"".join(sorted(lines))


@needs_packed
@pytest.mark.parametrize("plain", [b"", b"alone\n", b"a\r\x00b\n" * 3, sorted_paths(20000), with_a_long_line(3000)],
                         ids=["empty", "one line", "cr and nul", "many blocks", "a line longer than a block"])
def test_packed_files_write_and_read_back(tmp_path, plain):
    path = tmp_path / "list.fcz"
    with frontcode.open(path, "wb", level=19, threads=3) as f:
        f.write(plain)
    with frontcode.open(path) as f:
        assert f.read() == plain
    with frontcode.open(path, "rt", encoding="latin-1", newline="") as f:
        assert f.read() == plain.decode("latin-1")
    # zstd alone gives the coded stream back.
    if shutil.which("zstd"):
        assert subprocess.run(["zstd", "-dq", "-c", str(path)], capture_output=True, check=True).stdout == \
            frontcode.encode(plain)


@needs_packed
def test_packed_and_zstd_lookups_agree_with_the_plain_file(tmp_path):
    # Lookups and counts (by path or file object, with a range's end too)
    # read a packed or zstd file's coded stream, never its bytes as records.
    plain = sorted_paths(20000)
    coded, packed = tmp_path / "list.fc", tmp_path / "list.fcz"
    coded.write_bytes(frontcode.encode(plain))
    with frontcode.open(packed, "wb", packed=True) as f:
        f.write(plain)
    files = [packed]
    if shutil.which("zstd"):
        files.append(tmp_path / "list.fc.zst")
        files[-1].write_bytes(subprocess.run(["zstd", "-q", "-c", str(coded)], capture_output=True,
                                             check=True).stdout)
    for path in files:
        for prefix, end in [(b"", None), (b"/usr/share/1", None), (b"/usr/share/399/", None),
                            (b"/usr/share/5/qqq", None), (b"~", None), (b"/usr/share/1", b"/usr/share/2")]:
            want = list(frontcode.look(coded, prefix, end))
            assert list(frontcode.look(path, prefix, end)) == want, (path, prefix)
            assert frontcode.count(path, prefix, end) == len(want), (path, prefix)
            with open(path, "rb") as fp:
                assert frontcode.count(fp, prefix, end) == len(want), (path, prefix)


@needs_packed
def test_a_line_longer_than_a_block_is_found(tmp_path):
    plain = with_a_long_line(3000)
    coded, packed = tmp_path / "list.fc", tmp_path / "list.fcz"
    coded.write_bytes(frontcode.encode(plain))
    with frontcode.open(packed, "wb", packed=True, threads=3) as f:
        f.write(plain)
    for prefix in [b"/usr/share/doc/pkg5", b"/usr/share/doc/pkg5/qqq", b"/usr/share/doc/pkg50/"]:
        assert list(frontcode.look(packed, prefix)) == list(frontcode.look(coded, prefix))
    for pattern in [b"qqqq", b"pkg5/file"]:
        assert list(frontcode.grep(packed, pattern)) == list(frontcode.grep(coded, pattern))


@needs_packed
def test_a_damaged_packed_file_raises(tmp_path):
    path = tmp_path / "list.fcz"
    with frontcode.open(path, "wb", packed=True) as f:
        f.write(sorted_paths(2000))
    data = bytearray(path.read_bytes())
    data[40] ^= 0xFF
    path.write_bytes(bytes(data))
    with pytest.raises(OSError, match="damaged"):
        with frontcode.open(path) as f:
            f.read()
    with pytest.raises(OSError, match="damaged"):
        list(frontcode.look(path, b"/usr"))
    with pytest.raises(ValueError, match="written whole"):
        frontcode.open(path, "ab", packed=True)


@needs_packed
@pytest.mark.skipif(not shutil.which("zstd"), reason="zstd is not installed")
def test_a_zstd_file_is_read_from_its_start(tmp_path):
    plain = sorted_paths(5000)
    path = tmp_path / "list.fc.zst"
    path.write_bytes(subprocess.run(["zstd", "-q", "-c"], input=frontcode.encode(plain), capture_output=True,
                                    check=True).stdout)
    with frontcode.open(path) as f:
        assert f.read() == plain
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.raises(OSError, match="cut short"):
        with frontcode.open(path) as f:
            f.read()


@needs_packed
def test_grep_reads_packed_and_zstd_files(tmp_path):
    plain = sorted_paths(20000)
    coded = tmp_path / "list.fc"
    coded.write_bytes(frontcode.encode(plain))
    packed = tmp_path / "list.fcz"
    with frontcode.open(packed, "wb", packed=True) as f:
        f.write(plain)
    files = [packed]
    if shutil.which("zstd"):
        files.append(tmp_path / "list.fc.zst")
        files[-1].write_bytes(subprocess.run(["zstd", "-q", "-c", str(coded)], capture_output=True,
                                             check=True).stdout)
    for patterns in [(b"pkg1/",), (b"/USR/", b"9.TXT")]:
        want = list(frontcode.grep(coded, *patterns, ignore_case=True))
        assert want
        for path in files:
            assert list(frontcode.grep(path, *patterns, ignore_case=True)) == want
            with open(path, "rb") as fp:
                assert list(frontcode.grep(fp, *patterns, ignore_case=True)) == want
    for path in files:
        data = bytearray(path.read_bytes())
        data[len(data) // 2] ^= 0xFF
        path.write_bytes(bytes(data))
        with pytest.raises(OSError):
            list(frontcode.grep(path, b"share"))


@needs_packed
def test_a_packed_or_zstd_file_where_it_cannot_be_read_is_refused(tmp_path):
    # From a pipe or an object without a descriptor, a packed or zstd file
    # is refused, never decoded as a coded stream (lines made of its bytes).
    plain = b"a\nxxneedleyy\nb needle\nc\n"
    path = tmp_path / "list.fcz"
    with frontcode.open(path, "wb", packed=True) as f:
        f.write(plain)
    kinds = [path.read_bytes()]
    if shutil.which("zstd"):
        kinds.append(subprocess.run(["zstd", "-q", "-c"], input=frontcode.encode(plain), capture_output=True,
                                    check=True).stdout)

    def piped(data):
        read, write = os.pipe()
        os.write(write, data)
        os.close(write)
        return os.fdopen(read, "rb")

    for data in kinds:
        for source in (io.BytesIO, piped):
            with pytest.raises(OSError, match="packed or zstd"):
                with frontcode.open(source(data)) as f:
                    f.read()
            with pytest.raises(OSError, match="packed or zstd"):
                list(frontcode.grep(source(data), b"needle"))
            with pytest.raises(OSError, match="packed or zstd"):
                list(frontcode.look(source(data), b"b"))


# ---- set operations, ranges and counts ------------------------------------------


def model_sets(parts, mode, unique):
    """comm's pairing, an input at a time: min of the counts in every input,
    or the first input's count less the others'."""
    from collections import Counter

    counts = [Counter(p) for p in parts]
    out = []
    for line in sorted(set().union(*parts)):
        if mode == "intersect":
            n = min(c[line] for c in counts)
        else:
            n = max(counts[0][line] - sum(c[line] for c in counts[1:]), 0)
        out += [line] * (min(n, 1) if unique else n)
    return out


@settings(max_examples=200, deadline=None)
@given(st.lists(st.lists(st.sampled_from([b"", b"a", b"ab", b"a\0b", b"b" * 250, b"b" * 300 + b"c", b"c" * 300]),
                         max_size=8), min_size=1, max_size=4),
       st.sampled_from(["intersect", "subtract"]), st.booleans())
def test_merge_modes_pair_lines_as_comm(parts, mode, unique):
    # Lines of one input that share more than 255 bytes cannot be coded
    # together: a long line is in an input once.
    parts = [sorted([line for line in p if len(line) <= 255] + list({line for line in p if len(line) > 255}))
             for p in parts]
    streams = [frontcode.encode(b"".join(line + b"\n" for line in p)) for p in parts]
    out = io.BytesIO()
    try:
        expected = frontcode.encode(b"".join(line + b"\n" for line in model_sets(parts, mode, unique)))
    except frontcode.SameCountError as error:  # a long line more than once in the result
        with pytest.raises(frontcode.SameCountError):
            frontcode.merge([io.BytesIO(s) for s in streams], out, unique=unique, mode=mode)
        assert out.getvalue() == error.coded
        return
    frontcode.merge([io.BytesIO(s) for s in streams], out, unique=unique, mode=mode)
    assert out.getvalue() == expected


def test_merge_refuses_an_unknown_mode():
    with pytest.raises(ValueError, match="mode must be one of"):
        frontcode.merge([], io.BytesIO(), mode="union-all")


def test_ranges_and_counts(tmp_path):
    lines = sorted(b"/d%d/f%d" % (i % 7, i) for i in range(20000))
    coded = frontcode.encode(b"".join(line + b"\n" for line in lines))
    path = tmp_path / "list.fc"
    path.write_bytes(coded)
    ranges = [(b"/d3/f1", b"/d3/f2"), (b"/d2", b"/d5"), (b"/d5", b"/d2"), (b"/d4", b"/d4"), (b"", b"/d1"),
              (b"/z", b"/zz"), (b"/d6/f9", b"\xff")]

    for start, end in ranges:
        want = [line + b"\n" for line in lines if start <= line < end]
        assert list(frontcode.look(path, start, end)) == want
        assert list(frontcode.look(io.BytesIO(coded), bytearray(start), memoryview(end))) == want
        assert frontcode.count(path, start, end) == len(want)
        assert frontcode.count(io.BytesIO(coded), start, end) == len(want)
    for prefix in [b"/d3/f1", b"", b"/e", b"/d6/f19999"]:
        want = sum(1 for line in lines if line.startswith(prefix))
        assert frontcode.count(path, prefix) == want
        assert frontcode.count(str(path), prefix) == want
    with pytest.raises(FileNotFoundError):
        frontcode.count(tmp_path / "missing.fc", b"a")
