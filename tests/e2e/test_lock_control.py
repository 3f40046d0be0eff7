"""Lock control and deduplication end to end, in both encodings: a reader
extends and releases its own locks (another reader's ids are refused by
name), a listener's own short lock time-out frees a lock within seconds
through the server's worker, and a repeated deduplication id stores its
event once while the call still succeeds."""

import time

import pytest

from qoro_harness import find_all, soap_fault, string_array
from test_event_service import json_error, json_ok, read_until, setup_channel, unique


def client_of(name):
    return {"PlexaId": name, "PlexaName": "e2e", "ComputerName": "host"}


def soap_client(name):
    return (f"<PlexaId>{name}</PlexaId><PlexaName>e2e</PlexaName>"
            "<ComputerName>host</ComputerName>")


def soap_ok(service, session, operation, body):
    response, root = service.soap(operation, body, session)
    assert response.status_code == 200
    assert soap_fault(root) is None, response.text
    return root


def soap_refusal(service, session, operation, body):
    response, root = service.soap(operation, body, session)
    fault = soap_fault(root)
    assert fault is not None, response.text
    return fault[1]


def held_by_a(service, session, count):
    """A channel and listener, `count` events read (held) by client "A"."""
    channel, (listener,) = setup_channel(service, session)
    json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                    "Events": [f"e{i}" for i in range(count)],
                                    "DelayTime": 0})
    held = read_until(service, session, listener, count, client="A")
    assert len(held) == count
    return channel, listener, [m["ID"] for m in held]


def test_extend_and_release_by_json(service, session):
    _, listener, ids = held_by_a(service, session, 2)
    json_ok(service, "ExtendEvents", {"SessionID": session, "MessageIds": ids[:1],
                                      "Seconds": 600, **client_of("A")})
    # Another reader's call names the id it does not hold and changes nothing.
    refusal = json_error(service, "ReleaseEvents",
                         {"SessionID": session, "MessageIds": ids, **client_of("B")})
    assert refusal == f"Event '{ids[0]}' is not held by this client"
    assert json_error(service, "ExtendEvents", {"SessionID": session, "MessageIds": ids,
                                                "Seconds": 43201, **client_of("A")}) == \
        "Parameter 'Seconds' must be from 1 to 43200"
    json_ok(service, "ReleaseEvents", {"SessionID": session, "MessageIds": ids[1:],
                                       **client_of("A")})
    # Handed back at once: the next reader has it on its first read.
    taken = json_ok(service, "ReadEvents", {"SessionID": session, "ListenerName": listener,
                                            "MessageCount": 10, **client_of("B")})["Messages"]
    assert [m["ID"] for m in taken] == ids[1:]


def test_extend_and_release_by_soap(service, session):
    _, listener, ids = held_by_a(service, session, 2)
    soap_ok(service, session, "ExtendEvents",
            string_array("MessageIds", ids) + "<Seconds>600</Seconds>" + soap_client("A"))
    assert soap_refusal(service, session, "ExtendEvents",
                        string_array("MessageIds", ids[:1]) + "<Seconds>60</Seconds>"
                        + soap_client("B")) == f"Event '{ids[0]}' is not held by this client"
    soap_ok(service, session, "ReleaseEvents",
            string_array("MessageIds", ids) + soap_client("A"))
    root = soap_ok(service, session, "ReadEvents",
                   f"<MessageCount>10</MessageCount><ListenerName>{listener}</ListenerName>"
                   + soap_client("B"))
    assert sorted(e.text for e in find_all(root, "ID")) == sorted(ids)


@pytest.mark.parametrize("encoding", ["json", "soap"])
def test_a_listeners_own_lock_time_out_frees_the_lock_within_seconds(service, session,
                                                                      encoding):
    channel = unique("ch")
    listener = unique("ls")
    json_ok(service, "RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
    if encoding == "json":
        json_ok(service, "RegisterEventListener",
                {"SessionID": session, "ListenerName": listener, "ChannelNames": [channel],
                 "LockTimeout": 1})
    else:
        soap_ok(service, session, "RegisterEventListener",
                f"<ListenerName>{listener}</ListenerName>"
                f"{string_array('ChannelNames', [channel])}<LockTimeout>1</LockTimeout>")
    assert json_error(service, "RegisterEventListener",
                      {"SessionID": session, "ListenerName": listener,
                       "ChannelNames": [channel], "LockTimeout": 43201}) == \
        "Parameter 'LockTimeout' must be from 1 to 43200 seconds"
    json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                    "Events": ["once"], "DelayTime": 0})
    assert len(read_until(service, session, listener, 1, client="A")) == 1
    read_at = time.monotonic()
    taken = read_until(service, session, listener, 1, client="B", timeout=15)
    assert [m["Content"] for m in taken] == ["once"]
    # One second of lock, then the worker's release pass (every 2 s) and the
    # read loop's half second.
    assert time.monotonic() - read_at < 5


def test_a_repeated_deduplication_id_stores_nothing_in_either_encoding(service, session):
    channel, (listener,) = setup_channel(service, session)
    first = json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                            "Events": ["a", "b"], "DelayTime": 0,
                                            "DeduplicationIds": ["id-a", "id-b"]})
    again = json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                            "Events": ["a again", "c"], "DelayTime": 0,
                                            "DeduplicationIds": ["id-a", "id-c"]})
    # The answer of a post whose events were all or partly known is the same.
    assert again == first
    soap_ok(service, session, "PostEvents",
            f"<ChannelName>{channel}</ChannelName>{string_array('Events', ['b again', 'd'])}"
            f"<DelayTime>0</DelayTime>{string_array('DeduplicationIds', ['id-b', 'id-d'])}")
    assert json_error(service, "PostEvents",
                      {"SessionID": session, "ChannelName": channel, "Events": ["x", "y"],
                       "DelayTime": 0, "DeduplicationIds": ["only one"]}) == \
        "Parameter 'DeduplicationIds' must hold one id per event (2 events, 1 ids)"
    messages = read_until(service, session, listener, 4)
    time.sleep(0.5)
    messages += json_ok(service, "ReadEvents",
                        {"SessionID": session, "ListenerName": listener, "MessageCount": 100,
                         **client_of("late")})["Messages"]
    assert sorted(m["Content"] for m in messages) == ["a", "b", "c", "d"]


GROUP_ENGINES = ["sqlite", "mariadb", "galera"]


@pytest.mark.parametrize("engine", GROUP_ENGINES)
def test_two_processes_on_one_store_agree_on_locks_and_ids(engine):
    """Two qoro-server processes on one store: a lock extended through one is
    kept from a reader of the other past the listener's time-out, a release
    through the other hands the event over at once, and one deduplication id
    posted through both stores its event once."""
    from qoro_harness import ServiceGroup, galera_available, mysql_available
    if engine == "mariadb" and not mysql_available():
        pytest.skip("the private MariaDB server is not running")
    if engine == "galera" and not galera_available():
        pytest.skip("the Galera cluster is not running")
    group = ServiceGroup(engine, count=2, node_ids=["lc-1", "lc-2"]).start()
    try:
        first, second = group.services
        session = group.login()
        channel = unique("ch")
        listener = unique("ls")
        json_ok(first, "RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
        json_ok(first, "RegisterEventListener",
                {"SessionID": session, "ListenerName": listener, "ChannelNames": [channel],
                 "LockTimeout": 1})
        for service in (first, second):
            json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                            "Events": ["only once"], "DelayTime": 0,
                                            "DeduplicationIds": ["shared-id"]})
        held = read_until(first, session, listener, 1, client="A")
        assert [m["Content"] for m in held] == ["only once"]
        json_ok(first, "ExtendEvents", {"SessionID": session, "MessageIds": [held[0]["ID"]],
                                        "Seconds": 600, **client_of("A")})
        # Past the listener's second and two release passes of each process.
        time.sleep(5)

        def read_b(service):
            return json_ok(service, "ReadEvents",
                           {"SessionID": session, "ListenerName": listener,
                            "MessageCount": 10, **client_of("B")})["Messages"]

        assert read_b(second) == []
        json_ok(second, "ReleaseEvents", {"SessionID": session,
                                          "MessageIds": [held[0]["ID"]], **client_of("A")})
        assert [m["ID"] for m in read_b(second)] == [held[0]["ID"]]
    finally:
        group.stop()
