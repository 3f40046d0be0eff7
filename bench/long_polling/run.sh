#!/usr/bin/env bash
# Polling against long polling, side by side: bench/e2e/run.sh twice on the
# same engines, once with readers that poll (E2E_WAIT_TIME=0: an empty read
# waits 20 ms before the next) and once with readers that long-poll
# (E2E_WAIT_TIME=$E2E_LONG_POLL_WAIT, default 20 s), then one line per
# engine: delivered events/s and ReadEvents calls (within the window, and
# per second) of each, and their ratios. Every knob of bench/e2e/run.sh
# applies to both runs (E2E_ENGINES, E2E_SECONDS, E2E_CONNECTIONS, ...).
# Then the same for the paced phase: at the top rate a reader finds events
# at almost every call either way; below it (E2E_PACED_PERCENT, e.g. 10)
# polling readers make empty calls that long-polling ones do not.
#
#   QORO_BENCHES=long_polling bench/run_all.sh
#   E2E_ENGINES=sqlite E2E_PACED_SECONDS=0 taskset -c 6-14 bench/long_polling/run.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-long-poll.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
wait_time=${E2E_LONG_POLL_WAIT:-20}
for mode in poll long; do
  echo "== e2e, readers that $([ "$mode" = poll ] && echo poll || echo "long-poll (WaitTime $wait_time)")"
  E2E_WAIT_TIME=$([ "$mode" = poll ] && echo 0 || echo "$wait_time") \
    "$here/../e2e/run.sh" 2>&1 | tee "$out/$mode.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done

echo
echo "== Polling and long polling, same machine, same run"
awk '
  FNR == 1 { mode = (FILENAME ~ /long\.txt$/) ? "long" : "poll" }
  /^e2e: [a-z]+, [0-9]+ instance/ {
    engine = $2; sub(",", "", engine); if ($3 > 1) engine = engine " x" $3
    if (!(engine in seen)) { seen[engine] = 1; order[++n] = engine }
  }
  /^e2e: delivered events\/s/ { rate[engine, mode] = $4 }
  /^e2e: +ReadEvents +[0-9]/ { calls[engine, mode] = $5 }
  /^e2e: ReadEvents calls\/s/ { per_second[engine, mode] = $4 }
  /^e2e-paced: PostEvents calls\/s/ { paced_rate[engine, mode] = $7 + 0; paced_calls[engine, mode] = $10 + 0 }
  function ratio(a, b) { return (b > 0 && a != "") ? sprintf("%.2f", a / b) : "-" }
  END {
    printf "%-16s %14s %14s %7s %14s %14s %9s %9s %7s\n", "", "delivered/s", "delivered/s",
      "ratio", "ReadEvents", "ReadEvents", "calls/s", "calls/s", "ratio"
    printf "%-16s %14s %14s %7s %14s %14s %9s %9s %7s\n", "engine", "polling", "long poll",
      "", "polling", "long poll", "polling", "long", ""
    for (i = 1; i <= n; i++) {
      e = order[i]
      printf "%-16s %14s %14s %7s %14s %14s %9s %9s %7s\n", e, rate[e, "poll"], rate[e, "long"],
        ratio(rate[e, "long"], rate[e, "poll"]), calls[e, "poll"], calls[e, "long"],
        per_second[e, "poll"], per_second[e, "long"],
        ratio(per_second[e, "long"], per_second[e, "poll"])
    }
    printf "\nThe paced phase (posting below the top rate, where queues run empty):\n"
    printf "%-16s %14s %14s %14s %14s %7s\n", "engine", "delivered/s", "delivered/s",
      "ReadEvents/s", "ReadEvents/s", "ratio"
    printf "%-16s %14s %14s %14s %14s %7s\n", "", "polling", "long poll", "polling",
      "long poll", ""
    for (i = 1; i <= n; i++) {
      e = order[i]
      printf "%-16s %14s %14s %14s %14s %7s\n", e, paced_rate[e, "poll"], paced_rate[e, "long"],
        paced_calls[e, "poll"], paced_calls[e, "long"],
        ratio(paced_calls[e, "long"], paced_calls[e, "poll"])
    }
  }' "$out/poll.txt" "$out/long.txt"
exit "$status"
