"""The history check of a cluster run.

A history is a list of operations, one JSON object a line, each written when
it happened (time: CLOCK_MONOTONIC seconds, which every process of the
machine shares):
  {"op": "post", "type": "invoke", "id": 7, "proc": "p1", "t": ..., "events": ["e1-7-0", ...]}
  {"op": "post", "type": "ok" | "fail" | "info", "id": 7, "proc": "p1", "t": ...}
  {"op": "read", "type": "invoke", "id": 8, "proc": "r0", "client": "r0", "listener": "L", "t": ...}
  {"op": "read", "type": "ok", "id": 8, ..., "messages": [["<copy id>", "<event>"], ...]}
  {"op": "process", "type": "invoke", "id": 9, ..., "copies": ["<copy id>", ...]}
  {"op": "process", "type": "ok" | "fail" | "info", "id": 9, ...}
"ok" is an answer of success; "fail" a call that certainly did nothing
(the connection was never made, so the request was never sent); "info" a
call of unknown outcome (a time-out, a dropped connection, an error answer:
the server may have committed before it failed). Other lines (the faults,
with "op": "fault") are kept for the reader of the history and ignored here.

Each event, per listener:
  delivered   acknowledged (its post answered ok) and read at least once
  lost        acknowledged and never read
  recovered   its post's outcome was unknown, and it was read
  unexpected  read, but no post of it was sent, or the only posts of it
              certainly did nothing
A copy (one event in one listener, with the server's copy id):
  duplicated  an event arrived as two copies in one listener, or a copy was
              read again after a ProcessEvents of it had answered ok (the
              only rereads allowed: its holder reading it again, and anyone
              after the lock time-out, both also after a ProcessEvents that
              failed or whose outcome is unknown)
  concurrent  a copy read by one client while another still held it: the
  hold        second read answered before the lock time-out had passed since
              the read that gave it to the first.
The check fails on any lost, unexpected, duplicated or concurrent hold.
"""

import json
import sys
from collections import defaultdict
from dataclasses import dataclass, field

FAILING = ("lost", "unexpected", "duplicated", "concurrent_holds")


@dataclass
class Report:
    posted: int = 0          # events in posts sent
    acknowledged: int = 0    # ... whose post answered ok
    unknown: int = 0         # ... whose every post's outcome is unknown
    failed: int = 0          # ... whose post certainly did nothing
    delivered: int = 0       # (event, listener) pairs, as in the table above
    lost: int = 0
    recovered: int = 0
    unexpected: int = 0
    duplicated: int = 0
    concurrent_holds: int = 0
    rereads: int = 0         # allowed rereads (a holder's, or after the lock time-out)
    reads: int = 0
    processed: int = 0       # copies whose ProcessEvents answered ok
    examples: dict = field(default_factory=lambda: defaultdict(list))

    def note(self, kind, text):
        if len(self.examples[kind]) < 5:
            self.examples[kind].append(text)

    @property
    def ok(self):
        return all(getattr(self, name) == 0 for name in FAILING)

    def summary(self):
        names = ("posted", "acknowledged", "unknown", "failed", "delivered", "recovered", "lost",
                 "unexpected", "duplicated", "concurrent_holds", "rereads", "reads", "processed")
        lines = ["  ".join(f"{name}={getattr(self, name)}" for name in names)]
        for kind, texts in self.examples.items():
            for text in texts:
                lines.append(f"  {kind}: {text}")
        return "\n".join(lines)


def load(paths):
    """Every operation of the history files `paths`, in time order."""
    ops = []
    for path in paths:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    ops.append(json.loads(line))
    ops.sort(key=lambda op: op["t"])
    return ops


def pair(ops, kind):
    """(invoke, completion) of every call of `kind`; the completion is None
    for a call that never completed (the client died): that counts as an
    unknown outcome."""
    pending = {}
    calls = []
    for op in ops:
        if op.get("op") != kind:
            continue
        key = (op.get("proc"), op["id"])
        if op["type"] == "invoke":
            pending[key] = op
            calls.append([op, None])
        elif key in pending:
            invoke = pending.pop(key)
            for call in reversed(calls):
                if call[0] is invoke:
                    call[1] = op
                    break
    return calls


def check(ops, listeners, lock_timeout):
    """Classifies the history `ops` for each of `listeners` (every listener
    subscribes to the one channel posted to)."""
    report = Report()
    outcome = {}  # event -> "ok" | "info" | "fail", the best one seen
    rank = {"fail": 0, "info": 1, "ok": 2}
    for invoke, done in pair(ops, "post"):
        result = done["type"] if done else "info"
        for event in invoke["events"]:
            if event not in outcome or rank[result] > rank[outcome[event]]:
                outcome[event] = result
    report.posted = len(outcome)
    report.acknowledged = sum(1 for r in outcome.values() if r == "ok")
    report.unknown = sum(1 for r in outcome.values() if r == "info")
    report.failed = sum(1 for r in outcome.values() if r == "fail")

    # Per listener: event -> copy ids; per copy: its reads and processes.
    copies = {listener: defaultdict(set) for listener in listeners}
    reads = defaultdict(list)      # copy -> [(invoke t, done t, client)]
    processed = defaultdict(list)  # copy -> [done t] of ProcessEvents answered ok
    listener_of = {}
    for invoke, done in pair(ops, "read"):
        if done is None or done["type"] != "ok":
            continue
        listener = invoke["listener"]
        for copy, event in done["messages"]:
            report.reads += 1
            copies.setdefault(listener, defaultdict(set))[event].add(copy)
            reads[copy].append((invoke["t"], done["t"], invoke["client"]))
            listener_of[copy] = listener
    for invoke, done in pair(ops, "process"):
        if done is not None and done["type"] == "ok":
            for copy in invoke["copies"]:
                processed[copy].append(done["t"])
    report.processed = len(processed)

    for listener in copies:
        seen = copies[listener]
        for event, result in outcome.items():
            if event in seen:
                if result == "ok":
                    report.delivered += 1
                elif result == "info":
                    report.recovered += 1
                else:
                    report.unexpected += 1
                    report.note("unexpected", f"{listener}: {event} (its post certainly failed)")
            elif result == "ok":
                report.lost += 1
                report.note("lost", f"{listener}: {event}")
        for event, ids in seen.items():
            if event not in outcome:
                report.unexpected += 1
                report.note("unexpected", f"{listener}: {event} (never posted)")
            if len(ids) > 1:
                report.duplicated += 1
                report.note("duplicated", f"{listener}: {event} as copies {sorted(ids)}")

    for copy, copy_reads in reads.items():
        copy_reads.sort()
        done_ok = min(processed[copy]) if processed[copy] else None
        holder, hold_start = None, None
        for invoke_t, done_t, client in copy_reads:
            if done_ok is not None and invoke_t > done_ok:
                report.duplicated += 1
                report.note("duplicated", f"{listener_of[copy]}: copy {copy} read by {client} "
                            "after its ProcessEvents had answered ok")
                break
            if holder is None:
                holder, hold_start = client, invoke_t
                continue
            report.rereads += 1
            if client == holder:
                continue
            if done_t < hold_start + lock_timeout:
                report.concurrent_holds += 1
                report.note("concurrent_holds",
                            f"{listener_of[copy]}: copy {copy} read by {client} "
                            f"{done_t - hold_start:.1f} s after {holder} read it")
            holder, hold_start = client, invoke_t
    return report


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("history", nargs="+")
    parser.add_argument("--listeners", required=True, help="comma-separated")
    parser.add_argument("--lock-timeout", type=float, required=True)
    args = parser.parse_args(argv)
    report = check(load(args.history), args.listeners.split(","), args.lock_timeout)
    print(report.summary())
    return 0 if report.ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
