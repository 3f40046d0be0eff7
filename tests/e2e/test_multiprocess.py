"""Three qoro-server processes on one event store, under load, with one of
them killed (SIGKILL) and started again, and on Galera one database node
killed and started again as well. Afterwards the listeners are drained and
the whole history is checked:
  - every acknowledged post reached every listener;
  - no event reached one listener twice (two copies of one post);
  - no event copy was held by two clients;
  - no copy that a ProcessEvents call acknowledged was handed out again;
  - nothing was delivered that nobody posted.

Posters and readers are spread over the three servers; a reader whose server
is down reads through another one with the same client identity (and so
gets the events it holds again). QORO_MULTIPROC_SECONDS sets the length of
the load (default 60)."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
import uuid
from collections import defaultdict

import pytest
import requests

from qoro_harness import (ServiceGroup, fbserver_available, galera_available,
                          mysql_available, postgresql_available)

LOAD_SECONDS = float(os.environ.get("QORO_MULTIPROC_SECONDS", "60"))
DRAIN_SECONDS = 180
CALL_TIMEOUT = 30
BATCH = 10
POSTERS_PER_SERVER = 2
READERS_PER_LISTENER = 3
# The relay runs every three seconds; reads that come back empty for this
# long after the load mean nothing more is on its way.
QUIET_SECONDS = 10

ENGINES = {
    "sqlite": lambda: True,
    "mariadb": mysql_available,
    "galera": galera_available,
    "fbserver": fbserver_available,
    "postgresql": postgresql_available,
}


def call(service, method, body, failures=None):
    """The parsed answer of a JSON call, or None when the server could not be
    reached or answered with an error (the outcome is then unknown). Why a
    call failed is appended to `failures` when given."""
    def failed(reason):
        if failures is not None:
            failures.append(reason)
        return None

    if not service.running:
        return failed("the server process is not running")
    try:
        response = requests.post(
            service.url, params={"cls": "json", "jsonmethod": method}, json=body,
            timeout=CALL_TIMEOUT)
        parsed = response.json()
    except (requests.RequestException, ValueError) as error:
        return failed(f"{type(error).__name__}: {error}")
    if response.status_code != 200 or not isinstance(parsed, dict) or "__jsonerror__" in parsed:
        return failed(f"HTTP {response.status_code}: {response.text[:300]}")
    return parsed


class History:
    """What the clients saw, guarded by one lock."""

    def __init__(self, listeners):
        self.lock = threading.Lock()
        self.acknowledged = set()  # payloads whose PostEvents succeeded
        self.attempted = set()     # payloads of every PostEvents sent
        # listener -> payload -> copy ids it arrived as
        self.copies = {name: defaultdict(set) for name in listeners}
        self.holders = defaultdict(set)  # copy id -> client identities that read it
        self.processed = set()           # copy ids whose ProcessEvents succeeded
        self.reread_after_processed = set()
        self.last_delivery = time.monotonic()

    def record_read(self, listener, client, messages):
        with self.lock:
            for message in messages:
                self.copies[listener][message["Content"]].add(message["ID"])
                self.holders[message["ID"]].add(client)
                if message["ID"] in self.processed:
                    self.reread_after_processed.add(message["ID"])
            if messages:
                self.last_delivery = time.monotonic()


def poster(group, index, channel, session, history, stop):
    services = group.services
    service = services[index % len(services)]
    while not stop.is_set():
        batch = [f"{index}-{uuid.uuid4().hex}" for _ in range(BATCH)]
        with history.lock:
            history.attempted.update(batch)
        answer = call(service, "PostEvents",
                      {"SessionID": session, "ChannelName": channel, "Events": batch,
                       "DelayTime": 0})
        if answer == {}:
            with history.lock:
                history.acknowledged.update(batch)
        stop.wait(0.3 if answer is not None else 1.0)


def read_once(group, preferred, listener, client, session, history):
    """One read and process by `client`, through its own server or, when that
    is down, the next one up. Returns how many messages came, or None when
    no server answered."""
    services = group.services
    for step in range(len(services)):
        service = services[(preferred + step) % len(services)]
        answer = call(service, "ReadEvents",
                      {"SessionID": session, "ListenerName": listener, "MessageCount": 200,
                       "PlexaId": client, "PlexaName": "mp", "ComputerName": "e2e"})
        if answer is None:
            continue
        messages = answer["Messages"]
        history.record_read(listener, client, messages)
        if messages:
            ids = [m["ID"] for m in messages]
            if call(service, "ProcessEvents", {"SessionID": session, "MessageIds": ids}) == {}:
                with history.lock:
                    history.processed.update(ids)
        return len(messages)
    return None


def reader(group, preferred, listener, client, session, history, stop):
    while not stop.is_set():
        count = read_once(group, preferred, listener, client, session, history)
        if not count:
            stop.wait(0.5)


def process_alive(pid):
    """True while `pid` runs; a zombie waiting for its parent counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class GaleraNode:
    """One node of the cluster that scripts/lib/servers.sh started."""

    def __init__(self, index):
        self.config = os.environ["QORO_TEST_GALERA_CONFIGS"].split(",")[index]
        self.socket = os.environ["QORO_TEST_GALERA_SOCKETS"].split(",")[index]
        text = open(self.config).read()
        self.pid_file = re.search(r"^pid-file=(.*)$", text, re.M).group(1)
        self.process = None

    def kill(self):
        pid = int(open(self.pid_file).read().strip())
        os.kill(pid, signal.SIGKILL)
        # A new node started while the old one still holds its ports or
        # its data files fails at once: wait until it is gone (or a zombie).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and process_alive(pid):
            time.sleep(0.2)

    def start(self):
        mariadbd = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
        # A session of its own, so that the node outlives this test run;
        # stop_test_servers stops it through its pid file.
        self.process = subprocess.Popen([mariadbd, f"--defaults-file={self.config}"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)

    def status(self, name):
        """The value of the node's status variable `name`, or None when the
        node does not answer."""
        client = shutil.which("mariadb") or shutil.which("mysql")
        result = subprocess.run(
            [client, "--no-defaults", f"--socket={self.socket}", "-uroot", "-N", "-B", "-e",
             f"SHOW STATUS LIKE '{name}'"], capture_output=True, text=True)
        fields = result.stdout.split()
        return fields[-1] if result.returncode == 0 and len(fields) == 2 else None

    def ready(self):
        return self.status("wsrep_ready") == "ON"

    def wait_synced(self, timeout):
        """None once the node is in step with the cluster (a donor is not
        until its state transfer ended), else the state it stayed in."""
        deadline = time.monotonic() + timeout
        while True:
            state = self.status("wsrep_local_state_comment")
            if state == "Synced":
                return None
            if time.monotonic() > deadline:
                return state
            time.sleep(1)

    def wait_ready(self, timeout, attempt_seconds=90):
        """True once the node is back in the cluster. A start that failed (a
        port not yet free, say) is tried again; so is one still not in the
        cluster after `attempt_seconds`: a joiner whose state transfer failed
        logs "restart required" and may linger without exiting."""
        deadline = time.monotonic() + timeout
        attempt_ends = time.monotonic() + attempt_seconds
        while time.monotonic() < deadline:
            if self.ready():
                return True
            exited = self.process is not None and self.process.poll() is not None
            if exited or time.monotonic() > attempt_ends:
                self.stop_started()
                time.sleep(2)
                self.start()
                attempt_ends = time.monotonic() + attempt_seconds
            time.sleep(1)
        return False

    def stop_started(self):
        """SIGKILLs the node this object started, if it still runs, and waits
        until it is gone."""
        if self.process is None or self.process.poll() is not None:
            return
        self.process.kill()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass


def disturb(group, node, stop):
    """A third of the way in, SIGKILL server 1 and start it again; on Galera
    (`node` is its node 2, under server 2), two thirds of the way in, SIGKILL
    that node and start it again."""
    if stop.wait(LOAD_SECONDS / 3):
        return
    victim = group.services[1]
    victim.stop_server(signal.SIGKILL)
    stop.wait(3)
    victim.start_server()
    if node is None or stop.wait(LOAD_SECONDS / 3):
        return
    node.kill()
    stop.wait(3)
    node.start()


def wait_answering(service, session, channel, timeout):
    """None once `service` answers a call that needs its database (the
    channel exists already, so registering it again changes nothing);
    otherwise why it did not, with the end of its log."""
    failures = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if call(service, "RegisterEventChannel",
                {"SessionID": session, "ChannelName": channel}, failures) == {}:
            return None
        time.sleep(1)
    logs = sorted((service.root / "Log").glob("*.log"))
    tail = logs[-1].read_text(errors="replace").splitlines()[-15:] if logs else []
    return "last failures: " + " | ".join(failures[-3:]) + "\nlog:\n" + "\n".join(tail)


def drain(group, readers, session, history):
    """Reads with every client identity until every acknowledged post reached
    every listener and nothing has come for QUIET_SECONDS, or DRAIN_SECONDS
    passed."""
    deadline = time.monotonic() + DRAIN_SECONDS
    while time.monotonic() < deadline:
        for preferred, listener, client in readers:
            while read_once(group, preferred, listener, client, session, history):
                pass
        with history.lock:
            complete = all(history.acknowledged <= set(copies)
                           for copies in history.copies.values())
            quiet = time.monotonic() - history.last_delivery >= QUIET_SECONDS
        if complete and quiet:
            return
        time.sleep(1)


@pytest.fixture(params=list(ENGINES))
def group(request):
    if not ENGINES[request.param]():
        pytest.skip(f"no {request.param} server is running")
    # Servers 0 and 1 have no NodeID and so share one system client (as
    # children of one hosting server do); server 2 has its own.
    services = ServiceGroup(request.param, 3, node_ids=[None, None, "mp-node-2"]).start()
    yield services
    services.stop()
    if request.param == "galera":
        for index in range(3):
            node = GaleraNode(index)
            if not node.ready():
                node.start()
            assert node.wait_ready(300), f"Galera node {index} did not come back"


def test_three_servers_on_one_store_deliver_every_event_once(group):
    engine = group.engine
    session = group.login()
    front = group.services[0]
    channel = f"mp_{uuid.uuid4().hex[:8]}"
    listeners = [f"mp_ls{i}_{uuid.uuid4().hex[:8]}" for i in range(2)]
    assert call(front, "RegisterEventChannel",
                {"SessionID": session, "ChannelName": channel}) == {}
    for listener in listeners:
        assert call(front, "RegisterEventListener",
                    {"SessionID": session, "ListenerName": listener,
                     "ChannelNames": [channel]}) == {}

    history = History(listeners)
    readers = [(i % 3, listener, f"{listener}-r{i}")
               for listener in listeners for i in range(READERS_PER_LISTENER)]
    stop = threading.Event()
    threads = [threading.Thread(target=poster, args=(group, i, channel, session, history, stop))
               for i in range(POSTERS_PER_SERVER * len(group.services))]
    threads += [threading.Thread(target=reader,
                                 args=(group, preferred, listener, client, session, history, stop))
                for preferred, listener, client in readers]
    # One object for the node, so that waiting for it may start again what
    # the disturber started.
    galera_node = GaleraNode(2) if engine == "galera" else None
    disturber = threading.Thread(target=disturb, args=(group, galera_node, stop))
    for thread in threads + [disturber]:
        thread.start()
    time.sleep(LOAD_SECONDS)
    stop.set()
    for thread in threads + [disturber]:
        thread.join(timeout=CALL_TIMEOUT * 3)
    if engine == "galera":
        assert galera_node.wait_ready(300), "the killed Galera node did not come back"
        # The node that served as the donor of the state transfer holds its
        # tables read-only until the transfer ends: the servers need every
        # node in step again.
        for index in range(3):
            state = GaleraNode(index).wait_synced(300)
            assert state is None, f"Galera node {index} stayed {state!r}"
    for index, service in enumerate(group.services):
        if not service.running:
            service.start_server()
        # A server whose database went away serves again once it is back.
        why = wait_answering(service, session, channel, 120)
        assert why is None, f"server {index} does not answer: {why}"

    drain(group, readers, session, history)

    assert len(history.acknowledged) > 100, "too little load was acknowledged"
    problems = []
    for listener, copies in history.copies.items():
        missing = history.acknowledged - set(copies)
        if missing:
            problems.append(f"{listener}: {len(missing)} of {len(history.acknowledged)} "
                            "acknowledged events never arrived")
        twice = {payload: ids for payload, ids in copies.items() if len(ids) > 1}
        if twice:
            problems.append(f"{listener}: {len(twice)} events arrived as more than one copy "
                            f"(e.g. {next(iter(twice.items()))})")
        phantom = set(copies) - history.attempted
        if phantom:
            problems.append(f"{listener}: {len(phantom)} events arrived that nobody posted")
    shared = {copy: clients for copy, clients in history.holders.items() if len(clients) > 1}
    if shared:
        problems.append(f"{len(shared)} event copies were held by two clients "
                        f"(e.g. {next(iter(shared.items()))})")
    if history.reread_after_processed:
        problems.append(f"{len(history.reread_after_processed)} copies came back after "
                        "ProcessEvents had acknowledged them")
    summary = (f"{engine}: {len(history.acknowledged)} events acknowledged of "
               f"{len(history.attempted)} posted, "
               f"{sum(len(ids) for c in history.copies.values() for ids in c.values())} "
               "copies read")
    print(summary)
    assert not problems, summary + "\n" + "\n".join(problems)


# The dead-letter phase: readers that never process some events, a lock
# time-out of two seconds and a limit of two deliveries. Each such event must
# end in the dead-letter listener once, and be processed there once; every
# other event is processed once in its own listener.
DEAD_LETTER_INI = "[EventWorker]\nLockTimeOut=2\nUnlockInterval=1\n"
DEAD_LETTER_EVENTS = 90
DEAD_LETTER_SECONDS = 120
# Once everything is done, readers go on this long, to see anything that
# would come back a second time.
DEAD_LETTER_AFTERMATH = 8


@pytest.fixture(params=list(ENGINES))
def dead_letter_group(request):
    if not ENGINES[request.param]():
        pytest.skip(f"no {request.param} server is running")
    services = ServiceGroup(request.param, 3, node_ids=[None, None, "mp-node-2"],
                            local_ini=DEAD_LETTER_INI).start()
    yield services
    services.stop()


class DeadLetterHistory:
    """Reads and acknowledged marks per listener, guarded by one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        # listener -> payload -> {(copy id, DeliveryCount) as read}
        self.reads = defaultdict(lambda: defaultdict(set))
        # listener -> payload -> how many ProcessEvents calls acknowledged it
        self.processed = defaultdict(lambda: defaultdict(int))
        self.missing_count = 0  # messages read without a DeliveryCount


def dead_letter_reader(group, preferred, listener, client, session, history, stop, keeps):
    """Reads `listener` through server `preferred` and processes what it
    reads, except the payloads for which keeps(payload) is true: those it
    holds until their lock times out."""
    service = group.services[preferred]
    while not stop.is_set():
        answer = call(service, "ReadEvents",
                      {"SessionID": session, "ListenerName": listener, "MessageCount": 20,
                       "PlexaId": client, "PlexaName": "dl", "ComputerName": "e2e",
                       "WithDeliveryCount": True})
        messages = answer["Messages"] if answer else []
        done = [m for m in messages if not keeps(m["Content"])]
        with history.lock:
            for m in messages:
                if "DeliveryCount" not in m:
                    history.missing_count += 1
                history.reads[listener][m["Content"]].add((m["ID"], m.get("DeliveryCount")))
        if done and call(service, "ProcessEvents",
                         {"SessionID": session, "MessageIds": [m["ID"] for m in done]}) == {}:
            with history.lock:
                for m in done:
                    history.processed[listener][m["Content"]] += 1
        if not done:
            stop.wait(0.3)


def test_dead_letter_phase_moves_each_unprocessed_event_once(dead_letter_group):
    group = dead_letter_group
    session = group.login()
    front = group.services[0]
    suffix = uuid.uuid4().hex[:8]
    channel, listener, dead = f"dl_{suffix}", f"dl_ls_{suffix}", f"dl_dead_{suffix}"
    assert call(front, "RegisterEventChannel",
                {"SessionID": session, "ChannelName": channel}) == {}
    assert call(front, "RegisterEventListener",
                {"SessionID": session, "ListenerName": listener, "ChannelNames": [channel],
                 "MaxDeliveries": 2, "DeadLetterListener": dead}) == {}
    payloads = [("poison-" if i % 3 == 0 else "ok-") + f"{i}-{uuid.uuid4().hex[:6]}"
                for i in range(DEAD_LETTER_EVENTS)]
    for start in range(0, len(payloads), BATCH):
        service = group.services[(start // BATCH) % len(group.services)]
        assert call(service, "PostEvents",
                    {"SessionID": session, "ChannelName": channel,
                     "Events": payloads[start:start + BATCH], "DelayTime": 0}) == {}
    poison = {p for p in payloads if p.startswith("poison-")}
    fine = set(payloads) - poison

    history = DeadLetterHistory()
    stop = threading.Event()
    threads = []
    for index in range(len(group.services)):
        for n in range(2):
            threads.append(threading.Thread(target=dead_letter_reader, args=(
                group, index, listener, f"r{index}-{n}", session, history, stop,
                lambda payload: payload.startswith("poison-"))))
        threads.append(threading.Thread(target=dead_letter_reader, args=(
            group, index, dead, f"d{index}", session, history, stop, lambda payload: False)))
    for thread in threads:
        thread.start()

    def everything_done():
        with history.lock:
            return (all(history.processed[listener][p] for p in fine)
                    and all(history.processed[dead][p] for p in poison))

    deadline = time.monotonic() + DEAD_LETTER_SECONDS
    while time.monotonic() < deadline and not everything_done():
        time.sleep(0.5)
    time.sleep(DEAD_LETTER_AFTERMATH)
    stop.set()
    for thread in threads:
        thread.join(timeout=CALL_TIMEOUT * 2)

    problems = []
    with history.lock:
        for p in fine:
            if history.processed[listener][p] != 1:
                problems.append(f"{p} processed {history.processed[listener][p]} times")
            if p in history.reads[dead]:
                problems.append(f"{p}, processed in time, reached the dead-letter listener")
        for p in poison:
            if history.processed[dead][p] != 1:
                problems.append(f"{p} processed {history.processed[dead][p]} times as a dead "
                                "letter")
            handed_out = {count for _, count in history.reads[listener][p]}
            if not handed_out or max(handed_out) > 2:
                problems.append(f"{p} handed out as {sorted(handed_out)} in its listener")
            ids = {copy for copy, _ in history.reads[listener][p] | history.reads[dead][p]}
            if len(ids) != 1:
                problems.append(f"{p} came as {len(ids)} copies")
            first_dead_read = min((count for _, count in history.reads[dead][p]), default=None)
            if first_dead_read != 3:
                problems.append(f"{p} first read as a dead letter with count {first_dead_read}")
        if history.missing_count:
            problems.append(f"{history.missing_count} messages came without DeliveryCount")
    summary = (f"{group.engine}: {len(fine)} events processed in time, {len(poison)} never "
               "processed by their readers")
    print(summary)
    assert not problems, summary + "\n" + "\n".join(problems[:20])
