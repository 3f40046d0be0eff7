"""The service description at cls=wsdl, used by a real SOAP toolkit (zeep):
a client built from the URL alone signs in, posts, reads and processes
events against a running qoro-server. The embedded schema is checked with
lxml (XMLSchema) and the server's real replies are validated against it."""

import copy
import threading
import time

import pytest
import requests
from lxml import etree

from qoro_harness import DEMO_PASSWORD, DEMO_USER, SOAP_ENV, string_array

zeep = pytest.importorskip("zeep")

WSDL = "http://schemas.xmlsoap.org/wsdl/"
XSD = "http://www.w3.org/2001/XMLSchema"
EVENT_METHODS = ["PostEvents", "PostEventsInternal", "ReadEvents", "ProcessEvents",
                 "RegisterEventListener", "UnRegisterEventListener", "RegisterEventChannel",
                 "DelayEvent", "PeekEvents", "RedriveEvents", "GetDeliveryLimit"]
IDENTITY_METHODS = ["ISLogin", "ISResetPassword", "ISLogout", "ISUpdatePassword",
                    "ISGetSessionInfo", "ISDeleteUserAccount", "ISLogoutUserAccount",
                    "ISGetUserAccount", "ISCreateUserAccount", "ISAddUserAccount",
                    "ISUpdateUserAccount", "ISQueryUserAccount", "ISCreateGroup",
                    "ISDeleteGroup", "ISGetOrgAccount", "ISUpdateOrgAccount", "ISGetUserSpaces"]


@pytest.fixture(scope="module")
def wsdl_url(service):
    return service.url + "?cls=wsdl"


@pytest.fixture(scope="module")
def wsdl_doc(wsdl_url):
    response = requests.get(wsdl_url, timeout=60)
    assert response.status_code == 200
    assert response.headers["Content-Type"].startswith("text/xml")
    return etree.fromstring(response.content)


@pytest.fixture(scope="module")
def schema(wsdl_doc):
    node = wsdl_doc.find(f"{{{WSDL}}}types/{{{XSD}}}schema")
    return etree.XMLSchema(copy.deepcopy(node))


@pytest.fixture(scope="module")
def client(wsdl_url):
    # strict parsing: the WSDL and its schema must be valid as written.
    return zeep.Client(wsdl_url, settings=zeep.Settings(strict=True))


def test_describes_every_event_and_identity_operation(wsdl_doc, service):
    ops = [op.get("name") for op in wsdl_doc.find(f"{{{WSDL}}}portType")]
    assert sorted(ops) == sorted(EVENT_METHODS + IDENTITY_METHODS)
    binding = wsdl_doc.find(f"{{{WSDL}}}binding")
    headers = {op.get("name"): op.find(f"{{{WSDL}}}input").find(
        "{http://schemas.xmlsoap.org/wsdl/soap/}header") is not None
        for op in binding.iterfind(f"{{{WSDL}}}operation")}
    # The session travels in the header, except for the methods that run
    # without one (ISLogin reads its SessionID from the body).
    assert {name for name, has in headers.items() if not has} == {
        "ISLogin", "ISResetPassword", "ISCreateUserAccount"}
    address = wsdl_doc.find(f".//{{{WSDL}}}port/{{http://schemas.xmlsoap.org/wsdl/soap/}}address")
    assert address.get("location") == f"http://127.0.0.1:{service.port}/?cls=soap"


def test_parts_and_types_follow_the_bindings(schema, wsdl_doc):
    ns = {"xsd": XSD}
    xsd = wsdl_doc.find(f"{{{WSDL}}}types/{{{XSD}}}schema")

    def children(element):
        node = xsd.find(f"xsd:element[@name='{element}']", ns)
        return [(e.get("name"), e.get("type")) for e in node.iterfind(".//xsd:element", ns)]

    assert children("PostEvents") == [("ChannelName", "xsd:string"),
                                      ("Events", "tns:ArrayOfString"),
                                      ("DelayTime", "xsd:int")]
    assert children("ReadEvents") == [("MessageCount", "xsd:int"),
                                      ("ListenerName", "xsd:string"),
                                      ("PlexaId", "xsd:string"), ("PlexaName", "xsd:string"),
                                      ("ComputerName", "xsd:string"), ("WaitTime", "xsd:int"),
                                      ("WithDeliveryCount", "xsd:boolean")]
    assert children("ReadEventsResponse") == [("Messages", "tns:ArrayOfTQueueMessage")]
    assert children("PeekEvents") == [("ListenerName", "xsd:string"),
                                      ("MessageCount", "xsd:int")]
    assert children("PeekEventsResponse") == [("Messages", "tns:ArrayOfTQueueMessage")]
    assert children("RegisterEventListener") == [("ListenerName", "xsd:string"),
                                                 ("ChannelNames", "tns:ArrayOfString"),
                                                 ("MaxDeliveries", "xsd:int"),
                                                 ("DeadLetterListener", "xsd:string")]
    assert children("UnRegisterEventListener") == [("ListenerName", "xsd:string"),
                                                   ("ChannelNames", "tns:ArrayOfString")]
    assert children("RedriveEventsResponse") == [("EventCount", "xsd:int")]
    assert children("GetDeliveryLimitResponse") == [("MaxDeliveries", "xsd:int"),
                                                    ("DeadLetterListener", "xsd:string")]
    assert children("ISLogin") == [("Username", "xsd:string"), ("Password", "xsd:string"),
                                   ("PasswordEncoded", "xsd:boolean"),
                                   ("SessionID", "xsd:string")]
    assert children("ISGetUserSpacesResponse") == [("Spaces", "tns:TISSpaces"),
                                                   ("GetResult", "tns:TISResult")]
    message = xsd.find("xsd:complexType[@name='TQueueMessage']", ns)
    assert [(e.get("name"), e.get("type")) for e in message.iterfind(".//xsd:element", ns)] == [
        ("ID", "xsd:string"), ("QueueID", "xsd:string"), ("Channel", "xsd:string"),
        ("ChannelID", "xsd:string"), ("Content", "xsd:string"), ("SentTime", "xsd:dateTime"),
        ("DelayTime", "xsd:int"), ("DeliveryCount", "xsd:int")]


def test_zeep_client_signs_in_posts_reads_and_processes(client, service):
    account = client.service.ISLogin(Username=DEMO_USER, Password=DEMO_PASSWORD,
                                     PasswordEncoded=False, SessionID="")
    session = account.SessionID
    assert session and account.Username == DEMO_USER
    headers = {"SessionID": session}

    client.service.RegisterEventChannel(ChannelName="wsdl-orders", _soapheaders=headers)
    client.service.RegisterEventListener(ListenerName="wsdl-billing",
                                         ChannelNames={"item": ["wsdl-orders"]},
                                         _soapheaders=headers)
    client.service.PostEvents(ChannelName="wsdl-orders",
                              Events={"item": ["first <&>", "second"]}, DelayTime=0,
                              _soapheaders=headers)
    messages = []
    for _ in range(100):  # the relay runs every few seconds
        messages = client.service.ReadEvents(MessageCount=10, ListenerName="wsdl-billing",
                                             PlexaId="zeep-1", PlexaName="zeep",
                                             ComputerName="test", _soapheaders=headers)
        # zeep unwraps an array of one repeated element into a list.
        if messages and len(messages) == 2:
            break
        __import__("time").sleep(0.2)
    # MariaDB's clock counts whole seconds: events of one post share a time.
    assert sorted(m.Content for m in messages) == ["first <&>", "second"]
    assert all(m.Channel == "wsdl-orders" and m.SentTime is not None for m in messages)
    client.service.ProcessEvents(MessageIds={"item": [m.ID for m in messages]},
                                 _soapheaders=headers)
    again = client.service.ReadEvents(MessageCount=10, ListenerName="wsdl-billing",
                                      PlexaId="zeep-1", PlexaName="zeep", ComputerName="test",
                                      _soapheaders=headers)
    assert not again


def test_zeep_client_peeks_and_long_polls(client, service):
    session = client.service.ISLogin(Username=DEMO_USER, Password=DEMO_PASSWORD,
                                     PasswordEncoded=False, SessionID="").SessionID
    headers = {"SessionID": session}
    client.service.RegisterEventChannel(ChannelName="wsdl-poll", _soapheaders=headers)
    client.service.RegisterEventListener(ListenerName="wsdl-poller",
                                         ChannelNames={"item": ["wsdl-poll"]},
                                         _soapheaders=headers)
    client.service.PostEvents(ChannelName="wsdl-poll", Events={"item": ["a", "b"]},
                              DelayTime=0, _soapheaders=headers)

    def read(client_id, wait):
        return client.service.ReadEvents(MessageCount=10, ListenerName="wsdl-poller",
                                         PlexaId=client_id, PlexaName="zeep",
                                         ComputerName="test", WaitTime=wait,
                                         _soapheaders=headers) or []

    def peek():
        return client.service.PeekEvents(ListenerName="wsdl-poller", MessageCount=10,
                                         _soapheaders=headers) or []

    peeked = []
    for _ in range(100):  # the relay runs every few seconds
        peeked = peek()
        if len(peeked) == 2:
            break
        time.sleep(0.2)
    assert sorted(m.Content for m in peeked) == ["a", "b"]
    assert all(m.Channel == "wsdl-poll" and m.QueueID and m.SentTime for m in peeked)
    # Peeking locked nothing: a reader still gets both, and then none is due.
    assert sorted(m.ID for m in read("zeep-2", 5)) == sorted(m.ID for m in peeked)
    assert peek() == []

    # A long poll of another reader answers when the next event is posted.
    answer = {}
    poller = threading.Thread(target=lambda: answer.update(messages=read("zeep-3", 15)))
    started = time.monotonic()
    poller.start()
    time.sleep(1)
    client.service.PostEvents(ChannelName="wsdl-poll", Events={"item": ["c"]}, DelayTime=0,
                              _soapheaders=headers)
    poller.join(timeout=30)
    assert [m.Content for m in answer["messages"]] == ["c"]
    assert time.monotonic() - started < 10
    with pytest.raises(zeep.exceptions.Fault):
        read("zeep-3", 21)
    response, _ = service.soap(
        "ReadEvents", "<MessageCount>5</MessageCount><ListenerName>wsdl-poller</ListenerName>"
        "<PlexaId>x</PlexaId><PlexaName>x</PlexaName><ComputerName>x</ComputerName>"
        "<WaitTime>21</WaitTime>", session)
    assert b"Parameter 'WaitTime' must be from 0 to 20 seconds" in response.content


def test_zeep_client_sets_a_limit_reads_counts_and_redrives(client, service, schema):
    session = client.service.ISLogin(Username=DEMO_USER, Password=DEMO_PASSWORD,
                                     PasswordEncoded=False, SessionID="").SessionID
    headers = {"SessionID": session}
    client.service.RegisterEventChannel(ChannelName="wsdl-limited", _soapheaders=headers)
    client.service.RegisterEventListener(ListenerName="wsdl-limited-ls",
                                         ChannelNames={"item": ["wsdl-limited"]},
                                         MaxDeliveries=1, DeadLetterListener="wsdl-dead",
                                         _soapheaders=headers)
    client.service.PostEvents(ChannelName="wsdl-limited", Events={"item": ["x"]}, DelayTime=0,
                              _soapheaders=headers)

    def read(client_id, **extra):
        return client.service.ReadEvents(MessageCount=10, ListenerName="wsdl-limited-ls",
                                         PlexaId=client_id, PlexaName="zeep",
                                         ComputerName="test", _soapheaders=headers,
                                         **extra) or []

    messages = []
    for _ in range(100):  # the relay runs every few seconds
        messages = read("zeep-l1", WithDeliveryCount=True)
        if messages:
            break
        time.sleep(0.2)
    assert [(m.Content, m.DeliveryCount) for m in messages] == [("x", 1)]
    assert [m.DeliveryCount for m in read("zeep-l1")] == [None]  # not asked: absent
    limit = client.service.GetDeliveryLimit(ListenerName="wsdl-limited-ls", _soapheaders=headers)
    assert (limit.MaxDeliveries, limit.DeadLetterListener) == (1, "wsdl-dead")
    client.service.DelayEvent(MessageId=messages[0].ID, DelayTime=30, _soapheaders=headers)
    assert read("zeep-l2") == []
    assert client.service.RedriveEvents(ListenerName="wsdl-limited-ls",
                                        _soapheaders=headers) == 1
    # The reply that carries the count validates against the schema too.
    response, _ = service.soap(
        "ReadEvents", "<MessageCount>5</MessageCount><ListenerName>wsdl-limited-ls"
        "</ListenerName><PlexaId>z</PlexaId><PlexaName>z</PlexaName><ComputerName>z"
        "</ComputerName><WithDeliveryCount>true</WithDeliveryCount>", session)
    assert b"<DeliveryCount>1</DeliveryCount>" in response.content
    reply = etree.fromstring(response.content).find(f"{{{SOAP_ENV}}}Body")[0]
    schema.assertValid(etree.ElementTree(copy.deepcopy(reply)))


def test_zeep_sees_a_refused_session_as_a_fault(client):
    with pytest.raises(zeep.exceptions.Fault):
        client.service.RegisterEventChannel(ChannelName="x", _soapheaders={"SessionID": ""})


def test_real_replies_validate_against_the_embedded_schema(schema, service, session):
    service.soap("RegisterEventChannel", "<ChannelName>xsd-orders</ChannelName>", session)
    service.soap("RegisterEventListener", "<ListenerName>xsd-billing</ListenerName>" +
                 string_array("ChannelNames", ["xsd-orders"]), session)
    service.soap("PostEvents", "<ChannelName>xsd-orders</ChannelName>" +
                 string_array("Events", ["one"]) + "<DelayTime>0</DelayTime>", session)
    replies = {}
    for _ in range(100):
        response, _root = service.soap(
            "ReadEvents", "<MessageCount>5</MessageCount><ListenerName>xsd-billing</ListenerName>"
            "<PlexaId>x</PlexaId><PlexaName>x</PlexaName><ComputerName>x</ComputerName>", session)
        if b"<Content>" in response.content:
            replies["ReadEvents"] = response.content
            break
        __import__("time").sleep(0.2)
    response, _ = service.soap("ISLogin", f"<Username>{DEMO_USER}</Username>"
                               f"<Password>{DEMO_PASSWORD}</Password>")
    replies["ISLogin"] = response.content
    response, _ = service.soap("ISGetUserSpaces", "", session)
    replies["ISGetUserSpaces"] = response.content
    assert set(replies) == {"ReadEvents", "ISLogin", "ISGetUserSpaces"}
    for name, content in replies.items():
        body = etree.fromstring(content).find(f"{{{SOAP_ENV}}}Body")
        reply = body[0]
        assert etree.QName(reply).localname == name + "Response"
        schema.assertValid(etree.ElementTree(copy.deepcopy(reply)))
