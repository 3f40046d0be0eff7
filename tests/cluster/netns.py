"""Test hosts in network namespaces, and the network faults between them.

A Network makes, for one run:
  - a switch namespace holding a bridge (no address: it only forwards);
  - one namespace per host, each linked to the bridge by a veth pair, with
    an address in 10.77.0.0/24 that exists inside the namespaces only.
Nothing is added to the namespace this program runs in, so no packet of the
test can leave the machine: the hosts have no route but their own subnet,
and the switch namespace has no address at all.

Every name carries the harness's process id (qcl<pid>-...), so that a later
run can tell the leftovers of an aborted one (whose process is gone) from a
run still going on beside it, and remove them (remove_leftovers).

Faults (each undone by its own heal, all undone by heal_all):
  - partition(host, peers): nftables drops in `host`'s namespace every packet
    from or to the addresses of `peers`;
  - degrade_link(host, delay_ms, jitter_ms, loss): `host`'s link leaves the
    bridge for a new one that holds tap A, vde_switch (a hub) joins tap A to
    wirefilter, and wirefilter to tap B, which is on the bridge: both
    directions of the link are delayed and lose packets. wirefilter is never
    run through dpipe (which damages packets).
"""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

SUBNET = "10.77.0"
PREFIX_LEN = 24
NFT_TABLE = "qoro_faults"


def run(*args, check=True, capture=False):
    result = subprocess.run(list(args), check=False, text=True,
                            stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed: {result.stderr.strip()}")
    return result.stdout if capture else result.returncode


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def namespaces():
    out = run("ip", "netns", "list", capture=True)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def kill_namespace_processes(name):
    """SIGKILLs every process inside namespace `name` and waits a little for
    them to go."""
    out = run("ip", "netns", "pids", name, check=False, capture=True) or ""
    pids = [int(p) for p in out.split()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGCONT)
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(pid_alive(p) for p in pids):
        time.sleep(0.1)


def remove_leftovers(base_dir):
    """Removes the namespaces, their processes and the run folders that an
    earlier run left behind when it was killed before its own clean-up.
    Runs whose harness process still lives are left alone."""
    removed = []
    for name in namespaces():
        match = re.match(r"qcl(\d+)-", name)
        if match and not pid_alive(int(match.group(1))):
            kill_namespace_processes(name)
            run("ip", "netns", "delete", name, check=False)
            removed.append(name)
    for folder in Path(base_dir).glob("qoro-cluster-*"):
        match = re.match(r"qoro-cluster-(\d+)$", folder.name)
        if match and not pid_alive(int(match.group(1))):
            shutil.rmtree(folder, ignore_errors=True)
            removed.append(str(folder))
    return removed


class Network:
    """The namespaces of one run. `hosts` are the names of the test hosts
    (each gets the next address from .1); remove() deletes everything."""

    def __init__(self, hosts, run_dir):
        self.tag = f"qcl{os.getpid()}"
        self.run_dir = Path(run_dir)
        self.switch = f"{self.tag}-sw"
        self.hosts = list(hosts)
        self.address = {host: f"{SUBNET}.{i + 1}" for i, host in enumerate(self.hosts)}
        self.made = []
        self.degraded = {}  # host -> processes and devices of its degraded link
        self.partitions = set()

    def ns(self, host):
        return f"{self.tag}-{host}"

    def exec_prefix(self, host):
        return ["ip", "netns", "exec", self.ns(host)]

    def in_ns(self, host, *args, check=True, capture=False):
        return run(*self.exec_prefix(host), *args, check=check, capture=capture)

    def _switch(self, *args, check=True):
        return run("ip", "netns", "exec", self.switch, *args, check=check)

    def create(self):
        run("ip", "netns", "add", self.switch)
        self.made.append(self.switch)
        self._switch("ip", "link", "add", "br0", "type", "bridge")
        self._switch("ip", "link", "set", "br0", "up")
        self._switch("ip", "link", "set", "lo", "up")
        for i, host in enumerate(self.hosts):
            ns = self.ns(host)
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            # Both ends are made in the switch namespace, then one moves.
            self._switch("ip", "link", "add", f"p{i}", "type", "veth", "peer", "name", "eth0")
            self._switch("ip", "link", "set", "eth0", "netns", ns)
            self._switch("ip", "link", "set", f"p{i}", "master", "br0")
            self._switch("ip", "link", "set", f"p{i}", "up")
            self.in_ns(host, "ip", "link", "set", "lo", "up")
            self.in_ns(host, "ip", "addr", "add", f"{self.address[host]}/{PREFIX_LEN}",
                       "dev", "eth0")
            self.in_ns(host, "ip", "link", "set", "eth0", "up")
        self._static_arp()
        for host in self.hosts:
            self._nft_base(host)

    def _static_arp(self):
        """Static neighbour entries: a lossy link must not also lose ARP."""
        macs = {}
        for host in self.hosts:
            out = self.in_ns(host, "cat", "/sys/class/net/eth0/address", capture=True)
            macs[host] = out.strip()
        for host in self.hosts:
            for other in self.hosts:
                if other != host:
                    self.in_ns(host, "ip", "neigh", "replace", self.address[other], "lladdr",
                               macs[other], "dev", "eth0", "nud", "permanent")

    def _nft_base(self, host):
        script = (f"table inet {NFT_TABLE} {{\n"
                  "  chain input { type filter hook input priority 0; policy accept; }\n"
                  "  chain output { type filter hook output priority 0; policy accept; }\n"
                  "}\n")
        subprocess.run(self.exec_prefix(host) + ["nft", "-f", "-"], input=script, text=True,
                       check=True)

    # -- partitions ------------------------------------------------------------

    def partition(self, host, peers):
        """Drops every packet between `host` and each of `peers`."""
        for peer in peers:
            address = self.address[peer]
            self.in_ns(host, "nft", "add", "rule", "inet", NFT_TABLE, "input", "ip", "saddr",
                       address, "drop")
            self.in_ns(host, "nft", "add", "rule", "inet", NFT_TABLE, "output", "ip", "daddr",
                       address, "drop")
        self.partitions.add(host)

    def heal_partition(self, host):
        self.in_ns(host, "nft", "flush", "chain", "inet", NFT_TABLE, "input", check=False)
        self.in_ns(host, "nft", "flush", "chain", "inet", NFT_TABLE, "output", check=False)
        self.partitions.discard(host)

    # -- a delayed and lossy link ---------------------------------------------

    def degrade_link(self, host, delay_ms, jitter_ms, loss_percent):
        if host in self.degraded:
            return
        i = self.hosts.index(host)
        port, bridge, tap_a, tap_b = f"p{i}", f"lb{i}", f"ta{i}", f"tb{i}"
        folder = self.run_dir / f"vde-{host}"
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        self._switch("ip", "tuntap", "add", tap_a, "mode", "tap")
        self._switch("ip", "tuntap", "add", tap_b, "mode", "tap")
        self._switch("ip", "link", "add", bridge, "type", "bridge")
        self._switch("ip", "link", "set", port, "nomaster")
        self._switch("ip", "link", "set", port, "master", bridge)
        self._switch("ip", "link", "set", tap_a, "master", bridge)
        self._switch("ip", "link", "set", tap_b, "master", "br0")
        for device in (bridge, tap_a, tap_b):
            self._switch("ip", "link", "set", device, "up")
        sock = folder / "switch"
        with open(folder / "vde_switch.log", "wb") as log:
            subprocess.run(["ip", "netns", "exec", self.switch, "vde_switch", "--daemon",
                            "--hub", "--tap", tap_a, "--sock", str(sock),
                            "--pidfile", str(folder / "vde_switch.pid")],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        filter_args = f"-d {delay_ms}+{jitter_ms}" if delay_ms else ""
        if loss_percent:
            filter_args += f" -l {loss_percent}"
        with open(folder / "wirefilter.log", "wb") as log:
            subprocess.run(["ip", "netns", "exec", self.switch, "setsid", "-f", "sh", "-c",
                            f"echo $$ > {folder}/wirefilter.pid; sleep infinity | "
                            f"exec wirefilter -v {sock}:tap://{tap_b} {filter_args}"],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True)
        self.degraded[host] = folder

    def heal_link(self, host):
        folder = self.degraded.pop(host, None)
        if folder is None:
            return
        i = self.hosts.index(host)
        port, bridge, tap_a, tap_b = f"p{i}", f"lb{i}", f"ta{i}", f"tb{i}"
        for pid_file in ("wirefilter.pid", "vde_switch.pid"):
            self._kill_pid_file(folder / pid_file)
        self._switch("ip", "link", "set", port, "nomaster", check=False)
        self._switch("ip", "link", "set", port, "master", "br0", check=False)
        for device in (bridge, tap_a, tap_b):
            self._switch("ip", "link", "delete", device, check=False)

    def _kill_pid_file(self, path):
        try:
            pid = int(path.read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return
        # The shell's pid: wirefilter is exec'd in its place at the end of a
        # pipe, so the process group (setsid) holds both it and sleep.
        for target in (-pid, pid):
            try:
                os.kill(target, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

    def heal_all(self):
        for host in list(self.degraded):
            self.heal_link(host)
        for host in list(self.partitions):
            self.heal_partition(host)

    def remove(self):
        """Stops every process left in the namespaces and deletes them."""
        try:
            self.heal_all()
        except Exception:  # noqa: BLE001 - removal goes on whatever failed
            pass
        for name in reversed(self.made):
            kill_namespace_processes(name)
            run("ip", "netns", "delete", name, check=False)
        self.made = []
