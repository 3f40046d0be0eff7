#!/usr/bin/env bash
# Builds and runs the benchmarks and prints their figures:
#   host             qoro-server + Qoro.so against the bare Beast server (wrk)
#   queue_throughput the queue manager against direct SOCI statements
#   e2e              a 16-connection load through qoro-server and qoro-identity
#   broker           the same fan-out through a private RabbitMQ node
# and at the end Qoro's delivery beside the broker's, with their ratio.
# Everything runs on loopback; each benchmark is bounded to a few minutes.
# The soak (bench/soak/run.sh, an hour) is not run from here.
# These are not tests: scripts/test never runs them.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/),
# QORO_BENCH_BUILD_TYPE (Release; RelWithDebInfo for profiling),
# QORO_BENCHES (which to run, default "host queue_throughput e2e broker"),
# and the knobs of each bench/*/run.sh.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export QORO_BENCH_BUILD_DIR=${QORO_BENCH_BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$QORO_BENCH_BUILD_DIR" -G Ninja -DQORO_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE="${QORO_BENCH_BUILD_TYPE:-Release}" >/dev/null || exit 1
ninja -C "$QORO_BENCH_BUILD_DIR" bench-all || exit 1

out=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-all.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
for bench in ${QORO_BENCHES:-host queue_throughput e2e broker}; do
  echo
  echo "== $bench"
  "$here/$bench/run.sh" 2>&1 | tee "$out/$bench.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { status=1; echo "== $bench FAILED"; }
done

# Qoro's engines against the broker: delivered per second and the delay
# from posting (publishing) to reading (consuming).
echo
echo "== Qoro and the broker, same machine, same run"
awk '
  FNR == 1 { file = FILENAME }
  file ~ /e2e.txt$/ && /^e2e: [a-z]+, [0-9]+ instance/ { engine = $2; sub(",", "", engine) }
  file ~ /e2e.txt$/ && /^e2e: delivered events\/s/ { rate[engine] = $4; order[++n] = engine }
  file ~ /e2e.txt$/ && /^e2e: +post-to-read/ { p50[engine] = $3 }
  file ~ /e2e.txt$/ && /^e2e-paced: post-to-read/ { paced[engine] = $4 " / " $7 }
  file ~ /broker.txt$/ && /^broker: delivered messages\/s/ { broker = $4 }
  file ~ /broker.txt$/ && /^broker: publish-to-consume/ { broker_p50 = $5 }
  END {
    printf "%-22s %14s %12s %16s %22s\n", "", "delivered/s", "p50 ms", "of the broker", "at 80 %: p50 / p99 ms"
    if (broker != "")
      printf "%-22s %14s %12s %16s %22s\n", "RabbitMQ (durable)", broker, broker_p50, "1.00", "-"
    for (i = 1; i <= n; i++) {
      e = order[i]
      ratio = broker > 0 ? sprintf("%.2f", rate[e] / broker) : "-"
      printf "%-22s %14s %12s %16s %22s\n", "Qoro on " e, rate[e], p50[e], ratio, (e in paced) ? paced[e] : "-"
    }
  }' "$out/e2e.txt" "$out/broker.txt"
exit "$status"
