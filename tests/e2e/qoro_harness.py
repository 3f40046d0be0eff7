"""Starts qoro-identity and qoro-server as real processes on loopback ports,
on a fresh runtime folder, and talks to them over HTTP in both encodings.

Paths come from the environment that ctest passes (QORO_BUILD_DIR,
QORO_SOURCE_DIR); the MariaDB engine uses the private server that
scripts/test starts (QORO_TEST_MYSQL_*)."""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import requests

BUILD_DIR = Path(os.environ.get("QORO_BUILD_DIR", "build")).resolve()
SOURCE_DIR = Path(os.environ.get("QORO_SOURCE_DIR", ".")).resolve()

DEMO_USER = "demo"
DEMO_PASSWORD = "demo"

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"process exited with {process.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def mysql_available():
    return bool(os.environ.get("QORO_TEST_MYSQL_PORT"))


def datasource_section(engine, root):
    if engine == "sqlite":
        return "DataSourceType=SQLite\nDatabaseFile=qoro.db\n"
    if engine == "mariadb":
        database = f"qoro_e2e_{os.getpid()}_{int(time.time() * 1000) % 100000}"
        create_mysql_database(database)
        return (
            "DataSourceType=MySql\n"
            f"DBLocation={os.environ['QORO_TEST_MYSQL_HOST']}:{os.environ['QORO_TEST_MYSQL_PORT']}\n"
            f"DatabaseName={database}\n"
            f"User={os.environ['QORO_TEST_MYSQL_USER']}\n"
            f"Password={os.environ['QORO_TEST_MYSQL_PASSWORD']}\n"
        )
    raise ValueError(engine)


def create_mysql_database(name):
    client = shutil.which("mariadb") or shutil.which("mysql")
    subprocess.run(
        [client, "--no-defaults", f"--socket={os.environ['QORO_TEST_MYSQL_SOCKET']}",
         "-uroot", "-e",
         f"CREATE DATABASE {name} CHARACTER SET utf8mb4; "
         f"GRANT ALL ON {name}.* TO '{os.environ['QORO_TEST_MYSQL_USER']}'@'127.0.0.1', "
         f"'{os.environ['QORO_TEST_MYSQL_USER']}'@'localhost';"],
        check=True)
    schema = (SOURCE_DIR / "schema" / "mysql.sql").read_text()
    subprocess.run(
        [client, "--no-defaults", f"--socket={os.environ['QORO_TEST_MYSQL_SOCKET']}",
         "-uroot", name], input=schema, text=True, check=True)


class Service:
    """One qoro-identity and one qoro-server on a private runtime folder."""

    def __init__(self, engine="sqlite", internal_callers=""):
        self.engine = engine
        self.dir = Path(tempfile.mkdtemp(prefix="qoro-e2e-"))
        self.root = self.dir / "qoro"
        (self.root / "Log").mkdir(parents=True)
        self.identity_port = free_port()
        self.port = free_port()
        self.internal_callers = internal_callers
        self.identity = None
        self.server = None
        self._write_files()

    def _write_files(self):
        users = SOURCE_DIR / "tools" / "identity" / "demo-users.ini"
        shutil.copy(users, self.dir / "users.ini")
        (self.dir / "LocalKeepra.ini").write_text(
            "[AccessControl]\nAccessControlType=IDSClient\n"
            f"InternalCallers={self.internal_callers}\n"
            "[DataSource]\n" + datasource_section(self.engine, self.root) +
            "[General]\nDataPath=\nBinBrowsingPath=\n"
            f"[Services]\nIdentityServiceURL=http://127.0.0.1:{self.identity_port}/\n")
        subprocess.run([str(BUILD_DIR / "qoro-hpk"), "-o", str(self.root / "Qoro.Hpk")],
                       check=True, stdout=subprocess.DEVNULL)
        (self.root / "Qoro.ini").write_text("[PostLimits]\n*=67108864\n[ProxyTargets]\n")

    def start(self):
        if self.identity is None:
            self.identity = subprocess.Popen(
                [str(BUILD_DIR / "qoro-identity"), "--listen", "127.0.0.1",
                 "--port", str(self.identity_port), "--users", str(self.dir / "users.ini")],
                stdout=subprocess.DEVNULL, stderr=open(self.dir / "identity.err", "wb"))
            wait_for_port(self.identity_port, self.identity)
        self.start_server()
        return self

    def start_server(self):
        env = dict(os.environ, QORO_ROOT_DIRECTORY=str(self.root))
        self.server = subprocess.Popen(
            [str(BUILD_DIR / "qoro-server"), "--listen", "127.0.0.1", "--port", str(self.port),
             "--library", str(BUILD_DIR / "Qoro.so")],
            env=env, stdout=subprocess.DEVNULL, stderr=open(self.dir / "server.err", "ab"))
        wait_for_port(self.port, self.server)

    def stop_server(self, sig=signal.SIGTERM, timeout=60):
        if self.server is None:
            return None
        self.server.send_signal(sig)
        try:
            code = self.server.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.server.kill()
            code = self.server.wait()
        self.server = None
        return code

    def stop(self):
        self.stop_server()
        if self.identity is not None:
            self.identity.terminate()
            try:
                self.identity.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.identity.kill()
            self.identity = None
        shutil.rmtree(self.dir, ignore_errors=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    # JSON calls

    def json(self, method, body, session=None):
        """Returns (HTTP response, parsed body or None)."""
        response = requests.post(self.url, params={"cls": "json", "jsonmethod": method},
                                 data=body if isinstance(body, (str, bytes)) else
                                 __import__("json").dumps(body).encode("utf-8"),
                                 headers={"Content-Type": "application/json"}, timeout=60)
        try:
            parsed = response.json()
        except ValueError:
            parsed = None
        return response, parsed

    def login(self):
        _, body = self.json("ISLogin", {"Username": DEMO_USER, "Password": DEMO_PASSWORD})
        return body["UserAccount"]["SessionID"]

    # SOAP calls

    def soap(self, operation, body_xml, session=None):
        """Posts an envelope calling `operation` with `body_xml` as its children;
        returns (HTTP response, parsed envelope root or None)."""
        header = (f"<soap:Header><SessionID>{session}</SessionID></soap:Header>"
                  if session is not None else "")
        envelope = (
            '<?xml version="1.0" encoding="utf-8"?>'
            f'<soap:Envelope xmlns:soap="{SOAP_ENV}">{header}'
            f'<soap:Body><{operation} xmlns="urn:qoro">{body_xml}</{operation}></soap:Body>'
            '</soap:Envelope>')
        response = requests.post(self.url, params={"cls": "soap"}, data=envelope.encode("utf-8"),
                                 headers={"Content-Type": "text/xml; charset=utf-8",
                                          "SOAPAction": f'"{operation}"'}, timeout=60)
        try:
            root = ET.fromstring(response.content)
        except ET.ParseError:
            root = None
        return response, root


def soap_fault(root):
    """(faultcode, faultstring) of a fault envelope, or None."""
    if root is None:
        return None
    for element in root.iter():
        if local(element.tag) == "Fault":
            code = next((e.text for e in element.iter() if local(e.tag).lower() == "faultcode"),
                        None)
            text = next((e.text for e in element.iter()
                         if local(e.tag).lower() == "faultstring"), None)
            return code, text
    return None


def local(tag):
    return tag.rsplit("}", 1)[-1].split(":")[-1]


def find_all(root, name):
    return [e for e in root.iter() if local(e.tag) == name]


def escape_xml(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def string_array(name, values):
    items = "".join(f"<item>{escape_xml(v)}</item>" for v in values)
    return f"<{name}>{items}</{name}>"
