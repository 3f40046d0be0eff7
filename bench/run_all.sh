#!/usr/bin/env bash
# Builds and runs the benchmarks and prints their figures:
#   host             qoro-server + Qoro.so against the bare Beast server (wrk)
#   queue_throughput the queue manager against direct SOCI statements
#   e2e              a 16-connection load through qoro-server and qoro-identity
#   broker           the same fan-out through a private RabbitMQ node
#   long_polling     (not by default) the e2e load with polling readers and
#                    with long-polling ones, side by side
# and at the end Qoro's delivery beside the broker's, with their ratio.
# Everything runs on loopback; each benchmark is bounded to a few minutes.
# The soak (bench/soak/run.sh, an hour) is not run from here.
# These are not tests: scripts/test never runs them.
#
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/),
# QORO_BENCH_BUILD_TYPE (Release; RelWithDebInfo for profiling),
# QORO_BENCHES (which to run, default "host queue_throughput e2e broker"),
# QORO_BENCH_JOBS (parallel build jobs, default 8),
# and the knobs of each bench/*/run.sh.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
export QORO_BENCH_BUILD_DIR=${QORO_BENCH_BUILD_DIR:-$root/build-bench}

cmake -S "$root" -B "$QORO_BENCH_BUILD_DIR" -G Ninja -DQORO_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE="${QORO_BENCH_BUILD_TYPE:-Release}" >/dev/null || exit 1
ninja -C "$QORO_BENCH_BUILD_DIR" -j "${QORO_BENCH_JOBS:-8}" bench-all || exit 1

out=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-all.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
for bench in ${QORO_BENCHES:-host queue_throughput e2e broker}; do
  echo
  echo "== $bench"
  "$here/$bench/run.sh" 2>&1 | tee "$out/$bench.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || { status=1; echo "== $bench FAILED"; }
done

# Qoro's engines against the broker: delivered per second, the delay from
# posting (publishing) to reading (consuming), and the ratios that the
# performance targets name (docs/performance.md): each engine's share of
# the broker's delivered rate, its post-to-read p50 and p99 over the
# broker's publish-to-consume ones, and its ProcessEvents p99.
# The table below sets e2e against the broker: without both, nothing to say.
[ -f "$out/e2e.txt" ] && [ -f "$out/broker.txt" ] || exit "$status"
echo
echo "== Qoro and the broker, same machine, same run"
awk '
  FNR == 1 { file = FILENAME }
  file ~ /e2e.txt$/ && /^e2e: [a-z]+, [0-9]+ instance/ {
    engine = $2; sub(",", "", engine); if ($3 > 1) engine = engine " x" $3; order[++n] = engine
  }
  file ~ /e2e.txt$/ && /^e2e: PostEvents calls\/s \(posting only\)/ { posting[engine] = $6 }
  file ~ /e2e.txt$/ && /^e2e: delivered events\/s/ { rate[engine] = $4 }
  file ~ /e2e.txt$/ && /^e2e: +post-to-read/ { p50[engine] = $3; p99[engine] = $4 }
  file ~ /e2e.txt$/ && /^e2e: +ProcessEvents/ { process99[engine] = $4 }
  file ~ /e2e.txt$/ && /^e2e: drain took/ { errors[engine] = $NF }
  file ~ /e2e.txt$/ && /^e2e: every posted event delivered/ { whole[engine] = $NF }
  file ~ /e2e.txt$/ && /^e2e-paced: post-to-read/ { paced[engine] = $4 " / " $7 }
  file ~ /broker.txt$/ && /^broker: delivered messages\/s/ { broker = $4 }
  file ~ /broker.txt$/ && /^broker: publish-to-consume/ { broker_p50 = $5; broker_p99 = $7 }
  function ratio(a, b) { return (b > 0 && a != "") ? sprintf("%.2f", a / b) : "-" }
  function verdict(ok) { return ok ? "met" : "MISSED" }
  END {
    printf "%-20s %11s %8s %8s %9s %9s %9s %10s %10s %7s %6s %22s\n", "", "delivered/s",
      "p50 ms", "p99 ms", "share", "p50/brk", "p99/brk", "post-only", "Proc p99", "errors",
      "once", "at 80 %: p50 / p99 ms"
    if (broker != "")
      printf "%-20s %11s %8s %8s %9s %9s %9s %10s %10s %7s %6s %22s\n", "RabbitMQ (durable)",
        broker, broker_p50, broker_p99, "1.00", "1.00", "1.00", "-", "-", "-", "-", "-"
    for (i = 1; i <= n; i++) {
      e = order[i]
      printf "%-20s %11s %8s %8s %9s %9s %9s %10s %10s %7s %6s %22s\n", "Qoro on " e, rate[e],
        p50[e], p99[e], ratio(rate[e], broker), ratio(p50[e], broker_p50),
        ratio(p99[e], broker_p99), posting[e], process99[e], errors[e], whole[e],
        (e in paced) ? paced[e] : "-"
    }
    if (broker == "")
      exit
    print ""
    print "Targets (ratios of this run):"
    for (i = 1; i <= n; i++) {
      e = order[i]
      once = verdict(whole[e] == "yes" && errors[e] == "0")
      if (e == "sqlite") {
        printf "  sqlite: share >= 1.0 %s (%s); p50 <= broker %s (%s); p99 <= 2 x broker %s (%s); every event once, no call error %s\n",
          verdict(rate[e] >= broker), ratio(rate[e], broker), verdict(p50[e] <= broker_p50),
          ratio(p50[e], broker_p50), verdict(p99[e] <= 2 * broker_p99), ratio(p99[e], broker_p99), once
      } else if (e == "postgresql") {
        printf "  postgresql: share >= 0.7 %s (%s); p50 <= 2 x broker %s (%s); every event once, no call error %s\n",
          verdict(rate[e] >= 0.7 * broker), ratio(rate[e], broker), verdict(p50[e] <= 2 * broker_p50),
          ratio(p50[e], broker_p50), once
      } else if (e == "mariadb" || e ~ /^(mariadb|galera) x/) {
        printf "  %s: share >= 0.5 %s (%s); ProcessEvents p99 <= 50 ms %s (%s); p50 <= 2 x broker %s (%s); every event once, no call error %s\n",
          e, verdict(rate[e] >= 0.5 * broker), ratio(rate[e], broker),
          verdict(process99[e] <= 50), process99[e], verdict(p50[e] <= 2 * broker_p50),
          ratio(p50[e], broker_p50), once
      }
    }
  }' "$out/e2e.txt" "$out/broker.txt"
exit "$status"
