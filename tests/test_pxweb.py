"""Tables of a PxWeb API: fetched in pieces within the server's limits, they
read as the file itself does."""

import signal
import subprocess
import time

import pyarrow as pa
import pytest

import tabulo
from helpers import DATA_DIR, TABULO
from pxweb_server import Behaviour, PxWebServer

TABLE = DATA_DIR / "scb__be101ace_fixed.px"  # 4 x 21 x 32 x 3 = 8064 cells


@pytest.fixture
def serve():
    servers = []

    def start(**behaviour) -> PxWebServer:
        server = PxWebServer({"T1": TABLE}, Behaviour(**behaviour)).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def url_of(server: PxWebServer, version: int) -> str:
    return server.v2("T1") if version == 2 else server.v1("T1")


def assert_same_table(fetched: tabulo.Cube, direct: tabulo.Cube) -> None:
    assert [(d.name, d.labels, d.codes) for d in fetched.dimensions] == [
        (d.name, d.labels, d.codes) for d in direct.dimensions]
    assert fetched.title == direct.title and fetched.units == direct.units
    table = pa.table(fetched.to_arrow(include_codes=True, status=True))
    assert table.equals(pa.table(direct.to_arrow(include_codes=True, status=True)))


@pytest.mark.parametrize("version", [2, 1])
@pytest.mark.parametrize("max_cells", [8064, 1000, 50, 20])
def test_a_table_larger_than_a_call_comes_whole_in_cube_order(serve, version, max_cells):
    server = serve(max_cells=max_cells, max_calls=1000)
    fetched = tabulo.pxweb.table(url_of(server, version))
    assert_same_table(fetched, tabulo.open(TABLE))
    # Pieces of whole rows, as few as the limit allows.
    assert server.data_calls == {8064: 1, 1000: 12, 50: 168, 20: 504}[max_cells]


def test_the_calls_per_window_are_never_exceeded(serve):
    server = serve(max_cells=1000, max_calls=4, window=1.0)
    tabulo.pxweb.table(server.v2("T1"))
    assert server.data_calls == 12
    assert server.most_in_window <= 4


def test_a_selection_with_masks(serve):
    server = serve(max_cells=100)
    select = {"age": ["1*"], "sex": ["1"]}
    fetched = tabulo.pxweb.table(server.v2("T1"), select=select)
    direct = tabulo.open(TABLE)
    ages = [code for code in direct.dimensions[1].codes if code.startswith("1")]
    expected = pa.table(direct.to_arrow(include_codes=True, select={"age": ages, "sex": ["1"]}))
    # The fetched table holds only the values asked: rows compared, not dictionaries.
    assert pa.table(fetched.to_arrow(include_codes=True)).to_pylist() == expected.to_pylist()


def test_a_limit_lower_than_published_splits_the_refused_piece(serve):
    server = serve(max_cells=1000, real_max_cells=300)
    assert_same_table(tabulo.pxweb.table(server.v1("T1")), tabulo.open(TABLE))


@pytest.mark.parametrize("scheme", ["retry-after", "retry-after-date", "x-ratelimit", "ratelimit"])
def test_429_is_waited_out(serve, scheme):
    server = serve(max_cells=2000, throttle={2}, throttle_scheme=scheme)
    assert_same_table(tabulo.pxweb.table(server.v2("T1")), tabulo.open(TABLE))
    assert server.data_calls == 8 + 1


def test_a_dropped_connection_is_retried(serve):
    server = serve(max_cells=2000, drop={3})
    assert_same_table(tabulo.pxweb.table(server.v2("T1")), tabulo.open(TABLE))


@pytest.mark.parametrize("path, message", [
    ("/api/v2/tables/NOPE", "No table NOPE"),
    ("/api/v2/tables/T1", "Refused by the test server"),
])
def test_errors_name_the_url_and_the_servers_message(serve, path, message):
    server = serve(max_cells=2000, refuse_after=0)
    with pytest.raises(OSError) as caught:
        tabulo.pxweb.table(server.base + path)
    assert server.base + "/api/v2/tables/" in str(caught.value)
    assert message in str(caught.value)


def test_a_url_of_no_api_is_refused():
    with pytest.raises(ValueError, match="no PxWeb table URL"):
        tabulo.pxweb.table("http://127.0.0.1:9/data/table.px")


def test_fetch_writes_what_convert_writes(serve, tmp_path):
    server = serve(max_cells=1000)
    out = tmp_path / "t.csv"
    done = subprocess.run([TABULO, "fetch", "--codes", server.v1("T1"), "-o", out], capture_output=True)
    assert done.returncode == 0, done.stderr
    direct = subprocess.run([TABULO, "--codes", TABLE], capture_output=True, check=True)
    assert out.read_bytes() == direct.stdout


def test_fetch_resumes_after_a_stop(serve, tmp_path):
    out, parts = tmp_path / "t.csv", tmp_path / "parts"
    stopped = serve(max_cells=1000, refuse_after=5)
    done = subprocess.run([TABULO, "fetch", "--resume", parts, stopped.v2("T1"), "-o", out], capture_output=True)
    assert done.returncode != 0 and b"Refused by the test server" in done.stderr
    kept = len(list(parts.glob("piece-*.px")))
    assert not out.exists() and 1 <= kept <= 5
    again = serve(max_cells=1000)
    done = subprocess.run([TABULO, "fetch", "--resume", parts, again.v2("T1"), "-o", out], capture_output=True)
    assert done.returncode == 0, done.stderr
    assert again.data_calls == 12 - kept
    assert not parts.exists()
    assert out.read_bytes() == subprocess.run([TABULO, TABLE], capture_output=True, check=True).stdout


def test_ctrl_c_stops_fetch_and_leaves_no_output(serve, tmp_path):
    server = serve(max_cells=100, delay=0.2)
    out = tmp_path / "t.csv"
    child = subprocess.Popen([TABULO, "fetch", server.v2("T1"), "-o", out], stderr=subprocess.PIPE)
    while server.data_calls < 2:
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=10)
    assert child.returncode == 130, err
    assert not out.exists() and list(tmp_path.iterdir()) == []
