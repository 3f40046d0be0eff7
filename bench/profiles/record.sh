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
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), PROFILE_DATA (a
# path to keep perf.data at), PROFILE_SECONDS
# (30), PROFILE_FREQUENCY (199 samples/s), PROFILE_OUT (this folder).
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
"$bench_build/bench/bench-e2e-client" --port "$port" --post-seconds 0 --seconds "$seconds" \
  --drain 60 | grep -E 'delivered events/s|post-to-read|PostEvents |ReadEvents |ProcessEvents ' || true
wait "$perf_pid" || true

data=$bench_dir/perf.data
if [ -n "${PROFILE_DATA:-}" ]; then
  cp "$data" "$PROFILE_DATA"
fi
"$(dirname "$0")/fold.sh" "$data" "$seconds" "$out"
echo "profile: wrote $out/sqlite-e2e.report.txt and $out/sqlite-e2e.folded.txt"
