import os
from typing import Any

def read_px(
    paths: str | os.PathLike[str] | list[str | os.PathLike[str]],
    *,
    blocksize: int | str | None = "64 MiB",
    language: str | None = None,
    select: dict[Any, Any] | None = None,
    include_codes: bool = False,
) -> Any: ...
