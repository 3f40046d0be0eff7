"""The event service end to end: qoro-server with Qoro.so, qoro-identity, a
real database, and HTTP over loopback, in both encodings."""

import itertools
import time
import uuid

import pytest

from conftest import EVENT_SERVICE_ENGINES, engine_service
from qoro_harness import find_all, local, soap_fault, string_array


@pytest.fixture(scope="module", params=EVENT_SERVICE_ENGINES)
def service(request):
    yield from engine_service(request.param)

PAYLOADS = ["plain", "ünïcödé ✓ 日本", 'quote " inside', "back\\slash", "<tag>", "a & b",
            "line\nbreak"]
_names = itertools.count()


def unique(prefix):
    return f"{prefix}{next(_names)}_{uuid.uuid4().hex[:8]}"


def json_ok(service, method, body):
    response, parsed = service.json(method, body)
    assert response.status_code == 200
    assert parsed is not None and "__jsonerror__" not in parsed, parsed
    return parsed


def json_error(service, method, body):
    response, parsed = service.json(method, body)
    assert response.status_code == 200
    assert parsed is not None and "__jsonerror__" in parsed, parsed
    assert response.text.endswith("\r")
    assert response.headers["ErrorCode"] == parsed["__errorcode__"]
    return parsed["__jsonerror__"]


def setup_channel(service, session, listeners=1):
    channel = unique("ch")
    json_ok(service, "RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
    names = []
    for _ in range(listeners):
        name = unique("ls")
        json_ok(service, "RegisterEventListener",
                {"SessionID": session, "ListenerName": name, "ChannelNames": [channel]})
        names.append(name)
    return channel, names


def read_json(service, session, listener, count=500, client="c1"):
    parsed = json_ok(service, "ReadEvents",
                     {"SessionID": session, "ListenerName": listener, "MessageCount": count,
                      "PlexaId": client, "PlexaName": "e2e", "ComputerName": "host"})
    return parsed["Messages"]


def read_until(service, session, listener, expected, client="c1", timeout=30):
    """Reads until `expected` events were delivered (the relay runs every few
    seconds); returns every message read."""
    deadline = time.monotonic() + timeout
    messages = []
    while time.monotonic() < deadline:
        messages = read_json(service, session, listener, client=client)
        if len(messages) >= expected:
            return messages
        time.sleep(0.5)
    return messages


def test_login_by_json_and_soap_returns_a_session(service):
    _, body = service.json("ISLogin",
                           {"Username": "demo", "Password": "demo", "PasswordEncoded": 0})
    account = body["UserAccount"]
    assert account["Username"] == "demo"
    assert len(account["SessionID"]) >= 16
    response, root = service.soap(
        "ISLogin", "<Username>demo</Username><Password>demo</Password>")
    assert response.status_code == 200
    assert soap_fault(root) is None
    sessions = [e.text for e in find_all(root, "SessionID")]
    assert sessions and sessions[0]


def test_post_relay_read_process_by_json(service, session):
    channel, listeners = setup_channel(service, session, listeners=2)
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": PAYLOADS, "DelayTime": 0})
    for listener in listeners:
        messages = read_until(service, session, listener, len(PAYLOADS))
        # Events of one post share their time; among equal times the order
        # is the database's.
        assert sorted(m["Content"] for m in messages) == sorted(PAYLOADS)
        assert all(m["Channel"] == channel for m in messages)
        json_ok(service, "ProcessEvents",
                {"SessionID": session, "MessageIds": [m["ID"] for m in messages]})
        assert read_json(service, session, listener) == []


def test_post_relay_read_process_by_soap(service, session):
    channel, (listener,) = setup_channel(service, session)
    response, root = service.soap(
        "PostEvents",
        f"<ChannelName>{channel}</ChannelName>{string_array('Events', PAYLOADS)}"
        "<DelayTime>0</DelayTime>", session)
    assert soap_fault(root) is None, response.text
    messages = read_until(service, session, listener, len(PAYLOADS))
    assert len(messages) == len(PAYLOADS)
    body = (f"<MessageCount>500</MessageCount><ListenerName>{listener}</ListenerName>"
            "<PlexaId>c1</PlexaId><PlexaName>e2e</PlexaName><ComputerName>host</ComputerName>")
    response, root = service.soap("ReadEvents", body, session)
    assert soap_fault(root) is None, response.text
    contents = [e.text or "" for e in find_all(root, "Content")]
    assert sorted(contents) == sorted(PAYLOADS)
    ids = [e.text for e in find_all(root, "ID")]
    response, root = service.soap("ProcessEvents", string_array("MessageIds", ids), session)
    assert soap_fault(root) is None, response.text
    assert read_json(service, session, listener) == []


def test_soap_registration_operations(service, session):
    channel = unique("ch")
    listener = unique("ls")
    for operation, body in [
        ("RegisterEventChannel", f"<ChannelName>{channel}</ChannelName>"),
        ("RegisterEventListener",
         f"<ListenerName>{listener}</ListenerName>{string_array('ChannelNames', [channel])}"),
        ("UnRegisterEventListener",
         f"<ListenerName>{listener}</ListenerName>{string_array('ChannelNames', [channel])}"),
    ]:
        response, root = service.soap(operation, body, session)
        assert response.status_code == 200
        assert soap_fault(root) is None, response.text
        assert any(local(e.tag) == operation + "Response" for e in root.iter())


def test_post_events_internal_creates_its_channel(service):
    channel = unique("internal")
    json_ok(service, "PostEventsInternal", {"ChannelName": channel, "Events": ["x"]})
    response, root = service.soap(
        "PostEventsInternal",
        f"<ChannelName>{channel}</ChannelName>{string_array('Events', ['y'])}")
    assert soap_fault(root) is None, response.text
    session = service.login()
    assert json_error(service, "PostEvents",
                      {"SessionID": session, "ChannelName": unique("missing"),
                       "Events": ["x"]}).startswith("Unknown channel '")


def test_locked_events_come_back_first(service, session):
    channel, (listener,) = setup_channel(service, session)
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": ["old1", "old2"],
             "DelayTime": 0})
    first = read_until(service, session, listener, 2)
    assert sorted(m["Content"] for m in first) == ["old1", "old2"]
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": ["new"], "DelayTime": 0})
    again = read_until(service, session, listener, 3)
    assert sorted(m["Content"] for m in again[:2]) == ["old1", "old2"]
    assert again[2]["Content"] == "new"
    # Another client does not see events held by the first.
    assert read_json(service, session, listener, client="c2") == []


def test_delay_event_on_a_held_event(service, session):
    channel, (listener,) = setup_channel(service, session)
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": ["later"], "DelayTime": 0})
    (message,) = read_until(service, session, listener, 1)
    json_ok(service, "DelayEvent",
            {"SessionID": session, "MessageId": message["ID"], "DelayTime": 3600})
    # The lock stays: the holder gets the event again with its new delay,
    # and nobody else gets it.
    (again,) = read_json(service, session, listener)
    assert again["ID"] == message["ID"]
    assert again["DelayTime"] == 3600
    assert read_json(service, session, listener, client="c2") == []


def test_delay_time_left_out_counts_as_none(service, session):
    channel, (listener,) = setup_channel(service, session)
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": ["no delay given"]})
    (message,) = read_until(service, session, listener, 1)
    json_ok(service, "DelayEvent", {"SessionID": session, "MessageId": message["ID"]})
    (again,) = read_json(service, session, listener)
    assert again["ID"] == message["ID"]
    assert again["DelayTime"] == 0


def test_read_is_capped_at_500(service, session):
    channel, (listener,) = setup_channel(service, session)
    for start in range(0, 600, 100):
        json_ok(service, "PostEvents",
                {"SessionID": session, "ChannelName": channel,
                 "Events": [f"e{i}" for i in range(start, start + 100)], "DelayTime": 0})
    messages = read_until(service, session, listener, 500)
    assert len(messages) == 500
    assert len(read_json(service, session, listener, count=1000)) == 500


@pytest.mark.parametrize("method,body,message", [
    ("PostEvents", {"ChannelName": "x", "Events": ["a"]}, None),
    ("ReadEvents", {"SessionID": "", "ListenerName": "x"},
     "Access denied! Session ID cannot be blank."),
])
def test_calls_without_a_session_are_refused(service, method, body, message):
    error = json_error(service, method, body)
    if message:
        assert error == message


def test_refusals_carry_the_queue_managers_messages(service, session):
    assert json_error(service, "ReadEvents",
                      {"SessionID": session, "ListenerName": "nobody", "MessageCount": 5,
                       "PlexaId": "c", "PlexaName": "p", "ComputerName": "h"}) == \
        "Unknown listener 'nobody'"
    assert json_error(service, "ReadEvents",
                      {"SessionID": session, "ListenerName": "systemlistener",
                       "MessageCount": 5, "PlexaId": "c", "PlexaName": "p",
                       "ComputerName": "h"}) == "Unknown listener 'systemlistener'"
    assert json_error(service, "PostEvents",
                      {"SessionID": session, "ChannelName": "nochannel", "Events": ["a"]}) == \
        "Unknown channel 'nochannel'"


def test_json_list_member_that_is_not_an_array_fails(service, session):
    channel, _ = setup_channel(service, session)
    json_error(service, "PostEvents",
               {"SessionID": session, "ChannelName": channel, "Events": "not a list"})


def test_soap_fault_layout_on_a_failure(service, session):
    response, root = service.soap(
        "PostEvents", "<ChannelName>nochannel</ChannelName>", session)
    assert response.status_code == 200
    code, text = soap_fault(root)
    assert code == "soap:Server"
    assert text == "Unknown channel 'nochannel'"


def test_soap_without_session_header_is_refused(service):
    response, root = service.soap("RegisterEventChannel", "<ChannelName>x</ChannelName>")
    code, text = soap_fault(root)
    assert text == "Access denied! Session ID cannot be blank."


def test_unknown_session_is_refused(service):
    error = json_error(service, "RegisterEventChannel",
                       {"SessionID": "00000000000000000000000000000000", "ChannelName": "x"})
    assert error.startswith("Failed to get session: ")


@pytest.mark.parametrize("left_out,message", [
    ("MessageCount", "Missing required parameter 'MessageCount'"),
    ("PlexaName", "Missing required parameter 'PlexaName'"),
    ("ComputerName", "Missing required parameter 'ComputerName'"),
])
def test_a_json_read_without_its_count_or_client_is_refused_by_name(service, session, left_out,
                                                                    message):
    _, (listener,) = setup_channel(service, session)
    body = {"SessionID": session, "ListenerName": listener, "MessageCount": 5,
            "PlexaId": "c", "PlexaName": "p", "ComputerName": "h"}
    del body[left_out]
    response, parsed = service.json("ReadEvents", body)
    response.content.decode("utf-8")  # strict: the answer is valid UTF-8
    assert parsed["__jsonerror__"] == message
    body[left_out] = ""
    if left_out != "MessageCount":
        assert json_error(service, "ReadEvents", body) == message


def test_a_read_without_plexa_id_is_a_client_with_an_empty_id(service, session):
    channel, (listener,) = setup_channel(service, session)
    json_ok(service, "PostEvents",
            {"SessionID": session, "ChannelName": channel, "Events": ["held"], "DelayTime": 0})
    body = {"SessionID": session, "ListenerName": listener, "MessageCount": 5,
            "PlexaName": "no-id", "ComputerName": "h"}
    deadline = time.monotonic() + 30
    messages = []
    while not messages and time.monotonic() < deadline:
        messages = json_ok(service, "ReadEvents", body)["Messages"]
        time.sleep(0.3)
    assert [m["Content"] for m in messages] == ["held"]
    # The same client through SOAP, whose left-out PlexaId is empty too:
    # the held event comes back to it.
    response, root = service.soap(
        "ReadEvents", f"<ListenerName>{listener}</ListenerName><MessageCount>5</MessageCount>"
        "<PlexaName>no-id</PlexaName><ComputerName>h</ComputerName>", session)
    assert soap_fault(root) is None
    assert [e.text for e in find_all(root, "Content")] == ["held"]
