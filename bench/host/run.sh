#!/usr/bin/env bash
# Host benchmark: keep-alive "GET /?cls=test" through qoro-server (the
# library's full request path) and through the same Boost.Beast server with
# a handler that answers 200 without the library (bench-bare-server), driven
# by wrk on loopback. Each server is measured twice, interleaved
# (bare, qoro, qoro, bare), WRK_SECONDS each; the figures are the means.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), WRK_THREADS (4),
# WRK_CONNECTIONS (32), WRK_SECONDS (10).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$(dirname "$0")/wrk.sh"


bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-host.XXXXXX")
cleanup() {
  bench_stop_all
  rm -rf "$bench_dir"
}
trap cleanup EXIT

qoro_port=$(free_loopback_port)
bare_port=$(free_loopback_port)
# The test request needs no identity service; the address is only
# configured.
bench_runtime_folder "$bench_dir/run" "$(free_loopback_port)" \
  "DataSourceType=SQLite
DatabaseFile=qoro.db"
bench_start_qoro "$bench_dir/run" "$qoro_port"
bench_start bare "$bench_build/bench/bench-bare-server" --port "$bare_port"
if ! bench_wait_port "$bare_port" "$bench_pid"; then
  bench_note "host: bench-bare-server did not start:"
  tail -n 20 "$bench_dir/bare.log" >&2
  exit 1
fi

host_check_answers host "$qoro_port" "$bare_port"

echo "host: wrk -t$threads -c$connections -d${seconds}s, GET /?cls=test, keep-alive, loopback"
bare1=$(wrk_rate host "$bare_port")
qoro1=$(wrk_rate host "$qoro_port")
qoro2=$(wrk_rate host "$qoro_port")
bare2=$(wrk_rate host "$bare_port")
awk -v b1="$bare1" -v b2="$bare2" -v q1="$qoro1" -v q2="$qoro2" 'BEGIN {
  bare = (b1 + b2) / 2; qoro = (q1 + q2) / 2; ratio = qoro / bare
  printf "host: bare Beast server   %10.0f requests/s  (runs: %.0f, %.0f)\n", bare, b1, b2
  printf "host: qoro-server+Qoro.so %10.0f requests/s  (runs: %.0f, %.0f)\n", qoro, q1, q2
  printf "host: ratio library/bare  %10.2f  (target >= 0.70: %s)\n", ratio, ratio >= 0.7 ? "met" : "NOT met"
}'
