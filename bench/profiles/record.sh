#!/usr/bin/env bash
# Where qoro-server spends its time on SQLite under the load of bench/e2e:
# starts qoro-identity and one qoro-server on a fresh SQLite store, runs
# bench-e2e-client (both phases together only) and records qoro-server with
# `perf record --call-graph dwarf` meanwhile. Writes, next to this script
# (or into PROFILE_OUT):
#   sqlite-e2e.report.txt  perf report --stdio: self time by symbol, then the
#                          inclusive (children) view with call chains
#   sqlite-e2e.folded.txt  folded stacks (one "frame;frame;... count" line
#                          per stack), the input of any flame-graph tool
# Build qoro-server with symbols (RelWithDebInfo) for readable frames.
#
# With PROFILE_OFFCPU=1 it also records, over the same seconds, where
# qoro-server's threads leave the CPU (sched:sched_switch with call chains,
# one sample per switch) into <name>.offcpu.folded.txt, and how long every
# process of the run ran and waited (perf sched timehist -s over the cores
# the run may use, PROFILE_CPUS, e.g. 2,3) into <name>.sched.txt.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), PROFILE_DATA (a
# path to keep perf.data at), PROFILE_SECONDS
# (30), PROFILE_FREQUENCY (199 samples/s), PROFILE_OUT (this folder),
# PROFILE_NAME (sqlite-e2e: the prefix of the files written),
# PROFILE_OFFCPU (0), PROFILE_CPUS (all cores).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

seconds=${PROFILE_SECONDS:-30}
out=${PROFILE_OUT:-$bench_root/bench/profiles}
bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-profile.XXXXXX")
cleanup() {
  bench_stop_all
  rm -rf "$bench_dir"
}
trap cleanup EXIT

identity_port=$(free_loopback_port)
bench_start_identity "$identity_port"
port=$(free_loopback_port)
bench_runtime_folder "$bench_dir/sqlite" "$identity_port" "DataSourceType=SQLite
DatabaseFile=$bench_dir/qoro.db"
bench_start_qoro "$bench_dir/sqlite" "$port" qoro-server-sqlite
qoro_pid=$bench_pid

echo "profile: load average $(cut -d' ' -f1-3 /proc/loadavg); recording qoro-server for $seconds s"
perf record -q -F "${PROFILE_FREQUENCY:-199}" --call-graph dwarf,16384 -p "$qoro_pid" \
  -o "$bench_dir/perf.data" -- sleep "$seconds" &
perf_pid=$!
name=${PROFILE_NAME:-sqlite-e2e}
offcpu_pid="" sched_pid=""
if [ "${PROFILE_OFFCPU:-0}" = 1 ]; then
  perf record -q -e sched:sched_switch --call-graph dwarf,8192 -p "$qoro_pid" \
    -o "$bench_dir/offcpu.data" -- sleep "$seconds" &
  offcpu_pid=$!
  perf sched record -q ${PROFILE_CPUS:+-C "$PROFILE_CPUS"} -o "$bench_dir/sched.data" \
    -- sleep "$seconds" >/dev/null 2>&1 &
  sched_pid=$!
fi
"$bench_build/bench/bench-e2e-client" --port "$port" --post-seconds 0 --seconds "$seconds" \
  --drain 60 | grep -E 'delivered events/s|post-to-read|PostEvents |ReadEvents |ProcessEvents ' || true
wait "$perf_pid" || true
[ -z "$offcpu_pid" ] || wait "$offcpu_pid" || true
[ -z "$sched_pid" ] || wait "$sched_pid" || true

data=$bench_dir/perf.data
if [ -n "${PROFILE_DATA:-}" ]; then
  cp "$data" "$PROFILE_DATA"
fi
"$(dirname "$0")/fold.sh" "$data" "$seconds" "$out" "$name"
echo "profile: wrote $out/$name.report.txt and $out/$name.folded.txt"
if [ -n "$offcpu_pid" ]; then
  "$(dirname "$0")/fold.sh" "$bench_dir/offcpu.data" "$seconds" "$out" "$name.offcpu" stacks
  perf sched timehist -i "$bench_dir/sched.data" -s 2>/dev/null |
    sed -n '/Runtime summary/,$p' >"$out/$name.sched.txt"
  echo "profile: wrote $out/$name.offcpu.folded.txt and $out/$name.sched.txt"
fi
