import os
from collections.abc import Iterable, Sequence
from typing import Any, Literal, Never, Protocol
from types import CapsuleType

from . import pxweb as pxweb

__version__: str

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> object: ...

class _ArrowStreamSource(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _StatementLike(Protocol):
    @property
    def keyword(self) -> str: ...
    @property
    def language(self) -> str | None: ...
    @property
    def subkeys(self) -> Sequence[str]: ...
    @property
    def values(self) -> Sequence[str]: ...

def convert(
    input: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Reader,
    output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: dict[Any, Any] | None = None,
) -> None: ...

_Kind = Literal["file", "encoding", "syntax", "structure", "data", "selection", "usage", "limit",
                "interrupted", "archive"]

class PxError(ValueError):
    """A PC-Axis file says something that cannot be read."""

    kind: _Kind
    line: int | None
    column: int | None
    keyword: str | None

class Statement:
    def __init__(
        self,
        keyword: str,
        value: str | int | Iterable[str | int],
        language: str | None = None,
        subkeys: str | Iterable[str] = (),
    ) -> None: ...
    @property
    def keyword(self) -> str: ...
    @property
    def language(self) -> str | None: ...
    @property
    def subkeys(self) -> tuple[str, ...]: ...
    @property
    def values(self) -> list[str]: ...

class Dimension:
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def labels(self) -> list[str]: ...
    @property
    def codes(self) -> list[str]: ...
    @property
    def has_codes(self) -> bool: ...
    @property
    def in_heading(self) -> bool: ...
    @property
    def role(self) -> Literal["stub", "heading"]: ...
    @property
    def time_scale(self) -> str | None: ...
    def __len__(self) -> int: ...

class Cube:
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def title(self) -> str | None: ...
    @property
    def contents(self) -> str | None: ...
    @property
    def language(self) -> str | None: ...
    @property
    def languages(self) -> list[str]: ...
    @property
    def encoding(self) -> str: ...
    @property
    def cells(self) -> int: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def dimensions(self) -> list[Dimension]: ...
    @property
    def member(self) -> str | None: ...
    @property
    def units(self) -> str | dict[str, str | None] | None: ...
    @property
    def decimals(self) -> int | dict[str, int | None] | None: ...
    @property
    def metadata(self) -> list[Statement]: ...
    def to_csv(
        self,
        output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
        *,
        include_codes: bool = False,
        include_labels: bool = True,
        skip_empty: bool = False,
        select: dict[Any, Any] | None = None,
        status: bool = False,
        threads: int | None = 1,
        delimiter: str = ",",
        bom: bool = False,
    ) -> int: ...
    def to_jsonstat(
        self,
        output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
        *,
        select: dict[Any, Any] | None = None,
        status: bool = True,
    ) -> int: ...
    def to_px(
        self,
        output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
        *,
        encoding: str = "utf-8",
        select: dict[Any, Any] | None = None,
        languages: list[str] | None = None,
    ) -> int: ...
    def to_arrow(
        self,
        *,
        include_codes: bool = False,
        include_labels: bool = True,
        skip_empty: bool = False,
        select: dict[Any, Any] | None = None,
        status: bool = False,
        batch_rows: int = 65536,
        threads: int | None = None,
        time: Literal["text", "date"] = "text",
        values: Literal["float64", "decimal"] = "float64",
    ) -> ArrowStream: ...
    def to_parquet(
        self,
        path: str | os.PathLike[str],
        *,
        row_group_size: int = 1048576,
        compression: str | None = "zstd",
        include_codes: bool = False,
        include_labels: bool = True,
        skip_empty: bool = False,
        select: dict[Any, Any] | None = None,
        status: bool = False,
        threads: int | None = None,
        time: Literal["text", "date"] = "text",
        values: Literal["float64", "decimal"] = "float64",
    ) -> int: ...
    def data_ranges(self, range_bytes: int) -> list[tuple[int, int]]: ...
    def count_range(self, begin: int, end: int) -> tuple[int, int] | None: ...
    def range_to_arrow(
        self,
        begin: int,
        end: int,
        *,
        first_cell: int,
        values: int,
        first_line: int,
        include_codes: bool = False,
        batch_rows: int = 65536,
    ) -> ArrowStream: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...
    def __arrow_c_schema__(self) -> CapsuleType: ...
    def _repr_html_(self) -> str: ...

class ArrowStream:
    """A cube with the choices of Cube.to_arrow(); each __arrow_c_stream__() reads afresh."""
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def batch_rows(self) -> int: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> CapsuleType: ...
    def __arrow_c_schema__(self) -> CapsuleType: ...

def open(
    source: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Reader,
    *,
    encoding: str | None = None,
    language: str | None = None,
    member: str | None = None,
) -> Cube: ...

class Problem:
    def __init__(self, /, *args: Never, **kwargs: Never) -> None: ...
    @property
    def rule(self) -> str: ...
    @property
    def severity(self) -> Literal["error", "warning"]: ...
    @property
    def kind(self) -> _Kind: ...
    @property
    def line(self) -> int | None: ...
    @property
    def column(self) -> int | None: ...
    @property
    def keyword(self) -> str | None: ...
    @property
    def message(self) -> str: ...
    @property
    def languages(self) -> list[str]: ...

def catalog(
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | Sequence[str | bytes | os.PathLike[str] | os.PathLike[bytes]],
    *,
    jobs: int | None = None,
    encoding: str | None = None,
) -> list[dict[str, Any]]: ...
def check(
    source: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Reader,
    *,
    encoding: str | None = None,
    select: str | Sequence[str] | None = None,
    ignore: str | Sequence[str] | None = None,
) -> list[Problem]: ...
def write_px(
    data: _ArrowStreamSource,
    output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
    *,
    stub: str | Sequence[str] | None = None,
    heading: str | Sequence[str] | None = None,
    value: str = "value",
    status: str | None = None,
    labels: dict[str, str] | None = None,
    values: dict[str, Sequence[str | int]] | None = None,
    codes: dict[str, str] | None = None,
    metadata: Iterable[_StatementLike] | None = None,
    title: str | None = None,
    contents: str | None = None,
    units: str | None = None,
    decimals: int | None = None,
    source: str | None = None,
    language: str | None = None,
    missing: str = "..",
    encoding: str = "utf-8",
    time: str | None = None,
    time_scale: Literal["A1", "H1", "Q1", "M1", "W1"] | None = None,
    creation_date: str | None = None,
    last_updated: str | None = None,
) -> int: ...
