"""Converting from an object with read() into an object with write()."""

import io
import os
import pathlib
import sys

import pytest

import tabulo
from helpers import cube, px

EXPECTED = b"Region,Year,value\nNorth,2020,1\nNorth,2021,2\nNorth,2022,3\nSouth,2020,4\nSouth,2021,5\nSouth,2022,6\n"


class Reader:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def read(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class Writer:
    def __init__(self, returns=None, fail_at=None, error=OSError("disk on fire")):
        self.chunks = []
        self.returns = returns
        self.fail_at = fail_at
        self.error = error

    def write(self, data):
        if self.fail_at is not None and len(self.chunks) == self.fail_at:
            self.chunks.append(None)
            raise self.error
        self.chunks.append(data)
        return self.returns

    @property
    def data(self):
        return b"".join(chunk for chunk in self.chunks if chunk is not None)


def test_bytesio_to_bytesio():
    out = io.BytesIO()
    tabulo.convert(io.BytesIO(cube()), out)
    assert out.getvalue() == EXPECTED


def test_read_is_called_once_without_arguments():
    reader = Reader(cube())
    tabulo.convert(reader, io.BytesIO())
    assert reader.calls == [((), {})]


class Payload(bytes):
    pass


@pytest.mark.parametrize("returns", [None, 0, "anything", object()])
def test_write_result_is_ignored(returns):
    writer = Writer(returns=returns)
    tabulo.convert(Reader(Payload(cube())), writer)
    assert writer.data == EXPECTED
    assert all(type(chunk) is bytes for chunk in writer.chunks)


@pytest.mark.parametrize(
    "result, type_name",
    [("text", "str"), (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"), (None, "NoneType"),
     (Reader(b""), "Reader")],
)
def test_read_must_return_bytes(result, type_name):
    writer = Writer()
    with pytest.raises(TypeError) as failure:
        tabulo.convert(Reader(result), writer)
    assert str(failure.value) == f"Object of type '{type_name}' is not an instance of 'bytes'"
    assert writer.chunks == []


def test_empty_input_writes_nothing():
    writer = Writer()
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        tabulo.convert(Reader(b""), writer)
    assert writer.chunks == []


def test_text_file_input(tmp_path):
    (tmp_path / "in.px").write_bytes(cube())
    with open(tmp_path / "in.px", encoding="utf-8") as text, pytest.raises(TypeError, match="'str'"):
        tabulo.convert(text, io.BytesIO())


def test_binary_files_as_objects(tmp_path):
    (tmp_path / "in.px").write_bytes(cube())
    with open(tmp_path / "in.px", "rb") as source, open(tmp_path / "out.csv", "wb") as target:
        tabulo.convert(source, target)
    assert (tmp_path / "out.csv").read_bytes() == EXPECTED


@pytest.mark.parametrize("make", [str, pathlib.Path, os.fsencode])
def test_path_input_with_object_output(tmp_path, make):
    (tmp_path / "in.px").write_bytes(cube())
    writer = Writer()
    tabulo.convert(make(str(tmp_path / "in.px")), writer)
    assert writer.chunks == [EXPECTED]


def test_path_input_with_object_output_streams_large_input(tmp_path):
    (tmp_path / "in.px").write_bytes(big_cube(100_000))
    writer = Writer()
    tabulo.convert(tmp_path / "in.px", writer)
    assert len(writer.chunks) > 10
    assert writer.data.count(b"\n") == 100_001


@pytest.mark.parametrize("make", [str, pathlib.Path, os.fsencode])
def test_object_input_with_path_output(tmp_path, make):
    reader = Reader(cube())
    tabulo.convert(reader, make(str(tmp_path / "out.csv")))
    assert len(reader.calls) == 1
    assert (tmp_path / "out.csv").read_bytes() == EXPECTED


def test_mixed_cases_report_failures_like_the_others(tmp_path):
    writer = Writer()
    with pytest.raises(FileNotFoundError, match="^Failed to open input file '"):
        tabulo.convert(str(tmp_path / "absent.px"), writer)
    assert writer.chunks == []
    (tmp_path / "out.csv").write_bytes(b"keep")
    with pytest.raises(RuntimeError, match="^select filter"):
        tabulo.convert(Reader(cube()), str(tmp_path / "out.csv"), select={"Sex": ["m"]})
    assert (tmp_path / "out.csv").read_bytes() == b"keep"
    with pytest.raises(AttributeError, match="write"):
        tabulo.convert(str(tmp_path / "absent.px"), object())


def big_cube(cells: int) -> bytes:
    labels = ",".join(f'"label {i}"' for i in range(cells))
    return px('STUB="n";', f'VALUES("n")={labels};', data=" ".join(str(i) for i in range(cells)))


def test_small_output_is_written_once_at_the_end():
    writer = Writer()
    tabulo.convert(Reader(cube()), writer)
    assert writer.chunks == [EXPECTED]


def test_large_output_comes_in_pieces_between_rows():
    writer = Writer()
    tabulo.convert(Reader(big_cube(100_000)), writer)
    chunks = writer.chunks
    assert len(chunks) > 10
    assert all(len(chunk) >= 65536 for chunk in chunks[:-1])
    assert all(len(chunk) < 65536 + 64 for chunk in chunks[:-1])
    assert 0 < len(chunks[-1]) < 65536 + 64
    assert all(chunk.endswith(b"\n") for chunk in chunks)
    lines = writer.data.split(b"\n")
    assert lines[0] == b"n,value" and lines[-2] == b"label 99999,99999" and len(lines) == 100_002


@pytest.mark.parametrize("fail_at", [0, 3], ids=["first-piece", "mid-way"])
def test_write_that_raises_reaches_the_caller(fail_at):
    writer = Writer(fail_at=fail_at)
    with pytest.raises(OSError, match="disk on fire"):
        tabulo.convert(Reader(big_cube(100_000)), writer)
    assert len(writer.chunks) == fail_at + 1  # no call after the failure


def test_write_that_raises_at_the_final_flush():
    writer = Writer(fail_at=0, error=ValueError("closed"))
    with pytest.raises(ValueError, match="^closed$"):
        tabulo.convert(Reader(cube()), writer)
    assert writer.chunks == [None]


def test_engine_failure_after_partial_output_keeps_header():
    """The header reaches write() before the selection error reaches the caller."""
    writer = Writer()
    with pytest.raises(RuntimeError, match="^select filter references unknown dimension"):
        tabulo.convert(Reader(cube()), writer, select={"Sex": ["m"]})
    assert writer.chunks == [b"Region,Year,value\n"]


def test_engine_and_write_both_fail():
    writer = Writer(fail_at=0, error=OSError("gone"))
    with pytest.raises(RuntimeError, match="^select filter") as failure:
        tabulo.convert(Reader(cube()), writer, select={"Sex": ["m"]})
    assert isinstance(failure.value.__context__, OSError)
    assert str(failure.value.__context__) == "gone"


def test_read_that_raises():
    class Broken:
        def read(self):
            raise KeyError("nope")

    with pytest.raises(KeyError, match="nope"):
        tabulo.convert(Broken(), Writer())


def test_write_attribute_is_looked_up_once():
    seen = []

    class Rebinding:
        def write(self, data):
            seen.append(data)
            self.write = lambda data: pytest.fail("rebound write() was called")

    tabulo.convert(Reader(big_cube(50_000)), Rebinding())
    assert len(seen) > 2


@pytest.mark.parametrize("stdout", [None, object(), Reader(b"")], ids=["none", "bare-object", "no-write"])
def test_object_case_works_whatever_sys_stdout_is(monkeypatch, tmp_path, stdout):
    monkeypatch.setattr(sys, "stdout", stdout)
    out = io.BytesIO()
    tabulo.convert(Reader(cube()), out)
    assert out.getvalue() == EXPECTED
    monkeypatch.delattr(sys, "stdout")
    out = io.BytesIO()
    tabulo.convert(Reader(cube()), out)
    assert out.getvalue() == EXPECTED
    # The path case does not touch sys.stdout.
    (tmp_path / "in.px").write_bytes(cube())
    tabulo.convert(str(tmp_path / "in.px"), str(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes() == EXPECTED


@pytest.mark.parametrize("select", [None, {"Sex": ["m"]}], ids=["success", "failure"])
def test_objects_passed_in_are_not_kept(select):
    payload = Payload(cube())
    reader, writer = Reader(payload), Writer()
    before = [sys.getrefcount(obj) for obj in (payload, reader, writer, writer.write.__func__)]
    try:
        tabulo.convert(reader, writer, select=select)
    except RuntimeError:
        pass
    reader.calls.clear()
    after = [sys.getrefcount(obj) for obj in (payload, reader, writer, writer.write.__func__)]
    assert after == before


class Trickle(io.RawIOBase):
    """A raw stream that takes at most `step` bytes a call, or would block (None)."""

    def __init__(self, step, block_at=None):
        self.step, self.block_at, self.calls, self.out = step, block_at, 0, bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.calls += 1
        if self.calls == self.block_at:
            return None
        taken = bytes(data[: self.step])
        self.out += taken
        return len(taken)


class ShortWriter(Writer):
    """Not a raw stream: returns how much it took, less than offered."""

    def write(self, data):
        self.chunks.append(bytes(data[:5]))
        return min(5, len(data))


@pytest.mark.parametrize("step", [1, 7, 4096])
def test_short_writes_of_a_raw_stream_are_completed(step):
    writer = Trickle(step)
    source = cube() if step < 4096 else big_cube(20_000)
    expected = io.BytesIO()
    tabulo.convert(Reader(source), expected)
    tabulo.convert(Reader(source), writer)
    assert bytes(writer.out) == expected.getvalue()


def test_short_writes_of_any_writer_are_completed():
    writer = ShortWriter()
    tabulo.convert(Reader(cube()), writer)
    assert writer.data == EXPECTED
    assert all(type(chunk) is bytes for chunk in writer.chunks)


@pytest.mark.parametrize("block_at", [1, 3])
def test_raw_stream_that_would_block_raises_blocking_io_error(block_at):
    writer = Trickle(2, block_at=block_at)
    with pytest.raises(BlockingIOError) as failure:
        tabulo.convert(Reader(cube()), writer)
    assert failure.value.characters_written == 2 * (block_at - 1)
    assert writer.calls == block_at  # no call after it


@pytest.mark.parametrize("count", [-1, 10**6])
def test_raw_stream_returning_an_impossible_count(count):
    class Liar(Trickle):
        def write(self, data):
            return count

    with pytest.raises(OSError, match="invalid length"):
        tabulo.convert(Reader(cube()), Liar(1))


@pytest.mark.parametrize("function", [tabulo.open, tabulo.check])
def test_a_text_mode_file_is_told_to_open_in_binary_mode(tmp_path, function):
    (tmp_path / "t.px").write_bytes(cube())
    with open(tmp_path / "t.px", encoding="utf-8") as text, pytest.raises(TypeError) as failure:
        function(text)
    assert str(failure.value) == (
        "Object of type 'str' is not an instance of 'bytes': open the file in binary mode ('rb')")
