"""A stand-alone Qoro (PlexaType xtStandAlone) run by qoro-standalone: the
configuration it writes starts Debian's apache2 with mod_qoro on a loopback
port, the event service answers through it, the browser is opened once
Apache answers (and not with -nb), and SIGTERM stops Apache and the
application cleanly."""

import os
import stat
import time
import uuid

import pytest
import requests

import qoro_harness
from qoro_harness import BUILD_DIR, Service
from test_event_service import json_ok, read_until, setup_channel

pytestmark = pytest.mark.skipif(
    not (BUILD_DIR / "mod_qoro.so").exists() or not os.path.exists(qoro_harness.APACHE_BIN),
    reason="mod_qoro or apache2 is not built/installed")


@pytest.fixture(scope="module")
def standalone():
    svc = Service("sqlite", host="standalone", server_args=["-nb"]).start()
    yield svc
    svc.stop()


def config_folder(service):
    return service.root / "_QoroCache"


def log_text(service):
    return "".join(p.read_text(errors="replace") for p in (service.root / "Log").glob("*"))


def test_generated_configuration_serves_the_event_service(standalone):
    response = requests.get(standalone.url, params={"cls": "test"}, timeout=60)
    assert response.status_code == 200
    session = standalone.login()
    channel, (listener,) = setup_channel(standalone, session)
    payload = uuid.uuid4().hex
    json_ok(standalone, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                        "Events": [payload], "DelayTime": 0})
    (message,) = read_until(standalone, session, listener, 1)
    assert message["Content"] == payload


def test_files_of_the_configuration_folder(standalone):
    folder = config_folder(standalone)
    conf = (folder / "httpd.conf").read_text()
    assert f"127.0.0.1:{standalone.port}\n" in conf
    assert f'"{BUILD_DIR}/mod_qoro.so"' in conf
    assert "SetHandler" in conf and "qoro\n" in conf
    assert (folder / "Index.htm").read_text() == ""
    assert (folder / "mime.types").exists()
    assert "SSLEngine" not in conf  # the resource file holds no certificate
    # Apache writes the files the configuration names into the same folder.
    assert (folder / "httpd.pid").exists()
    assert (folder / "error.log").exists()
    assert "Apache configuration written to" in log_text(standalone)
    assert "The system tray icon and its menu are not available" in log_text(standalone)


def test_apache_children_run_the_library_as_a_plug_in(standalone):
    log = log_text(standalone)
    # The master (qoro-standalone) runs no service; each Apache child does.
    assert "(ServerMode=Master)" in log
    assert "Calling OnStart event handler (ServerMode=Plugin)" in log


def fake_opener(tmp_path):
    """A stand-in for xdg-open on PATH that records the URL it was given."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "opened"
    opener = bin_dir / "xdg-open"
    opener.write_text(f'#!/bin/sh\necho "$1" >> "{record}"\n')
    opener.chmod(opener.stat().st_mode | stat.S_IEXEC)
    return bin_dir, record


@pytest.mark.parametrize("args, opened", [([], True), (["-NB"], False)])
def test_browser_opens_once_apache_answers(tmp_path, monkeypatch, args, opened):
    bin_dir, record = fake_opener(tmp_path)
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    service = Service("sqlite", host="standalone", server_args=args).start()
    try:
        assert service.login()
        deadline = time.monotonic() + 30
        while opened and not record.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        if opened:
            assert record.read_text() == f"http://127.0.0.1:{service.port}/\n"
            assert (config_folder(service) / "DetectDefBrowser.htm").exists()
        else:
            time.sleep(1)
            assert not record.exists()
    finally:
        service.stop()


def test_sigterm_stops_apache_and_the_application():
    service = Service("sqlite", host="standalone", server_args=["-nb"]).start()
    try:
        assert service.login()
        pid_file = config_folder(service) / "httpd.pid"
        apache_pid = int(pid_file.read_text())
        assert service.stop_server() == 0
        assert not os.path.exists(f"/proc/{apache_pid}")
        log = log_text(service)
        assert log.count("Plexa Shutdown Completed.") >= 2  # the master and a child
    finally:
        service.stop()


@pytest.mark.skipif(os.geteuid() != 0, reason="only root hands the folders over")
def test_started_as_root_the_children_own_the_log_and_cache_folders():
    # The runtime folder belongs to the children's account, as README asks;
    # the log and cache folders do not exist yet: start-up makes them, as root.
    import pwd
    import shutil
    import subprocess
    service = Service("sqlite", host="standalone")
    shutil.rmtree(service.root / "Log")
    child = pwd.getpwnam(qoro_harness.standalone_child_user())
    for path in [service.dir, *service.dir.rglob("*")]:
        os.chown(path, child.pw_uid, child.pw_gid)
    env = dict(os.environ, QORO_ROOT_DIRECTORY=str(service.root))
    if service.own_identity:
        service.identity = subprocess.Popen(
            [str(BUILD_DIR / "qoro-identity"), "--listen", "127.0.0.1",
             "--port", str(service.identity_port), "--users", str(service.dir / "users.ini")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        qoro_harness.wait_for_port(service.identity_port, service.identity)
    service.server = subprocess.Popen(
        [str(BUILD_DIR / "qoro-standalone"), "--apache", qoro_harness.APACHE_BIN,
         f"-d{service.port}", "-nb"], env=env, stdout=subprocess.DEVNULL,
        stderr=open(service.dir / "server.err", "ab"))
    try:
        qoro_harness.wait_for_port(service.port, service.server)
        assert service.login()
        for folder in [service.root / "Log", config_folder(service)]:
            assert folder.stat().st_uid == child.pw_uid, folder
        for log_file in (service.root / "Log").glob("*"):
            assert log_file.stat().st_uid == child.pw_uid, log_file
        # The children write the log: their start-up lines are there.
        deadline = time.monotonic() + 30
        while "(ServerMode=Plugin)" not in log_text(service) and time.monotonic() < deadline:
            time.sleep(0.2)
        assert "(ServerMode=Plugin)" in log_text(service)
        # The key and configuration stay root's.
        assert (config_folder(service) / "httpd.conf").stat().st_uid == 0
    finally:
        service.stop()
