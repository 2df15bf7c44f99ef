"""KEYS: sparse files give exactly what their dense twins give."""

import io
import random

import pytest

import tabulo
from conftest import DATA_DIR, px

FLAG_SETS = [
    {},
    {"include_codes": True},
    {"include_codes": True, "include_labels": False, "skip_empty": True},
    {"select": {"marital status": ["married", "DI"], "sex": ["2"]}},
]


@pytest.mark.parametrize("flags", FLAG_SETS, ids=["labels", "codes", "codes-skip-empty", "select"])
def test_keys_file_converts_like_its_dense_twin(run, flags):
    """scb__be101ace_fixed.px is the same cube as scb__be101acekeys.px, written densely."""
    dense = (DATA_DIR / "scb__be101ace_fixed.px").read_bytes()
    sparse = (DATA_DIR / "scb__be101acekeys.px").read_bytes()
    expected = run(dense, **flags)
    assert run(sparse, **flags) == expected
    assert expected.count(b"\n") > 100


@pytest.mark.parametrize("flags", [{}, {"include_codes": True, "status": True}], ids=["labels", "codes-status"])
def test_keys_file_opens_like_its_dense_twin(tmp_path, flags):
    outputs = []
    for name in ("scb__be101ace_fixed.px", "scb__be101acekeys.px"):
        target = tmp_path / f"{name}.csv"
        rows = tabulo.open(DATA_DIR / name).to_csv(target, **flags)
        outputs.append((rows, target.read_bytes()))
    assert outputs[0] == outputs[1]
    assert outputs[0][0] == 8064


def generated_pair(seed: int) -> tuple[bytes, bytes]:
    """One cube written densely and with KEYS: rows shuffled, zero rows left out
    (at the start, in the middle and at the end), keys mixing codes and labels."""
    rng = random.Random(seed)
    r_labels = ["north", "south, coast", "east", "west"]
    r_codes = ["N", "S", "E", "W"]
    s_labels = ["a b", "c;d", "e"]
    heading = 4  # y (2) x t (2)
    head = [
        'STUB="r","s";',
        'HEADING="y","t";',
        "VALUES(\"r\")=" + ",".join(f'"{v}"' for v in r_labels) + ";",
        "CODES(\"r\")=" + ",".join(f'"{v}"' for v in r_codes) + ";",
        "VALUES(\"s\")=" + ",".join(f'"{v}"' for v in s_labels) + ";",
        'VALUES("y")="2020","2021";',
        'VALUES("t")="q1","q2";',
    ]
    rows = []
    for r in range(len(r_labels)):
        for s in range(len(s_labels)):
            values = [rng.choice(["0", str(rng.randint(1, 999)), '"."', '".."', "-"]) for _ in range(heading)]
            rows.append((r, s, values))
    # All zeros at the start, in the middle and at the end, and a few more.
    for index in {0, len(rows) // 2, len(rows) - 1, *rng.sample(range(len(rows)), 3)}:
        rows[index] = (rows[index][0], rows[index][1], ["0"] * heading)
    dense = px(*head, data="\n".join(" ".join(v) for _, _, v in rows) + ";")
    present = [row for row in rows if any(v != "0" for v in row[2])]
    rng.shuffle(present)
    lines = []
    for r, s, values in present:
        # KEYS("r")=CODES, but a label is taken too; KEYS("s")=VALUES.
        r_key = r_labels[r] if rng.random() < 0.3 else r_codes[r]
        lines.append(f'"{r_key}","{s_labels[s]}",' + " ".join(values))
    sparse = px(*head, 'KEYS("r")=CODES;', 'KEYS("s")=VALUES;', data="\n".join(lines) + ";")
    return dense, sparse


@pytest.mark.parametrize("seed", range(8))
def test_generated_keys_cube_matches_dense(run, seed):
    dense, sparse = generated_pair(seed)
    for flags in FLAG_SETS[:3]:
        assert run(sparse, **flags) == run(dense, **flags), flags
    # The decoded reading: symbols and nil, with their status.
    opened = [io.BytesIO() for _ in range(2)]
    for source, target in zip((dense, sparse), opened):
        tabulo.open(io.BytesIO(source)).to_csv(target, include_codes=True, status=True)
    assert opened[0].getvalue() == opened[1].getvalue()


def test_keys_corpus_cells_checked_by_hand(corpus_dir):
    out = {}
    for name in ("eurostat__example5.px", "eurostat__example7.px", "scb__be0101f1symbnotkeys.px"):
        buffer = io.BytesIO()
        tabulo.convert(io.BytesIO((corpus_dir / name).read_bytes()), buffer, include_codes=True)
        out[name] = buffer.getvalue().decode("latin-1").splitlines()
    example5 = out["eurostat__example5.px"]
    assert len(example5) == 1 + 2 * 4 * 3 * 3
    assert example5[1] == '2007,2007,BG,Bulgaria,Y30,30 years,ED0-2,"Pre-primary, primary and lower secondary education (levels 0-2)",33.97'
    # "2010","IT" is absent from the file: a row of zeros.
    italy_2010 = [line for line in example5 if line.startswith("2010,2010,IT,")]
    assert len(italy_2010) == 9 and all(line.endswith(",0") for line in italy_2010)
    example7 = out["eurostat__example7.px"]
    assert example7[1].startswith("ES11,Galicia,2000,2000,14300")
    # Keys with spaces; symbols stay as they stand in this reading.
    symbols = out["scb__be0101f1symbnotkeys.px"]
    assert symbols[1] == "00,00 Sweden,20,20,2003,2003,BE0101F1,Inmigrated,1,men,456"
    assert symbols[2] == "00,00 Sweden,20,20,2003,2003,BE0101F1,Inmigrated,2,women,"


@pytest.mark.parametrize(
    "data, message",
    [
        ('"Q","e",1 2 3 4', "KEYS row on data line 1: unknown key 'Q' for dimension 'r'"),
        ('"N","e",1 2 3 4\n"N","e",1 2 3 4', 'KEYS row on data line 2 ("N","e"): row given twice'),
        ('"N","e",1 2 3', 'KEYS row on data line 1 ("N","e"): 3 values where the heading has 4 cells'),
    ],
    ids=["unknown-key", "row-twice", "short-row"],
)
def test_keys_errors_name_the_row(run, data, message):
    _, sparse = generated_pair(0)
    head = sparse[: sparse.index(b"DATA=")]
    with pytest.raises(RuntimeError) as failure:
        run(head + b"DATA=\n" + data.encode())
    assert str(failure.value) == message
