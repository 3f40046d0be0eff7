"""The programs of a cluster run: on each test host one Galera node and one
qoro-server (which talks to its own host's node), qoro-identity on a host of
its own, every one of them inside its namespace (netns.Network).

Processes are started through `ip netns exec`, which execs the program in
place: the pid that Popen gives is the program's own, so that SIGSTOP,
SIGCONT and SIGKILL reach it and nothing else.
"""

import os
import pwd
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

SQL_PORT = 3306
GROUP_PORT = 4567
IST_PORT = 4568
SST_PORT = 4444
HTTP_PORT = 8080
IDENTITY_PORT = 8000
DATABASE = "qoro_cluster"
DB_USER = "qoro"
DB_PASSWORD = "qoro cl'pw"


def mariadbd_path():
    return shutil.which("mariadbd") or shutil.which("mysqld") or "/usr/sbin/mariadbd"


def client_path():
    return shutil.which("mariadb") or shutil.which("mysql")


def galera_provider():
    for candidate in ("/usr/lib/galera/libgalera_smm.so",
                      *map(str, Path("/usr/lib").glob("*/galera*/libgalera_smm.so"))):
        if Path(candidate).exists():
            return candidate
    return None


def alive(process):
    return process is not None and process.poll() is None


class GaleraNode:
    """Node `index` of the cluster, on host `host` of `network`."""

    def __init__(self, network, host, index, folder, cluster_address, user):
        self.network = network
        self.host = host
        self.index = index
        self.dir = Path(folder)
        self.address = network.address[host]
        self.cluster_address = cluster_address
        self.user = user
        self.process = None
        self.socket = self.dir / "mysqld.sock"
        self.config = self.dir / "my.cnf"
        self.stopped = False

    def write_config(self):
        (self.dir / "data").mkdir(parents=True, exist_ok=True)
        self.config.write_text(f"""[mysqld]
user={self.user}
datadir={self.dir}/data
socket={self.socket}
port={SQL_PORT}
bind-address={self.address}
pid-file={self.dir}/mysqld.pid
log-error={self.dir}/error.log
skip-name-resolve
character-set-server=utf8mb4
max-connections=500
innodb_buffer_pool_size=64M
innodb_flush_log_at_trx_commit=1
innodb_lock_wait_timeout=20
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider={galera_provider()}
wsrep_cluster_name=qoro_cluster_{os.getpid()}
wsrep_cluster_address={self.cluster_address}
wsrep_node_name=node{self.index}
wsrep_node_address={self.address}:{GROUP_PORT}
wsrep_node_incoming_address={self.address}:{SQL_PORT}
wsrep_provider_options="gmcast.listen_addr=tcp://{self.address}:{GROUP_PORT};ist.recv_addr={self.address}:{IST_PORT};gcache.size=128M"
wsrep_sst_method=rsync
wsrep_sst_receive_address={self.address}:{SST_PORT}
""")

    def install(self):
        result = subprocess.run(
            [shutil.which("mariadb-install-db") or "mysql_install_db",
             f"--defaults-file={self.config}", "--auth-root-authentication-method=normal",
             "--skip-test-db"], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"mariadb-install-db failed: {result.stderr[-2000:]}")

    def start(self, bootstrap=False):
        args = self.network.exec_prefix(self.host) + [mariadbd_path(),
                                                       f"--defaults-file={self.config}"]
        if bootstrap:
            args.append("--wsrep-new-cluster")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.stopped = False

    def sql(self, statement, timeout=10):
        """Runs `statement` as root through the node's socket; its output, or
        None when the node did not answer."""
        try:
            result = subprocess.run(
                [client_path(), "--no-defaults", f"--socket={self.socket}", "-uroot", "-N",
                 "-B", "-e", statement], capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        return result.stdout if result.returncode == 0 else None

    def status(self, name):
        out = self.sql(f"SHOW STATUS LIKE '{name}'", timeout=5)
        fields = (out or "").split()
        return fields[-1] if len(fields) == 2 else None

    def synced(self):
        return (self.status("wsrep_local_state_comment") == "Synced" and
                self.status("wsrep_ready") == "ON")

    def signal(self, sig):
        if alive(self.process):
            self.process.send_signal(sig)
        self.stopped = sig == signal.SIGSTOP

    def kill(self):
        if self.process is None:
            return
        try:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        self.stopped = False

    def wait_synced(self, timeout, restart_after=120):
        """True once the node is Synced; a node that exited, or is not synced
        `restart_after` seconds after its start, is started again (a joiner
        whose state transfer failed may linger)."""
        deadline = time.monotonic() + timeout
        attempt_ends = time.monotonic() + restart_after
        while time.monotonic() < deadline:
            if self.synced():
                return True
            if not alive(self.process) or time.monotonic() > attempt_ends:
                self.kill()
                time.sleep(2)
                self.start()
                attempt_ends = time.monotonic() + restart_after
            time.sleep(1)
        return False


class QoroServer:
    """qoro-server on `host`, on the Galera node of that host."""

    def __init__(self, network, host, folder, build_dir, source_dir, identity_url,
                 lock_timeout, read_timeout):
        self.network = network
        self.host = host
        self.dir = Path(folder)
        self.root = self.dir / "qoro"
        self.build_dir = Path(build_dir)
        self.address = network.address[host]
        self.process = None
        self.stopped = False
        self.held = False  # killed by a fault, which starts it again itself
        self.lock = threading.Lock()  # one start or kill at a time
        (self.root / "Log").mkdir(parents=True, exist_ok=True)
        (self.dir / "system.node").write_text(f"[General]\nNodeID=cluster-{host}\n")
        (self.dir / "LocalKeepra.ini").write_text(
            "[AccessControl]\nAccessControlType=IDSClient\nInternalCallers=\n"
            "[DataSource]\nDataSourceType=MySql\n"
            f"DBLocation={self.address}:{SQL_PORT}\nDatabaseName={DATABASE}\n"
            f"User={DB_USER}\nPassword={DB_PASSWORD}\n"
            f"ConnectTimeout=3\nReadTimeout={read_timeout}\n"
            f"[EventWorker]\nLockTimeOut={lock_timeout}\nUnlockInterval=2\n"
            "[General]\nDataPath=\nBinBrowsingPath=\n"
            f"[Services]\nIdentityServiceURL={identity_url}\n")
        subprocess.run([str(self.build_dir / "qoro-hpk"), "-o", str(self.root / "Qoro.Hpk")],
                       check=True, stdout=subprocess.DEVNULL)
        (self.root / "Qoro.ini").write_text("[PostLimits]\n*=67108864\nsoap=67108864\n"
                                            "[ProxyTargets]\n")

    @property
    def url(self):
        return f"http://{self.address}:{HTTP_PORT}/"

    def start(self):
        env = dict(os.environ, QORO_ROOT_DIRECTORY=str(self.root))
        self.process = subprocess.Popen(
            self.network.exec_prefix(self.host) + [
                str(self.build_dir / "qoro-server"), "--listen", self.address, "--port",
                str(HTTP_PORT), "--library", str(self.build_dir / "Qoro.so")],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.dir / "server.err", "ab"), start_new_session=True)
        self.stopped = False

    def signal(self, sig):
        if alive(self.process):
            self.process.send_signal(sig)
        self.stopped = sig == signal.SIGSTOP

    def kill(self):
        if self.process is None:
            return
        try:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        except ProcessLookupError:
            pass
        self.process.wait(timeout=60)
        self.stopped = False

    def stop(self):
        if not alive(self.process):
            return
        self.process.send_signal(signal.SIGCONT)
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()


class Identity:
    def __init__(self, network, host, folder, build_dir, source_dir):
        self.network = network
        self.host = host
        self.dir = Path(folder)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.build_dir = Path(build_dir)
        shutil.copy(Path(source_dir) / "tools" / "identity" / "demo-users.ini",
                    self.dir / "users.ini")
        self.process = None

    @property
    def url(self):
        return f"http://{self.network.address[self.host]}:{IDENTITY_PORT}/"

    def start(self):
        self.process = subprocess.Popen(
            self.network.exec_prefix(self.host) + [
                str(self.build_dir / "qoro-identity"), "--listen",
                self.network.address[self.host], "--port", str(IDENTITY_PORT),
                "--users", str(self.dir / "users.ini")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.dir / "identity.err", "ab"), start_new_session=True)


def node_user():
    """The account the Galera nodes run as: the rsync daemon of a joining
    node drops root to nobody and must write the node's data folder."""
    if os.geteuid() == 0:
        return "nobody"
    return pwd.getpwuid(os.getuid()).pw_name


class Cluster:
    """Everything of one run but the network: nodes, servers, identity."""

    def __init__(self, network, hosts, identity_host, run_dir, build_dir, source_dir,
                 lock_timeout, read_timeout, log):
        self.network = network
        self.hosts = hosts
        self.run_dir = Path(run_dir)
        self.log = log
        address = ",".join(f"{network.address[h]}:{GROUP_PORT}" for h in hosts)
        user = node_user()
        self.nodes = [GaleraNode(network, h, i, self.run_dir / f"node{i}", f"gcomm://{address}",
                                 user) for i, h in enumerate(hosts)]
        self.identity = Identity(network, identity_host, self.run_dir / "identity", build_dir,
                                 source_dir)
        self.servers = [QoroServer(network, h, self.run_dir / f"server{i}", build_dir,
                                   source_dir, self.identity.url, lock_timeout, read_timeout)
                        for i, h in enumerate(hosts)]

    def start_database(self):
        user = node_user()
        for node in self.nodes:
            node.write_config()
        os.chmod(self.run_dir, 0o711)
        for node in self.nodes:
            subprocess.run(["chown", "-R", user, str(node.dir)], check=True)
        self.nodes[0].install()
        self.nodes[0].start(bootstrap=True)
        if not self.nodes[0].wait_synced(120):
            raise RuntimeError("the first Galera node did not start:\n" + self.node_log(0))
        # One joiner at a time: a donor serves one state transfer at once.
        for node in self.nodes[1:]:
            node.start()
            if not node.wait_synced(300):
                raise RuntimeError(f"Galera node {node.index} did not join:\n" +
                                   self.node_log(node.index))
        first = self.nodes[0]
        password = DB_PASSWORD.replace("'", "''")
        setup = (f"CREATE DATABASE {DATABASE} CHARACTER SET utf8mb4; "
                 f"CREATE USER '{DB_USER}'@'10.77.0.%' IDENTIFIED BY '{password}'; "
                 f"GRANT ALL ON {DATABASE}.* TO '{DB_USER}'@'10.77.0.%';")
        if first.sql(setup, timeout=60) is None:
            raise RuntimeError("creating the database on the cluster failed")

    def load_schema(self, source_dir):
        ddl = (Path(source_dir) / "schema" / "mysql.sql").read_text()
        result = subprocess.run([client_path(), "--no-defaults",
                                 f"--socket={self.nodes[0].socket}", "-uroot", DATABASE],
                                input=ddl, text=True, capture_output=True, timeout=120)
        if result.returncode != 0:
            raise RuntimeError(f"loading the schema failed: {result.stderr[-1000:]}")

    def node_log(self, index):
        try:
            lines = (self.nodes[index].dir / "error.log").read_text(errors="replace")
        except OSError:
            return "(no log)"
        return "\n".join(lines.splitlines()[-20:])

    def start_services(self):
        self.identity.start()
        for server in self.servers:
            server.start()

    def stop(self):
        for server in self.servers:
            try:
                server.stop()
            except Exception:  # noqa: BLE001 - stop the rest whatever failed
                pass
        if alive(self.identity.process):
            self.identity.process.kill()
        for node in self.nodes:
            if alive(node.process):
                node.process.send_signal(signal.SIGCONT)
                node.process.terminate()
        for node in self.nodes:
            if node.process is None:
                continue
            try:
                node.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                node.process.kill()
                node.process.wait(timeout=30)
