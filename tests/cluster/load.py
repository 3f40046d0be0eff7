"""The load clients of a cluster run, inside the clients' namespace.

  load.py setup  --servers U,U,U --channel C --listeners L,L
  load.py load   --servers ... --history FILE --seconds N
  load.py drain  --servers ... --history FILE --min-seconds N --quiet-seconds Q

setup logs in and registers the channel and the listeners (through any
server that answers, retrying for a bounded time). load runs posters (one
or more per server) and readers (several per listener, each its own client
identity, each preferring one server and moving on to the next when a call
fails) for N seconds, or until SIGTERM. drain reads with every reader identity (so that each
gets the events it holds again) until nothing has come for Q seconds, and
at least N seconds have passed, so that every lock left behind ran out.

Every call is written to the history (checker.py describes its form)
before it is sent and when it ends.
"""

import argparse
import itertools
import json
import os
import random
import signal
import sys
import threading
import time

import requests

CONNECT_TIMEOUT = 3
BATCH = 5
READ_COUNT = 100


class History:
    def __init__(self, path):
        self.file = open(path, "a")
        self.lock = threading.Lock()
        self.ids = itertools.count(1)
        self.prefix = f"{os.getpid()}"

    def next_id(self):
        with self.lock:
            return next(self.ids)

    def write(self, **record):
        record["t"] = time.monotonic()
        with self.lock:
            self.file.write(json.dumps(record) + "\n")
            self.file.flush()


class Caller:
    def __init__(self, servers, timeout):
        self.servers = servers
        self.timeout = timeout
        self.session = None
        self.local = threading.local()

    def http(self):
        if not hasattr(self.local, "session"):
            self.local.session = requests.Session()
        return self.local.session

    def call(self, server, method, body):
        """("ok", answer) | ("fail", why) | ("info", why). "fail" only when the
        request certainly never reached the server (no connection)."""
        try:
            response = self.http().post(
                self.servers[server], params={"cls": "json", "jsonmethod": method},
                json=body, timeout=(CONNECT_TIMEOUT, self.timeout))
        except (requests.exceptions.ConnectTimeout, requests.exceptions.ConnectionError) as e:
            # A refused or unanswered connect never sent the request; any
            # other connection error may have come after sending it.
            text = str(e)
            if isinstance(e, requests.exceptions.ConnectTimeout) or (
                    "NewConnectionError" in text or "Connection refused" in text):
                self.local.session = requests.Session()
                return "fail", type(e).__name__
            self.local.session = requests.Session()
            return "info", type(e).__name__
        except requests.RequestException as e:
            self.local.session = requests.Session()
            return "info", type(e).__name__
        try:
            parsed = response.json()
        except ValueError:
            return "info", f"HTTP {response.status_code}, not JSON"
        if response.status_code != 200 or not isinstance(parsed, dict) or "__jsonerror__" in parsed:
            error = parsed.get("__jsonerror__") if isinstance(parsed, dict) else None
            return "info", f"HTTP {response.status_code}: {str(error)[:200]}"
        return "ok", parsed


def login(caller, deadline):
    while time.monotonic() < deadline:
        for server in range(len(caller.servers)):
            result, answer = caller.call(server, "ISLogin", {
                "Username": "demo", "Password": "demo", "PasswordEncoded": 0})
            if result == "ok":
                return answer["UserAccount"]["SessionID"]
        time.sleep(1)
    raise SystemExit("no server answered the login")


def setup(args):
    caller = Caller(args.servers, 20)
    deadline = time.monotonic() + args.wait_seconds
    session = login(caller, deadline)
    calls = [("RegisterEventChannel", {"SessionID": session, "ChannelName": args.channel})]
    calls += [("RegisterEventListener", {"SessionID": session, "ListenerName": listener,
                                         "ChannelNames": [args.channel]})
              for listener in args.listeners]
    for method, body in calls:
        while True:
            if any(caller.call(s, method, body)[0] == "ok" for s in range(len(args.servers))):
                break
            if time.monotonic() > deadline:
                raise SystemExit(f"{method} found no server that answers")
            time.sleep(1)
    print(session)


def wait_answering(caller, session, channel, deadline):
    """Waits until every server answers a call that needs its database."""
    for server in range(len(caller.servers)):
        while caller.call(server, "RegisterEventChannel",
                          {"SessionID": session, "ChannelName": channel})[0] != "ok":
            if time.monotonic() > deadline:
                print(f"server {server} does not answer", file=sys.stderr)
                break
            time.sleep(1)


def poster(caller, history, session, channel, index, stop):
    server = index % len(caller.servers)
    proc = f"p{index}"
    seq = 0
    while not stop.is_set():
        events = [f"e{index}-{seq}-{k}" for k in range(BATCH)]
        seq += 1
        call_id = history.next_id()
        history.write(op="post", type="invoke", id=call_id, proc=proc, server=server,
                      events=events)
        result, detail = caller.call(server, "PostEvents", {
            "SessionID": session, "ChannelName": channel, "Events": events, "DelayTime": 0})
        if result == "ok" and detail != {}:
            result, detail = "info", f"unexpected answer {str(detail)[:100]}"
        history.write(op="post", type=result, id=call_id, proc=proc, server=server,
                      error=None if result == "ok" else detail)
        if result != "ok":
            stop.wait(0.5)
        else:
            stop.wait(0.05)


class Reader:
    def __init__(self, caller, history, session, listener, client, preferred, abandon=0.0,
                 seed=0):
        # With probability `abandon` a batch is left unprocessed and the
        # reader goes quiet for a while, as a reader that crashed would: its
        # locks must run out before another reader gets those events.
        self.abandon = abandon
        self.random = random.Random(f"{seed}-{client}")
        self.caller = caller
        self.history = history
        self.session = session
        self.listener = listener
        self.client = client
        self.server = preferred

    def once(self):
        """Reads and processes one batch; how many messages came (None when
        the read failed, after which the next server is tried)."""
        call_id = self.history.next_id()
        self.history.write(op="read", type="invoke", id=call_id, proc=self.client,
                           client=self.client, listener=self.listener, server=self.server)
        result, answer = self.caller.call(self.server, "ReadEvents", {
            "SessionID": self.session, "ListenerName": self.listener, "MessageCount": READ_COUNT,
            "PlexaId": self.client, "PlexaName": "cluster", "ComputerName": "clients"})
        if result != "ok":
            self.history.write(op="read", type=result, id=call_id, proc=self.client,
                               client=self.client, listener=self.listener, server=self.server,
                               error=answer)
            self.server = (self.server + 1) % len(self.caller.servers)
            return None
        messages = [[m["ID"], m["Content"]] for m in answer.get("Messages", [])]
        self.history.write(op="read", type="ok", id=call_id, proc=self.client,
                           client=self.client, listener=self.listener, server=self.server,
                           messages=messages)
        if messages and self.random.random() < self.abandon:
            self.history.write(op="abandon", type="info", id=call_id, proc=self.client,
                               client=self.client)
            return -1
        if messages:
            copies = [m[0] for m in messages]
            call_id = self.history.next_id()
            self.history.write(op="process", type="invoke", id=call_id, proc=self.client,
                               client=self.client, server=self.server, copies=copies)
            result, answer = self.caller.call(self.server, "ProcessEvents", {
                "SessionID": self.session, "MessageIds": copies})
            self.history.write(op="process", type=result, id=call_id, proc=self.client,
                               client=self.client, server=self.server,
                               error=None if result == "ok" else answer)
            if result != "ok":
                self.server = (self.server + 1) % len(self.caller.servers)
        return len(messages)


def readers(args, caller, history, session, abandon=0.0):
    return [Reader(caller, history, session, listener, f"{listener}-r{i}", i % len(args.servers),
                   abandon, args.seed)
            for listener in args.listeners for i in range(args.readers)]


def load(args):
    caller = Caller(args.servers, args.timeout)
    history = History(args.history)
    stop = threading.Event()

    def read_loop(reader):
        while not stop.is_set():
            count = reader.once()
            if count == -1:
                stop.wait(args.abandon_seconds)
            elif not count:
                stop.wait(0.3)

    threads = [threading.Thread(target=poster, daemon=True,
                                args=(caller, history, args.session, args.channel, i, stop))
               for i in range(args.posters)]
    threads += [threading.Thread(target=read_loop, args=(r,), daemon=True)
                for r in readers(args, caller, history, args.session, args.abandon)]
    # The run ends the load early with SIGTERM once its faults are over.
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    for thread in threads:
        thread.start()
    stop.wait(args.seconds)
    stop.set()
    for thread in threads:
        thread.join(timeout=args.timeout + CONNECT_TIMEOUT + 5)


def drain(args):
    caller = Caller(args.servers, args.timeout)
    history = History(args.history)
    start = time.monotonic()
    deadline = start + args.max_seconds
    wait_answering(caller, args.session, args.channel, deadline)
    group = readers(args, caller, history, args.session)
    last = time.monotonic()
    while time.monotonic() < deadline:
        for reader in group:
            while True:
                count = reader.once()
                if count:
                    last = time.monotonic()
                else:
                    break
        now = time.monotonic()
        if now - start >= args.min_seconds and now - last >= args.quiet_seconds:
            return
        time.sleep(1)
    print("the drain did not become quiet in time", file=sys.stderr)


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["setup", "load", "drain"])
    parser.add_argument("--servers", required=True, type=lambda s: s.split(","))
    parser.add_argument("--channel", required=True)
    parser.add_argument("--listeners", required=True, type=lambda s: s.split(","))
    parser.add_argument("--session")
    parser.add_argument("--history")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--posters", type=int, default=3)
    parser.add_argument("--readers", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=15)
    parser.add_argument("--wait-seconds", type=float, default=120)
    parser.add_argument("--min-seconds", type=float, default=0)
    parser.add_argument("--quiet-seconds", type=float, default=10)
    parser.add_argument("--max-seconds", type=float, default=300)
    parser.add_argument("--abandon", type=float, default=0.0,
                        help="probability that a reader leaves a batch unprocessed")
    parser.add_argument("--abandon-seconds", type=float, default=15,
                        help="how long such a reader then stays quiet")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    {"setup": setup, "load": load, "drain": drain}[args.mode](args)


if __name__ == "__main__":
    main(sys.argv[1:])
