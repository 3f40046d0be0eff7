"""Qoro.so inside Debian's apache2 through mod_qoro, under the prefork and the
event MPM: the request body and header paths of the Apache binding, each
child's start-up and shut-down, a child killed under load, and a wrong
library path."""

import os
import shutil
import signal
import subprocess
import threading
import time
import uuid
from pathlib import Path

import pytest
import requests

import qoro_harness
from qoro_harness import BUILD_DIR, Service
from test_event_service import json_ok, read_json, read_until, setup_channel

pytestmark = pytest.mark.skipif(
    not (BUILD_DIR / "mod_qoro.so").exists() or not os.path.exists(qoro_harness.APACHE_BIN),
    reason="mod_qoro or apache2 is not built/installed")


@pytest.fixture(scope="module", params=["prefork", "event"])
def apache(request):
    old = qoro_harness.APACHE_MPM
    qoro_harness.APACHE_MPM = request.param
    svc = Service("sqlite", host="apache").start()
    yield svc
    svc.stop()
    qoro_harness.APACHE_MPM = old


@pytest.fixture(scope="module")
def session(apache):
    return apache.login()


def log_text(service):
    return "".join(p.read_text(errors="replace") for p in (service.root / "Log").glob("*"))


def test_large_body_arrives_whole(apache, session):
    channel, (listener,) = setup_channel(apache, session)
    payload = "".join(uuid.uuid4().hex for _ in range(32768))  # 1 MiB
    json_ok(apache, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": [payload], "DelayTime": 0})
    (message,) = read_until(apache, session, listener, 1)
    assert message["Content"] == payload


def test_a_chunked_body_is_read(apache):
    def chunks():
        yield b'{"Username": "demo", '
        yield b'"Password": "demo", "PasswordEncoded": 0}'
    response = requests.post(apache.url, params={"cls": "json", "jsonmethod": "ISLogin"},
                             data=chunks(), timeout=60)
    assert response.status_code == 200
    assert response.json()["UserAccount"]["Username"] == "demo", response.text
    assert apache.login()  # the child goes on serving


def test_request_headers_reach_the_library(apache):
    body = {"Username": "demo", "Password": "demo", "PasswordEncoded": 0}
    plain = requests.post(apache.url, params={"cls": "json", "jsonmethod": "ISLogin"},
                          json=body, headers={"Accept-Encoding": "identity"}, timeout=60)
    packed = requests.post(apache.url, params={"cls": "json", "jsonmethod": "ISLogin"},
                           json=body, headers={"Accept-Encoding": "gzip"}, timeout=60)
    assert "Content-Encoding" not in plain.headers
    assert packed.headers.get("Content-Encoding") == "gzip"
    assert plain.json()["UserAccount"]["Username"] == "demo"
    assert packed.json()["UserAccount"]["Username"] == "demo"


def post_until_stopped(service, session, channel, acknowledged, stop):
    while not stop.is_set():
        batch = [uuid.uuid4().hex for _ in range(10)]
        try:
            response, parsed = service.json(
                "PostEvents", {"SessionID": session, "ChannelName": channel, "Events": batch,
                               "DelayTime": 0})
        except requests.RequestException:
            continue  # the connection died with its child: not acknowledged
        if response.status_code == 200 and parsed == {}:
            acknowledged.extend(batch)


def test_sigkill_of_a_child_under_load_loses_no_acknowledged_event(apache, session):
    channel, listeners = setup_channel(apache, session, listeners=2)
    acknowledged = []
    stop = threading.Event()
    posters = [threading.Thread(target=post_until_stopped,
                                args=(apache, session, channel, acknowledged, stop))
               for _ in range(4)]
    for poster in posters:
        poster.start()
    try:
        time.sleep(2)
        children = apache.apache_children()
        assert len(children) >= 2
        os.kill(children[0], signal.SIGKILL)
        time.sleep(2)
    finally:
        stop.set()  # also when an assertion failed: the posters would post for ever
        for poster in posters:
            poster.join(timeout=60)
    assert acknowledged, "no post was acknowledged"

    expected = set(acknowledged)
    for listener in listeners:
        received = set()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not expected <= received:
            messages = read_json(apache, session, listener)
            received.update(m["Content"] for m in messages)
            if messages:
                json_ok(apache, "ProcessEvents",
                        {"SessionID": session, "MessageIds": [m["ID"] for m in messages]})
            else:
                time.sleep(0.5)
        assert expected - received == set(), f"{len(expected - received)} events lost"


def test_every_child_starts_and_shuts_the_application_down():
    service = Service("sqlite", host="apache").start()
    try:
        assert service.login()
        children = len(service.apache_children())
        # The children start together on the new store; a child still
        # starting when httpd stops would leave no line at all.
        deadline = time.monotonic() + 30
        while log_text(service).count("Startup Completed") < children and \
                time.monotonic() < deadline:
            time.sleep(0.1)
        assert service.stop_server() == 0
        log = log_text(service)
        assert "FATAL" not in log
        assert log.count("Startup Completed") >= children
        assert log.count("Plexa Shutdown Completed.") == log.count("Startup Completed")
    finally:
        service.stop()


def test_unreadable_library_stops_apache_at_start(tmp_path):
    conf = qoro_harness.apache_config(tmp_path, qoro_harness.free_port())
    conf = conf.replace(f'QoroLibrary "{BUILD_DIR}/Qoro.so"',
                        f'QoroLibrary "{tmp_path}/missing/Qoro.so"')
    (tmp_path / "httpd.conf").write_text(conf)
    result = subprocess.run([qoro_harness.APACHE_BIN, "-f", str(tmp_path / "httpd.conf"),
                             "-DFOREGROUND"], start_new_session=True, capture_output=True,
                            timeout=60)
    assert result.returncode != 0
    assert "mod_qoro: cannot read QoroLibrary" in (tmp_path / "error.log").read_text()


@pytest.mark.parametrize("mpm", ["prefork", "event"])
def test_a_failing_start_stops_httpd_instead_of_respawning_children(mpm):
    # Without its packed resource file the application cannot start: each
    # child's start-up fails. httpd must stop, not make new children for ever.
    service = Service("sqlite", host="apache")
    (service.root / "Qoro.Hpk").unlink()
    try:
        env = dict(os.environ, QORO_ROOT_DIRECTORY=str(service.root))
        service.server = qoro_harness.start_apache(service.dir, service.port, env, mpm)
        try:
            code = service.server.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("httpd still runs a minute after its children failed to start")
        service.server = None
        # The prefork MPM exits with a failure status, the event MPM with 0
        # (httpd's own choice); both stop and say why.
        assert code != 0 or mpm == "event"
        error_log = (service.dir / "apache" / "error.log").read_text(errors="replace")
        assert "Qoro: start-up failed: HPK file" in error_log
        assert "Apache is exiting" in error_log
        # A few children failed, not an endless line of them.
        assert error_log.count("Qoro: start-up failed") <= 16
    finally:
        service.stop()
