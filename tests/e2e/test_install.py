"""cmake --install into a staging directory (DESTDIR), then the quickstart
served from the staged tree: the staged qoro-setup prepares a runtime
folder from the staged example configuration, the staged qoro-identity and
qoro-server run it, and the staged client signs in, posts and reads."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

from qoro_harness import BUILD_DIR, DEMO_PASSWORD, DEMO_USER, free_port, wait_for_port


def configured_prefix():
    for line in (BUILD_DIR / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_INSTALL_PREFIX:"):
            return line.split("=", 1)[1]
    return "/usr/local"


# The unit and the setup script carry the configured prefix's paths, so the
# tree is staged with that prefix.
PREFIX = configured_prefix()


@pytest.fixture(scope="module")
def staged():
    stage = Path(tempfile.mkdtemp(prefix="qoro-stage-"))
    result = subprocess.run(["cmake", "--install", str(BUILD_DIR)],
                            env=dict(os.environ, DESTDIR=str(stage)), capture_output=True,
                            text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    yield stage
    shutil.rmtree(stage, ignore_errors=True)


def etc_of(stage):
    # /etc for the prefix /usr, <prefix>/etc otherwise.
    return stage / "etc/qoro" if PREFIX == "/usr" else stage / PREFIX.lstrip("/") / "etc/qoro"


def find_one(stage, pattern):
    found = sorted(stage.glob(pattern))
    assert len(found) == 1, f"{pattern}: {found}"
    return found[0]


def test_install_layout(staged):
    usr = staged / PREFIX.lstrip("/")
    for program in ("qoro-server", "qoro-identity", "qoro-hpk", "qoro"):
        assert os.access(usr / "bin" / program, os.X_OK), program
    assert list(usr.glob("lib*/**/qoro/Qoro.so")), "Qoro.so is not under lib/"
    assert (usr / "share/qoro/schema/sqlite.sql").is_file()
    assert (usr / "share/qoro/schema/mysql.sql").is_file()
    assert (usr / "share/doc/qoro/examples/prometheus.yml").is_file()
    # The installed README's links to docs/ lead to installed files.
    readme = (usr / "share/doc/qoro/README.md").read_text()
    linked = set(re.findall(r"\]\((docs/[^)#]+)", readme))
    assert linked, "README links to no document"
    for target in linked:
        assert (usr / "share/doc/qoro" / target).is_file(), target
    assert (etc_of(staged) / "LocalKeepra.ini").is_file()
    unit = (usr / "lib/systemd/system/qoro.service").read_text()
    assert "User=qoro" in unit and "StateDirectory=qoro" in unit and "LogsDirectory=qoro" in unit
    assert "QORO_ROOT_DIRECTORY=/var/lib/qoro/qoro" in unit
    assert f"ExecStart={PREFIX}/bin/qoro-server" in unit


def test_quickstart_from_the_staged_tree(staged, tmp_path):
    usr = staged / PREFIX.lstrip("/")
    library = next(iter(sorted(usr.glob("lib*/**/qoro/Qoro.so"))))
    setup = find_one(usr, "libexec/qoro/qoro-setup")
    identity_port, port = free_port(), free_port()
    config = tmp_path / "etc"
    shutil.copytree(etc_of(staged), config)
    ini = (config / "LocalKeepra.ini").read_text().replace(
        "http://127.0.0.1:8091/", f"http://127.0.0.1:{identity_port}/")
    (config / "LocalKeepra.ini").write_text(ini)
    state, logs = tmp_path / "state", tmp_path / "log"
    subprocess.run([str(setup), str(state), str(config), str(logs)], check=True)
    assert (state / "qoro/Qoro.Hpk").is_file()
    assert (state / "qoro/Log").resolve() == logs.resolve()
    assert oct((state / "LocalKeepra.ini").stat().st_mode & 0o777) == "0o600"

    identity = subprocess.Popen(
        [str(usr / "bin/qoro-identity"), "--listen", "127.0.0.1", "--port", str(identity_port),
         "--users", str(usr / "share/doc/qoro/examples/demo-users.ini")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = subprocess.Popen(
        [str(usr / "bin/qoro-server"), "--listen", "127.0.0.1", "--port", str(port),
         "--library", str(library)],
        env=dict(os.environ, QORO_ROOT_DIRECTORY=str(state / "qoro")),
        stdout=subprocess.DEVNULL, stderr=open(tmp_path / "server.err", "wb"))
    try:
        wait_for_port(identity_port, identity)
        wait_for_port(port, server)
        url = f"http://127.0.0.1:{port}/"
        env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"),
                   QORO_PASSWORD=DEMO_PASSWORD, QORO_URL=url)
        cli = [sys.executable, str(usr / "bin/qoro")]

        def run(*args):
            result = subprocess.run(cli + list(args), env=env, capture_output=True, text=True,
                                    timeout=120)
            assert result.returncode == 0, f"{args}: {result.stderr}"
            return result.stdout

        run("login", "--user", DEMO_USER)
        run("channel", "quick")
        run("subscribe", "quick-reader", "quick")
        run("post", "quick", "hello from the staged tree")
        lines = []
        for _ in range(100):
            lines = run("read", "quick-reader").splitlines()
            if lines:
                break
            time.sleep(0.2)
        assert lines == ["hello from the staged tree"]
    finally:
        for process in (server, identity):
            process.terminate()
            try:
                process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
