"""Three qoro-server processes, one on each node of the Galera cluster, under
concurrent PostEvents, ReadEvents and ProcessEvents load on one listener
whose readers are spread across the three nodes. Two nodes that change the
same rows at once make the cluster give one of the transactions up (a
certification conflict, reported as deadlock 1213), as does InnoDB between
two readers on one node; every such transaction must run again inside the
server, so that:
  - no call answers a database error (deadlock, lock wait, conflict, or the
    error of an exhausted retry budget);
  - every acknowledged post reaches the listener, none twice, and no copy is
    held by two clients.
Small batches and many calls make the conflicts frequent. QORO_GALERA_LOAD_SECONDS
sets the length of the load (default 30)."""

import os
import threading
import time
import uuid
from collections import defaultdict

import pytest
import requests

from qoro_harness import ServiceGroup, galera_available

LOAD_SECONDS = float(os.environ.get("QORO_GALERA_LOAD_SECONDS", "30"))
DRAIN_SECONDS = 40
CALL_TIMEOUT = 30
POSTERS_PER_SERVER = 2
READERS_PER_SERVER = 3
POST_BATCH = 3
READ_BATCH = 2
QUIET_SECONDS = 8

pytestmark = pytest.mark.skipif(not galera_available(), reason="no Galera cluster is running")


class Calls:
    """Every answer that was not a success, and what the clients saw, under
    one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.failures = defaultdict(list)  # method -> failure texts
        self.counts = defaultdict(int)     # method -> calls made
        self.acknowledged = set()
        self.attempted = set()
        self.copies = defaultdict(set)     # payload -> copy ids
        self.holders = defaultdict(set)    # copy id -> clients that read it
        self.spread_clients = set()
        self.last_delivery = time.monotonic()

    def call(self, service, method, body):
        """The parsed answer, or None after recording why the call failed."""
        with self.lock:
            self.counts[method] += 1
        try:
            response = requests.post(service.url, params={"cls": "json", "jsonmethod": method},
                                     json=body, timeout=CALL_TIMEOUT)
            parsed = response.json()
        except (requests.RequestException, ValueError) as error:
            reason = f"{type(error).__name__}: {error}"
        else:
            if response.status_code == 200 and isinstance(parsed, dict) and \
                    "__jsonerror__" not in parsed:
                return parsed
            reason = f"HTTP {response.status_code}: {response.text[:400]}"
        with self.lock:
            self.failures[method].append(reason)
        return None


def poster(calls, service, index, channel, session, stop):
    while not stop.is_set():
        batch = [f"{index}-{uuid.uuid4().hex}" for _ in range(POST_BATCH)]
        with calls.lock:
            calls.attempted.update(batch)
        answer = calls.call(service, "PostEvents",
                            {"SessionID": session, "ChannelName": channel, "Events": batch,
                             "DelayTime": 0})
        if answer == {}:
            with calls.lock:
                calls.acknowledged.update(batch)
        stop.wait(0.05)


def read_once(calls, service, listener, client, session, delay_first=False):
    answer = calls.call(service, "ReadEvents",
                        {"SessionID": session, "ListenerName": listener,
                         "MessageCount": READ_BATCH, "PlexaId": client, "PlexaName": "gc",
                         "ComputerName": "e2e"})
    if answer is None:
        return 0
    messages = answer["Messages"]
    with calls.lock:
        for message in messages:
            calls.copies[message["Content"]].add(message["ID"])
            calls.holders[message["ID"]].add(client)
        if messages:
            calls.last_delivery = time.monotonic()
    if messages and delay_first:
        for message in messages:
            calls.call(service, "DelayEvent",
                       {"SessionID": session, "MessageId": message["ID"], "DelayTime": 0})
    if messages:
        calls.call(service, "ProcessEvents",
                   {"SessionID": session, "MessageIds": [m["ID"] for m in messages]})
    return len(messages)


def reader(calls, service, listener, client, session, stop):
    while not stop.is_set():
        if not read_once(calls, service, listener, client, session):
            stop.wait(0.05)


def spread_reader(calls, service, listener, session, barrier, stop):
    """One client whose reads a balancer spreads over the three servers: each
    round a new client identity reads through every server at the same
    moment, so that its first registration happens on three nodes at once,
    and each server's call delays (by nothing) what it got before processing
    it: the same rows change on three nodes at once in statements that run
    alone."""
    round_number = 0
    while not stop.is_set():
        try:
            barrier.wait(timeout=CALL_TIMEOUT)
        except threading.BrokenBarrierError:
            return
        round_number += 1
        client = f"{listener}-spread-{round_number}"
        with calls.lock:
            calls.spread_clients.add(client)
        read_once(calls, service, listener, client, session, delay_first=True)


@pytest.fixture
def group():
    services = ServiceGroup("galera", 3).start()
    yield services
    services.stop()


def test_conflicting_nodes_answer_no_database_error(group):
    session = group.login()
    front = group.services[0]
    calls = Calls()
    channel = f"gc_{uuid.uuid4().hex[:8]}"
    listener = f"gc_ls_{uuid.uuid4().hex[:8]}"
    assert calls.call(front, "RegisterEventChannel",
                      {"SessionID": session, "ChannelName": channel}) == {}
    assert calls.call(front, "RegisterEventListener",
                      {"SessionID": session, "ListenerName": listener,
                       "ChannelNames": [channel]}) == {}

    stop = threading.Event()
    threads = []
    readers = []
    for index, service in enumerate(group.services):
        for i in range(POSTERS_PER_SERVER):
            threads.append(threading.Thread(
                target=poster, args=(calls, service, index * 10 + i, channel, session, stop)))
        for i in range(READERS_PER_SERVER):
            client = f"{listener}-n{index}-r{i}"
            readers.append((service, client))
            threads.append(threading.Thread(
                target=reader, args=(calls, service, listener, client, session, stop)))
    barrier = threading.Barrier(len(group.services))
    threads += [threading.Thread(target=spread_reader,
                                 args=(calls, service, listener, session, barrier, stop))
                for service in group.services]
    for thread in threads:
        thread.start()
    time.sleep(LOAD_SECONDS)
    stop.set()
    barrier.abort()
    for thread in threads:
        thread.join(timeout=CALL_TIMEOUT * 2)

    # Drain: every acknowledged post must arrive, with the same clients (a
    # spread client may hold events that none of its reads of one round had
    # room for: it reads them now).
    readers += [(front, client) for client in sorted(calls.spread_clients)]
    deadline = time.monotonic() + DRAIN_SECONDS
    while time.monotonic() < deadline:
        for service, client in readers:
            while read_once(calls, service, listener, client, session):
                pass
        with calls.lock:
            complete = calls.acknowledged <= set(calls.copies)
            quiet = time.monotonic() - calls.last_delivery >= QUIET_SECONDS
        if complete and quiet:
            break
        time.sleep(0.5)

    summary = (f"{dict(calls.counts)} calls; {len(calls.acknowledged)} events acknowledged "
               f"of {len(calls.attempted)} posted")
    print(summary)
    problems = [f"{method}: {len(texts)} calls failed, e.g. {texts[0]}"
                for method, texts in calls.failures.items()]
    missing = calls.acknowledged - set(calls.copies)
    if missing:
        problems.append(f"{len(missing)} acknowledged events never arrived")
    twice = {payload: ids for payload, ids in calls.copies.items() if len(ids) > 1}
    if twice:
        problems.append(f"{len(twice)} events arrived as more than one copy")
    phantom = set(calls.copies) - calls.attempted
    if phantom:
        problems.append(f"{len(phantom)} events arrived that nobody posted")
    shared = [copy for copy, clients in calls.holders.items() if len(clients) > 1]
    if shared:
        problems.append(f"{len(shared)} event copies were held by two clients")
    assert len(calls.acknowledged) > 100, summary
    assert not problems, summary + "\n" + "\n".join(problems)
