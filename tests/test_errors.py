"""Errors that say what and where: each carries its kind, line, column and keyword, and the
binding and the command report it through one table."""

from __future__ import annotations

import pytest

import tabulo
from helpers import cube


def test_to_csv_onto_its_own_input_is_a_usage_error(tmp_path):
    source = tmp_path / "in.px"
    source.write_bytes(cube())
    opened = tabulo.open(source)
    with pytest.raises(ValueError, match="same file") as failure:
        opened.to_csv(source)
    assert not isinstance(failure.value, tabulo.PxError)
    assert failure.value.kind == "usage"
    assert source.read_bytes() == cube()


def test_file_errors_carry_no_place(tmp_path):
    with pytest.raises(FileNotFoundError) as failure:
        tabulo.open(tmp_path / "missing.px")
    assert (failure.value.kind, failure.value.line, failure.value.column, failure.value.keyword) == (
        "file", None, None, None)
