"""The history checker on written histories, one per fault it must tell
apart from an allowed outcome. No namespaces, no servers."""

import json

import pytest

import checker

LOCK = 10.0


class H:
    """A history written by hand: each call gets the next id, `t` the time
    its lines carry."""

    def __init__(self):
        self.ops = []
        self.next_id = 0

    def _call(self, op, proc, t_invoke, t_done, result, invoke_fields, done_fields=None):
        self.next_id += 1
        self.ops.append(dict(op=op, type="invoke", id=self.next_id, proc=proc, t=t_invoke,
                             **invoke_fields))
        if result is not None:
            self.ops.append(dict(op=op, type=result, id=self.next_id, proc=proc, t=t_done,
                                 **(done_fields or {})))

    def post(self, events, result="ok", t=0.0, proc="p0"):
        self._call("post", proc, t, t + 0.1, result, {"events": events})
        return self

    def read(self, client, listener, messages, t, result="ok"):
        self._call("read", client, t, t + 0.1, result, {"client": client, "listener": listener},
                   {"messages": messages} if result == "ok" else {})
        return self

    def process(self, client, copies, t, result="ok"):
        self._call("process", client, t, t + 0.1, result, {"client": client, "copies": copies})
        return self

    def check(self, listeners=("A",)):
        ops = sorted(self.ops, key=lambda op: op["t"])
        return checker.check(ops, list(listeners), LOCK)


def counts(report):
    return {name: getattr(report, name) for name in
            ("delivered", "lost", "recovered", "unexpected", "duplicated", "concurrent_holds")}


def expect(report, **nonzero):
    wanted = {"delivered": 0, "lost": 0, "recovered": 0, "unexpected": 0, "duplicated": 0,
              "concurrent_holds": 0}
    wanted.update(nonzero)
    assert counts(report) == wanted, report.summary()


def test_a_clean_history_is_all_delivered():
    h = H().post(["e1", "e2"]).read("r0", "A", [["c1", "e1"], ["c2", "e2"]], t=1)
    h.process("r0", ["c1", "c2"], t=2)
    report = h.check()
    expect(report, delivered=2)
    assert report.ok and report.acknowledged == 2 and report.processed == 2


def test_an_acknowledged_post_never_read_is_lost_per_listener():
    # A node crashed after answering the post: listener B never got it.
    h = H().post(["e1"]).read("ra", "A", [["c1", "e1"]], t=1).read("rb", "B", [], t=1)
    report = h.check(listeners=("A", "B"))
    expect(report, delivered=1, lost=1)
    assert not report.ok


@pytest.mark.parametrize("result", ["info", None])
def test_an_unknown_post_that_arrives_is_recovered_and_one_that_does_not_is_fine(result):
    # A partition cut the answer (info), or the client died mid-call (None).
    h = H().post(["e1"], result=result).post(["e2"], result=result, t=0.5)
    h.read("r0", "A", [["c1", "e1"]], t=2)
    report = h.check()
    expect(report, recovered=1)
    assert report.ok and report.unknown == 2


def test_an_event_nobody_posted_or_whose_post_certainly_failed_is_unexpected():
    h = H().post(["e1"], result="fail")
    h.read("r0", "A", [["c1", "e1"], ["c9", "ghost"]], t=1)
    expect(h.check(), unexpected=2)


def test_an_event_posted_twice_counts_by_its_best_outcome():
    # e1: failed, then acknowledged on a retry; e2: acknowledged, then a
    # repeat that failed. Both are acknowledged; e2 never arrived.
    h = H().post(["e1"], result="fail").post(["e1"], t=1).read("r0", "A", [["c1", "e1"]], t=2)
    h.post(["e2"], t=3).post(["e2"], result="fail", t=4)
    report = h.check()
    expect(report, delivered=1, lost=1)
    assert report.acknowledged == 2


def test_two_copies_of_one_event_in_one_listener_are_duplicated():
    # A relay pass of unknown outcome run again, or a post committed twice.
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"], ["c2", "e1"]], t=1)
    expect(h.check(), delivered=1, duplicated=1)


def test_a_copy_read_again_after_processing_answered_ok_is_duplicated():
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"]], t=1).process("r0", ["c1"], t=2)
    h.read("r0", "A", [["c1", "e1"]], t=30)
    expect(h.check(), delivered=1, duplicated=1)


@pytest.mark.parametrize("process_result", ["fail", "info", None])
def test_rereads_after_a_failed_or_unknown_process_are_allowed(process_result):
    # A paused server: the ProcessEvents timed out; the holder reads again at
    # once, another reader after the lock time-out.
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"]], t=1)
    h.process("r0", ["c1"], t=2, result=process_result)
    h.read("r0", "A", [["c1", "e1"]], t=5).read("r1", "A", [["c1", "e1"]], t=1 + LOCK + 1)
    report = h.check()
    expect(report, delivered=1)
    assert report.rereads == 2


def test_a_copy_read_by_another_client_within_the_lock_time_out_is_a_concurrent_hold():
    # Two servers on the two sides of a partition both hand the copy out.
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"]], t=1)
    h.read("r1", "A", [["c1", "e1"]], t=1 + LOCK - 2)
    expect(h.check(), delivered=1, concurrent_holds=1)


def test_the_hold_passes_on_after_the_lock_time_out():
    # r1 takes the copy over after r0's lock ran out; r2 then reads it
    # within r1's lock time-out, which is a concurrent hold of r1's.
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"]], t=1)
    h.read("r1", "A", [["c1", "e1"]], t=1 + LOCK + 1)
    h.read("r2", "A", [["c1", "e1"]], t=1 + LOCK + 3)
    expect(h.check(), delivered=1, concurrent_holds=1)


def test_failed_and_unknown_reads_deliver_nothing():
    h = H().post(["e1"]).read("r0", "A", None, t=1, result="info")
    h.read("r0", "A", None, t=2, result="fail")
    expect(h.check(), lost=1)


def test_histories_are_read_from_files_in_time_order(tmp_path):
    h = H().post(["e1"]).read("r0", "A", [["c1", "e1"]], t=1).process("r0", ["c1"], t=2)
    first, second = tmp_path / "a.jsonl", tmp_path / "b.jsonl"
    # Split across two files, each out of order, with a fault line between.
    first.write_text("\n".join(json.dumps(op) for op in reversed(h.ops[:3])) + "\n")
    second.write_text(json.dumps({"op": "fault", "type": "info", "t": 0.5}) + "\n" +
                      "\n".join(json.dumps(op) for op in h.ops[3:]) + "\n")
    ops = checker.load([first, second])
    assert [op["t"] for op in ops] == sorted(op["t"] for op in ops)
    assert checker.check(ops, ["A"], LOCK).delivered == 1
    assert checker.main([str(first), str(second), "--listeners", "A",
                         "--lock-timeout", str(LOCK)]) == 0
