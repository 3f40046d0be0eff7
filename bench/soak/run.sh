#!/usr/bin/env bash
# Soak benchmark: the load of bench/e2e (bench-e2e-client) held for an hour
# on one qoro-server, first on SQLite, then on a private MariaDB server.
# Every minute it prints the delivered events/s and the post-to-read p50/p99
# of that minute, the size of the event store (SQLite: the database file and
# its WAL; MariaDB: data and index length of the database's tables from
# information_schema) and the resident size of qoro-server. At the end it
# sets the last minutes against the first ones (ten each, fewer in a short
# run) and says whether delivery and latency held within 20 %.
#
# The background worker purges processed events older than an hour every 15
# minutes, so the store grows for the first hour; runs longer than an hour
# show whether the purge keeps up.
#
# Usage: bench/soak/run.sh [--short]   (--short: 10 minutes)
# Environment: QORO_BENCH_BUILD_DIR (default build-bench/),
# QORO_SOAK_MINUTES (60, or 10 with --short), SOAK_ENGINES (sqlite,mariadb),
# SOAK_TOLERANCE (20, per cent), E2E_CONNECTIONS (16), E2E_POSTERS (8),
# QORO_MARIADB_OPTIONS (words added to the MariaDB server's command line,
# e.g. "--innodb-buffer-pool-size=2G": the store holds an hour of processed
# rows before the purge, far more than InnoDB's default 128 MiB pool).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$bench_root/scripts/lib/servers.sh"

minutes=60
[ "${1:-}" = "--short" ] && minutes=10
minutes=${QORO_SOAK_MINUTES:-$minutes}
tolerance=${SOAK_TOLERANCE:-20}
engines=${SOAK_ENGINES:-sqlite,mariadb}
# How many minutes at each end are compared: ten, or a third of a short run.
window=$((minutes / 3))
[ "$window" -gt 10 ] && window=10
[ "$window" -lt 1 ] && window=1

bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/qoro-bench-soak.XXXXXX")
cleanup() {
  bench_stop_all
  stop_test_servers
  rm -rf "$bench_dir"
}
trap cleanup EXIT
status=0

rss_mib() {
  awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"
}

sqlite_size_mib() {
  local total=0 f
  for f in "$1" "$1-wal"; do
    [ -f "$f" ] && total=$((total + $(stat -c %s "$f")))
  done
  awk -v b="$total" 'BEGIN { printf "%.1f", b / 1048576 }'
}

mariadb_size_mib() {
  "$(command -v mariadb || command -v mysql)" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" \
    -uroot -N -e "SELECT ROUND(SUM(DATA_LENGTH + INDEX_LENGTH) / 1048576, 1) FROM
      information_schema.TABLES WHERE TABLE_SCHEMA = 'qoro_bench_soak'" 2>/dev/null || echo "?"
}

# soak NAME SIZE_FUNCTION SIZE_ARG DATASOURCE_LINES: one identity service, one
# qoro-server, the client for $minutes with a line per minute.
soak() {
  local name=$1 size_fn=$2 size_arg=$3 datasource=$4 identity_port port dir qoro_pid
  identity_port=$(free_loopback_port)
  bench_start_identity "$identity_port" || return 1
  dir=$bench_dir/$name
  port=$(free_loopback_port)
  bench_runtime_folder "$dir" "$identity_port" "$datasource"
  bench_start_qoro "$dir" "$port" "qoro-server-$name" || { bench_stop_all; return 1; }
  qoro_pid=$bench_pid
  echo "soak: $name, $minutes min, load average $(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'soak: %-6s %6s %12s %9s %9s %11s %9s %9s\n' "$name" minute "delivered/s" \
    "p50 ms" "p99 ms" "posts/s" "store MiB" "RSS MiB"
  local minute=0 rates=() p50s=() line
  # The client's interval lines carry: seconds, delivered/s, p50, p99, calls/s.
  while IFS= read -r line; do
    if [[ $line == e2e-interval:* ]]; then
      read -r _ _ rate p50 p99 calls <<<"$line"
      minute=$((minute + 1))
      rates+=("$rate")
      p50s+=("$p50")
      printf 'soak: %-6s %6d %12s %9s %9s %11s %9s %9s\n' "$name" "$minute" "$rate" "$p50" \
        "$p99" "$calls" "$("$size_fn" "$size_arg")" "$(rss_mib "$qoro_pid")"
    else
      echo "$line"
    fi
  done < <("$bench_build/bench/bench-e2e-client" --port "$port" --post-seconds 0 \
    --seconds $((minutes * 60)) --report-every 60 --drain 300 \
    --connections "${E2E_CONNECTIONS:-16}" --posters "${E2E_POSTERS:-8}" || echo "soak: client failed")
  bench_stop_all
  compare "$name" "${rates[*]}" "${p50s[*]}"
}

# compare NAME "RATES" "P50S": the mean of the first and of the last
# $window minutes; steady when delivery fell and latency rose by at most
# $tolerance per cent.
compare() {
  awk -v name="$1" -v rates="$2" -v p50s="$3" -v w="$window" -v tol="$tolerance" 'BEGIN {
    n = split(rates, r, " "); split(p50s, p, " ")
    if (n < 2 * w) { printf "soak: %s: only %d minutes measured, no comparison\n", name, n; exit 1 }
    for (i = 1; i <= w; i++) { fr += r[i]; fp += p[i]; lr += r[n - w + i]; lp += p[n - w + i] }
    fr /= w; fp /= w; lr /= w; lp /= w
    rate_change = fr > 0 ? 100 * (lr - fr) / fr : 0
    p50_change = fp > 0 ? 100 * (lp - fp) / fp : 0
    steady = rate_change >= -tol && p50_change <= tol
    printf "soak: %s: first %d min %.0f events/s, p50 %.1f ms; last %d min %.0f events/s (%+.0f %%), p50 %.1f ms (%+.0f %%): %s\n",
      name, w, fr, fp, w, lr, rate_change, lp, p50_change,
      steady ? "steady (within " tol " %)" : "NOT steady (beyond " tol " %)"
    exit steady ? 0 : 1
  }'
}

if [[ ",$engines," == *",sqlite,"* ]]; then
  soak sqlite sqlite_size_mib "$bench_dir/qoro.db" "DataSourceType=SQLite
DatabaseFile=$bench_dir/qoro.db" || status=1
fi

if [[ ",$engines," == *",mariadb,"* ]]; then
  QORO_TEST_SERVERS=mariadb start_test_servers || true
  if [ -n "${QORO_TEST_MYSQL_PORT:-}" ]; then
    client=$(command -v mariadb || command -v mysql)
    "$client" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" -uroot -e \
      "CREATE DATABASE qoro_bench_soak CHARACTER SET utf8mb4;
       GRANT ALL ON qoro_bench_soak.* TO '$QORO_TEST_MYSQL_USER'@'localhost',
         '$QORO_TEST_MYSQL_USER'@'127.0.0.1';"
    "$client" --no-defaults --socket="$QORO_TEST_MYSQL_SOCKET" -uroot qoro_bench_soak \
      <"$bench_root/schema/mysql.sql"
    soak mariadb mariadb_size_mib "" "DataSourceType=MySql
DBLocation=$QORO_TEST_MYSQL_HOST:$QORO_TEST_MYSQL_PORT
DatabaseName=qoro_bench_soak
User=$QORO_TEST_MYSQL_USER
Password=$QORO_TEST_MYSQL_PASSWORD" || status=1
  else
    echo "soak: MariaDB skipped: the private server could not start"
  fi
fi
exit "$status"
