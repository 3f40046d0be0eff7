"""Hostile clients and hostile peers against a real qoro-server: floods of
connections and bodies, proxy targets that hang, redirect or send
decompression bombs, a hung identity service, forged log lines.

Every peer here is a small server this file starts on loopback. Memory is
read from /proc/<pid>/status (VmHWM, the peak resident size); the peak is
reset through /proc/<pid>/clear_refs before each measured step."""

import gzip
import http.server
import json
import re
import socket
import threading
import time
import zlib
from pathlib import Path

import pytest
import requests

from qoro_harness import Service

MIB = 1 << 20

# Peak resident size allowed while a 2 GiB flood of request bodies arrives:
# the default body budget (256 MiB) plus 128 MiB for what the process holds
# at rest and the copies of the bodies being handled.
FLOOD_PEAK_LIMIT = 384 * MIB
# Peak resident size allowed while a reply that inflates to 256 MiB is
# refused: the default bound on a decompressed reply (64 MiB) plus the same
# 96 MiB of room.
BOMB_PEAK_LIMIT = 160 * MIB


# --- helpers -------------------------------------------------------------------


def peak_rss(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) * 1024


def reset_peak_rss(pid):
    Path(f"/proc/{pid}/clear_refs").write_text("5")


def json_call(svc, method, body, timeout=60):
    response = requests.post(svc.url, params={"cls": "json", "jsonmethod": method},
                             data=json.dumps(body).encode(), timeout=timeout)
    return response, parse_json(response.text)


def proxy_call(svc, target, body, timeout=60):
    response = requests.post(svc.url, params={"cls": "jpxy", "ServiceURL": target},
                             data=json.dumps(body).encode(), timeout=timeout)
    return response, parse_json(response.text)


def parse_json(text):
    try:
        return json.loads(text)
    except ValueError:
        return None


def write_proxy_targets(svc, *targets, allow_loopback=True):
    lines = "".join(f"T{i}={t}\n" for i, t in enumerate(targets))
    (svc.root / "Qoro.ini").write_text(
        "[PostLimits]\n*=67108864\n[ProxyTargets]\n" +
        ("AllowLoopback=1\n" if allow_loopback else "") + lines)


def log_text(svc):
    return "".join(p.read_text(errors="replace") for p in sorted((svc.root / "Log").glob("*.log")))


class Peer:
    """A small HTTP server on loopback whose answers a test decides."""

    def __init__(self, handle):
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                with peer.lock:
                    peer.requests.append((self.path, dict(self.headers), body))
                status, headers, reply = handle(self.path, body)
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.lock = threading.Lock()
        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}/"

    def count(self):
        with self.lock:
            return len(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait_until(condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not reached")
        time.sleep(0.05)


@pytest.fixture(scope="module")
def svc():
    service = Service().start()
    yield service
    service.stop()


# --- memory held for clients ------------------------------------------------------


def stream_body(port, size, outcomes, stop):
    """POSTs a body of `size` bytes in 1 MiB pieces; records how it ended."""
    chunk = b"x" * MIB
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.sendall(b"POST /?cls=flood HTTP/1.1\r\nHost: qoro\r\n"
                      b"Content-Type: application/octet-stream\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)
            sent = 0
            try:
                while sent < size and not stop.is_set():
                    s.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass  # refused: the server closed the connection
            try:
                answer = s.recv(64)
            except OSError:
                answer = b""
    except OSError as e:
        outcomes.append(f"connect failed: {e}")
        return
    status = answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1 ") else "closed"
    outcomes.append("stopped" if stop.is_set() else status)


def test_a_flood_of_request_bodies_is_refused_within_the_body_budget(svc):
    pid = svc.server.pid
    reset_peak_rss(pid)
    outcomes, stop = [], threading.Event()
    senders = [threading.Thread(target=stream_body, args=(svc.port, 50 * MIB, outcomes, stop))
               for _ in range(40)]
    for t in senders:
        t.start()
    peak = 0
    while any(t.is_alive() for t in senders):
        peak = max(peak, peak_rss(pid))
        if peak > FLOOD_PEAK_LIMIT:
            stop.set()  # the bound is broken: no need to fill the machine
        time.sleep(0.02)
    for t in senders:
        t.join()
    peak = max(peak, peak_rss(pid))
    print(f"flood: peak {peak / MIB:.0f} MiB, outcomes {sorted(outcomes)}")
    assert peak <= FLOOD_PEAK_LIMIT, f"peak resident size {peak / MIB:.0f} MiB"
    assert len(outcomes) == 40
    assert set(outcomes) <= {"200", "503", "closed"}, outcomes
    # The server still serves.
    assert requests.get(svc.url, params={"cls": "test"}, timeout=30).status_code == 200


def test_connections_beyond_the_limit_are_answered_503():
    service = Service(server_args=["--max-connections", "4"]).start()
    try:
        request = b"GET /?cls=test HTTP/1.1\r\nHost: qoro\r\n\r\n"
        held = []
        for _ in range(4):
            s = socket.create_connection(("127.0.0.1", service.port), timeout=30)
            s.sendall(request)
            assert s.recv(4096).startswith(b"HTTP/1.1 200")  # accepted and kept alive
            held.append(s)
        with socket.create_connection(("127.0.0.1", service.port), timeout=30) as extra:
            try:
                answer = extra.recv(4096)
            except ConnectionResetError:
                answer = b""
            assert answer.startswith(b"HTTP/1.1 503") or answer == b""
        held.pop().close()

        def served():
            try:
                with socket.create_connection(("127.0.0.1", service.port), timeout=30) as s:
                    s.sendall(request)
                    return s.recv(4096).startswith(b"HTTP/1.1 200")
            except OSError:
                return False
        wait_until(served)
        for s in held:
            s.close()
    finally:
        service.stop()


# --- proxy targets ---------------------------------------------------------------


def gzip_bomb(size):
    """A gzip stream of `size` zero bytes, built without holding them."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + 15)
    zeros = bytes(MIB)
    parts = [packer.compress(zeros) for _ in range(size // MIB)]
    return b"".join(parts) + packer.flush()


def test_a_decompression_bomb_from_a_listed_target_is_refused(svc):
    bomb = gzip_bomb(256 * MIB)
    assert len(bomb) < 300 * 1024
    target = Peer(lambda path, body: (200, [("Content-Encoding", "gzip")], bomb))
    try:
        write_proxy_targets(svc, target.url)
        reset_peak_rss(svc.server.pid)
        response, error = proxy_call(svc, target.url, {"a": 1})
        peak = peak_rss(svc.server.pid)
        print(f"bomb: peak {peak / MIB:.0f} MiB")
        assert error["__jsonerror__"] == (f"The decompressed reply from {target.url} "
                                          "is larger than 67108864 bytes")
        assert peak <= BOMB_PEAK_LIMIT, f"peak resident size {peak / MIB:.0f} MiB"
        # A small compressed reply still comes through whole.
        small = gzip.compress(b'{"fine":true}')
        target2 = Peer(lambda path, body: (200, [("Content-Encoding", "gzip")], small))
        write_proxy_targets(svc, target2.url)
        _, reply = proxy_call(svc, target2.url, {})
        target2.close()
        assert reply == {"fine": True}
    finally:
        target.close()


def test_a_redirect_may_not_lead_a_proxied_call_to_an_unlisted_target(svc):
    own = f"{svc.url}?cls=json&jsonmethod=PostEventsInternal"
    target = Peer(lambda path, body: (307, [("Location", own)], b""))
    try:
        write_proxy_targets(svc, target.url)
        _, error = proxy_call(svc, target.url, {"ChannelName": "hijack", "Events": ["e"]})
        assert error["__jsonerror__"] == f"Proxy target not allowed: {own}"
    finally:
        target.close()


def test_a_proxied_call_never_gets_the_trust_of_a_loopback_caller(svc):
    own = f"{svc.url}?cls=json&jsonmethod=PostEventsInternal"
    body = {"ChannelName": "through-proxy", "Events": ["e"], "DelayTime": 0}
    # The server's own address, even listed, is refused unless loopback
    # targets are allowed outright.
    write_proxy_targets(svc, svc.url, allow_loopback=False)
    _, error = proxy_call(svc, own, body)
    assert error["__jsonerror__"] == f"Proxy target not allowed: {own}"
    # Allowed, the call arrives marked and gets the ordinary session check.
    write_proxy_targets(svc, svc.url)
    response, reply = proxy_call(svc, own, body)
    assert response.status_code == 200
    assert "session" in reply["__jsonerror__"].lower(), reply
    # The same call made directly from loopback is trusted.
    _, direct = json_call(svc, "PostEventsInternal", body)
    assert direct is not None and "__jsonerror__" not in direct


def test_a_soap_action_cannot_add_headers_to_a_proxied_call(svc):
    target = Peer(lambda path, body: (200, [("Content-Type", "text/xml")], b"<ok/>"))
    try:
        write_proxy_targets(svc, target.url)
        for action in ["Foo\r\nX-Injected: yes", "Foo\nX-Injected: yes", "Foo\x00"]:
            response = requests.post(svc.url, params={"cls": "spxy", "ServiceURL": target.url,
                                                      "soapaction": action},
                                     data=b"<Envelope/>", timeout=60)
            assert "The request header 'SOAPAction' holds a control character; the request " \
                "was not sent" in response.text, response.text
        assert target.count() == 0
        # A plain action goes through.
        response = requests.post(svc.url, params={"cls": "spxy", "ServiceURL": target.url,
                                                  "soapaction": "Foo"},
                                 data=b"<Envelope/>", timeout=60)
        assert target.count() == 1
        assert target.requests[0][1].get("SOAPAction") == "Foo"
        assert "X-Injected" not in target.requests[0][1]
    finally:
        target.close()


def test_hung_targets_take_only_their_share_of_the_request_threads():
    # Four request threads: two may wait in proxied calls.
    release = threading.Event()

    def hang(path, body):
        release.wait(60)
        return 200, [], b'{"late":true}'

    target = Peer(hang)
    service = Service(server_args=["--threads", "4"]).start()
    results, callers = [], []
    try:
        write_proxy_targets(service, target.url)
        callers = [threading.Thread(target=lambda: results.append(
            proxy_call(service, target.url, {}, timeout=90)[1])) for _ in range(2)]
        for t in callers:
            t.start()
        wait_until(lambda: target.count() == 2)

        refused, error = proxy_call(service, target.url, {}, timeout=30)
        assert refused.status_code == 503
        assert error["__jsonerror__"] == ("Server busy: 2 proxied calls in progress, "
                                          "try again later")
        assert target.count() == 2
        # Local work is still served.
        _, posted = json_call(service, "PostEventsInternal",
                              {"ChannelName": "local", "Events": ["e"], "DelayTime": 0},
                              timeout=30)
        assert posted is not None and "__jsonerror__" not in posted
        session = service.login()
        assert session
    finally:
        release.set()
        for t in callers:
            t.join()
        target.close()
        service.stop()
    assert results == [{"late": True}, {"late": True}]


def test_hung_peers_are_given_up_after_their_time_outs():
    # A peer that accepts connections and never answers.
    hung = socket.socket()
    hung.bind(("127.0.0.1", 0))
    hung.listen(64)
    hung_url = f"http://127.0.0.1:{hung.getsockname()[1]}/"
    service = Service(app_ini="[Outbound]\nProxyTimeout=2\nIdentityTimeout=2\n")
    keepra = service.dir / "LocalKeepra.ini"
    keepra.write_text(re.sub(r"IdentityServiceURL=.*", f"IdentityServiceURL={hung_url}",
                             keepra.read_text()))
    service.start_server()
    try:
        write_proxy_targets(service, hung_url)  # the time-outs were read at start
        _, error = proxy_call(service, hung_url, {}, timeout=60)
        assert "timed out" in error["__jsonerror__"], error
        # A secure call: its session check waits on the hung identity
        # service for the identity time-out, then fails.
        _, error = json_call(service, "ReadEvents",
                             {"SessionID": "S", "ListenerName": "l", "PlexaId": "p",
                              "PlexaName": "n", "ComputerName": "c", "MessageCount": 1},
                             timeout=60)
        assert "unable to connect to server" in error["__jsonerror__"], error
    finally:
        service.stop()
        hung.close()


# --- what reaches the log --------------------------------------------------------


def test_callers_cannot_forge_log_lines_and_session_ids_are_masked(svc):
    forged = "12:00:00: FATAL forged entry"
    requests.post(svc.url, params={"cls": "json", "jsonmethod": "NoSuchMethod",
                                   "note": "x\r\n" + forged}, data=b"{}", timeout=30)
    session = svc.login()
    _, error = json_call(svc, "PostEvents", {"SessionID": session, "ChannelName":
                                             "none\r\n" + forged, "Events": ["e"],
                                             "DelayTime": 0})
    assert "__jsonerror__" in error
    _, error = json_call(svc, "PostEvents", {"SessionID": session + " ", "ChannelName": "c",
                                             "Events": ["e"], "DelayTime": 0})
    assert session not in error["__jsonerror__"]
    log = log_text(svc)
    assert "forged entry" in log  # the texts were logged...
    assert not any(line.startswith(forged) for line in log.splitlines())  # ...on their lines
    assert session not in log
