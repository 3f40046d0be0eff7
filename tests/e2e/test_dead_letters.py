"""Delivery limits and dead-letter listeners through a running qoro-server:
RegisterEventListener's MaxDeliveries and DeadLetterListener, ReadEvents'
WithDeliveryCount in both encodings (and answers unchanged without it),
RedriveEvents and GetDeliveryLimit, the metrics page's dead-lettered count
and the command-line client's dead-letters and redrive."""

import re
import time

import requests

from qoro_harness import DEMO_USER, string_array
from test_event_service import json_error, json_ok, unique
from test_operations import run_cli

MESSAGE_KEYS = ["ID", "QueueID", "Channel", "ChannelID", "Content", "SentTime", "DelayTime"]


def limited_listener(service, session, max_deliveries=1):
    """A channel, a listener on it with a limit and a dead-letter listener,
    and one event posted: (channel, listener, dead-letter listener)."""
    channel, listener, dead = unique("ch"), unique("ls"), unique("dead")
    json_ok(service, "RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
    json_ok(service, "RegisterEventListener",
            {"SessionID": session, "ListenerName": listener, "ChannelNames": [channel],
             "MaxDeliveries": max_deliveries, "DeadLetterListener": dead})
    json_ok(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                    "Events": ["poison"], "DelayTime": 0})
    return channel, listener, dead


def read(service, session, listener, client="c1", **extra):
    body = {"SessionID": session, "ListenerName": listener, "MessageCount": 10,
            "PlexaId": client, "PlexaName": "e2e", "ComputerName": "host", **extra}
    return json_ok(service, "ReadEvents", body)["Messages"]


def test_json_counts_only_when_asked_and_a_delay_at_the_limit_dead_letters(service, session):
    _, listener, dead = limited_listener(service, session)
    plain = read(service, session, listener)
    assert len(plain) == 1
    assert list(plain[0]) == MESSAGE_KEYS  # what an older client always got
    counted = read(service, session, listener, WithDeliveryCount=True)
    assert list(counted[0]) == MESSAGE_KEYS + ["DeliveryCount"]
    assert counted[0]["DeliveryCount"] == 1
    assert list(read(service, session, listener, WithDeliveryCount=False)[0]) == MESSAGE_KEYS

    # Handed out once, the limit: its delay sends it to the dead letters.
    json_ok(service, "DelayEvent", {"SessionID": session, "MessageId": plain[0]["ID"],
                                    "DelayTime": 60})
    assert read(service, session, listener, client="c2") == []
    assert json_ok(service, "GetDeliveryLimit",
                   {"SessionID": session, "ListenerName": listener}) == {
        "MaxDeliveries": 1, "DeadLetterListener": dead}
    peeked = json_ok(service, "PeekEvents", {"SessionID": session, "ListenerName": dead,
                                             "MessageCount": 5})["Messages"]
    assert [(m["ID"], m["Content"], m["SentTime"]) for m in peeked] == [
        (plain[0]["ID"], "poison", plain[0]["SentTime"])]

    assert json_ok(service, "RedriveEvents", {"SessionID": session, "ListenerName": listener}) \
        == {"EventCount": 1}
    assert json_ok(service, "RedriveEvents", {"SessionID": session, "ListenerName": listener}) \
        == {"EventCount": 0}
    back = read(service, session, listener, client="c3", WithDeliveryCount=True)
    assert [(m["ID"], m["DeliveryCount"]) for m in back] == [(plain[0]["ID"], 1)]


def test_registration_keeps_an_omitted_limit_and_refuses_bad_ones_by_name(service, session):
    channel, listener, dead = limited_listener(service, session, max_deliveries=3)
    # Registering again without the limit's parameters leaves it as it is.
    json_ok(service, "RegisterEventListener",
            {"SessionID": session, "ListenerName": listener, "ChannelNames": [channel]})
    limit = {"SessionID": session, "ListenerName": listener}
    assert json_ok(service, "GetDeliveryLimit", limit) == {"MaxDeliveries": 3,
                                                          "DeadLetterListener": dead}
    json_ok(service, "RegisterEventListener",
            {"SessionID": session, "ListenerName": listener, "ChannelNames": [],
             "MaxDeliveries": 0})
    assert json_ok(service, "GetDeliveryLimit", limit) == {"MaxDeliveries": 0,
                                                          "DeadLetterListener": dead}
    fresh = unique("ls")
    refusals = [
        ({"MaxDeliveries": -1}, "Parameter 'MaxDeliveries' must be from 0 to 1000000"),
        ({"MaxDeliveries": 2}, "Parameter 'MaxDeliveries' needs a 'DeadLetterListener'"),
        ({"MaxDeliveries": 2, "DeadLetterListener": fresh},
         "Parameter 'DeadLetterListener' cannot name the listener itself"),
        ({"DeadLetterListener": "systemlistener"},
         "The listener name 'SystemListener' is reserved for the service's own listener"),
    ]
    for extra, message in refusals:
        assert message in json_error(service, "RegisterEventListener", {
            "SessionID": session, "ListenerName": fresh, "ChannelNames": [channel], **extra})
    # Nothing of a refused call was stored.
    assert "Unknown listener" in json_error(service, "GetDeliveryLimit",
                                            {"SessionID": session, "ListenerName": fresh})
    assert "Unknown listener 'nobody'" in json_error(
        service, "RedriveEvents", {"SessionID": session, "ListenerName": "nobody"})


def test_soap_carries_the_count_only_when_asked(service, session):
    _, listener, _ = limited_listener(service, session, max_deliveries=5)
    body = ("<MessageCount>5</MessageCount>" f"<ListenerName>{listener}</ListenerName>"
            "<PlexaId>s</PlexaId><PlexaName>soap</PlexaName><ComputerName>h</ComputerName>")
    plain, _ = service.soap("ReadEvents", body, session)
    assert b"<Content>poison</Content>" in plain.content
    assert b"DeliveryCount" not in plain.content
    counted, _ = service.soap("ReadEvents", body + "<WithDeliveryCount>true</WithDeliveryCount>",
                              session)
    assert b"<DeliveryCount>1</DeliveryCount>" in counted.content
    redriven, _ = service.soap("RedriveEvents", f"<ListenerName>{listener}</ListenerName>",
                               session)
    assert b"<EventCount>0</EventCount>" in redriven.content
    response, _ = service.soap("RegisterEventListener", f"<ListenerName>{listener}</ListenerName>"
                               + string_array("ChannelNames", []), session)
    assert response.status_code == 200 and b"Fault" not in response.content
    limit, _ = service.soap("GetDeliveryLimit", f"<ListenerName>{listener}</ListenerName>",
                            session)
    # An absent SOAP MaxDeliveries changed nothing either.
    assert b"<MaxDeliveries>5</MaxDeliveries>" in limit.content


def dead_lettered_metric(service, listener):
    text = requests.get(service.url, params={"cls": "metrics"}, timeout=60).text
    match = re.search(r'^qoro_listener_dead_lettered_events\{listener="' + re.escape(listener)
                      + r'"\} (\S+)$', text, re.M)
    return float(match.group(1)) if match else None


def test_cli_lists_and_redrives_dead_letters_and_the_metrics_count_them(service, tmp_path):
    assert run_cli(service, tmp_path, "login", "--user", DEMO_USER).returncode == 0
    channel, listener, dead = unique("ch"), unique("ls"), unique("dead")
    assert run_cli(service, tmp_path, "channel", channel).returncode == 0
    made = run_cli(service, tmp_path, "subscribe", listener, channel, "--max-deliveries", "1",
                   "--dead-letter-listener", dead)
    assert made.returncode == 0, made.stderr
    none = run_cli(service, tmp_path, "dead-letters", unique("ls-without"))
    assert none.returncode == 1 and "Unknown listener" in none.stderr
    assert run_cli(service, tmp_path, "post", channel, "stuck").returncode == 0
    held = run_cli(service, tmp_path, "read", listener, "--hold", "--json")
    assert held.returncode == 0, held.stderr
    event_id = __import__("json").loads(held.stdout.splitlines()[0])["ID"]
    session = __import__("json").loads((tmp_path / "session").read_text())["session"]
    json_ok(service, "DelayEvent", {"SessionID": session, "MessageId": event_id,
                                    "DelayTime": 0})

    listed = run_cli(service, tmp_path, "dead-letters", listener)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout.splitlines() == ["stuck"]
    assert dead in listed.stderr
    # The listener counts are cached for two seconds.
    for _ in range(50):
        if dead_lettered_metric(service, listener) == 1:
            break
        time.sleep(0.2)
    assert dead_lettered_metric(service, listener) == 1
    assert dead_lettered_metric(service, dead) == 0

    redriven = run_cli(service, tmp_path, "redrive", listener)
    assert redriven.returncode == 0, redriven.stderr
    assert redriven.stdout.strip() == f"moved 1 event(s) back to {listener}"
    assert run_cli(service, tmp_path, "dead-letters", listener).stdout == ""
    assert run_cli(service, tmp_path, "read", listener).stdout.splitlines() == ["stuck"]
