"""README.md's first session, run as written.

The shell blocks of README.md that follow a `<!-- walkthrough -->` comment
run in order in one bash, from the source folder, against qoro-server and
qoro-identity started by scripts/run itself (on free ports, a fresh runtime
folder, nothing built). Each block's output must match the block that
README shows after it (`<!-- output -->`), line by line, where `...` stands
for any text within a line and runs of blanks count as one. The only
change made to the commands is the port: README's 127.0.0.1:8080 becomes
the port the test chose, and back in what they print."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
from pathlib import Path

import pytest

from qoro_harness import BUILD_DIR, SOURCE_DIR, free_port, wait_for_port

README_ADDRESS = "127.0.0.1:8080"
README_IDENTITY_PORT = "8091"
FENCE = r"```[^\n]*\n(.*?)```"
BLOCK = re.compile(r"<!-- walkthrough -->\s*" + FENCE + r"\s*<!-- output -->\s*" + FENCE, re.S)


def walkthrough_blocks(text):
    """[(commands, expected output)] of README's walkthrough, in order."""
    blocks = BLOCK.findall(text)
    assert len(blocks) == text.count("<!-- walkthrough -->"), \
        "every <!-- walkthrough --> block needs an <!-- output --> block right after it"
    return blocks


def normalised_lines(text):
    return [" ".join(line.split()) for line in text.splitlines() if line.strip()]


def line_pattern(expected_line):
    return re.compile(".*?".join(re.escape(part) for part in expected_line.split("...")))


def mismatch(expected, actual):
    """None when every expected line matches its output line, else why not."""
    want, got = normalised_lines(expected), normalised_lines(actual)
    for number, line in enumerate(want):
        if number >= len(got):
            return f"output ends before expected line {number + 1}: {line}"
        if not line_pattern(line).fullmatch(got[number]):
            return f"line {number + 1}: expected {line!r}, got {got[number]!r}"
    if len(got) > len(want):
        return f"unexpected output after the expected lines: {got[len(want)]!r}"
    return None


@pytest.fixture(scope="module")
def quickstart():
    """scripts/run on free ports; yields (port, what it printed so far)."""
    work = Path(tempfile.mkdtemp(prefix="qoro-readme-"))
    port, identity_port = free_port(), free_port()
    env = dict(os.environ, QORO_RUN_NO_BUILD="1", QORO_BUILD_DIR=str(BUILD_DIR),
               QORO_RUN_DIR=str(work / "run"), QORO_PORT=str(port),
               QORO_IDENTITY_PORT=str(identity_port))
    log = open(work / "run.out", "wb")
    run = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run")], env=env, stdout=log,
                           stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for_port(identity_port, run)
        wait_for_port(port, run)
        yield port, identity_port, work
    finally:
        run.send_signal(signal.SIGTERM)
        try:
            run.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


def run_walkthrough(blocks, port, identity_port, home):
    """Runs the blocks in one bash; returns (exit status, [output of each block])."""
    marker = "@@readme-block-end@@"
    script = ["set -euo pipefail"]
    for commands, _ in blocks:
        script += [commands.replace(README_ADDRESS, f"127.0.0.1:{port}")
                   .replace(f"127.0.0.1:{README_IDENTITY_PORT}", f"127.0.0.1:{identity_port}"),
                   f"printf '\\n%s\\n' '{marker}'"]
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("QORO_") and key != "XDG_CONFIG_HOME"}
    env["HOME"] = str(home)
    result = subprocess.run(["bash", "-c", "\n".join(script)], cwd=SOURCE_DIR, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            timeout=120)
    output = result.stdout.replace(f"127.0.0.1:{port}", README_ADDRESS)
    return result.returncode, output.split(marker)[:-1] if marker in output else [output]


def test_scripts_run_prints_the_console_address(quickstart):
    port, _, work = quickstart
    printed = (work / "run.out").read_text()
    assert f"http://127.0.0.1:{port}/?cls=console" in printed


def test_first_session_runs_as_written(quickstart):
    port, identity_port, work = quickstart
    blocks = walkthrough_blocks((SOURCE_DIR / "README.md").read_text())
    commands = "\n".join(command for command, _ in blocks)
    for step in ("ISLogin", "PostEvents", "ReadEvents", "ProcessEvents",
                 "qoro post", "qoro read", "qoro stats"):
        assert step in commands, f"the walkthrough no longer shows {step}"
    home = work / "home"
    home.mkdir()
    status, outputs = run_walkthrough(blocks, port, identity_port, home)
    for number, (commands, expected) in enumerate(blocks):
        assert number < len(outputs), \
            f"block {number + 1} never finished (bash exit {status}):\n{commands}\n" + \
            "".join(outputs)
        why = mismatch(expected, outputs[number])
        assert why is None, f"block {number + 1}:\n{commands}\n{why}\nwhole output:\n" + \
            outputs[number]
    assert status == 0
    # The CLI kept its session where README says, readable by its owner only.
    session = home / ".config" / "qoro" / "session"
    assert session.stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("expected, actual, matches", [
    ("{}\n{}", "{}\n\n{}\n", True),
    ('{"a":"...","b":1}', '{"a":"xyz","b":1}', True),
    ('{"a":"...","b":1}', '{"a":"xyz","b":2}', False),
    ("billing 0 0 2", "billing      0   0    2", True),
    ("{}\n{}", "{}", False),
    ("{}", "{}\n{}", False),
])
def test_output_comparison(expected, actual, matches):
    assert (mismatch(expected, actual) is None) == matches


def heading_anchor(heading):
    """The anchor a Markdown renderer (GitHub's) gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def markdown_files():
    return [SOURCE_DIR / "README.md"] + sorted((SOURCE_DIR / "docs").glob("*.md"))


def test_links_between_the_documents_resolve():
    """Every relative link of README.md and docs/*.md names a file that
    exists and, with #anchor, a heading of that file."""
    anchors = {}
    for path in markdown_files():
        text = re.sub(r"```.*?```", "", path.read_text(), flags=re.S)
        anchors[path.resolve()] = {heading_anchor(h) for h in
                                   re.findall(r"^#+ (.*)$", text, re.M)}
    broken = []
    for path in markdown_files():
        text = re.sub(r"```.*?```", "", path.read_text(), flags=re.S)
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (path.parent / file_part).resolve() if file_part else path.resolve()
            if not linked.exists():
                broken.append(f"{path.name}: {target} (no such file)")
            elif anchor and anchor not in anchors.get(linked, set()):
                broken.append(f"{path.name}: {target} (no such heading)")
    assert not broken, "\n".join(broken)

