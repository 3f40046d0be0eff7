"""Long polling of ReadEvents (WaitTime) across real qoro-server processes:
a reader waiting in one process gets an event posted through another within
the look-again interval, the per-process cap on waiting calls makes the next
one answer at once, and a stop ends every wait at once."""

import re
import threading
import time
import uuid

import pytest
import requests

from qoro_harness import Service, ServiceGroup, postgresql_available
from test_event_service import json_ok, setup_channel

# How often a waiting reader looks at the store without a notice from its
# own process (cReadWaitRecheck), in seconds.
RECHECK = 0.25
# What a post in another process and the read then take on top of it.
SLACK = 0.5


def post(service, session, channel, texts):
    json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                    "Events": texts, "DelayTime": 0})


def read(service, session, listener, wait, client="poller"):
    """ReadEvents with WaitTime; returns (messages, seconds it took)."""
    started = time.monotonic()
    parsed = json_ok(service, "ReadEvents",
                     {"SessionID": session, "ListenerName": listener, "MessageCount": 10,
                      "PlexaId": client, "PlexaName": "e2e", "ComputerName": "host",
                      "WaitTime": wait})
    return parsed["Messages"], time.monotonic() - started


class Poll:
    """One ReadEvents with WaitTime on a thread of its own."""

    def __init__(self, service, session, listener, wait, client="poller"):
        self.result = None
        self.answered_at = None
        self.error = None

        def run():
            try:
                self.result = read(service, session, listener, wait, client)
                self.answered_at = time.monotonic()
            except (AssertionError, requests.RequestException) as e:
                self.error = e

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def join(self, timeout=60):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the long poll never answered"
        assert self.error is None, self.error
        return self.result


def waiting_readers(service):
    text = requests.get(service.url, params={"cls": "metrics"}, timeout=60).text
    return int(re.search(r"^qoro_waiting_readers (\d+)$", text, re.M).group(1))


def wait_until_waiting(service, count, timeout=30, interval=0.02):
    deadline = time.monotonic() + timeout
    while waiting_readers(service) != count:
        assert time.monotonic() < deadline, f"never {count} waiting readers"
        time.sleep(interval)


def test_a_post_through_another_process_ends_the_wait_within_the_interval():
    group = ServiceGroup("sqlite", count=2).start()
    try:
        waiter, poster = group.services
        session = group.login()
        channel, (listener,) = setup_channel(waiter, session)
        poll = Poll(waiter, session, listener, wait=15)
        wait_until_waiting(waiter, 1)
        time.sleep(1)
        post(poster, session, channel, ["from-the-other-process"])
        posted_at = time.monotonic()
        messages, took = poll.join()
        assert [m["Content"] for m in messages] == ["from-the-other-process"]
        assert took > 1
        assert poll.answered_at - posted_at < RECHECK + SLACK
    finally:
        group.stop()


# On PostgreSQL a post through another process wakes the waiter by NOTIFY
# at its commit: far sooner than the waiter's next look, which comes at
# least RECHECK after its wait began. WOKEN is the loose bound between the
# two (the speed itself is a benchmark's: bench/e2e, E2E_WAIT_TIME).
WOKEN = 0.15


@pytest.mark.skipif(not postgresql_available(),
                    reason="the private PostgreSQL server is not running")
def test_on_postgresql_a_post_through_another_process_wakes_the_wait_at_once():
    group = ServiceGroup("postgresql", count=2).start()
    try:
        waiter, poster = group.services
        session = group.login()
        channel, (listener,) = setup_channel(waiter, session)
        for round_ in range(3):
            poll = Poll(waiter, session, listener, wait=15)
            # The post comes at once after the wait began, well before the
            # waiter's first look.
            wait_until_waiting(waiter, 1, interval=0.005)
            post(poster, session, channel, [f"round-{round_}"])
            posted_at = time.monotonic()
            messages, _ = poll.join()
            assert [m["Content"] for m in messages] == [f"round-{round_}"]
            woken_in = poll.answered_at - posted_at
            assert woken_in < WOKEN, f"answered {woken_in * 1000:.0f} ms after the post"
            json_ok(waiter, "ProcessEvents", {"SessionID": session,
                                              "MessageIds": [m["ID"] for m in messages]})
    finally:
        group.stop()


def capped_service(cap):
    service = Service("sqlite")
    with open(service.dir / "LocalKeepra.ini", "a") as ini:
        ini.write(f"[EventService]\nMaxWaitingReads={cap}\n")
    return service.start()


def test_past_the_cap_a_call_answers_at_once_and_the_waiting_one_still_wakes():
    service = capped_service(1)
    try:
        session = service.login()
        channel, (listener,) = setup_channel(service, session)
        first = Poll(service, session, listener, wait=15)
        wait_until_waiting(service, 1)
        messages, took = read(service, session, listener, wait=15, client="second")
        assert messages == [] and took < 2
        assert first.thread.is_alive()
        post(service, session, channel, ["for-the-first"])
        messages, _ = first.join()
        assert [m["Content"] for m in messages] == ["for-the-first"]
        assert waiting_readers(service) == 0
    finally:
        service.stop()


def test_a_stop_ends_every_wait_at_once():
    service = Service("sqlite").start()
    try:
        session = service.login()
        _, (listener,) = setup_channel(service, session)
        polls = [Poll(service, session, listener, wait=20, client=f"c{i}") for i in range(3)]
        wait_until_waiting(service, 3)
        stopping_at = time.monotonic()
        assert service.stop_server() == 0
        stopped_in = time.monotonic() - stopping_at
        for poll in polls:
            messages, _ = poll.join()
            assert messages == []
        assert stopped_in < 5, f"the stop took {stopped_in:.1f} s"
    finally:
        service.stop()


def test_wait_time_outside_its_range_is_refused_by_name():
    service = Service("sqlite").start()
    try:
        session = service.login()
        _, (listener,) = setup_channel(service, session)
        for wait in (-1, 21):
            response, parsed = service.json("ReadEvents", {
                "SessionID": session, "ListenerName": listener, "MessageCount": 10,
                "PlexaId": "p", "PlexaName": "e2e", "ComputerName": "host", "WaitTime": wait})
            assert parsed["__jsonerror__"] == "Parameter 'WaitTime' must be from 0 to 20 seconds"
        messages, took = read(service, session, listener, wait=0)
        assert messages == [] and took < 2
        peeked = json_ok(service, "PeekEvents", {"SessionID": session, "ListenerName": listener,
                                                 "MessageCount": 5})
        assert peeked["Messages"] == []
    finally:
        service.stop()
