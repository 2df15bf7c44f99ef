"""convert()'s output, byte for byte, against a record made before the engine was
reshaped around its metadata model (SHA-256 per corpus file and flag set).

Files that convert now reads differently on purpose are not in the record: the
KEYS files (their rows were misread), and ine__14001.px (a ';' after each line
now fails the data count instead of giving 8 rows of 8,064).
"""

import hashlib
import io
import json

import pytest

import tabulo
from helpers import DATA_DIR

FLAGS = {
    "labels": {},
    "codes": {"include_codes": True},
    "codes-only": {"include_codes": True, "include_labels": False},
    "skip-empty": {"skip_empty": True, "include_codes": True},
}
RECORD = json.loads((DATA_DIR / "convert_sha256.json").read_text())


def test_convert_output_unchanged_on_the_corpus(corpus_dir):
    checked = 0
    for key, expected in RECORD.items():
        name, flags = key.split(" ")
        output = io.BytesIO()
        try:
            tabulo.convert(io.BytesIO((corpus_dir / name).read_bytes()), output, **FLAGS[flags])
            got = hashlib.sha256(output.getvalue()).hexdigest()
        except RuntimeError as e:
            got = f"error: {e}"
        assert got == expected, key
        checked += 1
    assert checked == len(RECORD) > 150


@pytest.mark.parametrize("flags", FLAGS)
def test_bundled_sample_unchanged(tmp_path, flags):
    name = "statgl__soxati4.px"
    target = tmp_path / "out.csv"
    tabulo.convert(DATA_DIR / name, target, **FLAGS[flags])
    assert hashlib.sha256(target.read_bytes()).hexdigest() == RECORD[f"{name} {flags}"]
