"""Hostile input through a real qoro-server and qoro-identity: required
names, text that one of the two encodings cannot carry, malformed numbers,
XML references and character data, parse errors, size limits for every
method, and the memory one request may cost."""

import itertools
import json
import time
import uuid
import xml.etree.ElementTree as ET

import pytest
import requests

from qoro_harness import Service, find_all, postgresql_available, soap_fault, string_array

SMALL_LIMIT = 4096
_names = itertools.count()


def unique(prefix):
    return f"{prefix}{next(_names)}_{uuid.uuid4().hex[:8]}"


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def service(request):
    if request.param == "postgresql" and not postgresql_available():
        pytest.skip("the private PostgreSQL server is not running")
    svc = Service(request.param, post_limit=SMALL_LIMIT).start()
    yield svc
    svc.stop()


@pytest.fixture(scope="module")
def session(service):
    return service.login()


@pytest.fixture(scope="module")
def roomy_service():
    """A server that takes bodies of a few MiB."""
    svc = Service("sqlite", post_limit=8 * 1024 * 1024).start()
    yield svc
    svc.stop()


def json_call(service, method, body):
    """(error text or None, parsed answer) of a JSON call; `body` is a dict
    or raw bytes."""
    response, parsed = service.json(method, body)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"
    assert parsed is not None, response.content
    return parsed.get("__jsonerror__"), parsed


def soap_call(service, operation, body_xml, session):
    """(fault string or None, envelope root) of a SOAP call."""
    response, root = service.soap(operation, body_xml, session)
    assert response.status_code == 200
    assert root is not None, response.content  # a strict XML reader accepts every answer
    fault = soap_fault(root)
    return (fault[1] if fault else None), root


def channel_with_listener(service, session):
    channel, listener = unique("ch"), unique("ls")
    assert json_call(service, "RegisterEventChannel",
                     {"SessionID": session, "ChannelName": channel})[0] is None
    assert json_call(service, "RegisterEventListener",
                     {"SessionID": session, "ListenerName": listener,
                      "ChannelNames": [channel]})[0] is None
    return channel, listener


def read_contents(service, session, listener, count, timeout=30):
    """The contents delivered to `listener` through SOAP, once `count` arrived."""
    deadline = time.monotonic() + timeout
    while True:
        fault, root = soap_call(
            service, "ReadEvents",
            f"<ListenerName>{listener}</ListenerName><MessageCount>500</MessageCount>"
            "<PlexaId>h</PlexaId><PlexaName>hostile</PlexaName><ComputerName>c</ComputerName>",
            session)
        assert fault is None, fault
        contents = [e.text or "" for e in find_all(root, "Content")]
        if len(contents) >= count or time.monotonic() > deadline:
            return contents
        time.sleep(0.5)


def read_contents_json(service, session, listener, count, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        error, parsed = json_call(service, "ReadEvents",
                                  {"SessionID": session, "ListenerName": listener,
                                   "MessageCount": 500, "PlexaId": "j", "PlexaName": "hostile",
                                   "ComputerName": "c"})
        assert error is None, error
        contents = [m["Content"] for m in parsed["Messages"]]
        if len(contents) >= count or time.monotonic() > deadline:
            return contents
        time.sleep(0.5)


# --- required names ---------------------------------------------------------

REQUIRED = [
    ("RegisterEventChannel", {}, "Missing required parameter 'ChannelName'"),
    ("RegisterEventChannel", {"ChannelName": ""}, "Missing required parameter 'ChannelName'"),
    ("PostEvents", {"Events": ["a"]}, "Missing required parameter 'ChannelName'"),
    ("PostEventsInternal", {"Events": ["a"]}, "Missing required parameter 'ChannelName'"),
    ("ReadEvents", {"MessageCount": 1}, "Missing required parameter 'ListenerName'"),
    ("ReadEvents", {"ListenerName": "x", "MessageCount": 1, "ComputerName": "c"},
     "Missing required parameter 'PlexaName'"),
    ("RegisterEventListener", {"ChannelNames": []}, "Missing required parameter 'ListenerName'"),
    ("RegisterEventListener", {"ListenerName": "x", "ChannelNames": ["ok", ""]},
     "Missing required parameter 'ChannelNames' (item 1 is empty)"),
    ("UnRegisterEventListener", {"ListenerName": ""}, "Missing required parameter 'ListenerName'"),
    ("DelayEvent", {"DelayTime": 5}, "Missing required parameter 'MessageId'"),
    ("ProcessEvents", {"MessageIds": [""]},
     "Missing required parameter 'MessageIds' (item 0 is empty)"),
]


@pytest.mark.parametrize("method,params,message", REQUIRED)
def test_required_names_are_refused_by_name_in_json(service, session, method, params, message):
    assert json_call(service, method, dict(params, SessionID=session))[0] == message


@pytest.mark.parametrize("method,params,message", REQUIRED)
def test_required_names_are_refused_by_name_in_soap(service, session, method, params, message):
    parts = []
    for name, value in params.items():
        if isinstance(value, list):
            parts.append(string_array(name, value))
        else:
            parts.append(f"<{name}>{value}</{name}>")
    assert soap_call(service, method, "".join(parts), session)[0] == message


@pytest.mark.parametrize("method,params,message", [
    ("RegisterEventChannel", {"ChannelName": "c" * 256},
     "Parameter 'ChannelName' is longer than 255 characters"),
    ("RegisterEventChannel", {"ChannelName": "c" * 1024000},
     "Parameter 'ChannelName' is longer than 255 characters"),
    ("PostEvents", {"ChannelName": "é" * 256, "Events": ["a"]},
     "Parameter 'ChannelName' is longer than 255 characters"),
    ("RegisterEventListener", {"ListenerName": "l" * 256, "ChannelNames": ["c"]},
     "Parameter 'ListenerName' is longer than 255 characters"),
    ("RegisterEventListener", {"ListenerName": "l", "ChannelNames": ["c", "c" * 256]},
     "Parameter 'ChannelNames' item 1 is longer than 255 characters"),
    ("ReadEvents", {"ListenerName": "l" * 256, "MessageCount": 1},
     "Parameter 'ListenerName' is longer than 255 characters"),
    ("ReadEvents", {"ListenerName": "l", "MessageCount": 1, "PlexaName": "p" * 129,
                    "ComputerName": "c"},
     "Parameter 'PlexaName' is longer than 128 characters"),
    ("ReadEvents", {"ListenerName": "l", "MessageCount": 1, "PlexaId": "p" * 129,
                    "PlexaName": "p", "ComputerName": "c"},
     "Parameter 'PlexaId' is longer than 128 characters"),
    ("ReadEvents", {"ListenerName": "l", "MessageCount": 1, "PlexaName": "p",
                    "ComputerName": "日" * 129},
     "Parameter 'ComputerName' is longer than 128 characters"),
])
def test_names_longer_than_their_columns_are_refused(roomy_service, method, params, message):
    session = roomy_service.login()
    error, _ = json_call(roomy_service, method, dict(params, SessionID=session))
    assert error == message


def test_names_that_fit_their_columns_are_stored(service, session):
    channel = "é" * 250 + unique("c")[:5]
    assert json_call(service, "RegisterEventChannel",
                     {"SessionID": session, "ChannelName": channel})[0] is None
    assert json_call(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                             "Events": ["x"], "DelayTime": 0})[0] is None


def test_a_missing_session_never_reaches_the_identity_service_as_a_marker(service):
    error, _ = json_call(service, "RegisterEventChannel", {"ChannelName": "x"})
    assert error == "Access denied! Session ID cannot be blank."


@pytest.mark.parametrize("name", ["SystemListener", "systemlistener", "SYSTEMLISTENER"])
def test_the_relays_own_listener_cannot_be_registered(service, session, name):
    expected = "The listener name 'SystemListener' is reserved for the service's own listener"
    assert json_call(service, "RegisterEventListener",
                     {"SessionID": session, "ListenerName": name, "ChannelNames": []})[0] == \
        expected
    assert soap_call(service, "RegisterEventListener",
                     f"<ListenerName>{name}</ListenerName>", session)[0] == expected


# --- content both encodings must carry ---------------------------------------

@pytest.mark.parametrize("raw_event,problem", [
    (b'"bad \xff byte"', "is not valid UTF-8 (at byte 4)"),
    (b'"\xc0\xaf overlong"', "is not valid UTF-8 (at byte 0)"),
    (b'"nul \\u0000"', "holds U+0000, which XML cannot carry"),
    (b'"soh \\u0001"', "holds U+0001, which XML cannot carry"),
    (b'"\\ufffe"', "holds U+FFFE, which XML cannot carry"),
])
def test_json_content_xml_cannot_carry_is_refused(service, session, raw_event, problem):
    channel, _ = channel_with_listener(service, session)
    body = (b'{"SessionID":"' + session.encode() + b'","ChannelName":"' + channel.encode() +
            b'","Events":["fine",' + raw_event + b']}')
    assert json_call(service, "PostEvents", body)[0] == "Parameter 'Events' item 1 " + problem


def test_a_lone_surrogate_is_refused(service, session):
    channel, _ = channel_with_listener(service, session)
    body = ('{"SessionID":"%s","ChannelName":"%s","Events":["\\ud800"]}' % (session, channel))
    error, _ = json_call(service, "PostEvents", body.encode())
    # Refused either as text that is not UTF-8 or as a body that is not JSON.
    assert error is not None and ("Parameter 'Events' item 0" in error or
                                  "Missing request details" in error), error


@pytest.mark.parametrize("event_xml,fault", [
    (b"bad \xff byte", "Parameter 'Events' item 0 is not valid UTF-8 (at byte 4)"),
    (b"ref &#1; here", "A character reference names U+0001, which XML cannot carry"),
    (b"ref &#xFFFF;", "A character reference names U+FFFF, which XML cannot carry"),
    (b"raw \x01 byte", "Control character 0x01 is not allowed in XML"),
])
def test_soap_content_xml_cannot_carry_is_refused(service, session, event_xml, fault):
    channel, _ = channel_with_listener(service, session)
    envelope = (b'<?xml version="1.0"?><Envelope><Header><SessionID>' + session.encode() +
                b'</SessionID></Header><Body><PostEvents><ChannelName>' + channel.encode() +
                b'</ChannelName><Events><item>' + event_xml +
                b'</item></Events></PostEvents></Body></Envelope>')
    response = requests.post(service.url, params={"cls": "soap"}, data=envelope, timeout=60)
    assert response.headers["Content-Type"] == "text/xml"
    text = soap_fault(ET.fromstring(response.content))[1]
    assert fault in text, text


def test_every_text_survives_both_encodings(service, session):
    """Posted by JSON and read by SOAP with a strict XML reader, and posted
    by SOAP (references, character data) and read by JSON."""
    texts = ["cr\ronly", "crlf\r\nline", "lf\nline", "tab\there", "<&>'\"", "ünï ✓ 日本 😀",
             "  blanks  "]
    channel, listener = channel_with_listener(service, session)
    assert json_call(service, "PostEvents", {"SessionID": session, "ChannelName": channel,
                                             "Events": texts, "DelayTime": 0})[0] is None
    assert sorted(read_contents(service, session, listener, len(texts))) == sorted(texts)

    channel, listener = channel_with_listener(service, session)
    items = ("<item>a&#13;b&#x0D;&#10;c</item>"
             "<item><![CDATA[<raw & kept>]]></item>"
             "<item>&#60;&#x1F600;&#62;</item>")
    fault, _ = soap_call(service, "PostEvents",
                         f"<ChannelName>{channel}</ChannelName><Events>{items}</Events>"
                         "<DelayTime>0</DelayTime>", session)
    assert fault is None, fault
    assert sorted(read_contents_json(service, session, listener, 3)) == \
        sorted(["a\rb\r\nc", "<raw & kept>", "<😀>"])


def test_soap_content_round_trips_byte_for_byte(service, session):
    """Blanks and line breaks at either end of a text, and character data
    with its indentation, come back exactly, in both encodings."""
    texts = ["   three", "\n  lead and trail  \n", "   ", "\t", "x\n        indented",
             "  <![CDATA[ ]]> "]
    items = ("<item>   three</item>"
             "<item>\r\n  lead and trail  \r\n</item>"
             "<item>   </item>"
             "<item>\t</item>"
             "<item><![CDATA[x\r\n        indented]]></item>"
             "<item>  &lt;![CDATA[ ]]&gt; </item>")
    channel, listener = channel_with_listener(service, session)
    fault, _ = soap_call(service, "PostEvents",
                         f"<ChannelName>{channel}</ChannelName>\r\n    <Events>{items}</Events>"
                         "<DelayTime>0</DelayTime>", session)
    assert fault is None, fault
    assert sorted(read_contents_json(service, session, listener, len(texts))) == sorted(texts)
    channel, listener = channel_with_listener(service, session)
    fault, _ = soap_call(service, "PostEvents",
                         f"<ChannelName>{channel}</ChannelName><Events>{items}</Events>", session)
    assert fault is None, fault
    assert sorted(read_contents(service, session, listener, len(texts))) == sorted(texts)


# --- numbers ----------------------------------------------------------------

@pytest.mark.parametrize("element,value", [
    ("DelayTime", "abc"), ("DelayTime", "99999999999"), ("DelayTime", ""),
])
def test_soap_integers_that_are_not_integers_are_refused(service, session, element, value):
    channel, _ = channel_with_listener(service, session)
    fault, _ = soap_call(service, "PostEvents",
                         f"<ChannelName>{channel}</ChannelName>"
                         f"{string_array('Events', ['x'])}<{element}>{value}</{element}>",
                         session)
    assert fault == f"'{value}' is not a valid integer value for '{element}'"


@pytest.mark.parametrize("value,kind", [
    (1.5, "a number with a fraction or an exponent"),
    ("1e3", "a number with a fraction or an exponent"),  # sent as the number literal
    ("5", "a string"), ("1e3", "a string"), (True, "a boolean"), ([5], "an array"),
])
def test_json_message_counts_that_are_not_integers_are_refused(service, session, value, kind):
    body = json.dumps({"SessionID": session, "ListenerName": "x", "MessageCount": value})
    if kind.startswith("a number"):
        body = body.replace(json.dumps(value), str(value))
    error, _ = json_call(service, "ReadEvents", body.encode())
    assert error == f"Parameter 'MessageCount' must be an integer, not {kind}"


@pytest.mark.parametrize("value", ["abc", "99999999999", "1e3x"])
def test_soap_message_counts_that_are_not_integers_are_refused(service, session, value):
    fault, _ = soap_call(service, "ReadEvents",
                         f"<ListenerName>x</ListenerName><MessageCount>{value}</MessageCount>",
                         session)
    assert fault == f"'{value}' is not a valid integer value for 'MessageCount'"


# --- parsing errors and what answers show --------------------------------------

def log_text(service):
    return "".join(p.read_text(errors="replace") for p in (service.root / "Log").glob("*"))


@pytest.mark.parametrize("envelope", [
    # A malformed end tag right after the password.
    "<Envelope><Body><ISLogin><Username>demo</Username>"
    "<Password>Hunter2Secret</Passwrd></ISLogin></Body></Envelope>",
    # A wrong end tag further on, the password on the same line.
    "<Envelope><Body><ISLogin><Username>demo</Username>"
    "<Password>Hunter2Secret</Password></Oops></Body></Envelope>",
    # The password where a name should be.
    "<Envelope><Body><ISLogin><Password>x</ Hunter2Secret></ISLogin></Body></Envelope>",
])
def test_a_soap_parse_error_neither_logs_nor_echoes_the_password(service, envelope):
    response = requests.post(service.url, params={"cls": "soap"}, data=envelope, timeout=60)
    assert response.status_code == 200
    assert response.headers["Content-Type"] == "text/xml"
    code, text = soap_fault(ET.fromstring(response.content))
    assert code == "soap:Server"
    assert text.startswith("XML Parse error ( expecting the name of the element being closed "
                           "but found another name ) in line : 0, column : "), text
    assert "Hunter2" not in response.text
    deadline = time.monotonic() + 5
    while "XML Parse error" not in log_text(service) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "XML Parse error" in log_text(service)
    assert "Hunter2" not in log_text(service)


def test_a_json_parse_error_says_where_and_neither_logs_nor_echoes_the_password(service):
    body = b'{"Username":"demo",\n "Password":"Hunter2Secret" "PasswordEncoded":0}'
    error, _ = json_call(service, "ISLogin", body)
    assert error == ('Missing request details for "ISLogin"! JSON Parse error ( Missing a comma '
                     "or '}' after an object member, found a string ) in line : 1, column : 28")
    time.sleep(0.5)
    assert "Hunter2" not in log_text(service)


def test_a_body_cut_short_answers_a_fault_a_strict_reader_accepts(service):
    response = requests.post(service.url, params={"cls": "soap"},
                             data="<Envelope><Body><PostEvents>", timeout=60)
    _, text = soap_fault(ET.fromstring(response.content))
    assert text == ('XML Parse error ( expecting "</" but found the end of input ) '
                    "in line : 0, column : 28"), text


def test_json_errors_are_json_and_echo_no_markup(service):
    response = requests.get(service.url, params={
        "cls": "json", "jsonmethod": "<img src=x onerror=alert(1)>"}, timeout=60)
    assert response.headers["Content-Type"] == "application/json; charset=utf-8"
    assert json.loads(response.text)["__jsonerror__"] == \
        'Unknown operation "<img src=x onerror=alert(1)>"!'


def test_lower_case_percent_escapes_decode(service, session):
    channel = unique("ch")
    url = (f"{service.url}?cls=%6Aso%6e&jsonmethod=%52egister%45vent%63hannel")
    response = requests.post(url, data=json.dumps(
        {"SessionID": session, "ChannelName": channel}), timeout=60)
    assert response.json() == {}


# --- size limits ---------------------------------------------------------------

@pytest.mark.parametrize("method", ["PUT", "PATCH", "GET", "POST"])
@pytest.mark.parametrize("cls", ["json", "soap"])
def test_size_limits_hold_for_every_method(service, method, cls):
    # Malformed on purpose: the refusal must come before any parsing.
    body = b"<" * SMALL_LIMIT
    response = requests.request(method, service.url,
                                params={"cls": cls, "jsonmethod": "PostEvents"},
                                data=body, timeout=60)
    assert response.status_code == 200
    assert "Http Error 413 - Request too large" in response.text
    assert "Parse error" not in response.text
    assert "Missing request details" not in response.text


# --- memory per request ----------------------------------------------------------
#
# The largest body the host accepts (64 MiB less one byte, the limit set
# below) shaped as densely as the parsers allow: peak memory of the server
# process (VmHWM) may grow by at most MEMORY_FACTOR times the body plus
# MEMORY_BASE. Before the node bounds, such bodies cost 35 to 46 bytes of
# memory per byte.

BIG = 64 * 1024 * 1024 - 1
MEMORY_FACTOR = 12
MEMORY_BASE = 64 * 1024 * 1024


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def padded(prefix, item, suffix, size):
    """prefix + items + suffix of exactly `size` bytes (the last item padded
    by blanks after it)."""
    count = (size - len(prefix) - len(suffix)) // len(item)
    text = prefix + item * count
    return (text + " " * (size - len(text) - len(suffix)) + suffix).encode()


def accepted_json():
    # Just fewer values than the JSON bound allows (one per 16 bytes at this
    # size): parsed whole and read into the event list.
    return padded('{"Events":[', '"abcdefghijklmn",', '"x"]}', BIG)


def accepted_soap():
    # Just fewer elements than the XML bound allows (one per 32 bytes here).
    return padded("<Envelope><Body><PostEvents><Events>", "<item>abcdefghijklmnopqrstu</item>",
                  "</Events></PostEvents></Body></Envelope>", BIG)


def tiny_nodes_json():
    # Refused once the bound is reached: the peak is that of the bound.
    return padded('{"Events":[', "0,", "0]}", BIG)


def tiny_nodes_soap():
    return padded("<Envelope><Body><PostEvents><Events>", "<a/>",
                  "</Events></PostEvents></Body></Envelope>", BIG)


@pytest.fixture(scope="module")
def big_service():
    svc = Service("sqlite", post_limit=BIG + 1).start()
    yield svc
    svc.stop()


@pytest.mark.parametrize("cls,make_body,refusal", [
    ("json", accepted_json, "Access denied! Session ID cannot be blank."),
    ("soap", accepted_soap, "Access denied! Session ID cannot be blank."),
    ("json", tiny_nodes_json, "JSON text has more than 4194304 values"),
    ("soap", tiny_nodes_soap, "Document has more than 2097152 nodes"),
], ids=["json-accepted", "soap-accepted", "json-tiny-nodes", "soap-tiny-nodes"])
def test_peak_memory_of_the_largest_body_is_bounded(big_service, cls, make_body, refusal):
    body = make_body()
    assert len(body) == BIG
    big_service.stop_server()
    big_service.start_server()
    pid = big_service.server.pid
    # One small call first, so that the base includes a warmed-up server.
    requests.post(big_service.url, params={"cls": "json", "jsonmethod": "PostEvents"},
                  data=b"{}", timeout=60)
    before = vm_hwm(pid)
    response = requests.post(big_service.url, params={"cls": cls, "jsonmethod": "PostEvents"},
                             data=body, timeout=300)
    assert response.status_code == 200
    # Parsed to the end (the call then fails its session check) or up to
    # the bound: never refused for its size.
    assert refusal in response.text, response.text[:2000]
    grown = vm_hwm(pid) - before
    print(f"{cls} {make_body.__name__}: body {len(body)} bytes, peak grew {grown} bytes "
          f"({grown / len(body):.1f}x); answer {response.text[:120]!r}")
    assert grown <= MEMORY_FACTOR * len(body) + MEMORY_BASE
