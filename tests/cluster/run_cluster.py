#!/usr/bin/env python3
"""Three test hosts, each with a Galera node and a qoro-server, under
partitions, pauses, crashes and a lossy, slow link, with the load clients on
a fourth host and qoro-identity on a fifth; then the history check.

  run_cluster.py --mode ci                  a few minutes, three faults
  run_cluster.py --mode long --minutes 30   every fault kind, alone and mixed
  --seed N                                  the faults' times and kinds
  --keep-history FILE                       the calls and the faults, in time order

Needs root (namespaces, nftables), galera-4, mariadb-server, rsync,
nftables, vde-switch and vde-wirefilter; QORO_BUILD_DIR and
QORO_SOURCE_DIR say where the programs and the schema are. Everything the
run makes (namespaces, processes, the run folder under $TMPDIR) is removed
at the end, also on failure, and leftovers of an earlier aborted run are
removed at the start. Exit status 0 only when the check passed.
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import checker  # noqa: E402
import cluster  # noqa: E402
import netns  # noqa: E402

HOSTS = ["h0", "h1", "h2"]
CLIENTS = "cl"
IDENTITY = "id"

# Every kind of fault. "db" marks those that take a database node out of
# the cluster: at most one such fault at a time, so that a majority of the
# nodes always keeps the data (nothing more is promised).
FAULTS = {
    "partition-node": {"db": True},
    "partition-clients": {"db": False},
    "pause-server": {"db": False},
    "pause-db": {"db": True},
    "kill-server": {"db": False},
    "kill-db": {"db": True},
    "slow-lossy-link": {"db": True},
    "clock-step": {"db": False},
}

CLOCK_STEP_NOTE = ("clock-step skipped: network namespaces share the kernel's one real-time "
                   "clock (a time namespace offsets only the monotonic and boot clocks), so "
                   "stepping one host's clock would step every host's and the machine's")


class Run:
    def __init__(self, args, log):
        self.args = args
        self.log = log
        self.rng = random.Random(args.seed)
        base = Path(os.environ.get("TMPDIR", "/tmp"))
        self.run_dir = base / f"qoro-cluster-{os.getpid()}"
        self.network = None
        self.cluster = None
        self.fault_lock = threading.Lock()
        self.fault_counts = {}

    # -- set-up and tear-down ----------------------------------------------------

    def create(self):
        removed = netns.remove_leftovers(os.environ.get("TMPDIR", "/tmp"))
        if removed:
            self.log(f"removed leftovers of an earlier run: {', '.join(removed)}")
        self.run_dir.mkdir(parents=True)
        self.network = netns.Network(HOSTS + [CLIENTS, IDENTITY], self.run_dir)
        self.network.create()
        build = Path(os.environ.get("QORO_BUILD_DIR", "build")).resolve()
        source = Path(os.environ.get("QORO_SOURCE_DIR", ".")).resolve()
        self.cluster = cluster.Cluster(self.network, HOSTS, IDENTITY, self.run_dir, build, source,
                                       self.args.lock_timeout, self.args.read_timeout, self.log)
        started = time.monotonic()
        self.cluster.start_database()
        self.cluster.load_schema(source)
        self.log(f"Galera cluster of three nodes up in {time.monotonic() - started:.0f} s")
        self.cluster.start_services()

    def remove(self):
        if self.cluster is not None:
            self.cluster.stop()
        if self.network is not None:
            self.network.remove()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def logs_tail(self):
        parts = []
        for i in range(len(HOSTS)):
            parts.append(f"--- Galera node {i} ---\n{self.cluster.node_log(i)}")
            logs = sorted((self.cluster.servers[i].root / "Log").glob("*.log"))
            if logs:
                lines = logs[-1].read_text(errors="replace").splitlines()[-15:]
                parts.append(f"--- qoro-server {i} ---\n" + "\n".join(lines))
        return "\n".join(parts)

    # -- the load clients ----------------------------------------------------------

    def client(self, *args, wait=True, timeout=None):
        command = self.network.exec_prefix(CLIENTS) + [sys.executable, str(HERE / "load.py"),
                                                       *args, *self.common]
        if not wait:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL)
        return subprocess.run(command, check=True, capture_output=True, text=True,
                              timeout=timeout)

    # -- faults --------------------------------------------------------------------

    def record(self, text):
        now = time.monotonic()
        stamp = now - self.started
        self.log(f"[{stamp:6.1f}s] {text}")
        # Beside the clients' history, on the same clock, for whoever reads
        # it to find what a call met.
        with self.fault_lock:
            with open(self.run_dir / "faults.jsonl", "a") as f:
                f.write(json.dumps({"op": "fault", "type": "info", "t": now, "text": text}) + "\n")

    def wait_db_healthy(self, timeout=300):
        for node in self.cluster.nodes:
            if not node.wait_synced(timeout):
                raise RuntimeError(f"Galera node {node.index} did not come back:\n" +
                                   self.cluster.node_log(node.index))

    def fault(self, kind, host_index, seconds):
        """Inflicts `kind` on host `host_index` for `seconds`, then heals it."""
        host = HOSTS[host_index]
        net, nodes, servers = self.network, self.cluster.nodes, self.cluster.servers
        self.fault_counts[kind] = self.fault_counts.get(kind, 0) + 1
        if kind == "clock-step":
            self.record(CLOCK_STEP_NOTE)
            return
        others = [h for h in HOSTS if h != host]
        detail = ""
        if kind == "slow-lossy-link":
            delay = self.rng.choice([20, 50, 100, 200])
            jitter = delay // 4
            loss = self.rng.choice([0, 2, 5, 10])
            detail = f" ({delay}+-{jitter} ms, {loss}% loss)"
        self.record(f"start {kind} on {host} for {seconds:.0f} s{detail}")
        try:
            if kind == "partition-node":
                net.partition(host, others)
                for other in others:
                    net.partition(other, [host])
            elif kind == "partition-clients":
                net.partition(host, [CLIENTS])
                net.partition(CLIENTS, [host])
            elif kind == "pause-server":
                servers[host_index].signal(signal.SIGSTOP)
            elif kind == "pause-db":
                nodes[host_index].signal(signal.SIGSTOP)
            elif kind == "kill-server":
                with servers[host_index].lock:
                    servers[host_index].held = True
                    servers[host_index].kill()
            elif kind == "kill-db":
                nodes[host_index].kill()
            elif kind == "slow-lossy-link":
                net.degrade_link(host, delay, jitter, loss)
            self.stop.wait(seconds)
        finally:
            if kind == "partition-node":
                for h in HOSTS:
                    net.heal_partition(h)
            elif kind == "partition-clients":
                net.heal_partition(host)
                net.heal_partition(CLIENTS)
            elif kind == "pause-server":
                servers[host_index].signal(signal.SIGCONT)
            elif kind == "pause-db":
                nodes[host_index].signal(signal.SIGCONT)
            elif kind == "kill-server":
                with servers[host_index].lock:
                    servers[host_index].start()
                    servers[host_index].held = False
            elif kind == "kill-db":
                nodes[host_index].start()
            elif kind == "slow-lossy-link":
                net.heal_link(host)
            self.record(f"healed {kind} on {host}")
        if FAULTS[kind]["db"]:
            self.wait_db_healthy()
            self.record("every Galera node synced again")

    def duration(self, kind):
        """Pauses last longer than the lock time-out and the database read
        time-out; the others a random while."""
        if kind.startswith("pause"):
            return max(self.args.lock_timeout, self.args.read_timeout) + self.rng.uniform(3, 8)
        if kind.startswith("kill"):
            return self.rng.uniform(2, 6)
        return self.rng.uniform(8, 20)

    def plan(self):
        """The faults, in order: [(start delay, [(kind, host, seconds), ...])]."""
        steps = []
        kinds = list(FAULTS)
        if self.args.only:
            # Reproducing one kind: each named fault once, alone, in order.
            groups = [[kind] for kind in self.args.only]
        elif self.args.mode == "ci":
            db = self.rng.choice([k for k in kinds if FAULTS[k]["db"]])
            other = self.rng.choice([k for k in kinds if not FAULTS[k]["db"]
                                     and k != "clock-step"])
            mixed = [self.rng.choice(["pause-db", "kill-db", "partition-node"]),
                     self.rng.choice(["kill-server", "pause-server", "partition-clients"])]
            groups = [[db], [other], mixed]
        else:
            groups = []
            order = kinds[:]
            self.rng.shuffle(order)
            groups += [[k] for k in order]  # every kind alone first
            while len(groups) < 400:
                if self.rng.random() < 0.5:
                    groups.append([self.rng.choice(kinds)])
                else:
                    db = self.rng.choice([k for k in kinds if FAULTS[k]["db"]])
                    rest = [k for k in kinds if not FAULTS[k]["db"]]
                    groups.append([db] + self.rng.sample(rest, self.rng.choice([1, 2])))
        for group in groups:
            hosts = self.rng.sample(range(len(HOSTS)), len(group))
            steps.append((self.rng.uniform(2, 8),
                          [(kind, h, self.duration(kind)) for kind, h in zip(group, hosts)]))
        return steps

    def supervise(self):
        """Starts again a qoro-server that exited by itself, 5 s later, as
        its service unit does (Restart=on-failure, RestartSec=5): a server
        exits at start-up while its database node is not ready yet."""
        while not self.supervisor_stop.wait(1):
            for server in self.cluster.servers:
                if server.held or cluster.alive(server.process) or server.process is None:
                    continue
                code = server.process.returncode
                if self.supervisor_stop.wait(5):
                    return
                with server.lock:
                    if server.held or cluster.alive(server.process):
                        continue
                    self.restarts += 1
                    self.record(f"qoro-server on {server.host} exited (status {code}); started "
                                "again, as its service unit would")
                    server.start()

    def nemesis(self, steps):
        try:
            for delay, group in steps:
                if self.stop.wait(delay):
                    return
                threads = [threading.Thread(target=self.fault, args=f) for f in group]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                if self.args.mode == "ci" and self.stop.is_set():
                    return
        except Exception as error:  # noqa: BLE001 - reported by the run
            self.nemesis_error = error
            self.stop.set()

    # -- the run ---------------------------------------------------------------------

    def execute(self):
        args = self.args
        self.log(f"seed {args.seed} (rerun with --seed {args.seed} --mode {args.mode})")
        self.create()
        channel = f"cl_{uuid.uuid4().hex[:8]}"
        listeners = [f"cl_ls{i}" for i in range(2)]
        servers = ",".join(s.url for s in self.cluster.servers)
        history = self.run_dir / "history.jsonl"
        self.common = ["--servers", servers, "--channel", channel,
                       "--listeners", ",".join(listeners), "--timeout", str(args.call_timeout),
                       "--posters", str(args.posters)]
        session = self.client("setup", timeout=180).stdout.strip().splitlines()[-1]
        self.common += ["--session", session, "--history", str(history)]

        self.stop = threading.Event()
        self.nemesis_error = None
        self.started = time.monotonic()
        steps = self.plan()
        # The load's own bound; the run stops it earlier.
        load_seconds = args.minutes * 60 if args.mode == "long" else 600
        self.supervisor_stop = threading.Event()
        self.restarts = 0
        supervisor = threading.Thread(target=self.supervise, daemon=True)
        supervisor.start()
        loader = self.client("load", "--seconds", str(load_seconds), "--seed", str(args.seed),
                             "--abandon", "0.01", "--abandon-seconds",
                             str(args.lock_timeout * 1.5), wait=False)
        nemesis = threading.Thread(target=self.nemesis, args=(steps,))
        nemesis.start()
        if args.mode == "ci":
            # The three fault groups run to their end, then the load a few
            # seconds more.
            nemesis.join()
            time.sleep(5)
        else:
            self.stop.wait(load_seconds)
        self.stop.set()
        nemesis.join()
        loader.terminate()
        try:
            loader.wait(timeout=args.call_timeout * 3 + 30)
        except subprocess.TimeoutExpired:
            loader.kill()
            raise RuntimeError("the load clients did not stop")
        if self.nemesis_error:
            raise RuntimeError(f"a fault could not be inflicted or healed: {self.nemesis_error}")
        self.network.heal_all()
        for server in self.cluster.servers:
            if server.stopped:
                server.signal(signal.SIGCONT)
        # A server that is down is started again by the supervisor.
        self.wait_db_healthy()
        self.record("healed; draining")
        drain_min = args.lock_timeout + 2 * 2 + 5
        self.client("drain", "--min-seconds", str(drain_min), "--quiet-seconds", "10",
                    "--max-seconds", "300", timeout=400)
        self.supervisor_stop.set()
        supervisor.join()
        faults = self.run_dir / "faults.jsonl"
        if args.keep_history:
            with open(args.keep_history, "w") as out:
                for op in checker.load([history, faults]):
                    out.write(json.dumps(op) + "\n")
        report = checker.check(checker.load([history, faults]), listeners, args.lock_timeout)
        self.log("faults: " + ", ".join(f"{k}={v}" for k, v in sorted(self.fault_counts.items()))
                 + f"; qoro-server restarts after an exit of its own: {self.restarts}")
        self.log(report.summary())
        if report.acknowledged < 50:
            self.log("too little was acknowledged for the check to mean anything")
            self.log(self.logs_tail())
            return 1
        if not report.ok:
            self.log("the history check FAILED (seed %d)" % args.seed)
            self.log(self.logs_tail())
            return 1
        self.log("the history check passed")
        return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=["ci", "long"], default="ci")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--only", type=lambda s: s.split(","), default=None,
                        help="run just these faults (comma-separated kinds), each once")
    parser.add_argument("--deadline-minutes", type=float, default=None,
                        help="give up after this long (ci: 13, long: --minutes + 20)")
    parser.add_argument("--keep-history", help="copy the history (JSON lines) to this file")
    parser.add_argument("--lock-timeout", type=int, default=10)
    parser.add_argument("--read-timeout", type=int, default=8)
    parser.add_argument("--call-timeout", type=float, default=20)
    parser.add_argument("--posters", type=int, default=3)
    args = parser.parse_args(argv)
    for kind in args.only or []:
        if kind not in FAULTS:
            parser.error(f"unknown fault {kind!r} (one of {', '.join(FAULTS)})")
    if args.deadline_minutes is None:
        args.deadline_minutes = 13 if args.mode == "ci" else args.minutes + 20
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 10**6)
    if os.geteuid() != 0:
        print("run_cluster.py needs root (network namespaces, nftables): skipped",
              file=sys.stderr)
        return 77
    missing = [tool for tool in ("nft", "vde_switch", "wirefilter", "rsync", "mariadbd")
               if shutil.which(tool) is None and not Path(f"/usr/sbin/{tool}").exists()]
    if missing or cluster.galera_provider() is None:
        print(f"run_cluster.py: missing {', '.join(missing) or 'galera-4'} (scripts/deps "
              "installs them)", file=sys.stderr)
        return 1

    def log(text):
        print(text, flush=True)

    run = Run(args, log)

    def terminate(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, terminate)
    # A bound of its own below ctest's time-out, so that the clean-up runs
    # (ctest's own kill leaves it to the next run's start).
    signal.signal(signal.SIGALRM, terminate)
    signal.alarm(int(args.deadline_minutes * 60))
    try:
        return run.execute()
    except Exception:
        if run.cluster is not None:
            log(run.logs_tail())
        raise
    finally:
        run.remove()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
