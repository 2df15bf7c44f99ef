"""Every example of the README runs as written: Python blocks as scripts (or
as doctests where they show their output), shell blocks with bash, each from
a folder that holds the repository's tests/data, in the README's order.

A block that cannot run here (installing, building) is preceded by the line
`<!-- readme: not run (why) -->`; a fence without a language is no example."""

from __future__ import annotations

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import TABULO

ROOT = Path(__file__).resolve().parents[1]
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
NOT_RUN = "<!-- readme: not run"


def examples() -> list:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    found = []
    for match in FENCE.finditer(text):
        language, body = match.group(1), match.group(2)
        if language not in ("python", "sh"):
            continue
        line = text.count("\n", 0, match.start()) + 1
        before = text[:match.start()].rstrip().rsplit("\n", 1)[-1]
        marks = [pytest.mark.skip(reason=before)] if before.startswith(NOT_RUN) else []
        if "dask" in body:
            marks.append(pytest.mark.python_heavy)
        found.append(pytest.param(language, body, id=f"line {line}", marks=marks))
    return found


@pytest.fixture(scope="module")
def workspace(tmp_path_factory) -> Path:
    """A folder with tests/data and the environment the README names."""
    folder = tmp_path_factory.mktemp("readme")
    (folder / "tests").mkdir()
    (folder / "tests" / "data").symlink_to(ROOT / "tests" / "data")
    if (Path(sys.prefix) / "bin" / "activate").is_file():
        (folder / ".venv").symlink_to(Path(sys.prefix))
    return folder


def environment() -> dict:
    env = dict(os.environ)
    # `python` and `tabulo` as the README's reader has them.
    paths = [str(Path(TABULO).parent), str(Path(sys.executable).parent)]
    env["PATH"] = os.pathsep.join(paths + [env.get("PATH", "")])
    return env


def test_the_readme_has_examples():
    assert len(examples()) >= 10


@pytest.mark.parametrize("language, body", examples())
def test_example_runs_as_written(workspace, language, body):
    if ".venv/" in body and not (workspace / ".venv").exists():
        pytest.skip("the tests do not run in the .venv that make builds")
    if language == "python" and body.lstrip().startswith(">>>"):
        cwd = os.getcwd()
        os.chdir(workspace)
        try:
            test = doctest.DocTestParser().get_doctest(body, {}, "README", "README.md", 0)
            runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
            runner.run(test, out=lambda text: pytest.fail(text))
            assert runner.failures == 0
        finally:
            os.chdir(cwd)
        return
    if language == "python":
        script = workspace / "example.py"
        script.write_text(body, encoding="utf-8")
        command = [sys.executable, str(script)]
    else:
        command = ["bash", "-e", "-c", body]
    done = subprocess.run(command, cwd=workspace, env=environment(), capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
