"""wake.py NAME PORT_A PORT_B ROUNDS: see run.sh."""
import statistics
import sys
import threading
import time
import uuid

import requests

name, port_a, port_b, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
http = requests.Session()


def call(port, method, body):
    response = http.post(f"http://127.0.0.1:{port}/", params={"cls": "json", "jsonmethod": method},
                         json=body, timeout=60)
    parsed = response.json()
    if "__jsonerror__" in parsed:
        raise SystemExit(f"longpoll: {method}: {parsed['__jsonerror__']}")
    return parsed


session = call(port_a, "ISLogin", {"Username": "demo", "Password": "demo",
                                   "PasswordEncoded": 0})["UserAccount"]["SessionID"]
channel, listener = f"lp_{uuid.uuid4().hex[:8]}", f"lpl_{uuid.uuid4().hex[:8]}"
call(port_a, "RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
call(port_a, "RegisterEventListener", {"SessionID": session, "ListenerName": listener,
                                       "ChannelNames": [channel]})
waits = []
for n in range(rounds):
    answered = {}

    def poll():
        messages = call(port_a, "ReadEvents", {
            "SessionID": session, "ListenerName": listener, "MessageCount": 10,
            "PlexaId": "p", "PlexaName": "longpoll", "ComputerName": "bench",
            "WaitTime": 10})["Messages"]
        answered["at"] = time.monotonic()
        answered["messages"] = messages

    poller = threading.Thread(target=poll)
    poller.start()
    # Into the wait, at a different point of the look interval each round.
    time.sleep(0.05 + (n % 10) * 0.02)
    call(port_b, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                "Events": [f"round-{n}"], "DelayTime": 0})
    posted = time.monotonic()
    poller.join()
    if [m["Content"] for m in answered["messages"]] != [f"round-{n}"]:
        raise SystemExit(f"longpoll: round {n} read {answered['messages']}")
    waits.append((answered["at"] - posted) * 1000)
    call(port_a, "ProcessEvents", {"SessionID": session,
                                   "MessageIds": [m["ID"] for m in answered["messages"]]})
waits.sort()
print(f"longpoll: {name}, post in B to answer in A, ms: p50 {statistics.median(waits):.1f}, "
      f"p90 {waits[int(len(waits) * 0.9) - 1]:.1f}, max {waits[-1]:.1f} ({rounds} rounds)")
