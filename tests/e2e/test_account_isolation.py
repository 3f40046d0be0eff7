"""Organisation accounts end to end: two users of two accounts on one
service, with LocalKeepra.ini's [AccessControl] IsolateAccounts on and off.
With it on, the second account reaches nothing of the first's, through the
web methods (their answers are those for names that do not exist) or the
console; with it off, it reaches everything, as the service always did."""

import sqlite3
import time
import uuid

import pytest
import requests

from qoro_harness import SOURCE_DIR, Service, mysql_available, postgresql_available

# The demo users (account Example Org) and a user of a second account.
OTHER_ACCOUNT = "5C1D9E27-4B3A-4F60-8D2E-7A6B5C4D3E2F"
USERS = (SOURCE_DIR / "tools" / "identity" / "demo-users.ini").read_text() + f"""
[User:olga]
UserId=8E2F4A61-9C3B-4D7E-A5F1-3B2C1D0E9F8A
AccountId={OTHER_ACCOUNT}
Email=olga@other.example
FullName=Olga Other
Organisation=Other Org
Password=olga

[Account:Other]
AccountId={OTHER_ACCOUNT}
AccountName=Other Org
"""


@pytest.fixture(scope="module", params=[
    ("sqlite", True), ("sqlite", False), ("mariadb", True), ("mariadb", False),
    ("postgresql", True)],
    ids=["sqlite-isolated", "sqlite-open", "mariadb-isolated", "mariadb-open",
         "postgresql-isolated"])
def service(request):
    engine, isolated = request.param
    if engine == "mariadb" and not mysql_available():
        pytest.skip("the private MariaDB server is not running")
    if engine == "postgresql" and not postgresql_available():
        pytest.skip("the private PostgreSQL server is not running")
    svc = Service(engine, users=USERS,
                  access_control="IsolateAccounts=1\n" if isolated else "").start()
    svc.isolated = isolated
    yield svc
    svc.stop()


def login(service, user, password):
    _, body = service.json("ISLogin", {"Username": user, "Password": password,
                                       "PasswordEncoded": 0})
    return body["UserAccount"]["SessionID"]


def call(service, method, session, **params):
    """The parsed answer and the error text ("" for success)."""
    response, parsed = service.json(method, dict(params, SessionID=session))
    assert response.status_code == 200
    assert parsed is not None
    return parsed, parsed.get("__jsonerror__", "")


def ok(service, method, session, **params):
    parsed, error = call(service, method, session, **params)
    assert error == "", f"{method}: {error}"
    return parsed


def read(service, session, listener, client="reader"):
    return call(service, "ReadEvents", session, ListenerName=listener, MessageCount=500,
                PlexaId="1", PlexaName=client, ComputerName="host")


def read_until(service, session, listener, expected, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        parsed, error = read(service, session, listener)
        assert error == "", error
        if len(parsed["Messages"]) >= expected or time.monotonic() > deadline:
            return parsed["Messages"]
        time.sleep(0.3)


def stored_delay(service, event_id):
    with sqlite3.connect(service.root / "qoro.db") as db:
        return db.execute("SELECT DelayInterval FROM tbl_Event WHERE GUID = ?",
                          (event_id,)).fetchone()[0]


def test_second_account_reaches_the_first_accounts_listener_only_without_isolation(service):
    demo = login(service, "demo", "demo")
    olga = login(service, "olga", "olga")
    tag = uuid.uuid4().hex[:8]
    channel, listener = f"orders-{tag}", f"billing-{tag}"
    ok(service, "RegisterEventChannel", demo, ChannelName=channel)
    ok(service, "RegisterEventListener", demo, ListenerName=listener, ChannelNames=[channel])
    ok(service, "PostEvents", demo, ChannelName=channel, Events=["one", "two"], DelayTime=0)
    held = read_until(service, demo, listener, 2)
    # (The order within one post is not what this test is about.)
    assert sorted(m["Content"] for m in held) == ["one", "two"]
    ids = [m["ID"] for m in held]

    def unknown(kind, name):
        # What the service answers the second account for a name that does
        # not exist at all.
        return f"Unknown {kind} '{name}'"

    # Reading: refused exactly as for a listener that does not exist.
    parsed, error = read(service, olga, listener, client="spy")
    missing, missing_error = read(service, olga, f"none-{tag}", client="spy")
    if service.isolated:
        assert error == unknown("listener", listener)
        assert missing_error == unknown("listener", f"none-{tag}")
        assert parsed == {k: v.replace(f"none-{tag}", listener) if isinstance(v, str) else v
                          for k, v in missing.items()}
    else:
        assert error == ""

    # Peeking: refused as reading is.
    _, error = call(service, "PeekEvents", olga, ListenerName=listener, MessageCount=10)
    assert error == (unknown("listener", listener) if service.isolated else "")

    # Delaying and processing: left alone, as unknown GUIDs are.
    ok(service, "DelayEvent", olga, MessageId=ids[0], DelayTime=3600)
    if service.engine == "sqlite":
        assert stored_delay(service, ids[0]) == (0 if service.isolated else 3600)
    ok(service, "ProcessEvents", olga, MessageIds=ids)
    still_held = read_until(service, demo, listener, 2, timeout=0)
    assert len(still_held) == (2 if service.isolated else 0)

    # Unsubscribing: no effect with isolation, so the next post still
    # reaches the first account's listener.
    ok(service, "UnRegisterEventListener", olga, ListenerName=listener, ChannelNames=[channel])
    ok(service, "ProcessEvents", demo, MessageIds=ids)
    ok(service, "PostEvents", demo, ChannelName=channel, Events=["three"], DelayTime=0)
    if service.isolated:
        assert [m["Content"] for m in read_until(service, demo, listener, 1)] == ["three"]
    else:
        time.sleep(4)  # more than a relay pass: nothing arrives any more
        assert read_until(service, demo, listener, 1, timeout=0) == []

    # Posting, subscribing and registering the first account's names.
    attempts = [
        ("PostEvents", dict(ChannelName=channel, Events=["forged"], DelayTime=0), "channel"),
        ("RegisterEventListener", dict(ListenerName=f"spy-{tag}", ChannelNames=[channel]),
         "channel"),
        ("RegisterEventChannel", dict(ChannelName=channel), "channel"),
        ("RegisterEventListener", dict(ListenerName=listener, ChannelNames=[]), "listener"),
        ("PostEventsInternal", dict(ChannelName=channel, Events=["forged"], DelayTime=0),
         None),
    ]
    for method, params, kind in attempts:
        _, error = call(service, method, olga, **params)
        if service.isolated and kind is not None:
            name = ((params.get("ChannelName") or params["ChannelNames"][0])
                    if kind == "channel" else params["ListenerName"])
            assert error == unknown(kind, name), method
        else:
            # PostEventsInternal from loopback is a trusted call, as always.
            assert error == "", f"{method}: {error}"

    # The second account's own names work, and are unknown to the first.
    ok(service, "RegisterEventChannel", olga, ChannelName=f"own-{tag}")
    _, error = call(service, "PostEvents", demo, ChannelName=f"own-{tag}", Events=["x"],
                    DelayTime=0)
    assert error == (unknown("channel", f"own-{tag}") if service.isolated else "")


def test_console_shows_the_second_account_nothing_of_the_first_with_isolation(service):
    demo = login(service, "demo", "demo")
    tag = uuid.uuid4().hex[:8]
    channel, listener = f"watched-{tag}", f"watcher-{tag}"
    ok(service, "RegisterEventChannel", demo, ChannelName=channel)
    ok(service, "RegisterEventListener", demo, ListenerName=listener, ChannelNames=[channel])
    ok(service, "PostEvents", demo, ChannelName=channel, Events=["secret"], DelayTime=0)

    def console(user, password):
        browser = requests.Session()
        answer = browser.post(service.url, params={"cls": "console", "op": "login"},
                              json={"Username": user, "Password": password}, timeout=60)
        assert answer.status_code == 200, answer.text
        return browser, answer.json()["csrf"]

    def overview(browser):
        answer = browser.get(service.url, params={"cls": "console", "op": "overview"},
                             timeout=60)
        assert answer.status_code == 200, answer.text
        body = answer.json()
        return ({c["name"]: c["listeners"] for c in body["channels"]},
                {row["name"] for row in body["listeners"]})

    def peek(browser, csrf):
        answer = browser.post(service.url, params={"cls": "console", "op": "peek"},
                              json={"ListenerName": listener, "csrf": csrf}, timeout=60)
        assert answer.status_code == 200, answer.text
        return [e["Content"] for e in answer.json()["events"]]

    owner, owner_csrf = console("demo", "demo")
    deadline = time.monotonic() + 30
    while peek(owner, owner_csrf) != ["secret"]:
        assert time.monotonic() < deadline, "the event never became due"
        time.sleep(0.3)
    channels, listeners = overview(owner)
    assert channels[channel] == [listener] and listener in listeners

    other, other_csrf = console("olga", "olga")
    channels, listeners = overview(other)
    if service.isolated:
        assert channel not in channels and listener not in listeners
        assert all(listener not in names for names in channels.values())
        assert peek(other, other_csrf) == []
    else:
        assert channels[channel] == [listener] and listener in listeners
        assert peek(other, other_csrf) == ["secret"]


def test_dead_letter_listeners_belong_to_the_account_that_names_them(service):
    demo = login(service, "demo", "demo")
    olga = login(service, "olga", "olga")
    tag = uuid.uuid4().hex[:8]
    channel, listener, dead = f"dl-orders-{tag}", f"dl-billing-{tag}", f"dl-dead-{tag}"
    ok(service, "RegisterEventChannel", demo, ChannelName=channel)
    ok(service, "RegisterEventListener", demo, ListenerName=listener, ChannelNames=[channel],
       MaxDeliveries=1, DeadLetterListener=dead)
    # The dead-letter listener made on demand is the first account's.
    _, error = read(service, olga, dead, client="spy")
    assert error == (f"Unknown listener '{dead}'" if service.isolated else "")
    # The second account can neither take it as its own dead-letter listener
    # nor redrive or look at the first account's listener.
    ok(service, "RegisterEventChannel", olga, ChannelName=f"dl-own-{tag}")
    _, error = call(service, "RegisterEventListener", olga, ListenerName=f"dl-olga-{tag}",
                    ChannelNames=[f"dl-own-{tag}"], MaxDeliveries=1, DeadLetterListener=dead)
    assert error == (f"Unknown listener '{dead}'" if service.isolated else "")
    for method in ("RedriveEvents", "GetDeliveryLimit"):
        _, error = call(service, method, olga, ListenerName=listener)
        assert error == (f"Unknown listener '{listener}'" if service.isolated else ""), method
    assert ok(service, "GetDeliveryLimit", demo, ListenerName=listener) == {
        "MaxDeliveries": 1, "DeadLetterListener": dead}
