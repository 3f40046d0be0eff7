"""Stopping qoro-server with SIGTERM while clients post loses no acknowledged
event: after a restart every acknowledged event reaches every subscriber."""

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
