"""Starts qoro-identity and qoro-server as real processes on loopback ports,
on a fresh runtime folder, and talks to them over HTTP in both encodings.
ServiceGroup starts several qoro-server processes on one event store.

QORO_E2E_HOST=apache serves the library through Debian's apache2 with
mod_qoro instead of qoro-server (QORO_E2E_APACHE_MPM: prefork or event);
QORO_E2E_HOST=standalone runs it as a stand-alone Plexa (qoro-standalone),
whose own configuration starts apache2 with mod_qoro.

Paths come from the environment that ctest passes (QORO_BUILD_DIR,
QORO_SOURCE_DIR); the MariaDB engine uses the private server that
scripts/test starts (QORO_TEST_MYSQL_*), the Firebird server and the Galera
cluster those of QORO_TEST_FBSERVER_* and QORO_TEST_GALERA_*."""

import os
import random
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

HOST = os.environ.get("QORO_E2E_HOST", "server")
APACHE_MPM = os.environ.get("QORO_E2E_APACHE_MPM", "prefork")
APACHE_BIN = os.environ.get("QORO_APACHE_BIN", "/usr/sbin/apache2")
APACHE_MODULES = Path(os.environ.get("QORO_APACHE_MODULES", "/usr/lib/apache2/modules"))
# The user Apache's children run as when the tests run as root (httpd
# refuses to serve as root); it must be able to write the runtime folder.
APACHE_CHILD_USER = "nobody"

DEMO_USER = "demo"
DEMO_PASSWORD = "demo"

SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def _ephemeral_port_floor():
    try:
        return int(Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A loopback port that nothing is bound to, below the kernel's range of
    ephemeral ports: a port in that range can be taken by the source port of
    an outgoing connection (the load of a test running beside) before the
    server that wanted it binds it."""
    base, floor = 10000, _ephemeral_port_floor()
    if floor > base + 1000:
        for _ in range(100):
            port = random.randrange(base, floor)
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
                return port
    with socket.socket() as s:  # no room below the range, or all taken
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


def fbserver_available():
    return bool(os.environ.get("QORO_TEST_FBSERVER_DATABASE"))


def galera_available():
    return bool(os.environ.get("QORO_TEST_GALERA_PORTS"))


def postgresql_available():
    return bool(os.environ.get("QORO_TEST_PG_PORT"))


def postgresql_section(database, locations=None):
    """The DataSource lines of database `database` on the private PostgreSQL
    server; `locations` replaces its DBLocation (a primary and replica)."""
    location = locations or f"{os.environ['QORO_TEST_PG_HOST']}:{os.environ['QORO_TEST_PG_PORT']}"
    return (f"DataSourceType=PostgreSQL\nDBLocation={location}\nDatabaseName={database}\n"
            f"User={os.environ['QORO_TEST_PG_USER']}\n"
            f"Password={os.environ['QORO_TEST_PG_PASSWORD']}\n")


def psql(sql, database="postgres", port=None):
    """Runs `sql` on the private PostgreSQL server (or the one on `port`)
    as its superuser; returns what it printed (unaligned, tuples only)."""
    return subprocess.run(
        [os.path.join(os.environ["QORO_TEST_PG_BIN"], "psql"), "-X", "-q", "-A", "-t",
         "-v", "ON_ERROR_STOP=1", "-h", os.environ["QORO_TEST_PG_HOST"],
         "-p", str(port or os.environ["QORO_TEST_PG_PORT"]), "-U", os.environ["QORO_TEST_PG_USER"],
         "-d", database],
        input=sql, text=True, check=True, capture_output=True,
        env=dict(os.environ, PGPASSWORD=os.environ["QORO_TEST_PG_PASSWORD"])).stdout


def create_postgresql_database(name, schema=True):
    """Creates database `name` on the private PostgreSQL server, with the
    event store schema unless `schema` is false."""
    psql(f"CREATE DATABASE {name}")
    if schema:
        psql((SOURCE_DIR / "schema" / "postgresql.sql").read_text(), database=name)


def unique_database_name(prefix):
    return f"{prefix}_{os.getpid()}_{int(time.time() * 1000) % 100000}"


def mysql_section(host_port, database, user, password):
    return (f"DataSourceType=MySql\nDBLocation={host_port}\nDatabaseName={database}\n"
            f"User={user}\nPassword={password}\n")


def datasource_section(engine, root):
    if engine == "sqlite":
        return "DataSourceType=SQLite\nDatabaseFile=qoro.db\n"
    if engine == "mariadb":
        database = unique_database_name("qoro_e2e")
        create_mysql_database(database)
        return mysql_section(
            f"{os.environ['QORO_TEST_MYSQL_HOST']}:{os.environ['QORO_TEST_MYSQL_PORT']}",
            database, os.environ["QORO_TEST_MYSQL_USER"], os.environ["QORO_TEST_MYSQL_PASSWORD"])
    if engine == "postgresql":
        database = unique_database_name("qoro_e2e")
        create_postgresql_database(database)
        return postgresql_section(database)
    if engine == "fbserver":
        database = create_fbserver_database(unique_database_name("qoro_e2e"))
        return (f"DataSourceType=Firebird\nDatabaseFile={database}\n"
                f"User={os.environ['QORO_TEST_FBSERVER_USER']}\n"
                f"Password={os.environ['QORO_TEST_FBSERVER_PASSWORD']}\n")
    raise ValueError(engine)


def create_mysql_database(name, socket=None, user=None, schema=True):
    """Creates database `name` with the event store schema (left empty when
    `schema` is false) as root through `socket` (the private MariaDB server's
    by default) and grants it to the test user."""
    socket = socket or os.environ["QORO_TEST_MYSQL_SOCKET"]
    user = user or os.environ["QORO_TEST_MYSQL_USER"]
    client = shutil.which("mariadb") or shutil.which("mysql")
    subprocess.run(
        [client, "--no-defaults", f"--socket={socket}", "-uroot", "-e",
         f"CREATE DATABASE {name} CHARACTER SET utf8mb4; "
         f"GRANT ALL ON {name}.* TO '{user}'@'127.0.0.1', '{user}'@'localhost';"],
        check=True)
    if not schema:
        return
    ddl = (SOURCE_DIR / "schema" / "mysql.sql").read_text()
    subprocess.run([client, "--no-defaults", f"--socket={socket}", "-uroot", name],
                   input=ddl, text=True, check=True)


def create_fbserver_database(name):
    """Creates database `name` with the event store schema through the
    Firebird server; returns its "host/port:path" address."""
    isql = shutil.which("isql-fb") or shutil.which("isql-fb3")
    database = (f"{os.environ['QORO_TEST_FBSERVER_HOST']}/{os.environ['QORO_TEST_FBSERVER_PORT']}:"
                f"{os.environ['QORO_TEST_FBSERVER_DIR']}/{name}.fdb")
    user = os.environ["QORO_TEST_FBSERVER_USER"]
    password = os.environ["QORO_TEST_FBSERVER_PASSWORD"]
    subprocess.run(
        [isql, "-q"], check=True, stdout=subprocess.DEVNULL, text=True,
        input=f"CREATE DATABASE '{database}' USER '{user}' PASSWORD '{password}' "
              "PAGE_SIZE 8192 DEFAULT CHARACTER SET UTF8;\nquit;\n")
    subprocess.run(
        [isql, "-q", "-bail", "-user", user, "-password", password,
         "-i", str(SOURCE_DIR / "schema" / "firebird.sql"), database],
        check=True, stdout=subprocess.DEVNULL)
    return database


class Service:
    """One qoro-identity and one qoro-server on a private runtime folder.

    With `datasource` (the lines of the DataSource section) the server uses
    that event store instead of a new one of `engine`; with `identity_port`
    it uses a running identity service instead of starting its own; with
    `node_id` its runtime folder gets a system node file with that NodeID;
    `identity_args` are extra options of the qoro-identity it starts;
    `post_limit` is the [PostLimits] of every request kind;
    `server_args` more options of qoro-server; `app_ini` more sections of
    Qoro.ini; `host` "apache" serves through apache2 and mod_qoro (default
    HOST); `access_control` more lines of LocalKeepra.ini's [AccessControl];
    `users` the text of the identity service's users file (default
    tools/identity/demo-users.ini); `local_ini` more sections of
    LocalKeepra.ini (such as [EventWorker])."""

    def __init__(self, engine="sqlite", internal_callers="", datasource=None,
                 identity_port=None, node_id=None, identity_args=(), post_limit=67108864,
                 server_args=(), app_ini="", host=None, access_control="", users=None,
                 local_ini=""):
        self.engine = engine
        self.host = host or HOST
        self.post_limit = post_limit
        self.identity_args = list(identity_args)
        self.server_args = list(server_args)
        self.app_ini = app_ini
        self.access_control = access_control
        self.users = users
        self.local_ini = local_ini
        self.dir = Path(tempfile.mkdtemp(prefix="qoro-e2e-"))
        self.root = self.dir / "qoro"
        (self.root / "Log").mkdir(parents=True)
        self.own_identity = identity_port is None
        self.identity_port = identity_port or free_port()
        self.port = free_port()
        self.internal_callers = internal_callers
        self.datasource = datasource
        self.identity = None
        self.server = None
        if node_id is not None:
            (self.dir / "system.node").write_text(f"[General]\nNodeID={node_id}\n")
        self._write_files()

    def _write_files(self):
        if self.users is None:
            users = SOURCE_DIR / "tools" / "identity" / "demo-users.ini"
            shutil.copy(users, self.dir / "users.ini")
        else:
            (self.dir / "users.ini").write_text(self.users)
        (self.dir / "LocalKeepra.ini").write_text(
            "[AccessControl]\nAccessControlType=IDSClient\n"
            f"InternalCallers={self.internal_callers}\n" + self.access_control +
            "[DataSource]\n" +
            (self.datasource or datasource_section(self.engine, self.root)) +
            "[General]\nDataPath=\nBinBrowsingPath=\n"
            f"[Services]\nIdentityServiceURL=http://127.0.0.1:{self.identity_port}/\n"
            + self.local_ini)
        plexa_type = {"apache": ["--set", "PlexaType=xtApachePlugin"],
                      "standalone": ["--set", "PlexaType=xtStandAlone"]}.get(self.host, [])
        subprocess.run([str(BUILD_DIR / "qoro-hpk"), "-o", str(self.root / "Qoro.Hpk")] +
                       plexa_type, check=True, stdout=subprocess.DEVNULL)
        (self.root / "Qoro.ini").write_text(
            f"[PostLimits]\n*={self.post_limit}\nsoap={self.post_limit}\n[ProxyTargets]\n"
            + self.app_ini)

    def start(self):
        if self.identity is None and self.own_identity:
            self.identity = subprocess.Popen(
                [str(BUILD_DIR / "qoro-identity"), "--listen", "127.0.0.1",
                 "--port", str(self.identity_port), "--users", str(self.dir / "users.ini")]
                + self.identity_args,
                stdout=subprocess.DEVNULL, stderr=open(self.dir / "identity.err", "wb"))
            wait_for_port(self.identity_port, self.identity)
        self.start_server()
        return self

    def start_server(self):
        env = dict(os.environ, QORO_ROOT_DIRECTORY=str(self.root))
        if self.host == "apache":
            self.server = start_apache(self.dir, self.port, env)
            wait_for_port(self.port, self.server)
            return
        if self.host == "standalone":
            self.server = start_standalone(self.dir, self.root, self.port, env,
                                           self.server_args)
            wait_for_port(self.port, self.server)
            return
        self.server = subprocess.Popen(
            [str(BUILD_DIR / "qoro-server"), "--listen", "127.0.0.1", "--port", str(self.port),
             "--library", str(BUILD_DIR / "Qoro.so")] + self.server_args,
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

    def apache_children(self):
        """Process ids of the Apache children serving requests."""
        return child_pids(self.server.pid) if self.server else []

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    @property
    def running(self):
        return self.server is not None and self.server.poll() is None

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
        _, body = self.json("ISLogin", {"Username": DEMO_USER, "Password": DEMO_PASSWORD,
                                        "PasswordEncoded": 0})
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


class ServiceGroup:
    """qoro-identity and `count` qoro-server processes on one event store of
    `engine`, each server on a runtime folder of its own:
      sqlite    one database file that every server opens;
      mariadb   one database on the private MariaDB server;
      fbserver  one database on the Firebird server, in its server form;
      postgresql one database on the private PostgreSQL server;
      galera    one database on the Galera cluster, server i on node i.
    `node_ids` gives each server's NodeID (None: no system node file, so
    such servers share one system client, as children of one hosting server
    do). `datasource`, when given, is the DataSource section of every
    server instead; `local_ini` more sections of every server's
    LocalKeepra.ini."""

    def __init__(self, engine, count=3, node_ids=None, datasource=None, local_ini=""):
        self.engine = engine
        node_ids = node_ids or [None] * count
        sections = [datasource] * count if datasource else self._datasources(engine, count)
        self.services = []
        for i in range(count):
            first = self.services[0] if self.services else None
            self.services.append(Service(
                engine, datasource=sections[i], node_id=node_ids[i],
                identity_port=first.identity_port if first else None, local_ini=local_ini))

    @staticmethod
    def _datasources(engine, count):
        if engine == "sqlite":
            shared = Path(tempfile.mkdtemp(prefix="qoro-e2e-store-")) / "qoro.db"
            return [f"DataSourceType=SQLite\nDatabaseFile={shared}\n"] * count
        if engine == "galera":
            ports = os.environ["QORO_TEST_GALERA_PORTS"].split(",")
            sockets = os.environ["QORO_TEST_GALERA_SOCKETS"].split(",")
            user = os.environ["QORO_TEST_GALERA_USER"]
            database = unique_database_name("qoro_mp")
            create_mysql_database(database, socket=sockets[0], user=user)
            return [mysql_section(f"127.0.0.1:{ports[i % len(ports)]}", database, user,
                                  os.environ["QORO_TEST_GALERA_PASSWORD"])
                    for i in range(count)]
        return [datasource_section(engine, None)] * count

    def start(self):
        for service in self.services:
            service.start()
        return self

    def stop(self):
        for service in reversed(self.services):
            service.stop()

    def login(self):
        return self.services[0].login()


def apache_config(folder, port, mpm=None):
    """A complete httpd.conf that serves every URL through mod_qoro, with its
    pid file, logs and locks in `folder`."""
    mpm = mpm or APACHE_MPM
    folder = Path(folder)
    mpm_settings = {
        "prefork": "StartServers 3\nMinSpareServers 3\nMaxSpareServers 4\n"
                   "MaxRequestWorkers 8\nServerLimit 8\n",
        "event": "StartServers 2\nServerLimit 3\nThreadsPerChild 8\nMaxRequestWorkers 16\n"
                 "MinSpareThreads 8\nMaxSpareThreads 16\n",
    }[mpm]
    user = ""
    if os.geteuid() == 0:
        user = f"User {APACHE_CHILD_USER}\nGroup {group_of(APACHE_CHILD_USER)}\n"
    return (
        f'ServerRoot "{folder}"\n'
        f"Listen 127.0.0.1:{port}\n"
        "ServerName 127.0.0.1\n"
        f'PidFile "{folder}/httpd.pid"\n'
        f'DefaultRuntimeDir "{folder}"\n'
        f'ErrorLog "{folder}/error.log"\n'
        "LogLevel warn\n"
        f"{user}"
        f'LoadModule mpm_{mpm}_module "{APACHE_MODULES}/mod_mpm_{mpm}.so"\n'
        f"{mpm_settings}"
        f'LoadModule authz_core_module "{APACHE_MODULES}/mod_authz_core.so"\n'
        f'LoadModule qoro_module "{BUILD_DIR}/mod_qoro.so"\n'
        f'QoroLibrary "{BUILD_DIR}/Qoro.so"\n'
        "LimitRequestBody 67108864\n"
        "<Location />\n    SetHandler qoro\n    Require all granted\n</Location>\n")


def group_of(user):
    import grp
    import pwd
    return grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name


def start_apache(runtime_dir, port, env, mpm=None):
    """Starts apache2 in the foreground on `port`, configured by apache_config;
    its files go to runtime_dir/apache."""
    folder = Path(runtime_dir) / "apache"
    folder.mkdir(exist_ok=True)
    conf = folder / "httpd.conf"
    conf.write_text(apache_config(folder, port, mpm))
    if os.geteuid() == 0:
        # The children run as APACHE_CHILD_USER and write the runtime folder.
        import pwd
        entry = pwd.getpwnam(APACHE_CHILD_USER)
        for path in [Path(runtime_dir), *Path(runtime_dir).rglob("*")]:
            os.chown(path, entry.pw_uid, entry.pw_gid)
    # A session of its own: on shut-down httpd signals its whole process
    # group, which must not include the tests.
    return subprocess.Popen([APACHE_BIN, "-f", str(conf), "-DFOREGROUND"], env=env,
                            start_new_session=True, stdout=subprocess.DEVNULL,
                            stderr=open(Path(runtime_dir) / "server.err", "ab"))


def standalone_child_user():
    """The account that a stand-alone Plexa started by root gives Apache's
    children: Debian's web-server account, else nobody."""
    import pwd
    try:
        return pwd.getpwnam("www-data").pw_name
    except KeyError:
        return "nobody"


def start_standalone(runtime_dir, root, port, env, plexa_args=()):
    """qoro-standalone on `port`: a first run with --no-apache writes the
    configuration (and, under root, the runtime folder is then handed to the
    account of Apache's children); the second writes it again and runs
    apache2 with it."""
    command = [str(BUILD_DIR / "qoro-standalone"), "--apache", APACHE_BIN, f"-d{port}"]
    err = open(Path(runtime_dir) / "server.err", "ab")
    subprocess.run(command + ["--no-apache", "-nb"], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=err, timeout=120)
    if os.geteuid() == 0:
        import pwd
        entry = pwd.getpwnam(standalone_child_user())
        for path in [Path(runtime_dir), *Path(runtime_dir).rglob("*")]:
            os.chown(path, entry.pw_uid, entry.pw_gid, follow_symlinks=False)
    return subprocess.Popen(command + list(plexa_args), env=env, stdout=subprocess.DEVNULL,
                            stderr=err)


def child_pids(parent):
    pids = []
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            pids.append(int(stat.parent.name))
    return pids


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
