"""PostEventsInternal trusts a caller by the address of its connection, never
by what it sends: a header named after a server variable (REMOTE_ADDR,
REMOTE_HOST, HTTPS, ...) from a caller that is not local changes nothing,
through qoro-server and through Apache with mod_qoro alike.

A caller that is not local is this machine itself through its own
non-loopback address: the server listens there too, and a connection made
to that address comes from it."""

import json
import os
import socket
import uuid

import pytest
import requests

import qoro_harness
from qoro_harness import BUILD_DIR, Service

# Headers a client may send in the hope of passing for a local caller.
SPOOFED = {"REMOTE_ADDR": "127.0.0.1", "REMOTE_HOST": "127.0.0.1", "Remote-Addr": "127.0.0.1",
           "HTTPS": "on", "SERVER_NAME": "localhost", "REMOTE_PORT": "1"}


def outside_address():
    """An address of this machine that is not a loopback address, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("203.0.113.1", 9))  # routes only: no datagram is sent
            address = probe.getsockname()[0]
    except OSError:
        return None
    return None if address.startswith("127.") else address


OUTSIDE = outside_address()
pytestmark = pytest.mark.skipif(OUTSIDE is None, reason="no non-loopback address")


def post_internal(base_url, channel, headers=None):
    response = requests.post(base_url, params={"cls": "json", "jsonmethod": "PostEventsInternal"},
                             data=json.dumps({"ChannelName": channel, "Events": ["x"]}),
                             headers=headers or {}, timeout=60)
    assert response.status_code == 200
    return response.json().get("__jsonerror__")


def channel_exists(service, session, channel):
    _, parsed = service.json("PostEvents", {"SessionID": session, "ChannelName": channel,
                                            "Events": ["probe"], "DelayTime": 0})
    return "__jsonerror__" not in parsed


def check_trust(service, outside_url):
    session = service.login()
    # From outside, spoofed headers or not, no session means no post.
    for headers in [None, SPOOFED]:
        channel = f"spoof_{uuid.uuid4().hex[:12]}"
        error = post_internal(outside_url, channel, headers)
        assert error is not None, headers
        assert not channel_exists(service, session, channel)
    # From the loopback address the same call is trusted.
    channel = f"local_{uuid.uuid4().hex[:12]}"
    assert post_internal(service.url, channel) is None
    assert channel_exists(service, session, channel)


def test_qoro_server_trusts_the_connection_not_a_header():
    service = Service("sqlite", host="server", server_args=["--listen", "0.0.0.0"]).start()
    try:
        check_trust(service, f"http://{OUTSIDE}:{service.port}/")
    finally:
        service.stop()


@pytest.mark.skipif(not (BUILD_DIR / "mod_qoro.so").exists() or
                    not os.path.exists(qoro_harness.APACHE_BIN),
                    reason="mod_qoro or apache2 is not built/installed")
def test_apache_trusts_the_connection_not_a_header(monkeypatch):
    outside_port = qoro_harness.free_port()
    plain_config = qoro_harness.apache_config

    def listening_outside_too(folder, port, mpm=None):
        return plain_config(folder, port, mpm) + f"Listen {OUTSIDE}:{outside_port}\n"

    monkeypatch.setattr(qoro_harness, "apache_config", listening_outside_too)
    service = Service("sqlite", host="apache").start()
    try:
        check_trust(service, f"http://{OUTSIDE}:{outside_port}/")
    finally:
        service.stop()
