"""The web console's HTTP side (cls=console) against real qoro-server and
qoro-identity processes: what it refuses, the cookies and headers it
writes, the read-only peek, the delivered counts, and the metrics page's
bearer token. The browser tests are in test_console_browser.py."""

import re
import time

import pytest
import requests

from qoro_harness import DEMO_PASSWORD, DEMO_USER, Service


def console(service, op=None, **params):
    query = {"cls": "console"}
    if op:
        query["op"] = op
    query.update(params)
    return query


def sign_in(service):
    """A requests session holding the login cookies, and its token."""
    browser = requests.Session()
    answer = browser.post(service.url, params=console(service, "login"),
                          json={"Username": DEMO_USER, "Password": DEMO_PASSWORD}, timeout=60)
    assert answer.status_code == 200, answer.text
    return browser, answer.json()["csrf"]


def channels(browser, service):
    answer = browser.get(service.url, params=console(service, "overview"), timeout=60)
    assert answer.status_code == 200, answer.text
    return {c["name"]: c["listeners"] for c in answer.json()["channels"]}


def wait_due(browser, service, listener, count, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        overview = browser.get(service.url, params=console(service, "overview"), timeout=60).json()
        rows = {row["name"]: row for row in overview["listeners"]}
        if listener in rows and rows[listener]["due"] == count:
            return rows[listener]
        assert time.monotonic() < deadline, f"{listener} never had {count} due: {rows}"
        time.sleep(0.5)


@pytest.fixture(scope="module")
def signed_in(service):
    return sign_in(service)


# --- the page ---------------------------------------------------------------

@pytest.mark.parametrize("file, content_type", [
    (None, "text/html; charset=utf-8"),
    ("console.js", "text/javascript; charset=utf-8"),
    ("console.css", "text/css; charset=utf-8"),
])
def test_files_carry_a_strict_policy(service, file, content_type):
    params = console(service) if file is None else console(service, file=file)
    answer = requests.get(service.url, params=params, timeout=60)
    assert answer.status_code == 200
    assert answer.headers["Content-Type"] == content_type
    policy = answer.headers["Content-Security-Policy"]
    assert "script-src 'self'" in policy and "default-src 'none'" in policy
    assert "unsafe-inline" not in policy and "frame-ancestors 'none'" in policy
    assert answer.headers["X-Content-Type-Options"] == "nosniff"
    assert answer.headers["X-Frame-Options"] == "DENY"
    assert "no-store" in answer.headers["Cache-Control"]


def test_page_has_no_inline_script(service):
    page = requests.get(service.url, params=console(service), timeout=60).text
    scripts = re.findall(r"<script\b[^>]*>(.*?)</script>", page, re.S)
    assert scripts == [""], "every script comes from a file"
    assert not re.search(r"\son[a-z]+\s*=", page), "no inline event handler"


@pytest.mark.parametrize("params, status", [
    ({"file": "../LocalKeepra.ini"}, 404),
    ({"file": "Qoro.ini"}, 404),
    ({"op": "nothing"}, 404),
    ({"op": "overview"}, 401),
    ({"op": "session"}, 401),
])
def test_unknown_or_unsigned_requests(service, params, status):
    answer = requests.get(service.url, params=console(service, **params), timeout=60)
    assert answer.status_code == status
    assert answer.headers["Content-Type"] == "application/json; charset=utf-8"
    assert "error" in answer.json()


# --- sessions and cookies ---------------------------------------------------------

def test_sign_in_writes_http_only_strict_cookies(service):
    answer = requests.post(service.url, params=console(service, "login"),
                           json={"Username": DEMO_USER, "Password": DEMO_PASSWORD}, timeout=60)
    assert answer.status_code == 200
    session = answer.cookies["KVT_SID_2"]
    lines = [v for k, v in answer.raw.headers.items() if k.lower() == "set-cookie"]
    line = next(v for v in lines if v.startswith("KVT_SID_2="))
    assert "HttpOnly" in line and "SameSite=Strict" in line and "Path=/" in line
    assert "Secure" not in line
    # The session id travels in the cookie only, never in the answer.
    assert session not in answer.text
    assert set(answer.json()) == {"user", "csrf"}


def test_cookies_are_secure_behind_https(service):
    answer = requests.post(service.url, params=console(service, "login"),
                           json={"Username": DEMO_USER, "Password": DEMO_PASSWORD},
                           headers={"X-Forwarded-Proto": "https"}, timeout=60)
    lines = [v for k, v in answer.raw.headers.items() if k.lower() == "set-cookie"]
    assert lines and all("; Secure" in line for line in lines)


def test_wrong_password_gives_no_cookie(service):
    answer = requests.post(service.url, params=console(service, "login"),
                           json={"Username": DEMO_USER, "Password": "not it"}, timeout=60)
    assert answer.status_code == 401
    assert "KVT_SID_2" not in answer.cookies


def test_unknown_session_cookie_is_refused(service):
    answer = requests.get(service.url, params=console(service, "overview"),
                          cookies={"KVT_SID_2": "00000000-0000-0000-0000-000000000000"}, timeout=60)
    assert answer.status_code == 401


def test_sign_out_ends_the_session(service):
    browser, token = sign_in(service)
    session = browser.cookies["KVT_SID_2"]
    answer = browser.post(service.url, params=console(service, "logout"), json={"csrf": token},
                          timeout=60)
    assert answer.status_code == 200
    assert "KVT_SID_2" not in browser.cookies
    # Not only the cookie: the identity service no longer knows the session.
    _, body = service.json("ISGetSessionInfo", {"SessionID": session, "DontUseCache": 1})
    assert "__jsonerror__" in body
    again = requests.get(service.url, params=console(service, "overview"),
                         cookies={"KVT_SID_2": session}, timeout=60)
    assert again.status_code == 401


# --- forged changes ------------------------------------------------------------------

def other_session_token(service):
    return sign_in(service)[1]


@pytest.mark.parametrize("case", [
    "get", "form", "text-plain", "no-token", "wrong-token", "other-session-token",
    "other-origin", "no-cookie"])
def test_forged_change_is_refused(service, signed_in, case):
    browser, token = signed_in
    name = "forged-" + case
    body = {"csrf": token, "ChannelName": name}
    url = service.url
    params = console(service, "channel")
    if case == "get":
        answer = browser.get(url, params=dict(params, ChannelName=name), timeout=60)
        expected = 405
    elif case == "form":
        answer = browser.post(url, params=params, data=body, timeout=60)
        expected = 403
    elif case == "text-plain":
        answer = browser.post(url, params=params, data=__import__("json").dumps(body),
                              headers={"Content-Type": "text/plain"}, timeout=60)
        expected = 403
    elif case == "no-token":
        answer = browser.post(url, params=params, json={"ChannelName": name}, timeout=60)
        expected = 403
    elif case == "wrong-token":
        answer = browser.post(url, params=params, json=dict(body, csrf="0" * 64), timeout=60)
        expected = 403
    elif case == "other-session-token":
        answer = browser.post(url, params=params,
                              json=dict(body, csrf=other_session_token(service)), timeout=60)
        expected = 403
    elif case == "other-origin":
        answer = browser.post(url, params=params, json=body,
                              headers={"Origin": "http://attacker.example"}, timeout=60)
        expected = 403
    else:
        answer = requests.post(url, params=params, json=body, timeout=60)
        expected = 401
    assert answer.status_code == expected, answer.text
    assert name not in channels(browser, service)


def test_change_from_the_console_origin_goes_through(service, signed_in):
    browser, token = signed_in
    host = service.url.split("//", 1)[1].rstrip("/")
    answer = browser.post(service.url, params=console(service, "channel"),
                          json={"csrf": token, "ChannelName": "from-console"},
                          headers={"Origin": f"http://{host}"}, timeout=60)
    assert answer.status_code == 200, answer.text
    assert "from-console" in channels(browser, service)


def test_web_method_refusals_reach_the_console(service, signed_in):
    browser, token = signed_in
    answer = browser.post(service.url, params=console(service, "post"),
                          json={"csrf": token, "ChannelName": "no-such-channel", "Events": ["x"]},
                          timeout=60)
    assert answer.status_code == 400
    assert "Unknown channel 'no-such-channel'" in answer.json()["error"]


# --- figures and peek -----------------------------------------------------------------

def test_listener_without_channel_and_a_later_subscription(service, signed_in):
    browser, token = signed_in

    def act(op, **fields):
        answer = browser.post(service.url, params=console(service, op),
                              json=dict(fields, csrf=token), timeout=60)
        assert answer.status_code == 200, answer.text

    act("listener", ListenerName="lonely", ChannelNames=[])
    wait_due(browser, service, "lonely", 0)
    act("channel", ChannelName="later")
    act("listener", ListenerName="lonely", ChannelNames=["later"])
    assert channels(browser, service)["later"] == ["lonely"]


def test_peek_locks_nothing_and_is_capped(service, signed_in):
    browser, token = signed_in

    def act(op, **fields):
        answer = browser.post(service.url, params=console(service, op),
                              json=dict(fields, csrf=token), timeout=60)
        assert answer.status_code == 200, answer.text
        return answer.json()

    act("channel", ChannelName="peeked")
    act("listener", ListenerName="peeker", ChannelNames=["peeked"])
    events = [f"event {i:02d}" for i in range(25)]
    act("post", ChannelName="peeked", Events=events, DelayTime=0)
    wait_due(browser, service, "peeker", 25)
    peek = act("peek", ListenerName="peeker")
    assert peek["limit"] == 20
    contents = [e["Content"] for e in peek["events"]]
    assert len(set(contents)) == 20 and set(contents) <= set(events)
    sent = [e["SentTime"] for e in peek["events"]]
    assert sent == sorted(sent), "oldest first"
    assert all(e["Channel"] == "peeked" for e in peek["events"])
    assert act("peek", ListenerName="no-such-listener")["events"] == []

    # Still all due: a reader gets every one, and the console and the
    # metrics page count what it handed out.
    reader = service.login()
    _, body = service.json("ReadEvents", {
        "SessionID": reader, "ListenerName": "peeker", "MessageCount": 500,
        "PlexaId": "1", "PlexaName": "console-test", "ComputerName": "test"})
    assert sorted(m["Content"] for m in body["Messages"]) == events
    row = wait_due(browser, service, "peeker", 0)
    assert row["held"] == 25
    if service.host == "server":
        # One process served every call, so its count is all there is (under
        # Apache each child counts what it handed out).
        assert row["delivered"] == 25
        metrics = requests.get(service.url, params={"cls": "metrics"}, timeout=60).text
        assert 'qoro_listener_delivered_events_total{listener="peeker"} 25' in metrics.splitlines()
    overview = browser.get(service.url, params=console(service, "overview"), timeout=60).json()
    assert overview["channels"] and overview["health"]["status"] == "ok"
    if service.host == "server":
        calls = {(m["method"], m["encoding"]): m for m in overview["methods"]}
        assert calls[("PostEvents", "console")]["requests"] >= 1
        assert calls[("ReadEvents", "json")]["requests"] >= 1


# --- the metrics page's bearer token ------------------------------------------------------

@pytest.fixture(scope="module")
def guarded():
    svc = Service("sqlite")
    with open(svc.dir / "LocalKeepra.ini", "a") as config:
        config.write("[Operations]\nMetricsToken=scrape-me-4711\n")
    svc.start()
    yield svc
    svc.stop()


@pytest.mark.parametrize("authorization, status", [
    (None, 401),
    ("Bearer wrong", 401),
    ("Bearer scrape-me-47110", 401),
    ("Basic scrape-me-4711", 401),
    ("Bearer scrape-me-4711", 200),
    ("bearer scrape-me-4711", 200),
])
def test_metrics_token(guarded, authorization, status):
    headers = {"Authorization": authorization} if authorization else {}
    answer = requests.get(guarded.url, params={"cls": "metrics"}, headers=headers, timeout=60)
    assert answer.status_code == status
    if status == 401:
        assert answer.headers["WWW-Authenticate"].startswith("Bearer")
        assert "qoro_" not in answer.text
    else:
        assert "qoro_relay_passes_total" in answer.text


def test_console_reads_its_figures_without_the_metrics_token(guarded):
    browser, _ = sign_in(guarded)
    answer = browser.get(guarded.url, params={"cls": "console", "op": "overview"}, timeout=60)
    assert answer.status_code == 200 and answer.json()["storeUp"] is True


def test_readme_scrape_job_with_the_token_is_valid(tmp_path):
    """The README's scrape job with the bearer token passes promtool."""
    import shutil
    import subprocess
    from qoro_harness import SOURCE_DIR

    promtool = shutil.which("promtool")
    if promtool is None:
        pytest.skip("promtool (Debian package prometheus) is not installed")
    readme = (SOURCE_DIR / "README.md").read_text()
    jobs = [block for block in re.findall(r"```yaml\n(.*?)```", readme, re.S)
            if "credentials_file" in block]
    assert len(jobs) == 1
    token_file = tmp_path / "token"
    token_file.write_text("scrape-me-4711\n")
    config = tmp_path / "prometheus.yml"
    config.write_text(jobs[0].replace("/etc/prometheus/qoro-metrics-token", str(token_file)))
    result = subprocess.run([promtool, "check", "config", str(config)], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr


def test_cli_stats_sends_the_metrics_token(guarded, tmp_path):
    import os
    import subprocess
    import sys
    from qoro_harness import SOURCE_DIR

    cli = [sys.executable, str(SOURCE_DIR / "tools" / "cli" / "qoro"), "--url", guarded.url,
           "stats"]
    env = dict(os.environ, QORO_SESSION_FILE=str(tmp_path / "session"))
    env.pop("QORO_METRICS_TOKEN", None)
    refused = subprocess.run(cli, env=env, capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "QORO_METRICS_TOKEN" in refused.stderr
    env["QORO_METRICS_TOKEN"] = "scrape-me-4711"
    shown = subprocess.run(cli, env=env, capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert "relay:" in shown.stdout


def test_identity_outage_keeps_the_session_cookie():
    """The identity service stops: the console answers 503 without signing
    the user out and without naming the identity service's address."""
    svc = Service("sqlite").start()
    try:
        browser, _ = sign_in(svc)
        svc.identity.terminate()
        svc.identity.wait(timeout=10)
        svc.identity = None
        answer = browser.get(svc.url, params=console(svc, "overview"), timeout=60)
        assert answer.status_code == 503
        assert "could not check the session" in answer.json()["error"]
        assert str(svc.identity_port) not in answer.text
        assert "KVT_SID_2" in browser.cookies
        assert not [v for k, v in answer.raw.headers.items() if k.lower() == "set-cookie"]
    finally:
        svc.stop()


def test_dead_letters_are_counted_and_redriven_from_the_console(service, signed_in):
    browser, token = signed_in
    session = service.login()
    for method, body in (
            ("RegisterEventChannel", {"ChannelName": "console-dl"}),
            ("RegisterEventListener", {"ListenerName": "console-dl-ls",
                                       "ChannelNames": ["console-dl"], "MaxDeliveries": 1,
                                       "DeadLetterListener": "console-dl-dead"}),
            ("PostEvents", {"ChannelName": "console-dl", "Events": ["stuck"], "DelayTime": 0})):
        _, answer = service.json(method, dict(body, SessionID=session))
        assert answer == {}, answer
    _, read = service.json("ReadEvents", {
        "SessionID": session, "ListenerName": "console-dl-ls", "MessageCount": 5,
        "PlexaId": "1", "PlexaName": "console-test", "ComputerName": "test"})
    [message] = read["Messages"]
    # Handed out once, the limit: the delay sends it to the dead letters.
    service.json("DelayEvent", {"SessionID": session, "MessageId": message["ID"],
                                "DelayTime": 0})
    row = {}
    for _ in range(60):  # the figures are cached for two seconds
        overview = browser.get(service.url, params=console(service, "overview"),
                               timeout=60).json()
        row = {r["name"]: r for r in overview["listeners"]}.get("console-dl-ls", {})
        if row.get("deadLettered") == 1:
            break
        time.sleep(0.2)
    assert row.get("deadLettered") == 1, row

    refused = browser.post(service.url, params=console(service, "redrive"),
                           json={"ListenerName": "console-dl-ls"}, timeout=60)
    assert refused.status_code == 403
    done = browser.post(service.url, params=console(service, "redrive"),
                        json={"csrf": token, "ListenerName": "console-dl-ls"}, timeout=60)
    assert done.status_code == 200, done.text
    assert done.json() == {"EventCount": 1}
    _, again = service.json("ReadEvents", {
        "SessionID": session, "ListenerName": "console-dl-ls", "MessageCount": 5,
        "PlexaId": "2", "PlexaName": "console-test", "ComputerName": "test"})
    assert [m["Content"] for m in again["Messages"]] == ["stuck"]
