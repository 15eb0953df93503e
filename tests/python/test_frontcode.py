# SPDX-License-Identifier: MIT
# The Python module against a small model of the format written from its
# definition: one-call functions, incremental objects in chunks of every
# size, the abort, the file object in every mode, appends, text modes,
# constant memory on a large file, threads, and properties of any input.
import io
import os
import pathlib
import subprocess
import sys
import threading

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
