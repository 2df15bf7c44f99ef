"""A PxWeb API on 127.0.0.1 for the tests: version 2 and version 1 calls over
a few PX files, sliced by tabulo itself, within limits the test sets, and
with the misbehaviours a client meets (429, a dropped connection, slow
answers, refusals). It counts the calls per time window."""

from __future__ import annotations

import io
import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

import tabulo


@dataclass
class Behaviour:
    max_cells: int = 1000
    max_calls: int = 30
    window: float = 10.0
    # Data calls (1-based) answered 429, and how: "retry-after",
    # "retry-after-date", "x-ratelimit" or "ratelimit".
    throttle: set[int] = field(default_factory=set)
    throttle_scheme: str = "retry-after"
    drop: set[int] = field(default_factory=set)  # data calls whose connection is closed unanswered
    refuse_after: int | None = None  # data calls past this one are refused with 400
    delay: float = 0.0  # seconds before each data answer
    # The cell limit really held, when lower than the one published.
    real_max_cells: int | None = None


class PxWebServer:
    def __init__(self, tables: dict[str, Path], behaviour: Behaviour | None = None):
        self.tables = {name: tabulo.open(path) for name, path in tables.items()}
        self.behaviour = behaviour or Behaviour()
        self.arrivals: list[float] = []
        self.data_calls = 0
        self.most_in_window = 0
        self.lock = threading.Lock()
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def v2(self, table: str) -> str:
        return f"{self.base}/api/v2/tables/{table}"

    def v1(self, table: str, lang: str = "en") -> str:
        return f"{self.base}/api/v1/{lang}/db/{table}.px"

    def start(self) -> PxWebServer:
        self.thread.start()
        return self

    def stop(self) -> None:
        self.httpd.shutdown()
        self.httpd.server_close()

    def _arrive(self) -> None:
        with self.lock:
            now = time.monotonic()
            self.arrivals.append(now)
            recent = [t for t in self.arrivals if t > now - self.behaviour.window]
            self.most_in_window = max(self.most_in_window, len(recent))

    def _metadata(self, cube: tabulo.Cube, version: int) -> dict:
        if version == 1:
            return {"title": cube.title, "variables": [
                {"code": d.name, "text": d.name, "values": d.codes, "valueTexts": d.labels}
                for d in cube.dimensions]}
        return {"version": "2.0", "class": "dataset", "label": cube.title,
                "id": [d.name for d in cube.dimensions], "size": [len(d.labels) for d in cube.dimensions],
                "dimension": {d.name: {"label": d.name, "category": {
                    "index": {code: i for i, code in enumerate(d.codes)},
                    "label": dict(zip(d.codes, d.labels))}} for d in cube.dimensions}}

    def _data(self, cube: tabulo.Cube, selection: dict[str, list[str]]) -> tuple[int, bytes]:
        cells = 1
        for d in cube.dimensions:
            cells *= len(selection.get(d.name, []))
        limit = self.behaviour.real_max_cells or self.behaviour.max_cells
        if cells > limit:
            return 400, json.dumps({"title": "Too many cells selected",
                                    "detail": f"{cells} cells, at most {limit}"}).encode()
        out = io.BytesIO()
        cube.to_px(out, select=selection)
        return 200, out.getvalue()

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status: int, body: bytes, headers: dict[str, str] | None = None,
                       kind: str = "application/json") -> None:
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                for name, value in (headers or {}).items():
                    self.send_header(name, value)
                self.end_headers()
                self.wfile.write(body)

            def route(self, post: bool) -> None:
                server._arrive()
                url = urlparse(self.path)
                parts = [p for p in url.path.split("/") if p]
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0)) if post else b""
                b = server.behaviour
                if parts[:2] == ["api", "v2"] and parts[2:] == ["config"]:
                    return self.answer(200, json.dumps({"maxDataCells": b.max_cells,
                                                        "maxCallsPerTimeWindow": b.max_calls,
                                                        "timeWindow": b.window}).encode())
                if parts[:2] == ["api", "v1"] and len(parts) == 3 and url.query == "config":
                    return self.answer(200, json.dumps({"maxValues": b.max_cells, "maxCalls": b.max_calls,
                                                        "timeWindow": b.window}).encode())
                if parts[:3] == ["api", "v2", "tables"] and len(parts) >= 5:
                    version, name, what = 2, parts[3], parts[4]
                elif parts[:2] == ["api", "v1"] and len(parts) == 5 and parts[4].endswith(".px"):
                    version, name, what = 1, parts[4][:-3], "data" if post else "metadata"
                else:
                    return self.answer(404, json.dumps({"title": "No such endpoint"}).encode())
                cube = server.tables.get(name)
                if cube is None:
                    return self.answer(404, json.dumps({"title": f"No table {name}"}).encode())
                if what == "metadata":
                    return self.answer(200, json.dumps(server._metadata(cube, version)).encode())
                with server.lock:
                    server.data_calls += 1
                    call = server.data_calls
                if call in b.drop:
                    self.close_connection = True
                    return
                if b.refuse_after is not None and call > b.refuse_after:
                    return self.answer(400, json.dumps({"title": "Refused by the test server"}).encode())
                if call in b.throttle:
                    return self.answer(429, b"slow down", self.throttle_headers(), "text/plain")
                time.sleep(b.delay)
                query = json.loads(body)
                if version == 2:
                    selection = {s["variableCode"]: s["valueCodes"] for s in query["selection"]}
                    assert parse_qs(url.query)["outputFormat"] == ["px"]
                else:
                    selection = {q["code"]: q["selection"]["values"] for q in query["query"]}
                    assert query["response"]["format"] == "px"
                status, data = server._data(cube, selection)
                self.answer(status, data, kind="application/octet-stream" if status == 200 else "application/json")

            def throttle_headers(self) -> dict[str, str]:
                scheme = server.behaviour.throttle_scheme
                if scheme == "retry-after":
                    return {"Retry-After": "1"}
                if scheme == "retry-after-date":
                    from email.utils import formatdate
                    return {"Retry-After": formatdate(time.time() + 1, usegmt=True)}
                if scheme == "x-ratelimit":
                    return {"X-RateLimit-Remaining": "0", "X-RateLimit-Reset": str(int(time.time()) + 1)}
                return {"RateLimit-Remaining": "0", "RateLimit-Reset": "1"}

            def do_GET(self):
                self.route(False)

            def do_POST(self):
                self.route(True)

        return Handler
