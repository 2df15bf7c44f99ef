"""The command as a newcomer meets it: its help, man page and completions
made from one table of options, usage errors that name what was meant, the
inputs it reads (a pipe, a directory tree), the format -o's name implies,
the batch summary and the selection messages that list what there is."""

from __future__ import annotations

import gzip
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import tabulo
from helpers import TABULO, DATA_DIR, cube

# Only to catch a hang, never a measure of speed.
HANG = 120
SAMPLE = DATA_DIR / "statgl__soxati4.px"  # en, da, kl

pytestmark = pytest.mark.skipif(not TABULO.exists(), reason="the tabulo program is not installed")

COMMANDS = ["convert", "info", "check", "catalog", "pack", "fetch", "help", "completions", "man"]
SHELLS = ["bash", "zsh", "fish"]


def run(*args, stdin: bytes | None = None, **kwargs) -> subprocess.CompletedProcess:
    if stdin is None:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([TABULO, *map(str, args)], input=stdin, capture_output=True, timeout=HANG, **kwargs)


def parser_options() -> dict[str, list[str]]:
    """Each command and the options its parser takes, as the command lists them."""
    listed = run("completions", "--list")
    assert listed.returncode == 0, listed.stderr
    return {line.split()[0]: line.split()[1:] for line in listed.stdout.decode().splitlines()}


# ---- help, man page, completions

@pytest.mark.parametrize("command", COMMANDS)
def test_every_command_has_its_help_with_examples(command):
    asked = run(command, "--help")
    assert (asked.returncode, asked.stderr) == (0, b"")
    text = asked.stdout.decode()
    assert text.startswith("usage: tabulo") and "\nExamples:\n  " in text
    assert run("help", command).stdout == asked.stdout


def test_help_without_a_command_is_the_program_help():
    assert run("help").stdout == run("--help").stdout
    assert all(f"\n  {name} " in run("help").stdout.decode() for name in COMMANDS)


def test_every_option_of_the_parser_is_in_the_help_man_page_and_completions():
    man = run("man").stdout.decode()
    scripts = {shell: run("completions", shell).stdout.decode() for shell in SHELLS}
    options = parser_options()
    assert sorted(options) == sorted(COMMANDS)
    for command, names in options.items():
        helped = run("help", command).stdout.decode()
        for name in names:
            assert re.search(rf"(^|[ ,]){re.escape(name)}\b", helped, re.M), (command, name)
            # troff writes each '-' as '\-'.
            assert name.replace("-", "\\-") in man, (command, name)
            for shell, script in scripts.items():
                bare = name.lstrip("-")
                assert (f"-l {bare} " in script or f"-s {bare} " in script) if shell == "fish" else name in script, (
                    shell, command, name)
            # And the parser takes it: the refusal, if any, is not of the option.
            refused = run(*([] if command == "convert" else [command]), name).stderr.decode()
            assert "unknown option" not in refused and "is an option of" not in refused, (command, name)


@pytest.mark.parametrize("shell", SHELLS)
def test_completion_scripts_parse(shell):
    program = shutil.which(shell)
    if program is None:
        pytest.skip(f"no {shell} here")
    script = run("completions", shell).stdout
    checked = subprocess.run([program, "-n"], input=script, capture_output=True, timeout=HANG)
    assert checked.returncode == 0, checked.stderr


def test_bash_completes_options_and_their_values():
    script = run("completions", "bash").stdout.decode()
    probe = script + (
        'COMP_WORDS=(tabulo check --fo); COMP_CWORD=2; _tabulo; echo "${COMPREPLY[*]}"\n'
        'COMP_WORDS=(tabulo --to ""); COMP_CWORD=2; _tabulo; echo "${COMPREPLY[*]}"\n'
        'COMP_WORDS=(tabulo he); COMP_CWORD=1; _tabulo; echo "${COMPREPLY[*]}"\n'
    )
    done = subprocess.run(["bash", "-c", probe], capture_output=True, text=True, timeout=HANG)
    assert done.stdout.splitlines() == ["--format", "csv json-stat px", "help"]


def test_fish_completes_options_and_their_values(tmp_path):
    if shutil.which("fish") is None:
        pytest.skip("no fish here")
    (tmp_path / "tabulo.fish").write_bytes(run("completions", "fish").stdout)
    probe = (f"source {tmp_path / 'tabulo.fish'}; complete -C 'tabulo check --fo'; "
             "complete -C 'tabulo --delimiter '; complete -C 'tabulo he'")
    done = subprocess.run(["fish", "-c", probe], capture_output=True, text=True, timeout=HANG)
    assert [line.split("\t")[0] for line in done.stdout.splitlines()] == ["--format", ",", ";", "tab", "|", "help"]


# ---- usage errors

@pytest.mark.parametrize(
    ("args", "message"),
    [
        pytest.param(["chek", "a.px"], "no command or file 'chek'; did you mean 'tabulo check'?", id="command-typo"),
        pytest.param(["--cdoes", "a.px"], "unknown option '--cdoes'; did you mean '--codes'?", id="option-typo"),
        pytest.param(["check", "--strct", "a.px"], "unknown option '--strct'; did you mean '--strict'?",
                     id="check-option-typo"),
        pytest.param(["info", "--alll", "a.px"], "unknown option '--alll'; did you mean '--all'?",
                     id="info-option-typo"),
        pytest.param(["--frobnicate", "a.px"], "unknown option '--frobnicate'\n", id="nothing-near"),
        pytest.param(["--json", "a.px"], "--json is an option of 'tabulo info' and 'tabulo check', not of 'tabulo'",
                     id="option-of-other-commands"),
        pytest.param(["info", "--codes", "a.px"],
                     "--codes is an option of 'tabulo convert', 'tabulo fetch' and 'tabulo pack', not of 'tabulo info'",
                     id="conversion-option-to-info"),
        pytest.param(["help", "chek"], "no command 'chek'; did you mean 'check'?", id="help-typo"),
        pytest.param(["completions", "tcsh"], "no completions for 'tcsh'; SHELL is bash, zsh or fish",
                     id="unknown-shell"),
        pytest.param(["man", "extra"], "'tabulo man' takes no argument", id="man-argument"),
        pytest.param(["--to", "px", "-o", "s.csv", "a.px"],
                     "--to px does not match -o 's.csv' (a .csv file); drop --to, or name the output *.px",
                     id="to-against-extension"),
        pytest.param(["-o", "s.json", "--delimiter", ";", "a.px"],
                     "--delimiter is an option of the CSV output, not of --to json-stat", id="delimiter-not-csv"),
        pytest.param(["--bom", "--to", "px", "a.px"], "--bom is an option of the CSV output, not of --to px",
                     id="bom-not-csv"),
        pytest.param(["."], "'.' is a directory: -r converts the files under it", id="directory-without-r"),
        pytest.param([], "no INPUT given", id="no-input-no-pipe"),
        pytest.param(["check", "-j", "0", "a.px"], "-j needs a number of jobs from 1 to 1024, not '0'",
                     id="check-jobs"),
    ],
)
def test_usage_errors(tmp_path, args, message):
    result = run(*args, cwd=tmp_path)
    assert result.returncode == 2
    assert f"tabulo: {message}" in result.stderr.decode()
    assert "usage: tabulo" in result.stderr.decode()
    assert result.stdout == b""
    assert list(tmp_path.iterdir()) == []


# ---- inputs

@pytest.mark.parametrize("command", [[], ["info"], ["check"]])
def test_piped_standard_input_stands_for_a_missing_input(command):
    piped = run(*command, stdin=SAMPLE.read_bytes())
    named = run(*command, SAMPLE)
    assert (piped.returncode, piped.stdout) == (named.returncode, named.stdout) == (0, piped.stdout)
    assert piped.stdout or command == ["check"]  # a file without problems: nothing to report


@pytest.mark.parametrize(
    ("name", "to"), [("x.csv", "csv"), ("x.JSON", "json-stat"), ("x.px", "px"), ("x.txt", "csv")]
)
def test_output_name_chooses_the_format(tmp_path, name, to):
    assert run("-o", tmp_path / name, SAMPLE).returncode == 0
    assert (tmp_path / name).read_bytes() == run("--to", to, SAMPLE).stdout


def test_recursive_directory_keeps_its_tree(tmp_path):
    tree = tmp_path / "in"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.px").write_bytes(cube())
    (tree / "sub" / "b.px.gz").write_bytes(gzip.compress(SAMPLE.read_bytes()))
    (tree / "sub" / "notes.txt").write_text("not a table")
    done = run("-r", "-d", tmp_path / "out", tree)
    assert done.returncode == 0, done.stderr
    written = sorted(str(p.relative_to(tmp_path / "out")) for p in (tmp_path / "out").rglob("*.csv"))
    assert written == ["a.csv", "sub/b.csv"]
    assert (tmp_path / "out" / "sub" / "b.csv").read_bytes() == run(SAMPLE).stdout
    # One file under a directory goes to standard output like a named one.
    assert run("-r", tree / "sub").stdout == run(SAMPLE).stdout


# ---- batches

def test_batch_ends_with_a_summary(tmp_path):
    inputs = [tmp_path / "a.px", tmp_path / "b.px", tmp_path / "missing.px"]
    inputs[0].write_bytes(cube())
    inputs[1].write_bytes(cube())
    done = run("--progress", "-d", tmp_path / "out", *inputs)
    assert done.returncode == 1
    assert re.search(rb"\n2 converted, 1 failed, \d+\.\d s\n$", done.stderr), done.stderr
    assert b"converted" not in run("-d", tmp_path / "again", *inputs).stderr  # not on a file or pipe


# ---- selection messages

def test_selection_names_what_there_is_and_the_other_languages():
    done = run("--select", "tid=2019", SAMPLE)
    message = done.stderr.decode()
    assert done.returncode == 1
    assert ("select filter references unknown dimension(s): tid; dimensions: labour force status, "
            "uddannelsesniveau, calculation method, time; 'tid' is dimension 'time' in language da") in message
    done = run("--select", "time=1999", SAMPLE)
    assert "value(s): time=1999; values of time: 2016, 2017, 2018, 2019, 2020, 2021" in done.stderr.decode()
    # The engine's one message: the module gives the same.
    with pytest.raises(tabulo.PxError) as failure:
        tabulo.open(SAMPLE).to_csv(__import__("io").BytesIO(), select={"tid": ["2019"]})
    assert str(failure.value) in message


def test_value_in_another_language_is_named():
    source = (b'CHARSET="ANSI";\nLANGUAGE="en";\nLANGUAGES="en","da";\nSTUB="Region";\nSTUB[da]="Omraade";\n'
              b'VALUES("Region")="North","South";\nVALUES[da]("Omraade")="Nord","Syd";\nDATA=\n1 2;\n')
    with pytest.raises(tabulo.PxError) as failure:
        tabulo.open(__import__("io").BytesIO(source)).to_csv(__import__("io").BytesIO(), select={"Region": ["Syd"]})
    assert str(failure.value) == ("select filter references unknown value(s): Region=Syd; values of Region: "
                                  "North, South; 'Syd' is Region 'South' in language da")
