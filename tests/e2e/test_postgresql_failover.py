"""Two qoro-server processes on a PostgreSQL primary with a synchronous
streaming replica (DBLocation names both). Under load the primary is killed
(SIGKILL) and the replica promoted while the servers keep running; they find
the new primary by themselves. Afterwards the listeners are drained and the
history is checked as in test_multiprocess: every acknowledged post reached
every listener, none twice, no copy held by two clients, none handed out
again after ProcessEvents acknowledged it.

The pair is this test's own (initdb, pg_basebackup), so that the servers
the other suites share stay as they were. QORO_FAILOVER_SECONDS sets the
load before and after the fail-over (default 15 each)."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid
from pathlib import Path

import pytest

from qoro_harness import ServiceGroup, free_port, postgresql_available, postgresql_section
from test_multiprocess import History, call, drain, poster, reader, wait_answering

LOAD_SECONDS = float(os.environ.get("QORO_FAILOVER_SECONDS", "15"))
READERS_PER_LISTENER = 2


class PostgreSQLPair:
    """A primary and its synchronous replica, run by hand in a folder of
    their own, as the servers' user (postgres when run as root)."""

    def __init__(self):
        self.bin = os.environ["QORO_TEST_PG_BIN"]
        self.run_as = os.environ.get("QORO_TEST_PG_RUN", "").split()
        self.dir = Path(tempfile.mkdtemp(prefix="qoro-pg-failover-"))
        self.dir.chmod(0o755)
        if self.run_as:
            shutil.chown(self.dir, user="postgres")
        self.user = os.environ["QORO_TEST_PG_USER"]
        self.password = os.environ["QORO_TEST_PG_PASSWORD"]
        self.primary = self.dir / "primary"
        self.replica = self.dir / "replica"
        self.primary_port = free_port()
        self.replica_port = free_port()

    def _run(self, *args, **kwargs):
        return subprocess.run(self.run_as + list(args), check=True, capture_output=True,
                              text=True, env=dict(os.environ, PGPASSWORD=self.password),
                              **kwargs)

    def _start(self, data, port):
        self._run(f"{self.bin}/pg_ctl", "-D", str(data), "-l", f"{data}.log", "-w", "-t", "60",
                  "-o", f"-p {port} -k {self.dir} -c listen_addresses=127.0.0.1", "start")

    def psql(self, sql, port, database="postgres"):
        return self._run(f"{self.bin}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                         "-h", "127.0.0.1", "-p", str(port), "-U", self.user, "-d", database,
                         input=sql).stdout.strip()

    def start(self):
        pwfile = self.dir / "pwfile"
        pwfile.write_text(self.password + "\n")
        if self.run_as:
            shutil.chown(pwfile, user="postgres")
        self._run(f"{self.bin}/initdb", "-D", str(self.primary), "-U", self.user,
                  f"--pwfile={pwfile}", "-A", "scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8")
        pwfile.unlink()
        with open(self.primary / "postgresql.conf", "a") as conf:
            conf.write("max_connections = 200\nwal_level = replica\nsynchronous_commit = on\n")
        with open(self.primary / "pg_hba.conf", "a") as hba:
            hba.write(f"host replication {self.user} 127.0.0.1/32 scram-sha-256\n")
        self._start(self.primary, self.primary_port)
        self._run(f"{self.bin}/pg_basebackup", "-h", "127.0.0.1", "-p", str(self.primary_port),
                  "-U", self.user, "-D", str(self.replica), "-R", "-X", "stream", "-c", "fast")
        auto = self.replica / "postgresql.auto.conf"
        text = auto.read_text().replace("primary_conninfo = '",
                                        "primary_conninfo = 'application_name=replica ")
        self._run("tee", str(auto), input=text)
        self._start(self.replica, self.replica_port)
        self.psql("ALTER SYSTEM SET synchronous_standby_names = 'replica';"
                  "SELECT pg_reload_conf();", self.primary_port)
        deadline = time.monotonic() + 60
        while self.psql("SELECT sync_state FROM pg_stat_replication", self.primary_port) != "sync":
            assert time.monotonic() < deadline, "the replica did not become synchronous"
            time.sleep(0.2)
        return self

    def kill_primary(self):
        pid = int((self.primary / "postmaster.pid").read_text().split()[0])
        os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)

    def promote(self):
        self._run(f"{self.bin}/pg_ctl", "-D", str(self.replica), "-w", "promote")

    def stop(self):
        for data in (self.primary, self.replica):
            if (data / "postmaster.pid").exists():
                subprocess.run(self.run_as + [f"{self.bin}/pg_ctl", "-D", str(data), "-m",
                                              "immediate", "-w", "stop"], capture_output=True)
        # Children of the killed postmaster may still hold the port briefly.
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def pair():
    if not postgresql_available():
        pytest.skip("no PostgreSQL server is installed and running")
    servers = PostgreSQLPair().start()
    yield servers
    servers.stop()


def test_a_promoted_synchronous_replica_keeps_every_acknowledged_event(pair):
    schema = (Path(os.environ["QORO_SOURCE_DIR"]) / "schema" / "postgresql.sql").read_text()
    pair.psql("CREATE DATABASE qoro_failover", pair.primary_port)
    pair.psql(schema, pair.primary_port, database="qoro_failover")
    section = postgresql_section(
        "qoro_failover", f"127.0.0.1:{pair.primary_port},127.0.0.1:{pair.replica_port}")
    group = ServiceGroup("postgresql", 2, node_ids=[None, "fo-node-1"], datasource=section)
    group.start()
    try:
        session = group.login()
        front = group.services[0]
        channel = f"fo_{uuid.uuid4().hex[:8]}"
        listeners = [f"fo_ls{i}_{uuid.uuid4().hex[:8]}" for i in range(2)]
        assert call(front, "RegisterEventChannel",
                    {"SessionID": session, "ChannelName": channel}) == {}
        for listener in listeners:
            assert call(front, "RegisterEventListener",
                        {"SessionID": session, "ListenerName": listener,
                         "ChannelNames": [channel]}) == {}
        history = History(listeners)
        readers = [(i % 2, listener, f"{listener}-r{i}")
                   for listener in listeners for i in range(READERS_PER_LISTENER)]
        stop = threading.Event()
        threads = [threading.Thread(target=poster,
                                    args=(group, i, channel, session, history, stop))
                   for i in range(4)]
        threads += [threading.Thread(target=reader, args=(group, preferred, listener, client,
                                                          session, history, stop))
                    for preferred, listener, client in readers]
        for thread in threads:
            thread.start()
        time.sleep(LOAD_SECONDS)
        with history.lock:
            before = len(history.acknowledged)
        pair.kill_primary()
        # The servers keep running meanwhile; their calls fail until the
        # replica takes writes.
        time.sleep(2)
        pair.promote()
        time.sleep(LOAD_SECONDS)
        stop.set()
        for thread in threads:
            thread.join(timeout=120)
        for index, service in enumerate(group.services):
            assert service.running, f"server {index} stopped"
            why = wait_answering(service, session, channel, 120)
            assert why is None, f"server {index} does not answer: {why}"
        drain(group, readers, session, history)
    finally:
        group.stop()

    with history.lock:
        after = len(history.acknowledged)
    assert before > 50, "too little load was acknowledged before the fail-over"
    assert after > before + 50, "too little load was acknowledged after the fail-over"
    problems = []
    for listener, copies in history.copies.items():
        missing = history.acknowledged - set(copies)
        if missing:
            problems.append(f"{listener}: {len(missing)} of {len(history.acknowledged)} "
                            "acknowledged events never arrived")
        twice = {payload: ids for payload, ids in copies.items() if len(ids) > 1}
        if twice:
            problems.append(f"{listener}: {len(twice)} events arrived as more than one copy")
        phantom = set(copies) - history.attempted
        if phantom:
            problems.append(f"{listener}: {len(phantom)} events arrived that nobody posted")
    shared = {copy: clients for copy, clients in history.holders.items() if len(clients) > 1}
    if shared:
        problems.append(f"{len(shared)} event copies were held by two clients")
    if history.reread_after_processed:
        problems.append(f"{len(history.reread_after_processed)} copies came back after "
                        "ProcessEvents had acknowledged them")
    summary = (f"fail-over: {before} events acknowledged before, {after} in all, of "
               f"{len(history.attempted)} posted")
    print(summary)
    assert not problems, summary + "\n" + "\n".join(problems)
