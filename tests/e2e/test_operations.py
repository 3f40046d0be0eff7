"""Operations pages of a running qoro-server (cls=health, cls=metrics) and
the command-line client qoro, against real qoro-server and qoro-identity
processes."""

import json
import os
import shutil
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

from qoro_harness import DEMO_PASSWORD, DEMO_USER, SOURCE_DIR, Service

CLI = SOURCE_DIR / "tools" / "cli" / "qoro"


def get(service, cls):
    return requests.get(service.url, params={"cls": cls}, timeout=60)


def wait_healthy(service, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        response = get(service, "health")
        if response.status_code == 200 or time.monotonic() > deadline:
            return response
        time.sleep(0.2)


def metric(text, name, **labels):
    """The value of one sample, or None."""
    want = ",".join(f'{k}="{v}"' for k, v in labels.items())
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        head, _, value = line.rpartition(" ")
        if head == (f"{name}{{{want}}}" if want else name):
            return float(value)
    return None


# --- health ---------------------------------------------------------------

def test_health_is_ok_without_a_session(service):
    response = wait_healthy(service)
    assert response.status_code == 200, response.text
    assert response.headers["Content-Type"] == "application/json"
    body = response.json()
    assert body["status"] == "ok"
    assert set(body["checks"]) == {"eventStore", "identityService", "backgroundWorker"}
    assert all(part["ok"] for part in body["checks"].values())
    assert body["checks"]["backgroundWorker"]["lastPassSecondsAgo"] < 60


def test_health_names_the_failing_part_with_503():
    """The identity service stops: 503, the identity part fails, the others
    stay well; nothing of the configuration shows."""
    svc = Service("sqlite").start()
    try:
        assert wait_healthy(svc).status_code == 200
        svc.identity.terminate()
        svc.identity.wait(timeout=10)
        response = get(svc, "health")
        assert response.status_code == 503
        body = response.json()
        assert body["status"] == "failing"
        assert body["checks"]["identityService"]["ok"] is False
        assert body["checks"]["identityService"]["error"]
        assert body["checks"]["eventStore"]["ok"] is True
        assert str(svc.identity_port) not in response.text
        svc.identity = None
    finally:
        svc.stop()


# --- metrics --------------------------------------------------------------

def test_metrics_count_listener_events_and_web_method_calls(service, session):
    service.json("RegisterEventChannel", {"SessionID": session, "ChannelName": "m-orders"})
    service.json("RegisterEventListener", {"SessionID": session, "ListenerName": 'm "quoted"\\l',
                                           "ChannelNames": ["m-orders"]})
    service.json("PostEvents", {"SessionID": session, "ChannelName": "m-orders",
                                "Events": ["a", "b", "c"], "DelayTime": 0})
    service.json("PostEvents", {"SessionID": "", "ChannelName": "m-orders", "Events": ["x"]})
    listener = 'm \\"quoted\\"\\\\l'  # as escaped in the label
    text = ""
    for _ in range(150):  # wait for the relay and the cached counts
        response = get(service, "metrics")
        assert response.status_code == 200
        text = response.text
        # The worker counts a relay just after its commit, so the copies may
        # show before the count does.
        if (metric(text, "qoro_listener_events", listener=listener, state="due") == 3 and
                metric(text, "qoro_relay_events_total") >= 3):
            break
        time.sleep(0.2)
    assert response.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    assert metric(text, "qoro_listener_events", listener=listener, state="due") == 3
    assert metric(text, "qoro_listener_events", listener=listener, state="held") == 0
    assert metric(text, "qoro_event_store_up") == 1
    assert metric(text, "qoro_relay_events_total") >= 3
    # Posted without delay: relayed in the post's own transaction.
    assert metric(text, "qoro_relay_events_with_post_total") >= 3
    assert metric(text, "qoro_relay_passes_total") >= 1
    assert metric(text, "qoro_web_method_requests_total", method="PostEvents",
                  encoding="json") >= 2
    assert metric(text, "qoro_web_method_errors_total", method="PostEvents",
                  encoding="json") >= 1
    count = metric(text, "qoro_web_method_duration_seconds_count", method="PostEvents",
                   encoding="json")
    assert count == metric(text, "qoro_web_method_duration_seconds_bucket", method="PostEvents",
                           encoding="json", le="+Inf")
    assert metric(text, "qoro_db_pool_waiting") == 0
    # An unknown operation makes no series of its own.
    service.json("NoSuchMethod", {})
    assert "NoSuchMethod" not in get(service, "metrics").text


def test_metrics_pass_promtool(service, session):
    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool (Debian package prometheus) is not installed")
    service.json("ReadEvents", {"SessionID": session, "ListenerName": "nobody",
                                "PlexaId": "p", "PlexaName": "p", "ComputerName": "c",
                                "MessageCount": 1})
    text = get(service, "metrics").text
    result = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                            capture_output=True)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "qoro_web_method_duration_seconds_bucket" in text


# --- the command-line client ------------------------------------------------

def run_cli(service, tmp_path, *args, stdin=None):
    env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"),
               QORO_PASSWORD=DEMO_PASSWORD)
    env.pop("QORO_URL", None)
    return subprocess.run([sys.executable, str(CLI), "--url", service.url, *args], input=stdin,
                          text=True, capture_output=True, env=env, timeout=120)


def test_cli_signs_in_posts_reads_and_processes(service, tmp_path):
    assert run_cli(service, tmp_path, "read", "anything").returncode == 3  # not signed in
    login = run_cli(service, tmp_path, "login", "--user", DEMO_USER)
    assert login.returncode == 0, login.stderr
    mode = stat.S_IMODE((tmp_path / "session").stat().st_mode)
    assert mode == 0o600
    assert json.loads((tmp_path / "session").read_text())["session"]

    assert run_cli(service, tmp_path, "channel", "cli-orders").returncode == 0
    assert run_cli(service, tmp_path, "subscribe", "cli-billing", "cli-orders").returncode == 0
    assert run_cli(service, tmp_path, "post", "cli-orders", "one", "two").returncode == 0
    posted = run_cli(service, tmp_path, "post", "cli-orders", stdin="three\nfour\n")
    assert posted.returncode == 0, posted.stderr

    seen = []
    for _ in range(100):
        held = run_cli(service, tmp_path, "read", "cli-billing", "--hold", "--json")
        assert held.returncode == 0, held.stderr
        seen = [json.loads(line)["Content"] for line in held.stdout.splitlines()]
        if len(seen) == 4:
            break
        time.sleep(0.2)
    # Sorted: MariaDB's clock counts whole seconds, so events posted within
    # one second have no order among them.
    assert sorted(seen) == ["four", "one", "three", "two"]
    # Held, not processed: the same client reads them again, then processes.
    read = run_cli(service, tmp_path, "read", "cli-billing")
    assert sorted(read.stdout.splitlines()) == sorted(seen)
    assert run_cli(service, tmp_path, "read", "cli-billing").stdout == ""

    # The listener counts are cached for two seconds: wait for a page that
    # knows the new listener.
    listeners = {}
    for _ in range(50):
        stats = run_cli(service, tmp_path, "stats", "--json")
        assert stats.returncode == 0, stats.stderr
        listeners = json.loads(stats.stdout)["listeners"]
        if "cli-billing" in listeners:
            break
        time.sleep(0.2)
    assert listeners["cli-billing"]["due"] == 0


def test_cli_listen_follows_a_listener(service, tmp_path):
    assert run_cli(service, tmp_path, "login", "--user", DEMO_USER).returncode == 0
    assert run_cli(service, tmp_path, "channel", "cli-live").returncode == 0
    assert run_cli(service, tmp_path, "subscribe", "cli-follow", "cli-live").returncode == 0
    env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"))
    listener = subprocess.Popen([sys.executable, str(CLI), "--url", service.url, "listen",
                                 "cli-follow", "--interval", "0.2"], env=env,
                                stdout=subprocess.PIPE, text=True)
    try:
        assert run_cli(service, tmp_path, "post", "--internal", "cli-live",
                       "live-1").returncode == 0
        assert listener.stdout.readline().strip() == "live-1"
    finally:
        listener.terminate()
        listener.wait(timeout=30)


def test_cli_peeks_and_waits_for_events(service, tmp_path):
    assert run_cli(service, tmp_path, "login", "--user", DEMO_USER).returncode == 0
    assert run_cli(service, tmp_path, "channel", "cli-poll").returncode == 0
    assert run_cli(service, tmp_path, "subscribe", "cli-polled", "cli-poll").returncode == 0
    assert run_cli(service, tmp_path, "post", "cli-poll", "p-1", "p-2").returncode == 0
    peeked = []
    for _ in range(100):  # the relay runs every few seconds
        peek = run_cli(service, tmp_path, "peek", "cli-polled", "--json")
        assert peek.returncode == 0, peek.stderr
        peeked = [json.loads(line) for line in peek.stdout.splitlines()]
        if len(peeked) == 2:
            break
        time.sleep(0.2)
    assert sorted(m["Content"] for m in peeked) == ["p-1", "p-2"]
    # Peeking took nothing: a read gets both, then nothing is left to peek.
    read = run_cli(service, tmp_path, "read", "cli-polled", "--wait", "5")
    assert sorted(read.stdout.splitlines()) == ["p-1", "p-2"]
    assert run_cli(service, tmp_path, "peek", "cli-polled").stdout == ""

    env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"))
    waiting = subprocess.Popen([sys.executable, str(CLI), "--url", service.url, "read",
                                "cli-polled", "--wait", "20"], env=env,
                               stdout=subprocess.PIPE, text=True)
    try:
        time.sleep(1)
        assert waiting.poll() is None  # still waiting
        assert run_cli(service, tmp_path, "post", "cli-poll", "p-3").returncode == 0
        assert waiting.stdout.readline().strip() == "p-3"
        assert waiting.wait(timeout=30) == 0
    finally:
        if waiting.poll() is None:
            waiting.kill()
    refused = run_cli(service, tmp_path, "read", "cli-polled", "--wait", "21")
    assert refused.returncode == 1
    assert "Parameter 'WaitTime' must be from 0 to 20 seconds" in refused.stderr


def test_cli_exit_codes_for_scripts(service, tmp_path):
    (tmp_path / "session").write_text(json.dumps({"url": service.url, "session": "bogus"}))
    os.chmod(tmp_path / "session", 0o600)
    assert run_cli(service, tmp_path, "post", "cli-orders", "x").returncode == 3  # refused session
    assert run_cli(service, tmp_path, "login", "--user", DEMO_USER).returncode == 0
    missing = run_cli(service, tmp_path, "post", "no-such-channel", "x")
    assert missing.returncode == 1 and "Unknown channel" in missing.stderr
    assert run_cli(service, tmp_path, "read").returncode == 2  # usage
    env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"))
    down = subprocess.run([sys.executable, str(CLI), "--url", "http://127.0.0.1:9/", "stats"],
                          capture_output=True, text=True, env=env, timeout=60)
    assert down.returncode == 4


def test_cli_extends_releases_and_posts_once_per_id(service, tmp_path):
    assert run_cli(service, tmp_path, "login", "--user", DEMO_USER).returncode == 0
    assert run_cli(service, tmp_path, "channel", "cli-locks").returncode == 0
    assert run_cli(service, tmp_path, "subscribe", "cli-holder", "cli-locks",
                   "--lock-timeout", "300").returncode == 0
    for text in ("once", "once again"):
        posted = run_cli(service, tmp_path, "post", "cli-locks", text, "--dedup-id", "cli-id")
        assert posted.returncode == 0, posted.stderr
    mismatch = run_cli(service, tmp_path, "post", "cli-locks", "a", "b", "--dedup-id", "x")
    assert mismatch.returncode == 2 and "give one per event" in mismatch.stderr
    held = []
    for _ in range(100):
        read = run_cli(service, tmp_path, "read", "cli-holder", "--hold", "--json")
        held = [json.loads(line) for line in read.stdout.splitlines()]
        if held:
            break
        time.sleep(0.2)
    assert [m["Content"] for m in held] == ["once"]
    event_id = held[0]["ID"]
    extended = run_cli(service, tmp_path, "extend", "--seconds", "600", event_id)
    assert extended.returncode == 0, extended.stderr
    foreign = run_cli(service, tmp_path, "release", "--client-id", "someone-else", event_id)
    assert foreign.returncode == 1
    assert f"Event '{event_id}' is not held by this client" in foreign.stderr
    assert run_cli(service, tmp_path, "release", event_id).returncode == 0
    # Handed back at once: another reader takes it on its first read.
    other = run_cli(service, tmp_path, "read", "cli-holder", "--client-id", "next")
    assert other.stdout.splitlines() == ["once"]
