from typing import Any

from . import Cube

def table(
    url: str,
    *,
    select: dict[Any, Any] | None = None,
    language: str | None = None,
) -> Cube: ...
