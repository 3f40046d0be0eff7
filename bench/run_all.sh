#!/usr/bin/env bash
# Builds and runs the three benchmarks and prints their figures:
#   host             qoro-server + Qoro.so against the bare Beast server (wrk)
#   queue_throughput the queue manager against direct SOCI statements
#   e2e              a 16-connection load through qoro-server and qoro-identity
# Everything runs on loopback; each benchmark is bounded to a few minutes.
# These are not tests: scripts/test never runs them.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/), and the knobs of
# each bench/*/run.sh.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export QORO_BENCH_BUILD_DIR=${QORO_BENCH_BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$QORO_BENCH_BUILD_DIR" -G Ninja -DQORO_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
ninja -C "$QORO_BENCH_BUILD_DIR" bench-all || exit 1

status=0
for bench in host queue_throughput e2e; do
  echo
  echo "== $bench"
  "$here/$bench/run.sh" || { status=1; echo "== $bench FAILED"; }
done
exit "$status"
