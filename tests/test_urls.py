"""http:// and https:// URLs as sources: served by a local server, with and without
range requests, they read as the same files read from disk; errors name the URL and the
status; a server that stalls does not hold Ctrl-C back."""

from __future__ import annotations

import gzip
import io
import os
import signal
import subprocess
import sys
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import tabulo
from helpers import DATA_DIR, TABULO

HANG = 60

PLAIN = (DATA_DIR / "statgl__soxati4.px").read_bytes()
KEYS = (DATA_DIR / "scb__be101acekeys.px").read_bytes()


def zipped(data: bytes) -> bytes:
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("readme.txt", "not a cube")
        archive.writestr("cube.px", data)
    return out.getvalue()


# What the server serves, and the file each one reads as.
SERVED = {
    "/plain.px": (PLAIN, PLAIN),
    "/cube.px.gz": (gzip.compress(PLAIN), PLAIN),
    "/cube.zip": (zipped(PLAIN), PLAIN),
    "/keys.px": (KEYS, KEYS),
}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args) -> None:
        pass

    def do_GET(self) -> None:
        server = self.server
        if self.path.startswith("/moved/"):
            self.send_response(302)
            self.send_header("Location", self.path[len("/moved"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/stall.px":
            self.send_response(200)
            self.send_header("Content-Length", str(len(PLAIN)))
            self.end_headers()
            self.wfile.write(PLAIN[:100])
            self.wfile.flush()
            server.stalled.set()
            server.release.wait(HANG)
            return
        if self.path not in SERVED:
            self.send_error(404)
            return
        body = SERVED[self.path][0]
        start = 0
        wanted = self.headers.get("Range", "")
        if server.ranges and wanted.startswith("bytes=") and wanted.endswith("-"):
            start = int(wanted[len("bytes="):-1])
            if start >= len(body):
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{len(body)}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(len(body) - start))
        self.end_headers()
        try:
            self.wfile.write(body[start:])
        except (BrokenPipeError, ConnectionResetError):
            pass  # the reader sought elsewhere


@pytest.fixture(params=[True, False], ids=["ranges", "no-ranges"])
def server(request, monkeypatch):
    """A server on 127.0.0.1 answering range requests or not; its base URL."""
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1")
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.ranges = request.param
    httpd.stalled = threading.Event()
    httpd.release = threading.Event()
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield httpd
    httpd.release.set()
    httpd.shutdown()
    httpd.server_close()


def url_of(server, path: str) -> str:
    return f"http://127.0.0.1:{server.server_address[1]}{path}"


def csv_of(source) -> bytes:
    out = io.BytesIO()
    tabulo.open(source).to_csv(out)
    return out.getvalue()


def converted(source) -> bytes:
    out = io.BytesIO()
    tabulo.convert(source, out)
    return out.getvalue()


def command_csv(tmp_path, source: str, *options: str) -> bytes:
    target = tmp_path / "out.csv"
    # Small ranges: the -j threads each read their own part from the server.
    env = {**os.environ, "TABULO_RANGE_BYTES": "4096"}
    result = subprocess.run([TABULO, *options, source, "-o", target], capture_output=True, timeout=HANG, env=env)
    assert result.returncode == 0, result.stderr
    return target.read_bytes()


@pytest.mark.parametrize("path", [*SERVED, "/moved/cube.zip"])
@pytest.mark.parametrize("front", ["open", "convert", "command"])
def test_a_url_reads_as_the_file(server, tmp_path, path, front):
    local = tmp_path / "local.px"
    local.write_bytes(SERVED[path.removeprefix("/moved")][1])
    url = url_of(server, path)
    if front == "open":
        cube = tabulo.open(url)
        # Each export reads again: by range requests, or from the bytes kept.
        for _ in range(2):
            out = io.BytesIO()
            cube.to_csv(out)
            assert out.getvalue() == csv_of(local)
    elif front == "convert":
        assert converted(url) == converted(str(local))
    else:
        assert command_csv(tmp_path, url, "-j", "2") == command_csv(tmp_path, str(local))


@pytest.mark.parametrize("front", ["module", "command"])
@pytest.mark.parametrize(
    "source, error, status, text",
    [
        ("/missing.px", FileNotFoundError, 1, "HTTP 404 Not Found"),
        ("ftp://127.0.0.1/cube.px", ValueError, 2, "unsupported URL scheme 'ftp'"),
        ("file:///etc/passwd", ValueError, 2, "unsupported URL scheme 'file'"),
    ],
)
def test_a_url_that_cannot_be_read_says_why(server, source, error, status, text, front):
    url = url_of(server, source) if source.startswith("/") else source
    if front == "module":
        with pytest.raises(error) as failure:
            tabulo.open(url)
        assert text in str(failure.value) and url in str(failure.value)
    else:
        result = subprocess.run([TABULO, url], capture_output=True, timeout=HANG)
        assert result.returncode == status
        assert text in result.stderr.decode() and url in result.stderr.decode()


STALLED_CHILD = """
import sys, tabulo
print("ready", flush=True)
try:
    tabulo.open(sys.argv[1])
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


@pytest.mark.parametrize("front", ["module", "command"])
def test_a_stalled_server_is_interrupted(server, tmp_path, front):
    url = url_of(server, "/stall.px")
    command = (
        [sys.executable, "-c", STALLED_CHILD, url] if front == "module" else [TABULO, url, "-o", tmp_path / "out.csv"]
    )
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert server.stalled.wait(HANG)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=HANG)
    finally:
        child.kill()
    if front == "module":
        assert out.decode().split() == ["ready", "interrupted"], err
    else:
        assert child.returncode == 130, err
        assert not (tmp_path / "out.csv").exists()
