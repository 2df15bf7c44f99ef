"""Large inputs stream: memory does not grow with the number of cells."""

import subprocess
import sys

import pytest

from helpers import UNDER_ASAN, px

# The peak of this process's own memory: ru_maxrss would also count what the
# parent held when it forked.
MEASURE = """
import sys, tabulo
def peak_kib():
    with open("/proc/self/status") as f:
        return int(next(line for line in f if line.startswith("VmHWM:")).split()[1])
tabulo.convert(sys.argv[1], sys.argv[2])
print(peak_kib())
"""


def write_cube(path, periods):
    """200 regions x 5 measures x `periods`, one stub row per line."""
    statements = [
        'STUB="region","measure";',
        'HEADING="period";',
        'VALUES("region")=' + ",".join(f'"Region number {i}, long label"' for i in range(200)) + ";",
        'VALUES("measure")="a","b","c","d","e";',
        'VALUES("period")=' + ",".join(f'"{i}"' for i in range(periods)) + ";",
    ]
    row = " ".join(f"{i}.5" for i in range(periods)).encode() + b"\n"
    with open(path, "wb") as f:
        f.write(px(*statements, data=""))
        for _ in range(200 * 5):
            f.write(row)
        f.write(b";")
    return 200 * 5 * periods


@pytest.mark.slow
def test_memory_stays_flat(tmp_path):
    peaks = []
    for periods in (200, 5000):
        source, target = tmp_path / f"{periods}.px", tmp_path / f"{periods}.csv"
        cells = write_cube(source, periods)
        result = subprocess.run(
            [sys.executable, "-c", MEASURE, str(source), str(target)],
            check=True, capture_output=True, text=True,
        )
        peaks.append(int(result.stdout))  # KiB
        with open(target, "rb") as f:
            lines = sum(1 for _ in f)
        assert lines == cells + 1
    assert cells == 5_000_000
    if not UNDER_ASAN:
        assert peaks[1] - peaks[0] < 8 * 1024, peaks
