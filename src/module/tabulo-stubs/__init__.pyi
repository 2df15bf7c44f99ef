import os
from typing import Any, Protocol

class _Reader(Protocol):
    def read(self) -> bytes: ...

class _Writer(Protocol):
    def write(self, data: bytes, /) -> object: ...

def convert(
    input: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Reader,
    output: str | bytes | os.PathLike[str] | os.PathLike[bytes] | _Writer,
    include_codes: bool = False,
    include_labels: bool = True,
    skip_empty: bool = False,
    select: dict[Any, Any] | None = None,
) -> None: ...
