"""Converting between files named by paths: opening, closing and their failures."""

import errno
import os
import pathlib
import re
import subprocess
import sys
import threading

import pytest

import tabulo
from helpers import cube, px, without_privileges


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "in.px"
    path.write_bytes(cube())
    return path


def test_missing_input_leaves_output_untouched(tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"keep me")
    absent = str(tmp_path / "absent.px")
    with pytest.raises(RuntimeError, match=f"^Failed to open input file '{re.escape(absent)}': No such file or directory$"):
        tabulo.convert(absent, str(target))
    assert target.read_bytes() == b"keep me"
    with pytest.raises(RuntimeError, match="^Failed to open input file '"):
        tabulo.convert(absent, str(tmp_path / "new.csv"))
    assert not (tmp_path / "new.csv").exists()


def test_output_in_missing_directory(source, tmp_path):
    target = str(tmp_path / "no" / "such" / "dir.csv")
    with pytest.raises(RuntimeError, match=f"^Failed to open output file '{re.escape(target)}': No such file or directory$"):
        tabulo.convert(str(source), target)


def test_input_that_cannot_be_read(tmp_path):
    """A directory opens but cannot be read: an error, not a missing DATA line."""
    with pytest.raises(RuntimeError, match=f"^Failed to read input file '{re.escape(str(tmp_path))}': Is a directory$"):
        tabulo.convert(str(tmp_path), str(tmp_path / "out.csv"))


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_output_that_cannot_be_written(source):
    with pytest.raises(RuntimeError, match="^Failed to write output file '/dev/full': No space left on device$"):
        tabulo.convert(str(source), "/dev/full")


@pytest.mark.parametrize("link", ["same", "relative", "hardlink", "symlink"])
def test_input_and_output_the_same_file(source, tmp_path, monkeypatch, link):
    monkeypatch.chdir(tmp_path)
    before = source.read_bytes()
    other = {
        "same": str(source),
        "relative": "./in.px",
        "hardlink": str(tmp_path / "hard.px"),
        "symlink": str(tmp_path / "soft.px"),
    }[link]
    if link == "hardlink":
        os.link(source, other)
    if link == "symlink":
        os.symlink(source, other)
    with pytest.raises(RuntimeError, match="same file"):
        tabulo.convert(str(source), other)
    assert source.read_bytes() == before


def test_missing_data_line_creates_no_output(tmp_path):
    (tmp_path / "in.px").write_bytes(px('STUB="a";', data=None))
    with pytest.raises(RuntimeError, match="^DATA= section not found in PX file$"):
        tabulo.convert(str(tmp_path / "in.px"), str(tmp_path / "out.csv"))
    assert sorted(os.listdir(tmp_path)) == ["in.px"]


def test_bad_select_opens_no_file(source, tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"keep me")
    with pytest.raises(RuntimeError, match="^select must be a dict"):
        tabulo.convert(str(source), str(target), select=[("Region", ["N"])])
    assert target.read_bytes() == b"keep me"


def test_str_subclasses_take_the_path_case(source, tmp_path):
    class Name(str):
        pass

    tabulo.convert(Name(source), Name(tmp_path / "out.csv"))
    assert (tmp_path / "out.csv").read_bytes().startswith(b"Region,Year,value\n")




def test_lock_is_released_during_a_conversion(tmp_path):
    """The input is a FIFO fed by a Python thread of the same process: the
    conversion can only finish if it lets that thread run."""
    fifo = tmp_path / "in.fifo"
    os.mkfifo(fifo)
    script = """
import sys, threading, tabulo
fifo, out, data = sys.argv[1], sys.argv[2], sys.argv[3].encode()
def feed():
    with open(fifo, "wb") as f:
        f.write(data)
feeder = threading.Thread(target=feed)
feeder.start()
tabulo.convert(fifo, out)
feeder.join()
"""
    data = cube().decode()
    subprocess.run(
        [sys.executable, "-c", script, str(fifo), str(tmp_path / "out.csv"), data],
        timeout=60, check=True,
    )
    assert (tmp_path / "out.csv").read_bytes().count(b"\n") == 7


EXPECTED = b"Region,Year,value\nNorth,2020,1\nNorth,2021,2\nNorth,2022,3\nSouth,2020,4\nSouth,2021,5\nSouth,2022,6\n"


@pytest.mark.parametrize(
    "case, error_type, number",
    [
        ("missing-input", FileNotFoundError, errno.ENOENT),
        ("missing-directory", FileNotFoundError, errno.ENOENT),
        ("input-is-directory", IsADirectoryError, errno.EISDIR),
        ("output-is-directory", IsADirectoryError, errno.EISDIR),
        ("input-under-a-file", NotADirectoryError, errno.ENOTDIR),
        ("full-device", OSError, errno.ENOSPC),
    ],
)
def test_file_errors_are_os_errors_and_runtime_errors(source, tmp_path, case, error_type, number):
    if case == "full-device" and not os.path.exists("/dev/full"):
        pytest.skip("needs /dev/full")
    input_path, output_path = {
        "missing-input": (tmp_path / "absent.px", tmp_path / "out.csv"),
        "missing-directory": (source, tmp_path / "no" / "out.csv"),
        "input-is-directory": (tmp_path, tmp_path / "out.csv"),
        "output-is-directory": (source, tmp_path),
        "input-under-a-file": (source / "x.px", tmp_path / "out.csv"),
        "full-device": (source, pathlib.Path("/dev/full")),
    }[case]
    with pytest.raises(error_type) as failure:
        tabulo.convert(str(input_path), str(output_path))
    error = failure.value
    assert isinstance(error, RuntimeError) and isinstance(error, OSError)
    assert error.errno == number
    assert error.strerror == os.strerror(number)
    assert error.filename in (str(input_path), str(output_path))
    assert str(error).endswith(f"'{error.filename}': {os.strerror(number)}")
    assert str(error).startswith("Failed to ")


@pytest.mark.skipif(os.geteuid() == 0, reason="root may open any file")
def test_unreadable_input_is_a_permission_error(source, tmp_path):
    source.chmod(0)
    with pytest.raises(PermissionError, match="^Failed to open input file '") as failure:
        tabulo.convert(str(source), str(tmp_path / "out.csv"))
    assert isinstance(failure.value, RuntimeError)


@pytest.mark.parametrize("side", ["input", "output"])
@pytest.mark.parametrize("kind", [str, os.fsencode, pathlib.Path])
def test_nul_in_a_path_is_a_value_error(source, tmp_path, monkeypatch, side, kind):
    monkeypatch.chdir(tmp_path)
    names = {"input": str(source), "output": "out.csv"}
    names[side] = names[side] + "\0.x"
    with pytest.raises(ValueError, match="^embedded null byte$"):
        tabulo.convert(kind(names["input"]), kind(names["output"]))
    assert sorted(os.listdir(tmp_path)) == ["in.px"]


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize(
    "make",
    [pathlib.Path, os.fsencode, PathLike, lambda p: PathLike(os.fsencode(p)), pathlib.PurePosixPath],
    ids=["pathlib", "bytes", "path-like-str", "path-like-bytes", "pure-path"],
)
def test_paths_as_python_gives_them(source, tmp_path, make):
    tabulo.convert(make(str(source)), make(str(tmp_path / "out.csv")))
    assert (tmp_path / "out.csv").read_bytes() == EXPECTED


def test_undecodable_names_round_trip(tmp_path):
    """A name that is not UTF-8 reaches Python as surrogate escapes: the same file."""
    raw_dir = os.fsencode(tmp_path)
    with open(raw_dir + b"/in-\xff.px", "wb") as f:
        f.write(cube())
    names = os.listdir(tmp_path)
    tabulo.convert(str(tmp_path / names[0]), str(tmp_path / "out-\udcfe.csv"))
    with open(raw_dir + b"/out-\xfe.csv", "rb") as f:
        assert f.read() == EXPECTED
    with pytest.raises(FileNotFoundError) as failure:
        tabulo.convert(str(tmp_path / "absent-\udcff.px"), str(tmp_path / "x.csv"))
    assert failure.value.filename == str(tmp_path / "absent-\udcff.px")


@pytest.mark.parametrize(
    "case",
    ["select-typo", "missing-data-line", "count-mismatch", "input-is-directory"],
)
def test_failure_leaves_the_existing_output_as_it_was(tmp_path, case):
    source, target = tmp_path / "in.px", tmp_path / "out.csv"
    source.write_bytes({
        "select-typo": cube(),
        "missing-data-line": px('STUB="a";', data=None),
        "count-mismatch": px('STUB="x";', 'VALUES("x")="a","b";', 'CODES("x")="A";', data="1 2;"),
        "input-is-directory": b"",
    }[case])
    target.write_bytes(b"old output\n")
    target.chmod(0o640)
    with pytest.raises(RuntimeError):
        tabulo.convert(str(tmp_path if case == "input-is-directory" else source), str(target),
                       select={"Regoin": ["N"]} if case == "select-typo" else None)
    assert target.read_bytes() == b"old output\n"
    assert sorted(os.listdir(tmp_path)) == ["in.px", "out.csv"]  # no temporary left


def test_replacing_keeps_the_mode_and_a_new_file_honours_umask(source, tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"old")
    target.chmod(0o604)
    tabulo.convert(str(source), str(target))
    assert target.read_bytes() == EXPECTED
    assert target.stat().st_mode & 0o777 == 0o604
    old_mask = os.umask(0o027)
    try:
        tabulo.convert(str(source), str(tmp_path / "new.csv"))
    finally:
        os.umask(old_mask)
    assert (tmp_path / "new.csv").stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("relative", [False, True])
def test_symlinked_output_replaces_the_file_it_names(source, tmp_path, relative):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "data.csv"
    real.write_bytes(b"old")
    os.symlink("real/data.csv" if relative else real, tmp_path / "link.csv")
    os.symlink("link.csv", tmp_path / "link2.csv")
    tabulo.convert(str(source), str(tmp_path / "link2.csv"))
    assert (tmp_path / "link.csv").is_symlink() and (tmp_path / "link2.csv").is_symlink()
    assert real.read_bytes() == EXPECTED
    assert sorted(os.listdir(tmp_path / "real")) == ["data.csv"]


def test_dangling_symlink_creates_the_file_it_names(source, tmp_path):
    os.symlink("made.csv", tmp_path / "link.csv")
    tabulo.convert(str(source), str(tmp_path / "link.csv"))
    assert (tmp_path / "link.csv").is_symlink()
    assert (tmp_path / "made.csv").read_bytes() == EXPECTED


def test_non_regular_outputs_are_written_directly(source, tmp_path):
    tabulo.convert(str(source), "/dev/null")
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    script = "import sys, tabulo; tabulo.convert(sys.argv[1], sys.argv[2])"
    child = subprocess.Popen([sys.executable, "-c", script, str(source), str(fifo)])
    with open(fifo, "rb") as reader:
        got = reader.read()
    assert child.wait(timeout=60) == 0
    assert got == EXPECTED
    assert sorted(os.listdir(tmp_path)) == ["in.px", "out.fifo"]


def test_threads_writing_one_path_leave_one_whole_output(tmp_path):
    sources = []
    for i in range(16):
        labels = ",".join(f'"t{i}-{k}"' for k in range(5000))
        path = tmp_path / f"in{i}.px"
        path.write_bytes(px('STUB="n";', f'VALUES("n")={labels};', data=" ".join(["7"] * 5000)))
        sources.append(path)
    target = tmp_path / "out.csv"
    barrier = threading.Barrier(16)
    errors = []

    def work(path):
        try:
            barrier.wait()
            tabulo.convert(path, target)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(path,)) for path in sources]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    lines = target.read_bytes().split(b"\n")
    assert lines[0] == b"n,value" and lines[-1] == b"" and len(lines) == 5002
    owner = lines[1].split(b"-")[0]
    assert all(line.startswith(owner + b"-") for line in lines[1:-1])
    assert sorted(os.listdir(tmp_path)) == sorted([p.name for p in sources] + ["out.csv"])


DESCRIPTOR_CHILD = """
import os, sys, tabulo
source, name, how = sys.argv[1:4]
print("before", flush=True)
if how == "cube":
    tabulo.open(source).to_csv(name)
else:
    tabulo.convert(source, name)
print("after", flush=True)
"""


def descriptor_name(tmp_path, spelling):
    """A name of descriptor 1 as a user may spell it."""
    if spelling == "link-to-dev-stdout":
        os.symlink("/dev/stdout", tmp_path / "to-stdout")
        return str(tmp_path / "to-stdout")
    if spelling == "link-to-fd-directory":
        os.symlink("/dev/fd", tmp_path / "fds")
        return str(tmp_path / "fds" / "1")
    return spelling


@pytest.mark.parametrize(
    "spelling",
    ["/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "link-to-dev-stdout", "link-to-fd-directory"],
)
@pytest.mark.parametrize("stdout", ["appended", "truncated", "pipe"])
def test_a_descriptor_name_is_written_through_the_descriptor(source, tmp_path, spelling, stdout):
    """/dev/stdout and its kin are not replaced: the output goes where the
    descriptor stands, appending if it appends, and later prints follow it."""
    name = descriptor_name(tmp_path, spelling)
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier line\n")
    inode = log.stat().st_ino
    command = [sys.executable, "-c", DESCRIPTOR_CHILD, str(source), name, "convert"]
    if stdout == "pipe":
        got = subprocess.run(command, capture_output=True, timeout=60)
        assert got.returncode == 0, got.stderr
        assert got.stdout == b"before\n" + EXPECTED + b"after\n"
        return
    with open(log, "ab" if stdout == "appended" else "wb") as out:
        got = subprocess.run(command, stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert got.returncode == 0, got.stderr
    kept = b"earlier line\n" if stdout == "appended" else b""
    assert log.read_bytes() == kept + b"before\n" + EXPECTED + b"after\n"
    assert log.stat().st_ino == inode
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".")]  # no temporary


@pytest.mark.parametrize("how", ["convert", "cube"])
def test_a_failure_into_a_descriptor_name_leaves_the_earlier_lines(tmp_path, how):
    source = tmp_path / "in.px"
    source.write_bytes(cube("1 2 3;"))  # cut short
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier line\n")
    with open(log, "ab") as out:
        got = subprocess.run([sys.executable, "-c", DESCRIPTOR_CHILD, str(source), "/dev/stdout", how],
                             stdout=out, stderr=subprocess.PIPE, timeout=60)
    message = {"convert": b"DATA section holds 3 values for 6 cells",
               "cube": b"the data section ends after 3 of 6 values (line 7)"}[how]
    assert got.returncode == 1 and message in got.stderr
    assert log.read_bytes().startswith(b"earlier line\nbefore\n")


def test_a_descriptor_open_for_reading_only_is_an_error(source, tmp_path):
    other = tmp_path / "other.txt"
    other.write_bytes(b"keep me")
    with open(other, "rb") as read_only:
        name = f"/proc/self/fd/{read_only.fileno()}"
        with pytest.raises(OSError, match=f"^Failed to open output file '{name}': Bad file descriptor$"):
            tabulo.convert(str(source), name)
    assert other.read_bytes() == b"keep me"


READ_ONLY_CHILD = """
import sys, tabulo
source, target, how = sys.argv[1:4]
try:
    if how == "convert":
        tabulo.convert(source, target)
    elif how == "bad-select":
        tabulo.convert(source, target, select={"Regoin": ["N"]})
    else:
        tabulo.open(source).to_csv(target)
except PermissionError as e:
    print(type(e).__name__, isinstance(e, RuntimeError), e.errno, e.filename == target, e)
    sys.exit(3)
"""


@pytest.mark.parametrize("how", ["convert", "bad-select", "cube"])
def test_an_existing_file_in_a_read_only_directory_is_refused_untouched(source, read_only_directory, how):
    target = read_only_directory / "out.csv"
    got = subprocess.run([sys.executable, "-c", READ_ONLY_CHILD, str(source), str(target), how],
                         capture_output=True, text=True, timeout=60, preexec_fn=without_privileges)
    assert got.returncode == 3, got.stderr
    assert got.stdout == (
        f"PermissionError True {errno.EACCES} True Failed to open output file '{target}': the directory "
        "does not allow a temporary file beside it, and the file is not written in place (Permission denied)\n"
    )
    assert target.read_bytes() == b"old output\n"
    assert os.listdir(read_only_directory) == ["out.csv"]
    # A new file there is refused as before, with the system's reason alone.
    new = read_only_directory / "new.csv"
    got = subprocess.run([sys.executable, "-c", READ_ONLY_CHILD, str(source), str(new), how],
                         capture_output=True, text=True, timeout=60, preexec_fn=without_privileges)
    assert got.stdout.endswith(f"Failed to open output file '{new}': Permission denied\n"), got.stderr


def test_another_process_descriptor_names_its_file_whole(source, tmp_path):
    """/proc/PID/fd/N of another process names the file behind it: replaced
    whole, never written over from its start with the old tail left."""
    behind = tmp_path / "behind.txt"
    behind.write_bytes(b"x" * (len(EXPECTED) * 3))
    with open(behind, "ab") as held:
        holder = subprocess.Popen(["sleep", "60"], stdout=held)
    try:
        tabulo.convert(str(source), f"/proc/{holder.pid}/fd/1")
    finally:
        holder.kill()
        holder.wait()
    assert behind.read_bytes() == EXPECTED
