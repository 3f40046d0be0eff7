"""qoro-server's HTTP/1.1 front door against hostile clients, on raw
sockets: RFC 9112 framing (each request framed one way or refused and the
connection closed), limits on sizes, time and connections, the Host header
and the address the service description publishes, slow clients
(slowhttptest), and the run script's clean-up.

Every framing case sends its bytes followed by a probe request on the same
connection: the answers that come back, and whether the connection closes,
show how the server framed what it was sent."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path
from xml.etree import ElementTree as ET

import pytest

import qoro_harness
from qoro_harness import BUILD_DIR, SOURCE_DIR, Service, free_port, wait_for_port

MIB = 1024 * 1024
PROBE = b"GET /?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
# A second loopback address: a client other than the one under test.
OTHER_CLIENT = "127.0.0.2"


def started(service):
    """Starts `service`; a start that fails (the server refuses an option,
    exits at once) stops the identity service it had started."""
    try:
        return service.start()
    except BaseException:
        service.stop()
        raise


@pytest.fixture(scope="module")
def front():
    service = started(Service(server_args=["--headers-timeout", "3"]))
    yield service
    service.stop()


def read_answers(sock, timeout):
    """Reads answers until the peer closes or `timeout` seconds pass without
    a byte; returns ([status, ...], closed)."""
    sock.settimeout(timeout)
    data = b""
    closed = False
    while True:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    statuses = []
    while data:
        head_end = data.find(b"\r\n\r\n")
        if head_end < 0:
            break
        head = data[:head_end].decode("latin-1").split("\r\n")
        statuses.append(int(head[0].split()[1]))
        length = 0
        for line in head[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        data = data[head_end + 4 + length:]
    return statuses, closed


def exchange(port, payload, timeout=5.0, source=None):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0) if source else None) as sock:
        try:
            sock.sendall(payload)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_answers(sock, timeout)


def chunked_post(framing, body, version="1.1"):
    return (f"POST /?cls=test HTTP/{version}\r\nHost: 127.0.0.1\r\n{framing}\r\n".encode()
            + body)


FIVE_CHUNKED = b"5\r\nhello\r\n0\r\n\r\n"

# (case, bytes sent before the probe, answers expected, connection closed)
CASES = [
    # Framing that is read: the probe is answered on the same connection.
    ("pipelined requests", PROBE.replace(b"Connection: close\r\n", b""), [200, 200], True),
    ("content-length body", chunked_post("Content-Length: 5\r\n", b"hello"), [200, 200], True),
    ("chunked body", chunked_post("Transfer-Encoding: chunked\r\n", FIVE_CHUNKED),
     [200, 200], True),
    ("chunked, coding name in any case", chunked_post("Transfer-Encoding: Chunked\r\n",
                                                      FIVE_CHUNKED), [200, 200], True),
    ("chunk extension and trailer",
     chunked_post("Transfer-Encoding: chunked\r\n", b"5;name=\"v\"\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"),
     [200, 200], True),
    ("HTTP/1.0 without Host", b"GET /?cls=test HTTP/1.0\r\n\r\n", [200], True),
    # A trailer field over 65,535 bytes once ended the process.
    ("trailer field over 64 KiB",
     chunked_post("Transfer-Encoding: chunked\r\n",
                  b"5\r\nhello\r\n0\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n"), [431], True),
    ("chunk-size line over 4 KiB",
     chunked_post("Transfer-Encoding: chunked\r\n", b"5;a=" + b"x" * 8192 + b"\r\nhello\r\n"),
     [400], True),
    # Smuggling: a body framed another way than the server reads it.
    ("chunked not the final coding",
     chunked_post("Transfer-Encoding: chunked, identity\r\n", FIVE_CHUNKED), [400], True),
    ("chunked twice", chunked_post("Transfer-Encoding: chunked, chunked\r\n", FIVE_CHUNKED),
     [400], True),
    ("unknown coding with a length",
     chunked_post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", b"hello"), [400], True),
    ("unknown coding alone", chunked_post("Transfer-Encoding: identity\r\n", b""), [400], True),
    ("transfer-encoding and content-length",
     chunked_post("Transfer-Encoding: chunked\r\nContent-Length: 15\r\n", FIVE_CHUNKED),
     [400], True),
    ("content-length and transfer-encoding",
     chunked_post("Content-Length: 15\r\nTransfer-Encoding: chunked\r\n", FIVE_CHUNKED),
     [400], True),
    ("HTTP/1.0 with transfer-encoding closes after",
     chunked_post("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", FIVE_CHUNKED,
                  "1.0"), [200], True),
    ("HTTP/1.0 keep-alive", b"GET /?cls=test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     [200, 200], True),
    ("two different content-lengths",
     chunked_post("Content-Length: 5\r\nContent-Length: 6\r\n", b"hello!"), [400], True),
    ("content-length not a number", chunked_post("Content-Length: 5x\r\n", b"hello"),
     [400], True),
    ("content-length over the body limit", chunked_post("Content-Length: 99999999999\r\n", b""),
     [413], True),
    ("chunk over the body limit",
     chunked_post("Transfer-Encoding: chunked\r\n", b"FFFFFFFFFF\r\n"), [413], True),
    # Host (RFC 9112 3.2).
    ("no Host", b"GET /?cls=test HTTP/1.1\r\n\r\n", [400], True),
    ("two Host fields", b"GET /?cls=test HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", [400], True),
    ("Host with a space", b"GET /?cls=test HTTP/1.1\r\nHost: a b\r\n\r\n", [400], True),
    ("Host with a bad port", b"GET /?cls=test HTTP/1.1\r\nHost: a:b\r\n\r\n", [400], True),
    ("Host as an IPv6 literal", b"GET /?cls=test HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
     [200, 200], True),
    # Request line, methods, line ends.
    ("request line over 64 KiB",
     b"GET /?cls=test&x=" + b"a" * (66 * 1024) + b" HTTP/1.1\r\nHost: a\r\n\r\n", [414], True),
    ("header block over 64 KiB",
     b"GET /?cls=test HTTP/1.1\r\nHost: a\r\n" + b"X-Pad: " + b"p" * 1000 + b"\r\n" * 1
     + b"".join(b"X-%d: %s\r\n" % (i, b"p" * 1000) for i in range(70)) + b"\r\n", [431], True),
    ("lower-case method", b"get /?cls=test HTTP/1.1\r\nHost: a\r\n\r\n", [501], True),
    ("unknown method", b"T /?cls=test HTTP/1.1\r\nHost: a\r\n\r\n", [501], True),
    ("chunk size 0x5", chunked_post("Transfer-Encoding: chunked\r\n", b"0x5\r\nhello\r\n0\r\n\r\n"),
     [400], True),
    ("bare LF chunk lines", chunked_post("Transfer-Encoding: chunked\r\n", b"5\nhello\n0\n\n"),
     [400], True),
    ("bare LF in the header", b"GET /?cls=test HTTP/1.1\nHost: a\n\n", [400], True),
    ("chunk data without CR LF",
     chunked_post("Transfer-Encoding: chunked\r\n", b"5\r\nhelloXX0\r\n\r\n"), [400], True),
]


@pytest.mark.parametrize("payload,expected,closed", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_framing(front, payload, expected, closed):
    statuses, was_closed = exchange(front.port, payload + PROBE)
    assert statuses == expected
    assert was_closed == closed
    assert front.running


def test_the_server_survives_every_case(front):
    for _, payload, _, _ in CASES:
        exchange(front.port, payload, timeout=2)
    assert front.running
    assert exchange(front.port, PROBE) == ([200], True)


def test_a_trailer_field_over_64_kib_after_the_body_is_refused_and_survived(front):
    # The body first, then (in a read of its own) a trailer field too long
    # for the parser: this once ended the process.
    with socket.create_connection(("127.0.0.1", front.port), timeout=10) as s:
        s.sendall(chunked_post("Transfer-Encoding: chunked\r\n", b"5\r\nhello\r\n0\r\n"))
        time.sleep(0.3)
        try:
            s.sendall(b"X-Big: " + b"a" * 70000 + b"\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        statuses, closed = read_answers(s, 5)
    time.sleep(0.5)
    assert front.running
    assert statuses == [431] and closed
    assert exchange(front.port, PROBE) == ([200], True)


def server_rss(service):
    for line in Path(f"/proc/{service.server.pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def test_a_huge_chunk_extension_costs_no_memory():
    service = started(Service())
    try:
        before = server_rss(service)
        head = chunked_post("Transfer-Encoding: chunked\r\n", b"5;a=")
        filler = b"x" * MIB

        def send():
            try:
                with socket.create_connection(("127.0.0.1", service.port), timeout=10) as s:
                    s.sendall(head)
                    for _ in range(64):
                        s.sendall(filler)
            except OSError:
                pass  # refused and closed, as it should be

        senders = [threading.Thread(target=send) for _ in range(4)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        growth = server_rss(service) - before
        print(f"huge chunk extension: resident size grew by {growth / MIB:.1f} MiB")
        assert growth < 32 * MIB, f"resident size grew by {growth / MIB:.0f} MiB"
        assert exchange(service.port, PROBE) == ([200], True)
    finally:
        service.stop()


# --- time and connections ----------------------------------------------------


def test_a_header_that_does_not_arrive_in_time_is_cut_off(front):
    with socket.create_connection(("127.0.0.1", front.port), timeout=30) as s:
        started = time.monotonic()
        s.sendall(b"GET /?cls=test HTTP/1.1\r\nHost: a\r\n")
        statuses, closed = read_answers(s, 15)
        waited = time.monotonic() - started
    assert closed and statuses == []
    assert 2 <= waited < 8, waited


def test_the_header_clock_of_a_later_request_starts_with_its_first_byte(front):
    with socket.create_connection(("127.0.0.1", front.port), timeout=30) as s:
        s.sendall(PROBE.replace(b"Connection: close\r\n", b""))
        s.settimeout(10)
        assert s.recv(65536).startswith(b"HTTP/1.1 200")
        time.sleep(4)  # idle between requests: longer than the header time
        s.sendall(PROBE)
        assert read_answers(s, 10) == ([200], True)


def test_connections_from_one_client_are_capped():
    service = started(Service(server_args=["--max-connections-per-client", "5"]))
    held = []
    try:
        for _ in range(5):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            s.sendall(b"GET /?cls=test HTTP/1.1\r\nHost: a\r\n\r\n")
            assert s.recv(65536).startswith(b"HTTP/1.1 200")
            held.append(s)
        assert exchange(service.port, PROBE)[0] == [503]
        assert exchange(service.port, PROBE, source=OTHER_CLIENT) == ([200], True)
    finally:
        for s in held:
            s.close()
        service.stop()


def test_a_full_table_drops_the_connection_that_sent_least():
    service = started(Service(server_args=["--max-connections", "20"]))
    idle = []
    try:
        # 19 connections that sent a request line and a Host, one that sent
        # only a request line: the table is full.
        for i in range(20):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            s.sendall(b"GET /?cls=test HTTP/1.1\r\n" + (b"Host: a\r\n" if i else b""))
            idle.append(s)
        time.sleep(1.5)  # past the time a newcomer is spared
        assert exchange(service.port, PROBE, source=OTHER_CLIENT) == ([200], True)
        # The one that had sent least is gone; the others are still open.
        assert read_answers(idle[0], 2) == ([], True)
        for s in idle[1:]:
            s.setblocking(False)
            with pytest.raises(BlockingIOError):
                s.recv(1)
    finally:
        for s in idle:
            s.close()
        service.stop()


# --- the published address -----------------------------------------------------


def soap_location(service, host):
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=60)
    try:
        connection.putrequest("GET", "/?cls=wsdl", skip_host=True)
        connection.putheader("Host", host)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
    finally:
        connection.close()
    assert response.status == 200, response.status
    address = ET.fromstring(body).find(
        ".//{http://schemas.xmlsoap.org/wsdl/}port/{http://schemas.xmlsoap.org/wsdl/soap/}address")
    return address.get("location")


def test_the_description_publishes_only_the_servers_own_names(front):
    own = f"http://127.0.0.1:{front.port}/?cls=soap"
    assert soap_location(front, "evil.example:1") == own
    assert soap_location(front, f"evil.example:{front.port}") == own
    assert soap_location(front, "127.0.0.1:1") == own
    assert soap_location(front, f"localhost:{front.port}") == f"http://localhost:{front.port}/?cls=soap"
    assert soap_location(front, f"127.0.0.1:{front.port}") == own


def test_the_description_publishes_the_configured_base_url():
    service = started(Service(app_ini="[Wsdl]\nBaseUrl=https://events.example.com/qoro/\n"
                                      "ServerNames=front.example\n"))
    try:
        for host in ["evil.example:1", f"127.0.0.1:{service.port}", "front.example"]:
            assert soap_location(service, host) == "https://events.example.com/qoro/?cls=soap"
    finally:
        service.stop()


def test_a_configured_server_name_is_published():
    service = started(Service(app_ini="[Wsdl]\nServerNames=front.example, other.example\n"))
    try:
        assert soap_location(service, "front.example") == "http://front.example/?cls=soap"
        assert (soap_location(service, f"other.example:{service.port}")
                == f"http://other.example:{service.port}/?cls=soap")
        assert soap_location(service, "third.example") == \
            f"http://127.0.0.1:{service.port}/?cls=soap"
    finally:
        service.stop()


# --- through Apache ---------------------------------------------------------------

# Cases where Apache's front door must hold as qoro-server's does: a body
# framed two ways is refused and nothing after it is read as a request, and
# a bad Host is refused.
APACHE_CASES = ["chunked not the final coding", "unknown coding with a length",
                "two different content-lengths", "no Host", "two Host fields",
                "Host with a space", "request line over 64 KiB", "chunk size 0x5",
                "bare LF chunk lines", "pipelined requests", "chunked body"]


@pytest.fixture(scope="module")
def apache():
    if not (BUILD_DIR / "mod_qoro.so").exists() or not os.path.exists(qoro_harness.APACHE_BIN):
        pytest.skip("mod_qoro or apache2 is not built/installed")
    service = started(Service(host="apache"))
    yield service
    service.stop()


@pytest.mark.parametrize("name", APACHE_CASES)
def test_framing_through_apache(apache, name):
    payload, expected, closed = next(c[1:] for c in CASES if c[0] == name)
    assert exchange(apache.port, payload + PROBE) == (expected, closed)


def test_the_description_through_apache_ignores_a_foreign_host(apache):
    # The port is Apache's SERVER_PORT, which follows its UseCanonicalName;
    # the name is the address the request came in on.
    location = soap_location(apache, "evil.example")
    assert location.startswith("http://127.0.0.1:") and location.endswith("/?cls=soap"), location
    assert soap_location(apache, "localhost") == "http://localhost/?cls=soap"


# --- slow clients ------------------------------------------------------------------


SLOW_MODES = {
    "slowloris": ["-H", "-i", "2"],
    "slow body": ["-B", "-i", "2", "-s", "8192"],
    "slow read": ["-X", "-k", "3", "-w", "8", "-y", "16", "-n", "3", "-z", "8"],
}


@pytest.mark.skipif(shutil.which("slowhttptest") is None, reason="slowhttptest is not installed")
def test_slow_clients_do_not_keep_others_out():
    # A table smaller than the attack: new connections take the places of
    # those that sent least.
    service = started(Service(server_args=["--headers-timeout", "5", "--max-connections", "300",
                                           "--max-connections-per-client", "1000"]))
    try:
        session = service.login()
        channel = "front" + uuid.uuid4().hex[:8]
        _, body = service.json("RegisterEventChannel", {"SessionID": session, "ChannelName": channel})
        assert "__jsonerror__" not in body
        baseline = server_rss(service)
        figures = {}
        for mode, args in SLOW_MODES.items():
            attack = subprocess.Popen(
                ["slowhttptest", *args, "-c", "500", "-r", "100", "-l", "14", "-p", "3",
                 "-u", f"http://127.0.0.1:{service.port}/?cls=test"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            latencies, peak = [], baseline
            try:
                time.sleep(2)  # the attack's connections open
                deadline = time.monotonic() + 8
                while time.monotonic() < deadline:
                    latencies.append(post_events(service, session, channel, mode))
                    peak = max(peak, server_rss(service))
                    time.sleep(0.2)
            finally:
                attack.send_signal(signal.SIGINT)
                try:
                    attack.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    attack.kill()
                    attack.wait()
            figures[mode] = (len(latencies), max(latencies), peak)
            print(f"{mode}: {len(latencies)} posts, slowest {max(latencies) * 1000:.0f} ms, "
                  f"peak RSS {peak / MIB:.0f} MiB (baseline {baseline / MIB:.0f} MiB)")
            assert max(latencies) < 1.0, (mode, latencies)
            assert peak < baseline + 128 * MIB, (mode, peak, baseline)
        assert service.running
    finally:
        service.stop()


def post_events(service, session, channel, mode):
    """One PostEvents call from another client address; its time in seconds."""
    body = json.dumps({"SessionID": session, "ChannelName": channel, "Events": ["e"],
                       "DelayTime": 0})
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=5,
                                            source_address=(OTHER_CLIENT, 0))
    try:
        connection.request("POST", "/?cls=json&jsonmethod=PostEvents", body=body,
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
    finally:
        connection.close()
    elapsed = time.monotonic() - started
    assert response.status == 200, (mode, response.status)
    assert b"__jsonerror__" not in answer, answer
    return elapsed


# --- the run script ------------------------------------------------------------------


def test_the_run_script_stops_the_identity_service_when_the_server_dies():
    run_dir = Path(tempfile.mkdtemp(prefix="qoro-run-"))
    port, identity_port = free_port(), free_port()
    env = dict(os.environ, QORO_BUILD_DIR=str(BUILD_DIR), QORO_RUN_DIR=str(run_dir),
               QORO_PORT=str(port), QORO_IDENTITY_PORT=str(identity_port), QORO_RUN_NO_BUILD="1")
    script = subprocess.Popen([str(SOURCE_DIR / "scripts" / "run")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    identity = None
    try:
        wait_for_port(port, script, timeout=60)
        wait_for_port(identity_port, script, timeout=60)
        started = {process_name(pid): pid for pid in children(script.pid)}
        identity = started["qoro-identity"]
        os.kill(started["qoro-server"], signal.SIGKILL)
        script.wait(timeout=30)
        deadline = time.monotonic() + 10
        while listening(identity_port) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not listening(identity_port)
    finally:
        if script.poll() is None:
            os.killpg(script.pid, signal.SIGTERM)
            script.wait(timeout=30)
        if identity is not None and process_name(identity) == "qoro-identity":
            os.kill(identity, signal.SIGTERM)  # left behind: the fault under test
        shutil.rmtree(run_dir, ignore_errors=True)


def children(parent):
    pids = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            pids.append(int(stat.parent.name))
    return pids


def process_name(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
