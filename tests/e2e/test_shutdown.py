"""Stopping qoro-server with SIGTERM while clients post loses no acknowledged
event: after a restart every acknowledged event reaches every subscriber."""

import json
import threading
import time
import uuid

import requests

from test_event_service import json_ok, read_json, setup_channel


def post_until_refused(service, session, channel, acknowledged, stop):
    """Posts batches until the server goes away; records what was
    acknowledged."""
    while not stop.is_set():
        batch = [uuid.uuid4().hex for _ in range(10)]
        try:
            response, parsed = service.json(
                "PostEvents", {"SessionID": session, "ChannelName": channel, "Events": batch,
                               "DelayTime": 0})
        except requests.RequestException:
            return
        if response.status_code == 200 and parsed == {}:
            acknowledged.extend(batch)


def test_sigterm_during_load_loses_no_acknowledged_event(service, session):
    channel, listeners = setup_channel(service, session, listeners=2)
    acknowledged = []
    stop = threading.Event()
    posters = [threading.Thread(target=post_until_refused,
                                args=(service, session, channel, acknowledged, stop))
               for _ in range(4)]
    for poster in posters:
        poster.start()
    time.sleep(2)
    assert service.stop_server() == 0
    stop.set()
    for poster in posters:
        poster.join(timeout=60)
    assert acknowledged, "no post was acknowledged before the stop"

    service.start_server()
    expected = set(acknowledged)
    for listener in listeners:
        received = set()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not expected <= received:
            messages = read_json(service, session, listener)
            received.update(m["Content"] for m in messages)
            if messages:
                json_ok(service, "ProcessEvents",
                        {"SessionID": session, "MessageIds": [m["ID"] for m in messages]})
            else:
                time.sleep(0.5)
        assert expected - received == set(), f"{len(expected - received)} events lost"


def post_batches(service, session, channel, outcomes, lock):
    """Posts batches on one kept-alive connection until the server goes away.
    Records each batch as "ok" (answered and acknowledged), "refused" (no
    answer: the connection failed) or "other" (answered, not acknowledged)."""
    http = requests.Session()
    while True:
        batch = [uuid.uuid4().hex for _ in range(5)]
        body = json.dumps({"SessionID": session, "ChannelName": channel, "Events": batch,
                           "DelayTime": 0}).encode("utf-8")
        try:
            response = http.post(service.url, params={"cls": "json", "jsonmethod": "PostEvents"},
                                 data=body, headers={"Content-Type": "application/json"},
                                 timeout=60)
            outcome = "ok" if response.status_code == 200 and response.json() == {} else "other"
        except (requests.RequestException, ValueError):
            outcome = "refused"
        with lock:
            outcomes.append((outcome, batch))
        if outcome != "ok":
            return


def read_everything(service, session, listener, expected, timeout=120):
    """Reads the listener until every expected event came, then once more
    after a relay period; returns every content read."""
    received = set()
    deadline = time.monotonic() + timeout
    settle_at = None
    while time.monotonic() < deadline:
        messages = read_json(service, session, listener)
        received.update(m["Content"] for m in messages)
        if messages:
            json_ok(service, "ProcessEvents",
                    {"SessionID": session, "MessageIds": [m["ID"] for m in messages]})
            continue
        if expected <= received:
            if settle_at is None:
                settle_at = time.monotonic() + 4  # one more relay pass
            elif time.monotonic() >= settle_at:
                break
        time.sleep(0.5)
    return received


def test_sigterm_under_load_answers_every_request_it_read(service, session):
    """A stop under load: every request the server read is carried out and
    answered before the process ends, and the stop does not wait out its
    grace. A post that got no answer must not have been stored (a client
    that posts it again would make duplicates)."""
    for _ in range(3):
        channel, (listener,) = setup_channel(service, session)
        outcomes, lock = [], threading.Lock()
        posters = [threading.Thread(target=post_batches,
                                    args=(service, session, channel, outcomes, lock))
                   for _ in range(16)]
        for poster in posters:
            poster.start()
        time.sleep(1.5)
        started = time.monotonic()
        assert service.stop_server() == 0
        stop_seconds = time.monotonic() - started
        for poster in posters:
            poster.join(timeout=60)
        assert not any(poster.is_alive() for poster in posters)

        acknowledged = {e for outcome, batch in outcomes if outcome == "ok" for e in batch}
        unanswered = {e for outcome, batch in outcomes if outcome == "refused" for e in batch}
        assert acknowledged, "no post was acknowledged before the stop"
        assert [b for o, b in outcomes if o == "other"] == []

        service.start_server()
        received = read_everything(service, session, listener, acknowledged)
        assert acknowledged - received == set(), \
            f"{len(acknowledged - received)} acknowledged events lost"
        assert received & unanswered == set(), \
            f"{len(received & unanswered)} events stored without an answer"
        assert received == acknowledged
        assert stop_seconds < 20, f"the stop took {stop_seconds:.1f} s"
