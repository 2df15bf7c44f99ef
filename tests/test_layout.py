"""The engine's rooms: each includes only the rooms below it, and the front
ends reach the engine through its public headers."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
ENGINE = SRC / "engine"

# Lowest first: a room may include its own headers and those of the rooms
# before it.
ROOMS = ["base", "metadata", "data", "sinks", "arrow", "check"]
# The public headers, each the declaration of one room's work.
PUBLIC = {
    "tabulo/engine.hpp": "base",
    "tabulo/text.hpp": "base",
    "tabulo/formats.hpp": "sinks",
    "tabulo/px_writer.hpp": "sinks",
    "tabulo/arrow.hpp": "arrow",
    "tabulo/table_px.hpp": "arrow",
    "tabulo/csv_table.hpp": "arrow",
}
# Outside the engine: src/io may use the base room (it decodes member names);
# the module and the command only the public headers and their own.
OUTSIDE = {"io": "base", "module": None, "cli": None}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def sources(folder: Path) -> list[Path]:
    return sorted(p for p in folder.rglob("*") if p.suffix in {".cpp", ".hpp"})


def room_of(header: str) -> str | None:
    if header in PUBLIC:
        return PUBLIC[header]
    first = header.split("/", 1)[0]
    return first if "/" in header and first in ROOMS else None


def test_every_engine_file_is_in_a_room() -> None:
    loose = [p.name for p in ENGINE.iterdir() if p.is_file()]
    assert loose == []
    assert sorted(p.name for p in ENGINE.iterdir() if p.is_dir()) == sorted([*ROOMS, "include"])
    public = {str(p.relative_to(ENGINE / "include")) for p in sources(ENGINE / "include")}
    assert public == set(PUBLIC)


@pytest.mark.parametrize("room", ROOMS)
def test_a_room_includes_only_rooms_below_it(room: str) -> None:
    allowed = set(ROOMS[: ROOMS.index(room) + 1])
    wrong = []
    for path in sources(ENGINE / room):
        for header in INCLUDE.findall(path.read_text()):
            found = room_of(header)
            if found not in allowed:
                wrong.append(f"{path.relative_to(SRC)}: {header} ({found or 'no room'})")
    assert wrong == []


@pytest.mark.parametrize("header", sorted(PUBLIC))
def test_a_public_header_includes_only_public_headers_below_it(header: str) -> None:
    allowed = set(ROOMS[: ROOMS.index(PUBLIC[header]) + 1])
    included = INCLUDE.findall((ENGINE / "include" / header).read_text())
    assert [h for h in included if h not in PUBLIC or PUBLIC[h] not in allowed] == []


@pytest.mark.parametrize("front", sorted(OUTSIDE))
def test_front_ends_reach_the_engine_through_its_headers(front: str) -> None:
    room = OUTSIDE[front]
    wrong = []
    for path in sources(SRC / front):
        for header in INCLUDE.findall(path.read_text()):
            if header.startswith("tabulo/") or "/" not in header:
                continue  # public, or the front end's own
            if room is None or room_of(header) != room:
                wrong.append(f"{path.relative_to(SRC)}: {header}")
    assert wrong == []
