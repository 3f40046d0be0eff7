"""qoro-identity as a process: started on a free loopback port with the demo
users file, spoken to with plain SOAP 1.1 envelopes over HTTP."""

import hashlib
import os
import pathlib
import signal
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest
import requests

BUILD_DIR = pathlib.Path(os.environ.get("QORO_BUILD_DIR", "build"))
SOURCE_DIR = pathlib.Path(os.environ.get("QORO_SOURCE_DIR", "."))
IDENTITY_BIN = os.environ.get("QORO_IDENTITY_BIN", str(BUILD_DIR / "qoro-identity"))
DEMO_USERS = SOURCE_DIR / "tools" / "identity" / "demo-users.ini"

# The service namespace the identity client writes (cIdentityServiceNamespace).
SERVICE_NS = "urn:qoro:identity:IdentityManagerService"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def envelope(operation, body="", session_id=None):
    header = f'<APIVersion xmlns="{SERVICE_NS}">3.0</APIVersion>'
    if session_id is not None:
        header += f'<SessionID xmlns="{SERVICE_NS}">{session_id}</SessionID>'
    return (
        '<?xml version="1.0" encoding="utf-8"?>'
        f'<SOAP-ENV:Envelope xmlns:SOAP-ENV="{SOAP_ENV}">'
        f"<SOAP-ENV:Header>{header}</SOAP-ENV:Header>"
        f'<SOAP-ENV:Body><{operation} xmlns="{SERVICE_NS}">{body}</{operation}>'
        "</SOAP-ENV:Body></SOAP-ENV:Envelope>"
    )


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find(element, *path):
    """The descendant reached through child local names, or None."""
    for name in path:
        element = next((c for c in element if local(c.tag) == name), None)
        if element is None:
            return None
    return element


def call(url, operation, body="", session_id=None):
    reply = requests.post(
        url,
        data=envelope(operation, body, session_id).encode("utf-8"),
        headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": operation},
        timeout=30,
    )
    assert reply.headers["Content-Type"].startswith("text/xml")
    root = ET.fromstring(reply.content)
    return reply.status_code, find(root, "Body")


def fault_code(body):
    return find(body, "Fault", "FaultDetail", "ErrorCode").text


def login_body(user, password):
    digest = hashlib.md5(password.encode("utf-8")).hexdigest()
    return (
        f"<Username>{user}</Username><Password>{digest}</Password>"
        "<SecureLogin>true</SecureLogin>"
    )


def start(*options):
    """qoro-identity on a free port; returns (process, base URL)."""
    process = subprocess.Popen(
        [IDENTITY_BIN, "--users", str(DEMO_USERS), "--port", "0",
         "--session-idle-minutes", "5", "--threads", "2", *options],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    line = process.stdout.readline()
    assert line.startswith("qoro-identity listening on http://127.0.0.1:"), (
        line + process.stderr.read() if process.poll() is not None else line)
    return process, line.split(" on ", 1)[1].strip()


def stop(process):
    """Stops the process; returns its log (standard error)."""
    process.send_signal(signal.SIGTERM)
    try:
        status = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        raise
    log = process.stderr.read()
    assert status == 0, log
    return log


# What every test of the module sends that must never reach the log.
SECRETS = ["demo-secret-name", hashlib.md5(b"demo").hexdigest(), "Password="]


@pytest.fixture(scope="module")
def service():
    process, url = start()
    try:
        yield url
    finally:
        log = stop(process)
        for secret in SECRETS:
            assert secret not in log, log


def create_user_body(name, password):
    return (f"<NewUser><UserName>{name}</UserName><Password>{password}</Password>"
            "</NewUser>")


def test_login_then_session_info(service):
    status, body = call(service, "Login", login_body("demo", "demo"))
    assert status == 200
    result = find(body, "LoginResponse", "LoginResult")
    session_id = find(result, "SessionId").text
    assert len(session_id) == 36 and session_id.count("-") == 4
    assert find(result, "User", "UserName").text == "demo"
    user_id = find(result, "User", "UserId").text

    status, body = call(service, "GetSessionInfo", session_id=session_id)
    assert status == 200
    result = find(body, "GetSessionInfoResponse", "LoginResult")
    assert find(result, "SessionId").text == session_id
    assert find(result, "User", "UserId").text == user_id
    assert find(result, "User", "Email").text == "demo@example.com"

    status, body = call(service, "Logout", session_id=session_id)
    assert status == 200
    status, body = call(service, "GetSessionInfo", session_id=session_id)
    assert status == 500
    assert fault_code(body) == "402"


def test_demo_user_with_a_stored_hash_signs_in(service):
    status, body = call(service, "Login", login_body("ann", "ann"))
    assert status == 200
    assert find(body, "LoginResponse", "LoginResult", "User", "UserName").text == "ann"


def test_bad_password_and_unknown_session_are_faults(service):
    status, body = call(service, "Login", login_body("demo-secret-name", "demo"))
    assert fault_code(body) == "401"
    status, body = call(service, "Login", login_body("demo", "not-the-password"))
    assert status == 500
    assert fault_code(body) == "401"
    assert find(body, "Fault", "FaultString").text == "Invalid user name or password"

    status, body = call(service, "GetUserInfo", session_id="00000000-0000-0000-0000-000000000000")
    assert status == 500
    assert fault_code(body) == "402"
    assert find(body, "Fault", "FaultString").text == "Session not found"


def test_unknown_operation_and_get_are_refused(service):
    status, body = call(service, "FrobnicateUser", "<UserID>x</UserID>")
    assert status == 500
    assert fault_code(body) == "501"
    assert requests.get(service, timeout=30).status_code == 405


def test_sign_up_is_closed_unless_started_open(service):
    status, body = call(service, "CreateNewUser", create_user_body("demo-secret-name", "pw"))
    assert status == 500
    assert fault_code(body) == "403"
    assert find(body, "Fault", "FaultString").text == "Sign-up is closed"
    # An administrator's session opens it.
    _, body = call(service, "Login", login_body("demo", "demo"))
    admin = find(body, "LoginResponse", "LoginResult", "SessionId").text
    status, body = call(service, "CreateNewUser", create_user_body("made-by-admin", "pw"),
                        session_id=admin)
    assert status == 200, ET.tostring(body)
    status, _ = call(service, "Login", login_body("made-by-admin", "pw"))
    assert status == 200

    process, url = start("--allow-signup")
    try:
        status, body = call(url, "CreateNewUser", create_user_body("self-made", "pw"))
        assert status == 200, ET.tostring(body)
        status, body = call(url, "Login", login_body("self-made", "pw"))
        assert status == 200
        user = find(body, "LoginResponse", "LoginResult", "User")
        assert find(user, "AccountId").text != "0A8E5C4B-7D21-4F3A-9B6C-5E4D3C2B1A09"
        assert find(user, "PrimaryAdministrator").text == "false"
    finally:
        assert "sign-up is open" in stop(process)


def test_reset_password_answers_the_same_for_everyone(service):
    answers = []
    for name in ("demo", "nobody"):
        reply = requests.post(service, data=envelope("ResetPassword",
                                                     f"<Username>{name}</Username>"),
                              headers={"SOAPAction": "ResetPassword"}, timeout=30)
        assert reply.status_code == 200
        answers.append(reply.content)
    assert answers[0] == answers[1]
    assert b"demo@example.com" not in answers[0]


def test_spaces_are_answered_without_a_session(service):
    status, body = call(service, "GetSpaceByDomain", "<Domain>localhost</Domain>")
    assert status == 200
    assert find(body, "GetSpaceByDomainResponse", "Space", "Name").text == "Qoro"


def test_help_lists_the_options():
    out = subprocess.run([IDENTITY_BIN, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    for option in ("--listen", "--port", "--users", "--session-idle-minutes", "--threads",
                   "--allow-signup"):
        assert option in out.stdout


def test_bad_start_exits_with_status_1(tmp_path):
    missing = subprocess.run([IDENTITY_BIN, "--users", str(tmp_path / "none.ini")],
                             capture_output=True, text=True, timeout=30)
    assert missing.returncode == 1
    assert "Cannot read the users file" in missing.stderr
    usage = subprocess.run([IDENTITY_BIN, "--port", "x"], capture_output=True, text=True,
                           timeout=30)
    assert usage.returncode == 2


def test_failed_sign_ins_are_throttled_per_user_and_per_address():
    """A run of wrong passwords ends in refusals, the right password
    included, until the lock-out is over; another user from another address
    is not held up, and after enough failures from one address every name
    is refused there."""
    process, url = start("--sign-in-failures", "5", "--sign-in-address-failures", "12",
                         "--sign-in-window-seconds", "60", "--sign-in-lockout-seconds", "2")
    try:
        codes = [fault_code(call(url, "Login", login_body("demo", f"guess-{i}"))[1])
                 for i in range(8)]
        assert codes == ["401"] * 5 + ["429"] * 3
        status, body = call(url, "Login", login_body("demo", "demo"))
        assert status == 500 and fault_code(body) == "429"
        assert find(body, "Fault", "FaultString").text.startswith(
            "Too many failed sign-ins: try again in ")
        # The e-mail address is the same user.
        assert fault_code(call(url, "Login", login_body("demo@example.com", "demo"))[1]) == "429"
        # Another user is let in meanwhile.
        assert call(url, "Login", login_body("ann", "ann"))[0] == 200
        # Once the lock-out is over, the right password works again.
        time.sleep(2.2)
        assert call(url, "Login", login_body("demo", "demo"))[0] == 200

        # Seven more failures from this address (five counted so far), each
        # for a name of its own: the address is refused, a known user too.
        for i in range(7):
            assert fault_code(call(url, "Login", login_body(f"nobody-{i}", "x"))[1]) == "401"
        assert fault_code(call(url, "Login", login_body("ann", "ann"))[1]) == "429"
    finally:
        stop(process)
